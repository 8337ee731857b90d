// Execution of statements with parameter markers: the bound values of each
// parameter set are read through their pointers (indicators, bind offsets,
// row- or column-wise arrays, data at execution) and substituted as Spark SQL
// literals; a parameter array of an "INSERT ... VALUES (?, ...)" becomes one
// INSERT with a row per set, any other statement runs once per set.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <string>

struct spark_stmt;

// After a text is prepared: counts its markers and ends any data-at-execution
// sequence. The caller holds the statement mutex.
void stmt_params_prepared(spark_stmt* stmt);

// Executes the prepared statement, which has markers, for every parameter
// set. SQL_NEED_DATA when values are to be supplied at execution. The caller
// holds the statement mutex and has cleared the diagnostics.
SQLRETURN stmt_execute_with_params(spark_stmt* stmt);

// Drops a data-at-execution sequence (SQLCancel, a new prepare).
void stmt_params_end_dae(spark_stmt* stmt);

SQLRETURN spark_param_data(SQLHSTMT stmt, SQLPOINTER* value);
SQLRETURN spark_put_data(SQLHSTMT stmt, SQLPOINTER data, SQLLEN length);

// Appends the prepared text [begin, end) of `stmt` with its markers replaced
// by the literals of parameter set `set`. 0, or -1 with *sqlstate and
// *message set (a value that cannot be written, or a parameter left
// unbound); *truncated reports fractional digits dropped. Exposed for the
// benchmark.
int stmt_params_append_set(const spark_stmt* stmt, uint64_t set, size_t begin, size_t end, std::string& out,
                           const char** sqlstate, const char** message, bool* truncated);
