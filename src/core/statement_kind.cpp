#include "core/statement_kind.h"

#include <cstring>
#include <string_view>

#include "core/statement.h"
#include "utils/type_model.h"

namespace {

// First keywords of statements that never return rows. A statement is only
// treated as one when the server also gave the placeholder schema, so a
// keyword here can never hide real rows.
constexpr std::string_view k_rowless_keywords[] = {
    "ADD",   "ALTER",   "ANALYZE", "CACHE",  "CLEAR",  "COMMENT", "CREATE", "DELETE",
    "DROP",  "GRANT",   "INSERT",  "LOAD",   "MERGE",  "MSCK",    "REFRESH", "REPAIR",
    "REPLACE", "RESET", "REVOKE",  "TRUNCATE", "UNCACHE", "UPDATE", "USE",
};

inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

inline bool is_word_char(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Skips blanks and comments from i; returns the position of the first other
// character, or n (also for a block comment left open).
size_t skip_blanks_and_comments(const char* s, size_t n, size_t i) {
    while (i < n) {
        if (is_blank(s[i])) {
            ++i;
        } else if (s[i] == '-' && i + 1 < n && s[i + 1] == '-') {
            while (i < n && s[i] != '\n') ++i;
        } else if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
            int depth = 0;
            do {
                if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            } while (depth > 0 && i < n);
            if (depth > 0) return n;
        } else {
            break;
        }
    }
    return i;
}

}  // namespace

bool sql_is_rowless_command(const char* text, size_t length) {
    if (text == nullptr) return false;
    const size_t n = length == 0 ? std::strlen(text) : length;
    const size_t start = skip_blanks_and_comments(text, n, 0);
    size_t end = start;
    while (end < n && is_word_char(text[end])) ++end;
    if (end == start || end - start > 16 || !is_letter(text[start])) return false;
    char word[17] = {};
    for (size_t k = start; k < end; ++k) {
        const char c = text[k];
        word[k - start] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view w(word, end - start);
    for (const auto& k : k_rowless_keywords)
        if (k == w) return true;
    return false;
}

bool is_placeholder_schema(const column_info* columns, int32_t count) {
    if (columns == nullptr || count != 1) return false;
    return std::strcmp(columns[0].name, "Result") == 0 && columns[0].spark_type == SPARK_TYPE_STRING;
}
