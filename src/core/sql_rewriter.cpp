// ODBC escape clauses into Spark SQL: a lexer for the few lexical units the
// translator must respect (quoted text, backquoted identifiers, comments) and
// four rule tables that say what each escape becomes.
#include "core/sql_rewriter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* k_out_of_memory = "out of memory";
constexpr size_t k_npos = static_cast<size_t>(-1);
constexpr size_t k_max_name = 31;  // function, interval and type names
constexpr int k_max_args = 8;

// ---------------------------------------------------------------------------
// Rule tables. One row is one behaviour.

// Literal escapes: {ts '...'}, {d '...'}, {t '...'}, tried in this order.
struct lit_rule {
    std::string_view keyword;
    std::string_view prefix;
};
constexpr lit_rule k_lits[] = {
    {"ts", "TIMESTAMP "},
    {"d", "DATE "},
    {"t", ""},
};

// Scalar functions: {fn NAME(args)} with an accepted argument count.
struct fn_rule {
    std::string_view name;
    int min_args;
    int max_args;
    const char* tmpl;
};
constexpr fn_rule k_odbc_fn_rules[] = {
    {"CURDATE", 0, 0, "current_date()"},
    {"CURRENT_DATE", 0, 0, "current_date()"},
    {"CURTIME", 0, 0, "date_format(current_timestamp(), 'HH:mm:ss')"},
    {"CURRENT_TIME", 0, 1, "date_format(current_timestamp(), 'HH:mm:ss')"},
    {"NOW", 0, 0, "current_timestamp()"},
    {"CURRENT_TIMESTAMP", 0, 1, "current_timestamp()"},
    {"DAYNAME", 1, 1, "date_format($1, 'EEEE')"},
    {"MONTHNAME", 1, 1, "date_format($1, 'MMMM')"},
    {"WEEK", 1, 1, "weekofyear($1)"},
    {"LOG", 1, 1, "ln($1)"},
    {"UCASE", 1, 1, "upper($1)"},
    {"LCASE", 1, 1, "lower($1)"},
    {"INSERT", 4, 4, "overlay($1, $4, $2, $3)"},
    {"CHAR", 1, 1, "chr($1)"},
    {"IFNULL", 2, 2, "coalesce($1, $2)"},
    {"USER", 0, 0, "current_user()"},
    {"DATABASE", 0, 0, "current_database()"},
};

// {fn CONVERT(value, type)}: the target type selects the template ($1 = value).
struct cvt_rule {
    std::string_view type;
    const char* tmpl;
};
constexpr cvt_rule k_cvt_rules[] = {
    {"SQL_BIGINT", "CAST($1 AS BIGINT)"},
    {"SQL_INTEGER", "CAST($1 AS INT)"},
    {"SQL_SMALLINT", "CAST($1 AS SMALLINT)"},
    {"SQL_TINYINT", "CAST($1 AS TINYINT)"},
    {"SQL_BIT", "CAST($1 AS BOOLEAN)"},
    {"SQL_DOUBLE", "CAST($1 AS DOUBLE)"},
    {"SQL_FLOAT", "CAST($1 AS DOUBLE)"},
    {"SQL_REAL", "CAST($1 AS FLOAT)"},
    {"SQL_DECIMAL", "CAST($1 AS DECIMAL(38,18))"},
    {"SQL_NUMERIC", "CAST($1 AS DECIMAL(38,18))"},
    {"SQL_CHAR", "CAST($1 AS STRING)"},
    {"SQL_VARCHAR", "CAST($1 AS STRING)"},
    {"SQL_LONGVARCHAR", "CAST($1 AS STRING)"},
    {"SQL_WCHAR", "CAST($1 AS STRING)"},
    {"SQL_WVARCHAR", "CAST($1 AS STRING)"},
    {"SQL_WLONGVARCHAR", "CAST($1 AS STRING)"},
    {"SQL_GUID", "CAST($1 AS STRING)"},
    {"SQL_BINARY", "CAST($1 AS BINARY)"},
    {"SQL_VARBINARY", "CAST($1 AS BINARY)"},
    {"SQL_LONGVARBINARY", "CAST($1 AS BINARY)"},
    {"SQL_DATE", "CAST($1 AS DATE)"},
    {"SQL_TYPE_DATE", "CAST($1 AS DATE)"},
    {"SQL_TIMESTAMP", "CAST($1 AS TIMESTAMP)"},
    {"SQL_TYPE_TIMESTAMP", "CAST($1 AS TIMESTAMP)"},
    {"SQL_TIME", "date_format($1, 'HH:mm:ss')"},
    {"SQL_TYPE_TIME", "date_format($1, 'HH:mm:ss')"},
};

