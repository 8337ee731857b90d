// Arbitrary bytes as a bound value: its literal must never end early (the
// marker after it is the only one the statement's lexer finds), never hold a
// "${" the server would substitute, and a string literal must read back, by
// the server's rules, as exactly the bytes bound.
#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/param_literal.h"
#include "core/sql_rewriter.h"

namespace {

struct binding {
    int16_t c_type;
    int16_t sql_type;
    uint64_t size;
    int16_t digits;
};

constexpr binding k_bindings[] = {
    {SQL_C_CHAR, SQL_VARCHAR, 0, 0},        {SQL_C_WCHAR, SQL_WVARCHAR, 0, 0},
    {SQL_C_CHAR, SQL_TYPE_DATE, 10, 0},     {SQL_C_CHAR, SQL_TYPE_TIMESTAMP, 26, 6},
    {SQL_C_CHAR, SQL_DECIMAL, 38, 4},       {SQL_C_CHAR, SQL_INTEGER, 10, 0},
    {SQL_C_CHAR, SQL_DOUBLE, 15, 0},        {SQL_C_CHAR, SQL_VARBINARY, 0, 0},
    {SQL_C_BINARY, SQL_VARBINARY, 0, 0},    {SQL_C_CHAR, SQL_INTERVAL_DAY_TO_SECOND, 0, 6},
    {SQL_C_CHAR, SQL_BIT, 1, 0},            {SQL_C_BINARY, SQL_VARCHAR, 0, 0},
};

// The value of a run of adjacent string literals as the server reads it;
// false when the text is not such a run.
bool read_string_literals(const std::string& s, std::string* out) {
    size_t i = 0;
    bool any = false;
    while (i < s.size()) {
        if (s[i] == ' ' && any) {
            ++i;
            continue;
        }
        if (s[i] != '\'') return false;
        ++i;
        for (;;) {
            if (i >= s.size()) return false;
            const char c = s[i];
            if (c == '\'') {
                ++i;
                break;
            }
            if (c == '\\') {
                if (i + 1 >= s.size()) return false;
                const char e = s[i + 1];
                if (e == 'u' && s.compare(i, 6, "\\u0000") == 0) {
                    out->push_back('\0');
                    i += 6;
                } else if (e == '\\' || e == '\'') {
                    out->push_back(e);
                    i += 2;
                } else {
                    return false;  // the writer uses no other escape
                }
                continue;
            }
            out->push_back(c);
            ++i;
        }
        any = true;
    }
    return any;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const binding& b = k_bindings[data[0] % (sizeof k_bindings / sizeof k_bindings[0])];
    // An exact-size copy, so reading past the value is an error the address
    // sanitizer reports.
    const size_t n = size - 1;
    std::vector<char> value(data + 1, data + size);
    std::string literal;
    param_fault fault;
    const int rc = param_append_literal(literal, b.c_type, b.sql_type, b.size, b.digits,
                                        n == 0 ? "" : value.data(), static_cast<int64_t>(n), &fault);
    if (rc == PARAM_LITERAL_FAULT) {
        if (fault.sqlstate == nullptr || fault.message == nullptr) std::abort();
        return 0;
    }
    if (literal.find("${") != std::string::npos) std::abort();
    if (literal.find('\0') != std::string::npos) std::abort();
    const std::string statement = "SELECT " + literal + ", ?";
    std::vector<uint32_t> markers;
    sql_find_markers(statement.data(), statement.size(), &markers);
    if (markers.size() != 1 || markers[0] != statement.size() - 1) std::abort();
    if (b.c_type == SQL_C_CHAR && b.sql_type == SQL_VARCHAR) {
        std::string back;
        if (!read_string_literals(literal, &back)) std::abort();
        if (back != std::string(value.begin(), value.end())) std::abort();
    }
    return 0;
}
