// Translation of ODBC escape clauses ({d ...}, {ts ...}, {t ...}, {escape ...},
// {fn ...}, {oj ...}, {call ...}, {interval ...}) into Spark SQL.
//
// A single left-to-right scanner copies the statement text unchanged except for
// escape clauses, which it replaces by the rule tables in sql_rewriter.cpp and,
// for escapes nested inside arguments or bodies, recursively up to a nesting
// depth of 32. Quoted strings, double-quoted text, backquoted identifiers and
// comments are copied verbatim; braces inside them are not escapes.
//
// All functions are pure functions of their input and safe on any thread.
// Owned texts are allocated with malloc (the process allocator behind
// spark_malloc) and are released by the caller with free / spark_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The nesting depth up to which escapes inside escapes are translated. The
// statement itself is depth 0; an escape at depth 32 is still translated, but
// escapes inside its arguments or body are copied as written.
inline constexpr int k_sql_max_escape_depth = 32;

// True when the text holds a "{" outside quoted strings, backquoted
// identifiers and comments. A length of 0 means the zero-terminated length; a
// null or empty text gives false. A quoted string left open before any such
// "{" ends the scan with false.
bool sql_needs_rewrite(const char* text, size_t length);

// Translates the escape clauses of the text. Returns a new, zero-terminated,
// owned text, or null:
//   - null with *error_text == null: nothing to translate (no escape, or the
//     translation equals the input byte for byte), or a null / empty text;
//   - null with *error_text == "out of memory": allocation failed.
// *error_text is set to null first (error_text itself may be null). A length
// of 0 means the zero-terminated length. Never reads past `length` bytes.
char* sql_rewrite(const char* text, size_t length, const char** error_text);

// Like sql_rewrite, but always returns a new owned text on success: the
// translation, or a copy of the input when there is nothing to translate. A
// length of 0, or a null text, yields an empty text. Failure: null with
// *error_text == "out of memory".
char* sql_to_native(const char* text, size_t length, const char** error_text);

// The byte offsets of the "?" parameter markers of the text, in order: every
// "?" outside quoted text, backquoted identifiers and comments. `out` is
// cleared first; an allocation failure throws std::bad_alloc.
void sql_find_markers(const char* text, size_t length, std::vector<uint32_t>* out);

// Whether the text is one INSERT whose rows are a single parenthesised tuple
// after VALUES that ends the statement (only blanks, comments and ";" may
// follow it), as in "INSERT INTO t (a, b) VALUES (?, ?)". On true, *open is
// the offset of the tuple's "(" and *close the offset just after its ")".
bool sql_find_values_tuple(const char* text, size_t length, size_t* open, size_t* close);

// The position after a comment that starts at `position`, or `position` when
// none starts there. "--" runs to the next line feed (the line feed is not part
// of the comment) or to the end; "/*" runs to its matching "*/", nested pairs
// counted; an unterminated comment runs to `length`.
size_t skip_comment(const char* text, size_t position, size_t length);

// The growable output text of a translation: capacity starts at the input
// length + 64 bytes; an append that does not fit doubles the capacity, or
// makes it the needed size + 64 when doubling is not enough. Once an
// allocation fails, `oom` is set and every later append is dropped. `data` is
// kept zero-terminated while it is non-null.
struct sql_buffer {
    char* data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool oom = false;
};

// Reserves the initial capacity for translating a text of `input_length`
// bytes. Returns false (and sets oom) when that fails.
bool sql_buffer_init(sql_buffer* out, size_t input_length);
void sql_buffer_append(sql_buffer* out, const char* bytes, size_t n);
void sql_buffer_free(sql_buffer* out);

// Appends `tmpl` to `out` with each "$1" to "$9" replaced by that argument of
// `body` (argument i is body[arg_off[i-1] .. + arg_len[i-1]]). An index beyond
// `arg_count`, or an empty argument, appends nothing; "$" followed by anything
// else is copied. An argument holding an escape is translated at depth + 1
// when that depth is at most k_sql_max_escape_depth, else copied as written.
void expand_template(sql_buffer* out, const char* tmpl, const char* body, const size_t* arg_off,
                     const size_t* arg_len, int arg_count, int depth);
