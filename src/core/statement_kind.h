// What kind of statement a text is, as far as deciding whether it can return
// rows: a Spark server describes every statement whose result is empty with
// one STRING column "Result", also those (INSERT, CREATE, DROP...) that never
// return rows. The driver describes no result set for those.
#pragma once

#include <cstddef>
#include <cstdint>

struct column_info;

// True when the first keyword of the text, after blanks and comments ("--"
// to the end of the line, "/* */" nested), starts a statement that changes
// data, the catalog or the session and never returns rows (INSERT, UPDATE,
// DELETE, MERGE, CREATE, DROP, ALTER, TRUNCATE and the like). Queries and
// statements that return rows (SELECT, WITH, SHOW, DESCRIBE, EXPLAIN, SET,
// VALUES...), and any text whose first keyword is not one of those, give
// false.
bool sql_is_rowless_command(const char* text, size_t length);

// True when the columns are exactly the placeholder a Spark server gives
// for a statement without a result: one STRING column named "Result".
bool is_placeholder_schema(const column_info* columns, int32_t count);