// TIMESTAMPADD(interval, count, ts) and TIMESTAMPDIFF(interval, ts1, ts2);
// the interval may carry the prefix "SQL_TSI_". $2 and $3 are the second and
// third argument.
struct tsi_rule {
    std::string_view interval;
    const char* add_tmpl;
    const char* diff_tmpl;
};
constexpr std::string_view k_tsi_prefix = "SQL_TSI_";
constexpr tsi_rule k_tsi_rules[] = {
    {"SECOND", "(CAST($3 AS TIMESTAMP) + make_interval(0, 0, 0, 0, 0, 0, CAST($2 AS INT)))",
     "(unix_timestamp(CAST($3 AS TIMESTAMP)) - unix_timestamp(CAST($2 AS TIMESTAMP)))"},
    {"MINUTE", "(CAST($3 AS TIMESTAMP) + make_interval(0, 0, 0, 0, 0, CAST($2 AS INT), 0))",
     "CAST((unix_timestamp(CAST($3 AS TIMESTAMP)) - unix_timestamp(CAST($2 AS TIMESTAMP))) / 60 "
     "AS BIGINT)"},
    {"HOUR", "(CAST($3 AS TIMESTAMP) + make_interval(0, 0, 0, 0, CAST($2 AS INT), 0, 0))",
     "CAST((unix_timestamp(CAST($3 AS TIMESTAMP)) - unix_timestamp(CAST($2 AS TIMESTAMP))) / "
     "3600 AS BIGINT)"},
    {"DAY", "(CAST($3 AS TIMESTAMP) + make_interval(0, 0, 0, CAST($2 AS INT), 0, 0, 0))",
     "datediff($3, $2)"},
    {"WEEK", "(CAST($3 AS TIMESTAMP) + make_interval(0, 0, CAST($2 AS INT), 0, 0, 0, 0))",
     "CAST(datediff($3, $2) / 7 AS BIGINT)"},
    {"MONTH", "(CAST($3 AS TIMESTAMP) + make_interval(0, CAST($2 AS INT), 0, 0, 0, 0, 0))",
     "CAST(months_between($3, $2) AS BIGINT)"},
    {"QUARTER", "(CAST($3 AS TIMESTAMP) + make_interval(0, CAST($2 AS INT) * 3, 0, 0, 0, 0, 0))",
     "CAST(months_between($3, $2) / 3 AS BIGINT)"},
    {"YEAR", "(CAST($3 AS TIMESTAMP) + make_interval(CAST($2 AS INT), 0, 0, 0, 0, 0, 0))",
     "CAST(months_between($3, $2) / 12 AS BIGINT)"},
};

// Escapes whose body is copied (translated again when it holds escapes):
// {oj ...} and {call ...} from the first non-blank after the keyword,
// {interval ...} from the keyword itself.
struct body_rule {
    std::string_view keyword;
    bool body_from_keyword;
    std::string_view prefix;
};
constexpr body_rule k_body_escapes[] = {
    {"oj", false, ""},
    {"call", false, "CALL "},
    {"interval", true, ""},
};

constexpr std::string_view k_kw_escape = "escape";
constexpr std::string_view k_kw_fn = "fn";

// ---------------------------------------------------------------------------
// Lexer.

constexpr bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr bool is_name_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr unsigned char to_upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Bytes at which a lexical unit other than plain text may start.
struct start_table {
    bool v[256] = {};
    constexpr start_table() {
        v[static_cast<unsigned char>('{')] = true;
        v[static_cast<unsigned char>('\'')] = true;
        v[static_cast<unsigned char>('"')] = true;
        v[static_cast<unsigned char>('`')] = true;
        v[static_cast<unsigned char>('-')] = true;
        v[static_cast<unsigned char>('/')] = true;
    }
};
constexpr start_table k_unit_start;

// A single- or double-quoted string starting at i (s[i] is the quote). Inside,
// a backslash escapes the next byte and a doubled quote stands for one quote.
// Returns the position after the closing quote, or n (and *closed = false).
size_t skip_quoted(const char* s, size_t i, size_t n, bool* closed) {
    const char q = s[i];
    size_t j = i + 1;
    while (j < n) {
        const char c = s[j];
        if (c == '\\') {
            j += 2;
        } else if (c == q) {
            if (j + 1 < n && s[j + 1] == q) {
                j += 2;
            } else {
                *closed = true;
                return j + 1;
            }
        } else {
            ++j;
        }
    }
    *closed = false;
    return n;
}

// A backquoted identifier starting at i: runs to the next backquote (a doubled
// backquote closes and reopens it, which spans the same bytes).
size_t skip_backquoted(const char* s, size_t i, size_t n, bool* closed) {
    const void* end = std::memchr(s + i + 1, '`', n - i - 1);
    if (end == nullptr) {
        *closed = false;
        return n;
    }
    *closed = true;
    return static_cast<size_t>(static_cast<const char*>(end) - s) + 1;
}

size_t skip_spaces(const char* s, size_t i, size_t n) {
    while (i < n && is_space(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

// Case-insensitive keyword at s[i..], followed by whitespace.
bool keyword_at(const char* s, size_t i, size_t n, std::string_view kw) {
    if (i >= n || n - i <= kw.size()) return false;
    for (size_t k = 0; k < kw.size(); ++k) {
        if (to_upper(static_cast<unsigned char>(s[i + k])) !=
            to_upper(static_cast<unsigned char>(kw[k])))
            return false;
    }
    return is_space(static_cast<unsigned char>(s[i + kw.size()]));
}

// Bytes of the UTF-8 sequence led by c (1 for ASCII and for stray bytes).
size_t utf8_length(unsigned char c) {
    if (c >= 0xF0 && c <= 0xF7) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC0) return 2;
    return 1;
}

// {escape 'c'} starting with the "{" at p: "escape", whitespace, a quoted
// literal of exactly one character (a doubled quote is one quote character; a
// backslash is just a character here), optional whitespace and "}".
struct like_escape_form {
    size_t ch;      // the character
    size_t ch_len;  // its bytes
    size_t end;     // after the "}"
};

bool parse_like_escape(const char* s, size_t p, size_t n, like_escape_form* form) {
    const size_t k = skip_spaces(s, p + 1, n);
    if (!keyword_at(s, k, n, k_kw_escape)) return false;
    const size_t i = skip_spaces(s, k + k_kw_escape.size(), n);
    if (i >= n || (s[i] != '\'' && s[i] != '"')) return false;
    const char q = s[i];
    const size_t ch = i + 1;
    size_t ch_len;
    size_t after;
    if (ch >= n) return false;
    if (s[ch] == q) {
        if (ch + 2 >= n || s[ch + 1] != q || s[ch + 2] != q) return false;
        ch_len = 1;
        after = ch + 3;
    } else {
        ch_len = utf8_length(static_cast<unsigned char>(s[ch]));
        if (ch_len > n - ch) return false;
        for (size_t b = 1; b < ch_len; ++b) {
            if ((static_cast<unsigned char>(s[ch + b]) & 0xC0) != 0x80) return false;
        }
        if (ch + ch_len >= n || s[ch + ch_len] != q) return false;
        after = ch + ch_len + 1;
    }
    const size_t close = skip_spaces(s, after, n);
    if (close >= n || s[close] != '}') return false;
    *form = like_escape_form{ch, ch_len, close + 1};
    return true;
}

enum class unit_kind { none, quoted, line_comment, block_comment, like_escape };

// The lexical unit starting at i that a scan for a matching "}" or ")", or
// for the commas between arguments, steps over whole: quoted text, a
// backquoted identifier, a comment, or a LIKE escape clause (whose literal
// does not follow the backslash rule of quoted text, so it is read as the
// translator reads it). Returns its end (> i) and kind; i and
// unit_kind::none when none starts there. *closed is false for a string or
// identifier left open.
size_t skip_unit(const char* s, size_t i, size_t n, unit_kind* kind, bool* closed) {
    *closed = true;
    switch (s[i]) {
        case '\'':
        case '"':
            *kind = unit_kind::quoted;
            return skip_quoted(s, i, n, closed);
        case '`':
            *kind = unit_kind::quoted;
            return skip_backquoted(s, i, n, closed);
        case '-':
        case '/': {
            const size_t j = skip_comment(s, i, n);
            if (j != i) {
                *kind = s[i] == '-' ? unit_kind::line_comment : unit_kind::block_comment;
                return j;
            }
            break;
        }
        case '{': {
            like_escape_form form;
            if (parse_like_escape(s, i, n, &form)) {
                *kind = unit_kind::like_escape;
                return form.end;
            }
            break;
        }
        default:
            break;
    }
    *kind = unit_kind::none;
    return i;
}

// True when [s, s+n) holds a "{" outside quoted text and comments.
bool has_escape_brace(const char* s, size_t n) {
    if (n == 0 || std::memchr(s, '{', n) == nullptr) return false;
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!k_unit_start.v[c]) {
            ++i;
            continue;
        }
        if (c == '{') return true;
        unit_kind kind;
        bool closed;
        const size_t j = skip_unit(s, i, n, &kind, &closed);
        if (!closed) return false;
        i = j > i ? j : i + 1;
    }
    return false;
}

// The end of [b, e) without trailing whitespace, except that the line feed
// ending a trailing "--" comment is kept: dropping it would let the comment
// swallow whatever text follows the escape. `keep` is the position after the
// line feed of the last line comment seen in [b, e), or 0.
size_t trimmed_end(const char* s, size_t b, size_t e, size_t keep) {
    while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return keep > e ? keep : e;
}

// The "}" matching an already opened "{", scanning from `from`; nested braces
// counted, quoted text and comments skipped. k_npos when there is none.
size_t find_close_brace(const char* s, size_t from, size_t n, size_t* keep) {
    size_t open = 1;
    size_t i = from;
    *keep = 0;
    while (i < n) {
        unit_kind kind;
        bool closed;
        const size_t j = skip_unit(s, i, n, &kind, &closed);
        if (j > i) {
            if (kind == unit_kind::line_comment && j < n) *keep = j + 1;
            i = j;
            continue;
        }
        if (s[i] == '{') {
            ++open;
        } else if (s[i] == '}' && --open == 0) {
            return i;
        }
        ++i;
    }
    return k_npos;
}

// The ")" matching an already opened "(" within [from, e), or k_npos.
size_t find_close_paren(const char* s, size_t from, size_t e) {
    size_t open = 1;
    size_t i = from;
    while (i < e) {
        unit_kind kind;
        bool closed;
        const size_t j = skip_unit(s, i, e, &kind, &closed);
        if (j > i) {
            i = j;
            continue;
        }
        if (s[i] == '(') {
            ++open;
        } else if (s[i] == ')' && --open == 0) {
            return i;
        }
        ++i;
    }
    return k_npos;
}

// Upper-cased copy of a name of at most k_max_name bytes into buf; false when
// it is longer.
bool upper_name(const char* s, size_t len, char (&buf)[k_max_name + 1], std::string_view* out) {
    if (len > k_max_name) return false;
    for (size_t k = 0; k < len; ++k) buf[k] = static_cast<char>(to_upper(static_cast<unsigned char>(s[k])));
    buf[len] = '\0';
    *out = std::string_view(buf, len);
    return true;
}

// ---------------------------------------------------------------------------
// Translation.

void sql_rewrite_impl(sql_buffer* out, const char* s, size_t n, int depth);

void append_view(sql_buffer* out, std::string_view v) { sql_buffer_append(out, v.data(), v.size()); }

// Copies [s, s+n) into out, translating it at depth + 1 when it holds an
// escape and that depth is allowed.
void append_translated(sql_buffer* out, const char* s, size_t n, int depth) {
    if (depth + 1 <= k_sql_max_escape_depth && has_escape_brace(s, n)) {
        sql_rewrite_impl(out, s, n, depth + 1);
    } else {
        sql_buffer_append(out, s, n);
    }
}

// {ts|d|t 'literal'}: `i` is after the keyword. On a match, appends the
// translation and sets *end after the "}".
bool try_literal(sql_buffer* out, const char* s, size_t n, size_t i, const lit_rule& rule,
                 size_t* end) {
    i = skip_spaces(s, i, n);
    if (i >= n || s[i] != '\'') return false;
    bool closed;
    const size_t lit_end = skip_quoted(s, i, n, &closed);
    if (!closed) return false;
    const size_t close = skip_spaces(s, lit_end, n);
    if (close >= n || s[close] != '}') return false;
    append_view(out, rule.prefix);
    sql_buffer_append(out, s + i, lit_end - i);
    *end = close + 1;
    return true;
}

// {escape 'c'} at p: "ESCAPE '" and the character, behind a backslash when it
// is a quote or a backslash, and "'".
bool try_like_escape(sql_buffer* out, const char* s, size_t n, size_t p, size_t* end) {
    like_escape_form form;
    if (!parse_like_escape(s, p, n, &form)) return false;
    append_view(out, "ESCAPE '");
    const char c = s[form.ch];
    if (form.ch_len == 1 && (c == '\'' || c == '"' || c == '\\')) append_view(out, "\\");
    sql_buffer_append(out, s + form.ch, form.ch_len);
    append_view(out, "'");
    *end = form.end;
    return true;
}

// The "{" openers of one text that have no matching "}", found once per text:
// the first body scan that runs to the end of the text unmatched records
// every opener it leaves open. The translator and the body scans read the text
// as the same sequence of lexical units, so any later opener either is in that
// set (and has no match) or has one; a text full of unclosed escapes is thus
// scanned to its end once instead of once per opener.
struct unmatched_openers {
    bool known = false;
    size_t first = 0;  // the opener whose scan found them
    size_t* pos = nullptr;
    size_t count = 0;
    size_t cap = 0;

    unmatched_openers() = default;
    unmatched_openers(const unmatched_openers&) = delete;
    unmatched_openers& operator=(const unmatched_openers&) = delete;
    ~unmatched_openers() { std::free(pos); }

    bool push(size_t p) {
        if (count == cap) {
            const size_t grown = cap == 0 ? 16 : cap * 2;
            if (grown > SIZE_MAX / sizeof(size_t)) return false;
            size_t* more = static_cast<size_t*>(std::realloc(pos, grown * sizeof(size_t)));
            if (more == nullptr) return false;
            pos = more;
            cap = grown;
        }
        pos[count++] = p;
        return true;
    }

    bool contains(size_t p) const {
        size_t lo = 0;
        size_t hi = count;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (pos[mid] < p) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo < count && pos[lo] == p;
    }

    // Replays the failed scan of the opener at p (scanning from `from`) with a
    // stack of open braces; what is left on it has no match. Without memory
    // the set stays unknown and later openers are simply scanned.
    void record(const char* s, size_t n, size_t p, size_t from) {
        count = 0;
        if (!push(p)) return;
        size_t i = from;
        while (i < n) {
            unit_kind kind;
            bool closed;
            const size_t j = skip_unit(s, i, n, &kind, &closed);
            if (j > i) {
                i = j;
                continue;
            }
            if (s[i] == '{') {
                if (!push(i)) return;
            } else if (s[i] == '}' && count > 1) {
                --count;
            }
            ++i;
        }
        known = true;
        first = p;
    }
};

// The body of a braced escape: from `from` to the matching "}", trimmed.
struct escape_body {
    size_t begin;
    size_t end;    // trimmed
    size_t close;  // the "}"
};

// The body of the escape whose "{" is at p, or false when that "{" has no
// matching "}".
bool find_body(const char* s, size_t n, size_t p, size_t from, unmatched_openers* unmatched,
               escape_body* body) {
    if (unmatched->known && p > unmatched->first && unmatched->contains(p)) return false;
    size_t keep;
    const size_t close = find_close_brace(s, from, n, &keep);
    if (close == k_npos) {
        if (!unmatched->known) unmatched->record(s, n, p, from);
        return false;
    }
    body->begin = from;
    body->end = trimmed_end(s, from, close, keep);
    if (body->end < body->begin) body->end = body->begin;
    body->close = close;
    return true;
}

// The arguments of a call, split at commas outside parentheses, quoted text
// and comments, each trimmed. Offsets are relative to `base`. False when the
// call has more than k_max_args arguments or an empty one among several.
bool split_args(const char* s, size_t a, size_t e, size_t base, size_t* off, size_t* len,
                int* count) {
    *count = 0;
    if (skip_spaces(s, a, e) == e) return true;  // "()" or "( )": no arguments
    size_t start = a;
    size_t keep = 0;
    size_t depth = 0;
    size_t i = a;
    auto add = [&](size_t stop) {
        if (*count == k_max_args) return false;
        const size_t b = skip_spaces(s, start, stop);
        const size_t t = trimmed_end(s, b, stop, keep);
        off[*count] = b - base;
        len[*count] = t > b ? t - b : 0;
        ++*count;
        return true;
    };
    while (i < e) {
        unit_kind kind;
        bool closed;
        const size_t j = skip_unit(s, i, e, &kind, &closed);
        if (j > i) {
            if (kind == unit_kind::line_comment && j < e) keep = j + 1;
            i = j;
            continue;
        }
        const char c = s[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
            if (!add(i)) return false;
            start = i + 1;
            keep = 0;
        }
        ++i;
    }
    if (!add(e)) return false;
    if (*count > 1) {
        for (int k = 0; k < *count; ++k) {
            if (len[k] == 0) return false;
        }
    }
    return true;
}

// Expands a recognised {fn ...} call; false when the call matches no rule.
bool expand_function(sql_buffer* out, const char* body, std::string_view name, const size_t* off,
                     const size_t* len, int argc, int depth) {
    char buf[k_max_name + 1];
    std::string_view key;
    if (name == "TIMESTAMPADD" || name == "TIMESTAMPDIFF") {
        if (argc != 3 || !upper_name(body + off[0], len[0], buf, &key)) return false;
        if (key.substr(0, k_tsi_prefix.size()) == k_tsi_prefix) key.remove_prefix(k_tsi_prefix.size());
        for (const tsi_rule& rule : k_tsi_rules) {
            if (rule.interval == key) {
                expand_template(out, name == "TIMESTAMPADD" ? rule.add_tmpl : rule.diff_tmpl, body,
                                off, len, argc, depth);
                return true;
            }
        }
        return false;
    }
    if (name == "CONVERT") {
        if (argc != 2 || !upper_name(body + off[1], len[1], buf, &key)) return false;
        for (const cvt_rule& rule : k_cvt_rules) {
            if (rule.type == key) {
                expand_template(out, rule.tmpl, body, off, len, argc, depth);
                return true;
            }
        }
        return false;
    }
    for (const fn_rule& rule : k_odbc_fn_rules) {
        if (rule.name == name) {
            if (argc < rule.min_args || argc > rule.max_args) return false;
            expand_template(out, rule.tmpl, body, off, len, argc, depth);
            return true;
        }
    }
    return false;
}

// {fn NAME(args)}: `i` is after the keyword. Any body with a matching "}" is
// consumed: a call matching a rule is expanded, anything else is passed
// through as its body.
bool try_function(sql_buffer* out, const char* s, size_t n, size_t p, size_t i, int depth,
                  unmatched_openers* unmatched, size_t* end) {
    escape_body body;
    if (!find_body(s, n, p, skip_spaces(s, i, n), unmatched, &body)) return false;
    *end = body.close + 1;
    const size_t b = body.begin;
    const size_t e = body.end;

    size_t name_end = b;
    while (name_end < e && is_name_char(static_cast<unsigned char>(s[name_end]))) ++name_end;
    const size_t name_len = name_end - b;
    const size_t open = skip_spaces(s, name_end, e);
    const bool call_form =
        name_len >= 1 && name_len <= k_max_name && open < e && s[open] == '(';
    const size_t close = call_form ? find_close_paren(s, open + 1, e) : k_npos;
    const bool well_formed = close != k_npos && skip_spaces(s, close + 1, e) == e;

    size_t off[k_max_args];
    size_t len[k_max_args];
    int argc = 0;
    if (well_formed && split_args(s, open + 1, close, b, off, len, &argc)) {
        char buf[k_max_name + 1];
        std::string_view name;
        upper_name(s + b, name_len, buf, &name);
        if (expand_function(out, s + b, name, off, len, argc, depth)) return true;
    }
    append_translated(out, s + b, e - b, depth);
    return true;
}

// {oj ...}, {call ...}, {interval ...}.
bool try_body_escape(sql_buffer* out, const char* s, size_t n, size_t p, size_t kw_begin,
                     size_t kw_end, const body_rule& rule, int depth, unmatched_openers* unmatched,
                     size_t* end) {
    escape_body body;
    const size_t from = rule.body_from_keyword ? kw_begin : skip_spaces(s, kw_end, n);
    if (!find_body(s, n, p, from, unmatched, &body)) return false;
    append_view(out, rule.prefix);
    append_translated(out, s + body.begin, body.end - body.begin, depth);
    *end = body.close + 1;
    return true;
}

// The escape clause whose "{" is at s[p]: appends its translation and returns
// the position after it, or returns 0 when no escape starts there.
size_t try_escape(sql_buffer* out, const char* s, size_t n, size_t p, int depth,
                  unmatched_openers* unmatched) {
    const size_t k = skip_spaces(s, p + 1, n);
    if (k >= n) return 0;
    size_t end = 0;
    for (const lit_rule& rule : k_lits) {
        if (keyword_at(s, k, n, rule.keyword) &&
            try_literal(out, s, n, k + rule.keyword.size(), rule, &end))
            return end;
    }
    if (try_like_escape(out, s, n, p, &end)) return end;
    if (keyword_at(s, k, n, k_kw_fn) &&
        try_function(out, s, n, p, k + k_kw_fn.size(), depth, unmatched, &end))
        return end;
    for (const body_rule& rule : k_body_escapes) {
        if (keyword_at(s, k, n, rule.keyword) &&
            try_body_escape(out, s, n, p, k, k + rule.keyword.size(), rule, depth, unmatched, &end))
            return end;
    }
    return 0;
}

// One left-to-right pass over [s, s+n), appending to out. Plain text is
// copied in runs.
void sql_rewrite_impl(sql_buffer* out, const char* s, size_t n, int depth) {
    unmatched_openers unmatched;
    size_t run = 0;
    size_t i = 0;
    while (i < n && !out->oom) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!k_unit_start.v[c]) {
            ++i;
            continue;
        }
        if (c == '{') {
            sql_buffer_append(out, s + run, i - run);
            const size_t after = try_escape(out, s, n, i, depth, &unmatched);
            if (after != 0) {
                i = after;
                run = after;
            } else {
                run = i;  // the "{" is copied with the text that follows
                ++i;
            }
            continue;
        }
        unit_kind kind;
        bool closed;
        const size_t j = skip_unit(s, i, n, &kind, &closed);
        i = j > i ? j : i + 1;
    }
    sql_buffer_append(out, s + run, n - run);
}

char* dup_bytes(const char* s, size_t n) {
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) return nullptr;
    if (n != 0) std::memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

}  // namespace

// ---------------------------------------------------------------------------
// Output buffer.

bool sql_buffer_init(sql_buffer* out, size_t input_length) {
    *out = sql_buffer{};
    if (input_length > SIZE_MAX - 64) {
        out->oom = true;
        return false;
    }
    out->cap = input_length + 64;
    out->data = static_cast<char*>(std::malloc(out->cap));
    if (out->data == nullptr) {
        out->cap = 0;
        out->oom = true;
        return false;
    }
    out->data[0] = '\0';
    return true;
}

void sql_buffer_append(sql_buffer* out, const char* bytes, size_t n) {
    if (out->oom || n == 0) return;
    if (out->data == nullptr || n > SIZE_MAX - 65 - out->len) {
        out->oom = true;
        return;
    }
    const size_t needed = out->len + n + 1;
    if (needed > out->cap) {
        size_t cap = out->cap <= SIZE_MAX / 2 ? out->cap * 2 : 0;
        if (cap < needed) cap = needed + 64;
        char* grown = static_cast<char*>(std::realloc(out->data, cap));
        if (grown == nullptr) {
            out->oom = true;
            return;
        }
        out->data = grown;
        out->cap = cap;
    }
    std::memcpy(out->data + out->len, bytes, n);
    out->len += n;
    out->data[out->len] = '\0';
}

void sql_buffer_free(sql_buffer* out) {
    std::free(out->data);
    *out = sql_buffer{};
}

void expand_template(sql_buffer* out, const char* tmpl, const char* body, const size_t* arg_off,
                     const size_t* arg_len, int arg_count, int depth) {
    const char* run = tmpl;
    const char* p = tmpl;
    while (*p != '\0') {
        if (p[0] == '$' && p[1] >= '1' && p[1] <= '9') {
            sql_buffer_append(out, run, static_cast<size_t>(p - run));
            const int index = p[1] - '1';
            if (index < arg_count && arg_len[index] != 0)
                append_translated(out, body + arg_off[index], arg_len[index], depth);
            p += 2;
            run = p;
        } else {
            ++p;
        }
    }
    sql_buffer_append(out, run, static_cast<size_t>(p - run));
}

size_t skip_comment(const char* text, size_t position, size_t length) {
    if (text == nullptr || position >= length || length - position < 2) return position;
    const char* s = text;
    size_t i = position;
    if (s[i] == '-' && s[i + 1] == '-') {
        const void* lf = std::memchr(s + i + 2, '\n', length - i - 2);
        return lf == nullptr ? length : static_cast<size_t>(static_cast<const char*>(lf) - s);
    }
    if (s[i] == '/' && s[i + 1] == '*') {
        size_t open = 1;
        i += 2;
        while (i < length) {
            if (s[i] == '*' && i + 1 < length && s[i + 1] == '/') {
                i += 2;
                if (--open == 0) return i;
            } else if (s[i] == '/' && i + 1 < length && s[i + 1] == '*') {
                i += 2;
                ++open;
            } else {
                ++i;
            }
        }
        return length;
    }
    return position;
}

bool sql_needs_rewrite(const char* text, size_t length) {
    if (text == nullptr) return false;
    const size_t n = length != 0 ? length : std::strlen(text);
    return has_escape_brace(text, n);
}

char* sql_rewrite(const char* text, size_t length, const char** error_text) {
    if (error_text != nullptr) *error_text = nullptr;
    if (text == nullptr) return nullptr;
    const size_t n = length != 0 ? length : std::strlen(text);
    if (!has_escape_brace(text, n)) return nullptr;

    sql_buffer out;
    if (sql_buffer_init(&out, n)) sql_rewrite_impl(&out, text, n, 0);
    if (out.oom) {
        sql_buffer_free(&out);
        if (error_text != nullptr) *error_text = k_out_of_memory;
        return nullptr;
    }
    if (out.len == n && std::memcmp(out.data, text, n) == 0) {
        sql_buffer_free(&out);
        return nullptr;
    }
    return out.data;
}

char* sql_to_native(const char* text, size_t length, const char** error_text) {
    if (error_text != nullptr) *error_text = nullptr;
    if (text == nullptr || length == 0) {
        char* empty = dup_bytes("", 0);
        if (empty == nullptr && error_text != nullptr) *error_text = k_out_of_memory;
        return empty;
    }
    const char* err = nullptr;
    char* translated = sql_rewrite(text, length, &err);
    if (translated != nullptr || err != nullptr) {
        if (error_text != nullptr) *error_text = err;
        return translated;
    }
    char* copy = dup_bytes(text, length);
    if (copy == nullptr && error_text != nullptr) *error_text = k_out_of_memory;
    return copy;
}

void sql_find_markers(const char* text, size_t length, std::vector<uint32_t>* out) {
    out->clear();
    if (text == nullptr) return;
    size_t i = 0;
    while (i < length) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '?') {
            out->push_back(static_cast<uint32_t>(i));
            ++i;
            continue;
        }
        if (!k_unit_start.v[c]) {
            ++i;
            continue;
        }
        unit_kind kind;
        bool closed;
        const size_t j = skip_unit(text, i, length, &kind, &closed);
        i = j > i ? j : i + 1;
    }
}

namespace {

// The next position at or after i that is not a blank or inside a comment.
size_t skip_blanks_and_comments(const char* s, size_t i, size_t n) {
    for (;;) {
        i = skip_spaces(s, i, n);
        const size_t j = skip_comment(s, i, n);
        if (j == i) return i;
        i = j;
    }
}

bool word_at(const char* s, size_t i, size_t n, std::string_view kw) {
    if (n - i < kw.size()) return false;
    for (size_t k = 0; k < kw.size(); ++k)
        if (to_upper(static_cast<unsigned char>(s[i + k])) != static_cast<unsigned char>(kw[k])) return false;
    if (i > 0 && is_name_char(static_cast<unsigned char>(s[i - 1]))) return false;
    return i + kw.size() == n || !is_name_char(static_cast<unsigned char>(s[i + kw.size()]));
}

}  // namespace

bool sql_find_values_tuple(const char* text, size_t length, size_t* open, size_t* close) {
    if (text == nullptr) return false;
    const char* s = text;
    const size_t n = length;
    size_t i = skip_blanks_and_comments(s, 0, n);
    if (i >= n || !word_at(s, i, n, "INSERT")) return false;
    int depth = 0;
    size_t tuple = k_npos;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth < 0) return false;
        } else if (depth == 0 && (c == 'V' || c == 'v') && word_at(s, i, n, "VALUES")) {
            const size_t p = skip_blanks_and_comments(s, i + 6, n);
            if (p >= n || s[p] != '(') return false;
            tuple = p;
            break;
        } else if (k_unit_start.v[c]) {
            unit_kind kind;
            bool closed;
            const size_t j = skip_unit(s, i, n, &kind, &closed);
            if (!closed) return false;
            if (j > i) {
                i = j;
                continue;
            }
        }
        ++i;
    }
    if (tuple == k_npos) return false;
    const size_t paren = find_close_paren(s, tuple + 1, n);
    if (paren == k_npos) return false;
    const size_t end = paren + 1;
    for (size_t k = skip_blanks_and_comments(s, end, n); k < n; k = skip_blanks_and_comments(s, k + 1, n))
        if (s[k] != ';') return false;
    *open = tuple;
    *close = end;
    return true;
}
