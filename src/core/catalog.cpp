/*
 * Runs the HiveServer2 metadata requests behind the ODBC catalog functions on a statement and
 * rewrites the returned rows into the form ODBC expects. An entry point enters through
 * with_catalog_stmt, which locks the statement and drops its previous result, and passes
 * run_catalog_op a closure that sends the request. That function starts the operation, polls it
 * through wait_for_catalog_op, reads the schema and fixes the column list with
 * apply_catalog_layout. The bits in the statement's catalog_kind record which corrections the
 * result needs, and catalog_patch_batch later applies them to the buffered rows. The corrections
 * share those rows and run in a fixed order, because the type filter compares codes that an
 * earlier step has translated.
 */
#include "core/catalog.h"

#include "core/arrow_fill.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/column_data.h"
#include "core/connection.h"
#include "core/cursor.h"
#include "core/error.h"
#include "core/reconnect.h"
#include "core/statement.h"
#include "core/statement_exec.h"
#include "thrift/rpc_wait.h"
#include "thrift/thrift_client.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/type_model.h"

namespace {

// Type names whose SEARCHABLE value stays as the server sent it.
constexpr const char* kNonSearchable[] = {"BINARY", "VARBINARY", "LONGVARBINARY", "ARRAY", "MAP", "STRUCT"};

bool empty_text(const char* s) { return s == nullptr || s[0] == '\0'; }

// A null pointer given to a %s conversion is undefined behaviour, so optional texts pass through
// here before they are logged.
const char* or_null(const char* s) { return s != nullptr ? s : "(null)"; }

// An empty string counts as absent just like null, so a caller passing "" still gets the fallback.
// The result is one of the three pointers, not a copy, or null when all are absent.
const char* first_nonempty(const char* a, const char* b, const char* c) {
    if (!empty_text(a)) return a;
    if (!empty_text(b)) return b;
    if (!empty_text(c)) return c;
    return nullptr;
}

// 08003 when the statement's connection cannot carry a request; checked
// before the statement is locked.
bool connection_open(spark_stmt* stmt) {
    // The three pointers are tested from the outside in, since client and session can only be read
    // through a connection that exists.
    spark_conn* conn = stmt->conn;
    if (conn == nullptr || conn->client == nullptr || conn->session == nullptr) {
        set_error(stmt, "08003", 0, "Connection not open");
        return false;
    }
    return true;
}

// The texts that differ between the operations, so that run_catalog_op can be shared. The failure
// text is used as a format string and must hold exactly one %s, which receives the client's error;
// the retry line is logged as plain text.
struct catalog_op {
    const char* name;        // "GetTables"
    const char* retry_line;  // "Retrying GetTables after reconnect"
    const char* failure;     // "GetTables failed: %s"
};

constexpr catalog_op kTables{"GetTables", "Retrying GetTables after reconnect", "GetTables failed: %s"};
constexpr catalog_op kColumns{"GetColumns", "Retrying GetColumns after reconnect", "GetColumns failed: %s"};
constexpr catalog_op kCatalogs{"GetCatalogs", "Retrying GetCatalogs after reconnect", "GetCatalogs failed: %s"};
constexpr catalog_op kSchemas{"GetSchemas", "Retrying GetSchemas after reconnect", "GetSchemas failed: %s"};
constexpr catalog_op kTableTypes{"GetTableTypes", "Retrying GetTableTypes after reconnect",
                                 "GetTableTypes failed: %s"};
constexpr catalog_op kTypeInfo{"GetTypeInfo", "Retrying GetTypeInfo after reconnect", "GetTypeInfo failed: %s"};

int apply_catalog_layout(spark_stmt* stmt);

// Starts the operation (once more after a reconnect when the connection was
// lost), waits for it and reads its columns. `start` sends the request on the
// connection's current client and session. With `first_batch` the first
// batch is read at once, so that the corrections apply to it before any row
// reaches the application. The caller holds the statement mutex and has
// cleared the previous result.
template <typename Start>
SQLRETURN run_catalog_op(spark_stmt* stmt, const catalog_op& op, int32_t kind_after_wait, bool first_batch,
                         Start start) {
    spark_conn* conn = stmt->conn;
    // Every wait for a reply ends at the query time-out or at SQLCancel.
    rpc_wait_scope waits(&stmt->cancel_signal, rpc_deadline_after(stmt->query_timeout));
    hs2_operation_handle* handle = start(conn->client, conn->session);
    // A missing handle can also mean that the wait was cut short by a cancel or the time-out. That
    // is tested before the reconnect, so that an abandoned request is not taken for a lost
    // connection and sent again.
    if (handle == nullptr && stmt_wait_abandoned(stmt, op.name)) return SQL_ERROR;
    if (handle == nullptr && is_connection_error(SQL_ERROR, conn) && reconnect_session(conn) == 0) {
        SPARK_LOG_INFO("%s", op.retry_line);
        // Client and session are read from the connection again rather than remembered from the
        // first attempt, because the reconnect may have replaced them.
        handle = start(conn->client, conn->session);
    }
    if (handle == nullptr) {
        // The second attempt runs under the same deadline and cancel signal as the first, so it
        // too can end by being abandoned; the general failure is reported only when it was not.
        if (stmt_wait_abandoned(stmt, op.name)) return SQL_ERROR;
        set_error(stmt, stmt_client_state(stmt).text, 0, op.failure, stmt_client_error(stmt));
        return SQL_ERROR;
    }
    // The handle has to be on the statement before the wait, which polls stmt->operation and
    // returns -1 without a diagnostic when it is null.
    stmt->operation = handle;
    if (wait_for_catalog_op(stmt, op.name) != 0) return SQL_ERROR;
    // The bits are added to those already set, so the flags spark_columns sets before the call
    // survive. They must be in place before apply_catalog_layout, which chooses the layout by
    // them.
    stmt->catalog_kind |= kind_after_wait;
    if (stmt_get_schema(stmt) != 0) {
        stmt_wait_abandoned(stmt, op.name);
        return SQL_ERROR;
    }
    // A result without columns succeeds but is not marked as a result set.
    if (stmt->column_count < 1) return SQL_SUCCESS;
    // This has to come before any row is fetched: reshape_tables_enumeration depends on the
    // catalog_source positions recorded here, and the row corrections look their columns up by
    // name in the adjusted list.
    if (apply_catalog_layout(stmt) != 0) {
        set_error(stmt, "HY001", 0, "Memory allocation error");
        return SQL_ERROR;
    }
    stmt->has_result_set = true;
    stmt->state = STMT_STATE_RESULT_READY;
    if (first_batch) {
        // A fetch size of zero or less in the configuration means 10000 rows.
        const int32_t size = conn->config.fetch_size > 0 ? conn->config.fetch_size : 10000;
        const int rc = stmt_fetch_rows(stmt, size);
        // An empty first batch is no failure: the result set stays open with no rows, and the flag
        // records that the server has nothing more to give. Only negative codes are errors here.
        if (rc == SQL_NO_DATA) {
            stmt->fetch_exhausted = true;
        } else if (rc < 0) {
            return SQL_ERROR;
        }
    }
    return SQL_SUCCESS;
}

// Describes a nullable string column. The value initialisation zeroes every field not set below,
// and a caller that needs another type overwrites the type fields afterwards, as the
// INTERVAL_PRECISION column does.
column_info catalog_text_column(const char* name) {
    column_info c{};
    spark_copy_string(name, c.name, sizeof c.name);
    spark_copy_string("STRING", c.type_name, sizeof c.type_name);
    c.spark_type = SPARK_TYPE_STRING;
    c.sql_type = SQL_VARCHAR;
    c.column_size = 128;
    c.nullable = SQL_NULLABLE;
    return c;
}

// Replaces the statement's columns with `n` new ones (the old are released).
int replace_columns(spark_stmt* stmt, const column_info* cols, int32_t n) {
    auto* fresh = static_cast<column_info*>(std::calloc(static_cast<size_t>(n), sizeof(column_info)));
    if (fresh == nullptr) return -1;
    std::memcpy(fresh, cols, static_cast<size_t>(n) * sizeof(column_info));
    std::free(stmt->columns);
    stmt->columns = fresh;
    stmt->column_count = n;
    return 0;
}

// The result columns ODBC prescribes where Spark's differ: the five SQLTables
// columns of an enumeration, and SQLGetTypeInfo's COLUMN_SIZE (Spark:
// PRECISION) and INTERVAL_PRECISION (absent). Each row keeps the server's
// cells at their own positions until reshape_tables_enumeration moves them.
int apply_catalog_layout(spark_stmt* stmt) {
    if ((stmt->catalog_kind & CATALOG_KIND_TABLES_LAYOUT) != 0) {
        static constexpr const char* kNames[5] = {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS"};
        // More than five columns cannot be mapped onto the five of SQLTables. Clearing the bit
        // also keeps reshape_tables_enumeration away from the rows, so columns and cells both stay
        // as the server sent them.
        if (stmt->column_count > 5) {
            stmt->catalog_kind &= ~CATALOG_KIND_TABLES_LAYOUT;
            return 0;
        }
        column_info cols[5];
        for (int j = 0; j < 5; ++j) {
            cols[j] = catalog_text_column(kNames[j]);
            // -1 marks a column the server does not supply; its cells become NULL when the rows
            // are reshaped.
            stmt->catalog_source[j] = -1;
            for (int32_t i = 0; i < stmt->column_count; ++i) {
                const char* n = stmt->columns[i].name;
                // Names match without regard to case, and the catalog column is also accepted as
                // TABLE_CATALOG. For server columns TABLE_SCHEM, TABLE_CATALOG the sources become
                // 1, 0, -1, -1, -1: the catalog is taken from position 1 and the schema from
                // position 0.
                if (spark_strcasecmp(n, kNames[j]) == 0 || (j == 0 && spark_strcasecmp(n, "TABLE_CATALOG") == 0))
                    stmt->catalog_source[j] = static_cast<int8_t>(i);
            }
        }
        return replace_columns(stmt, cols, 5);
    }
    if ((stmt->catalog_kind & CATALOG_KIND_TYPE_INFO) != 0) {
        for (int32_t i = 0; i < stmt->column_count; ++i)
            if (spark_strcasecmp(stmt->columns[i].name, "PRECISION") == 0)
                spark_copy_string("COLUMN_SIZE", stmt->columns[i].name, sizeof stmt->columns[i].name);
        // Only a list of exactly 18 columns is extended. INTERVAL_PRECISION goes last, so the
        // positions of the server's 18 cells still agree with the column list.
        if (stmt->column_count == 18) {
            std::vector<column_info> cols(stmt->columns, stmt->columns + 18);
            column_info extra = catalog_text_column("INTERVAL_PRECISION");
            spark_copy_string("SMALLINT", extra.type_name, sizeof extra.type_name);
            extra.spark_type = SPARK_TYPE_SMALLINT;
            extra.sql_type = SQL_SMALLINT;
            extra.column_size = 5;
            cols.push_back(extra);
            return replace_columns(stmt, cols.data(), 19);
        }
    }
    return 0;
}

// Finds the first column of that name, ignoring case. The -1 for a missing one may be passed
// straight to cell_text, cell_integer or put_cell, which treat it as a cell that is not there.
int find_column(const spark_stmt* stmt, const char* name) {
    for (int32_t i = 0; i < stmt->column_count; ++i)
        if (spark_strcasecmp(stmt->columns[i].name, name) == 0) return i;
    return -1;
}

bool has_rows(const spark_stmt* stmt) {
    return stmt->columns != nullptr && stmt->column_count > 0 && stmt->row_buffer != nullptr && stmt->buf_count > 0;
}

// Returns null for a column out of range, a null cell or a negative length, so callers need a
// single test. The length is written only when the cell has a pointer; callers therefore set it
// beforehand. When the row has no lengths array, the text is measured up to its terminator.
const char* cell_text(const buffered_row& row, int32_t col, int64_t* len) {
    if (row.cells == nullptr || col < 0 || col >= row.column_count || row.cells[col] == nullptr) return nullptr;
    *len = row.lengths != nullptr ? row.lengths[col] : static_cast<int64_t>(std::strlen(row.cells[col]));
    return *len >= 0 ? row.cells[col] : nullptr;
}

// The integer a cell holds when its whole text (at most 23 characters) is a
// base-10 number.
bool cell_integer(const buffered_row& row, int32_t col, long long* out) {
    int64_t len = 0;
    const char* text = cell_text(row, col, &len);
    // The limit leaves room for the terminator in the 24-byte buffer. The copy is needed because
    // strtoll stops at a terminator, not at a given length.
    if (text == nullptr || len <= 0 || len > 23) return false;
    char buf[24];
    std::memcpy(buf, text, static_cast<size_t>(len));
    buf[len] = '\0';
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(buf, &end, 10);
    // Rejects text with no digits, text with anything after the number, such as "12a", and values
    // beyond the range of long long, for which strtoll sets errno. errno is cleared above because
    // strtoll does not reset it on success.
    if (end == buf || *end != '\0' || errno != 0) return false;
    *out = v;
    return true;
}

// ODBC 2 date and time type codes stand for their ODBC 3 counterparts.
int16_t odbc3_type(int16_t t) {
    switch (t) {
        case SQL_DATE:
            return SQL_TYPE_DATE;
        case SQL_TIME:
            return SQL_TYPE_TIME;
        case SQL_TIMESTAMP:
            return SQL_TYPE_TIMESTAMP;
        default:
            return t;
    }
}

}  // namespace

// Loops until the server reports a final state, the statement is cancelled or the query time-out
// passes. A cancel is tested before each status request, so one that arrives during the sleep is
// seen on the next turn. Elapsed time is taken from a steady clock, which changes to the system
// time do not disturb.
int wait_for_catalog_op(spark_stmt* stmt, const char* name) {
    if (stmt->operation == nullptr || stmt->conn == nullptr || stmt->conn->client == nullptr) return -1;
    stmt->catalog_result = true;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (stmt_cancel_requested(stmt)) {
            stmt_cancel_honour(stmt);
            return -1;
        }
        thrift_client* client = stmt->conn->client;
        int32_t state = 0;
        if (thrift_get_operation_status(client, stmt->operation, &state) != 0) {
            // A status request cut short by a cancel or the time-out is handled by
            // stmt_wait_abandoned; only other failures are reported as a failed
            // GetOperationStatus.
            if (stmt_wait_abandoned(stmt, name)) return -1;
            set_error(stmt, "HY000", 0, "%s GetOperationStatus failed: %s", name, stmt_client_error(stmt));
            return -1;
        }
        SPARK_LOG_DEBUG("%s op status: state=%d", name, state);
        switch (state) {
            // These three states mean the operation has not ended yet, so the loop goes on after
            // the time-out test and a pause.
            case 0:
            case 1:
            case 7: {
                const double elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // A time-out of 0 means no limit. With a limit of 30, a poll at 29.9 seconds
                // sleeps and asks again, while one at 30.0 cancels the operation and reports
                // HYT00.
                if (stmt->query_timeout != 0 && elapsed >= static_cast<double>(stmt->query_timeout)) {
                    {
                        // The wait scope opened by run_catalog_op has reached its deadline by now,
                        // so the cancel request gets a scope of its own that ends after one
                        // second. The inner braces close it before the diagnostic is set.
                        rpc_wait_scope cleanup(rpc_wait_scope::detached, rpc_now_us() + 1000000);
                        // The connection is given up only when the cancel request failed because
                        // its own wait was stopped; a cancel that failed for another reason leaves
                        // the connection in use.
                        if (thrift_cancel_operation(client, stmt->operation) != 0 && cleanup.stop != RPC_STOP_NONE)
                            thrift_abandon_connection(client);
                    }
                    set_error(stmt, "HYT00", 0, "%s timeout expired (%.0fs > %lus)", name, elapsed,
                              static_cast<unsigned long>(stmt->query_timeout));
                    return -1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(CATALOG_POLL_INTERVAL_MS));
                continue;
            }
            case 2:
                return 0;
            case 3:
                set_error(stmt, "HY008", 0, "%s canceled", name);
                return -1;
            case 4:
                set_error(stmt, "HY000", 0, "%s closed unexpectedly", name);
                return -1;
            case 5:
                set_error(stmt, stmt_client_state(stmt).text, 0, "%s operation failed: %s", name, stmt_client_error(stmt));
                return -1;
            case 8:
                set_error(stmt, "HYT00", 0, "%s timed out", name);
                return -1;
            // A state not listed above ends the wait with an error, since polling on could loop
            // for ever when no time-out is set.
            default:
                set_error(stmt, "HY000", 0, "%s reported operation state %d; it will not complete", name,
                          static_cast<int>(state));
                return -1;
        }
    }
}

namespace {

// Every catalog entry: validates the handle and the connection, then runs
// `body` under the statement lock with the earlier result and diagnostics
// cleared.
template <typename Body>
SQLRETURN with_catalog_stmt(SQLHSTMT handle, Body body) {
    // The handle is validated before anything is read through it, and the lock is held until body
    // returns, so the request, the polling and any first fetch all run under it.
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    if (!connection_open(stmt)) return SQL_ERROR;
    std::lock_guard lock(stmt->mutex);
    diag_clear(&stmt->diag);
    // This resets catalog_kind along with the old result, so a body must set its flags afterwards,
    // not before calling with_catalog_stmt.
    stmt_clear_results(stmt);
    return body(stmt);
}

// The catalog and schema a request goes out with: the caller's, else the
// connection's settings, else the current catalog.
struct effective_scope {
    const char* cat;
    const char* sch;
};

// Each part is resolved separately: a caller may name the schema and still get the configured
// catalog. With catalog "" and a configured catalog "main" the request goes out for "main". The
// schema falls back to the configured schema, then to the configured database. Either part can
// still be null when nothing is set.
effective_scope effective_catalog_schema(const spark_stmt* stmt, const char* catalog, const char* schema) {
    const spark_conn* conn = stmt->conn;
    const char* current = conn->current_catalog ? conn->current_catalog->c_str() : nullptr;
    return {first_nonempty(catalog, conn->config.catalog, current),
            first_nonempty(schema, conn->config.schema, conn->config.database)};
}

}  // namespace

SQLRETURN spark_tables(SQLHSTMT handle, const char* catalog, const char* schema, const char* table,
                       const char* table_types) {
    return with_catalog_stmt(handle, [&](spark_stmt* stmt) {
        const effective_scope scope = effective_catalog_schema(stmt, catalog, schema);
        const char* cat = scope.cat;
        const char* sch = scope.sch;
        const char* tab = empty_text(table) ? "%" : table;
        SPARK_LOG_INFO("spark_tables: caller={cat=%s, sch=%s, tab=%s} -> effective={cat=%s, sch=%s, tab=%s}",
                       or_null(catalog), or_null(schema), or_null(table), or_null(cat), or_null(sch), or_null(tab));
        // The table-type list as ODBC writes it, one element per type; a
        // list naming "%" asks for every type.
        std::vector<std::string> parsed;
        // These pointers refer into the strings of parsed, which therefore must not change once
        // the list is built. Both vectors outlive the request and its possible retry, since
        // run_catalog_op returns before they go out of scope.
        std::vector<const char*> types;
        if (!empty_text(table_types) && parse_table_types(table_types, &parsed))
            for (const std::string& t : parsed) types.push_back(t.c_str());
        // With no types left, because the argument was absent, held only empty entries or named
        // "%", the request gets a null list and a count of 0.
        const int type_count = static_cast<int>(types.size());
        return run_catalog_op(stmt, kTables, 0, false, [&](thrift_client* c, hs2_session_handle* s) {
            return thrift_get_tables(c, s, cat, sch, tab, type_count > 0 ? types.data() : nullptr, type_count);
        });
    });
}

SQLRETURN spark_columns(SQLHSTMT handle, const char* catalog, const char* schema, const char* table,
                        const char* column) {
    return with_catalog_stmt(handle, [&](spark_stmt* stmt) {
        // JDBC_TYPES has the type codes translated first; COLUMNS then rewrites them from
        // TYPE_NAME. A row whose TYPE_NAME is empty is skipped by the second step and so keeps the
        // translated code.
        stmt->catalog_kind |= CATALOG_KIND_JDBC_TYPES | CATALOG_KIND_COLUMNS;
        const effective_scope scope = effective_catalog_schema(stmt, catalog, schema);
        const char* cat = scope.cat;
        const char* sch = scope.sch;
        const char* tab = empty_text(table) ? "%" : table;
        const char* col = empty_text(column) ? "%" : column;
        SPARK_LOG_INFO(
            "spark_columns: caller={cat=%s, sch=%s, tab=%s, col=%s} -> effective={cat=%s, sch=%s, tab=%s, col=%s}",
            or_null(catalog), or_null(schema), or_null(table), or_null(column), or_null(cat), or_null(sch), or_null(tab),
            or_null(col));
        return run_catalog_op(stmt, kColumns, 0, true, [&](thrift_client* c, hs2_session_handle* s) {
            return thrift_get_columns(c, s, cat, sch, tab, col);
        });
    });
}

SQLRETURN spark_catalogs(SQLHSTMT handle) {
    return with_catalog_stmt(handle, [&](spark_stmt* stmt) {
        return run_catalog_op(stmt, kCatalogs, CATALOG_KIND_TABLES_LAYOUT, false,
                              [&](thrift_client* c, hs2_session_handle* s) { return thrift_get_catalogs(c, s); });
    });
}

SQLRETURN spark_table_types(SQLHSTMT handle) {
    return with_catalog_stmt(handle, [&](spark_stmt* stmt) {
        return run_catalog_op(stmt, kTableTypes, CATALOG_KIND_TABLES_LAYOUT, false,
                              [&](thrift_client* c, hs2_session_handle* s) { return thrift_get_table_types(c, s); });
    });
}

SQLRETURN spark_schemas(SQLHSTMT handle, const char* catalog, const char* schema) {
    return with_catalog_stmt(handle, [&](spark_stmt* stmt) {
        // Only null turns into "%"; an empty string is sent as it is. Unlike spark_tables, nothing
        // is filled in from the connection's settings.
        const char* sch = schema != nullptr ? schema : "%";
        return run_catalog_op(stmt, kSchemas, CATALOG_KIND_TABLES_LAYOUT, false, [&](thrift_client* c,
                                                                                     hs2_session_handle* s) {
            return thrift_get_schemas(c, s, catalog, sch);
        });
    });
}

SQLRETURN spark_type_info(SQLHSTMT handle, int16_t data_type) {
    return with_catalog_stmt(handle, [&](spark_stmt* stmt) {
        int32_t kind = CATALOG_KIND_TYPE_INFO | CATALOG_KIND_JDBC_TYPES;
        // The wanted type travels in the upper 16 bits. Going through uint16_t keeps the sign of a
        // negative type out of the other bits: SQL_BIGINT, -5, becomes 0xFFFB and the whole kind
        // 0xFFFB0007, from which catalog_kind_filter_type gets -5 back. An ODBC 2 code is
        // converted first, so SQL_DATE (9) filters for SQL_TYPE_DATE (91).
        if (data_type != SQL_ALL_TYPES)
            kind |= CATALOG_KIND_TYPE_FILTER |
                    static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(odbc3_type(data_type))) << 16);
        return run_catalog_op(stmt, kTypeInfo, kind, true,
                              [&](thrift_client* c, hs2_session_handle* s) { return thrift_get_type_info(c, s); });
    });
}

// Sets SEARCHABLE to 3 in each row except those whose TYPE_NAME is listed in kNonSearchable. The
// match is on the whole name, ignoring case, so "binary" is preserved while a longer name that
// merely begins with BINARY is patched. Without a TYPE_NAME column no row can be exempted.
void patch_type_info_searchable(spark_stmt* stmt) {
    if (stmt == nullptr || (stmt->catalog_kind & CATALOG_KIND_TYPE_INFO) == 0) return;
    if (!has_rows(stmt)) {
        SPARK_LOG_INFO("patch_type_info_searchable: skip (col_count=%d, row_buffer=%p, buf_count=%lld)",
                       stmt->column_count, static_cast<void*>(stmt->row_buffer),
                       static_cast<long long>(stmt->buf_count));
        return;
    }
    const int searchable = find_column(stmt, "SEARCHABLE");
    const int type_name = find_column(stmt, "TYPE_NAME");
    if (searchable < 0) {
        std::string names;
        for (int32_t i = 0; i < stmt->column_count; ++i) {
            if (i > 0) names += ",";
            names += stmt->columns[i].name[0] != '\0' ? stmt->columns[i].name : "<null>";
        }
        // Bounds the log line when the server returns many or long column names.
        if (names.size() > 1024) names.resize(1024);
        SPARK_LOG_INFO("patch_type_info_searchable: SEARCHABLE column not found in %d cols; columns=[%s]; bail",
                       stmt->column_count, names.c_str());
        return;
    }
    SPARK_LOG_INFO("patch_type_info_searchable: SEARCHABLE col=%d, TYPE_NAME col=%d, rows=%lld", searchable,
                   type_name, static_cast<long long>(stmt->buf_count));
    int patched = 0, preserved = 0;
    for (uint64_t r = 0; r < stmt->buf_count; ++r) {
        buffered_row& row = stmt->row_buffer[r];
        if (row.cells == nullptr) continue;
        int64_t len = 0;
        const char* name = cell_text(row, type_name, &len);
        if (name != nullptr && len > 0) {
            bool keep = false;
            for (const char* n : kNonSearchable)
                if (std::strlen(n) == static_cast<size_t>(len) && spark_strncasecmp(name, n, static_cast<size_t>(len)) == 0)
                    keep = true;
            if (keep) {
                ++preserved;
                continue;
            }
        }
        // Only a cell with at least one character is rewritten. The digit and its terminator then
        // fit in the existing text, so no memory is needed; NULL and empty cells stay as they are.
        if (cell_text(row, searchable, &len) != nullptr && len > 0) {
            row.cells[searchable][0] = '3';
            row.cells[searchable][1] = '\0';
            row.lengths[searchable] = 1;
            ++patched;
        }
    }
    SPARK_LOG_INFO("SQLGetTypeInfo SEARCHABLE patch: %d row(s) -> 3, %d row(s) preserved (binary/complex)", patched,
                   preserved);
}

// Translates both type columns in place. Cells that are NULL or not whole numbers are skipped, as
// is a column the result lacks, and a code that maps to itself is not written.
void patch_jdbc_type_codes(spark_stmt* stmt) {
    if (stmt == nullptr || (stmt->catalog_kind & CATALOG_KIND_JDBC_TYPES) == 0 || !has_rows(stmt)) return;
    const int cols[2] = {find_column(stmt, "DATA_TYPE"), find_column(stmt, "SQL_DATA_TYPE")};
    int changed = 0;
    for (uint64_t r = 0; r < stmt->buf_count; ++r) {
        buffered_row& row = stmt->row_buffer[r];
        for (int col : cols) {
            long long v = 0;
            if (col < 0 || !cell_integer(row, col, &v)) continue;
            const int mapped = jdbc_type_to_sql_type(static_cast<int16_t>(v));
            if (mapped == v) continue;
            char text[16];
            const int n = std::snprintf(text, sizeof text, "%d", mapped);
            // The new code is written over the old text, so it may not be longer: a two-character
            // cell can take "-7" but not "-10", and such a cell keeps its old code.
            if (n <= 0 || n > row.lengths[col]) continue;
            std::memcpy(row.cells[col], text, static_cast<size_t>(n) + 1);
            row.lengths[col] = n;
            ++changed;
        }
    }
    if (changed > 0)
        SPARK_LOG_INFO("catalog DATA_TYPE/SQL_DATA_TYPE patch: %d cell(s) translated JDBC->ODBC type code", changed);
}

void filter_type_info_rows(spark_stmt* stmt) {
    if (stmt == nullptr || (stmt->catalog_kind & CATALOG_KIND_TYPE_FILTER) == 0 || !has_rows(stmt)) return;
    // Once rows have been delivered, moving the others around would shift the read position onto
    // different rows, so only an untouched batch is filtered.
    if (stmt->buf_pos != 0) return;
    const int16_t wanted = catalog_kind_filter_type(stmt->catalog_kind);
    const int data_type = find_column(stmt, "DATA_TYPE");
    if (data_type < 0) return;
    buffered_row* begin = stmt->row_buffer;
    buffered_row* end = begin + stmt->buf_count;
    // A partition rather than a removal: rejected rows are moved behind the kept ones intact, so
    // their memory still has exactly one owner when the batch is released. Being stable, it keeps
    // the server's order. With types 12, 4, 12 and 12 wanted, the first and third rows come first
    // and buf_count drops from 3 to 2. A row whose DATA_TYPE is not a number is rejected.
    buffered_row* kept = std::stable_partition(begin, end, [&](const buffered_row& row) {
        long long v = 0;
        return cell_integer(row, data_type, &v) && v == wanted;
    });
    const auto count = static_cast<uint64_t>(kept - begin);
    SPARK_LOG_INFO("SQLGetTypeInfo: %llu of %llu row(s) are of type %d", static_cast<unsigned long long>(count),
                   static_cast<unsigned long long>(stmt->buf_count), static_cast<int>(wanted));
    stmt->buf_count = count;
}

// For "'TABLE', view,,TABLE" the result is TABLE and VIEW: blanks and quotes are stripped, the
// empty entry and the repeated one dropped. The return value is also false when no type remains,
// so true means the list can be used. list must not be null; a comma inside quotes still
// separates.
bool parse_table_types(const char* list, std::vector<std::string>* out) {
    out->clear();
    bool every = false;
    const char* p = list;
    while (*p != '\0') {
        const char* end = std::strchr(p, ',');
        if (end == nullptr) end = p + std::strlen(p);
        const char* a = p;
        const char* b = end;
        while (a < b && std::isspace(static_cast<unsigned char>(*a))) ++a;
        while (b > a && std::isspace(static_cast<unsigned char>(b[-1]))) --b;
        // The length test keeps a lone quote from being taken as both the opening and the closing
        // one. Blanks inside the quotes are kept, since trimming came before.
        if (b - a >= 2 && *a == '\'' && b[-1] == '\'') {
            ++a;
            --b;
        }
        std::string type(a, b);
        for (char& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (type == "%") every = true;
        else if (!type.empty() && std::find(out->begin(), out->end(), type) == out->end()) out->push_back(type);
        p = *end == ',' ? end + 1 : end;
    }
    // "%" anywhere overrides the types named beside it, so the list is emptied only after the
    // whole argument has been read.
    if (every) out->clear();
    return !every && !out->empty();
}

namespace {

// Points a cell at new text: written over the old text when it fits there,
// else kept with the batch.
void put_cell(spark_stmt* stmt, buffered_row& row, int32_t col, const char* text, int64_t len) {
    if (col < 0 || col >= row.column_count || row.cells == nullptr) return;
    if (!row.arena_owned) {
        // The old cell is freed before the text is copied, so text must not point into it. If the
        // copy fails, the cell reads as NULL.
        std::free(row.cells[col]);
        row.cells[col] = nullptr;
        row.lengths[col] = -1;
        if (text == nullptr) return;
        row.cells[col] = spark_strndup(text, static_cast<size_t>(len));
        row.lengths[col] = row.cells[col] != nullptr ? len : -1;
        return;
    }
    if (text == nullptr) {
        row.cells[col] = nullptr;
        row.lengths[col] = -1;
        return;
    }
    // The old length serves as the capacity, since nothing else tells how much room the cell has.
    // "93" over "12" is written in place; "10" over "9" needs a block of its own, owned by the
    // statement's catalog_cells. Writing a shorter text also lowers the room seen by a later
    // write.
    if (row.cells[col] != nullptr && row.lengths[col] >= len) {
        std::memmove(row.cells[col], text, static_cast<size_t>(len));
        row.cells[col][len] = '\0';
    } else {
        auto& kept = stmt->catalog_cells.emplace_back(new char[static_cast<size_t>(len) + 1]);
        std::memcpy(kept.get(), text, static_cast<size_t>(len));
        kept[static_cast<size_t>(len)] = '\0';
        row.cells[col] = kept.get();
    }
    row.lengths[col] = len;
}

void put_number(spark_stmt* stmt, buffered_row& row, int32_t col, long long value) {
    // The longest long long has 20 characters with its sign, so the text and its terminator always
    // fit.
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%lld", value);
    put_cell(stmt, row, col, text, n);
}

// The Spark type of a catalog TYPE_NAME ("DECIMAL(10,2)", "ARRAY<INT>",
// "TIMESTAMP_NTZ"), with the precision and scale it writes.
spark_type catalog_type(const char* name, int64_t len, int32_t* precision, int32_t* scale) {
    std::string text(name, static_cast<size_t>(len));
    *precision = 0;
    *scale = -1;
    const size_t open = text.find('(');
    if (open != std::string::npos) {
        int p = 0, sc = 0;
        if (std::sscanf(text.c_str() + open, "(%d,%d)", &p, &sc) == 2) {
            *precision = p;
            *scale = sc;
        } else if (std::sscanf(text.c_str() + open, "(%d)", &p) == 1) {
            *precision = p;
        }
    }
    // Cuts the name at its parameters, so "ARRAY<INT>" becomes ARRAY and the element type plays no
    // part. A name without any of these characters is taken whole.
    std::string word = text.substr(0, text.find_first_of("(< "));
    for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A prefix test, so that variants such as TIMESTAMP_NTZ count as timestamps too.
    if (word.rfind("TIMESTAMP", 0) == 0) return SPARK_TYPE_TIMESTAMP;
    if (word == "ARRAY") return SPARK_TYPE_ARRAY;
    if (word == "MAP") return SPARK_TYPE_MAP;
    if (word == "STRUCT") return SPARK_TYPE_STRUCT;
    return type_name_to_spark_type(word.c_str());
}

// The connection's settings, or the defaults (in `defaults`) without one.
const spark_config& catalog_config(const spark_stmt* stmt, spark_config* defaults) {
    if (stmt->conn != nullptr) return stmt->conn->config;
    spark_config_init(defaults);
    return *defaults;
}

// What SQLDescribeCol reports for a column of the type a row's TYPE_NAME
// cell names; false when the cell is empty.
bool describe_type_cell(const buffered_row& row, int type_name, const spark_config& cfg, column_info* c) {
    int64_t len = 0;
    const char* name = cell_text(row, type_name, &len);
    if (name == nullptr || len <= 0) return false;
    int32_t precision = 0, scale = -1;
    const spark_type t = catalog_type(name, len, &precision, &scale);
    describe_column_type(c, t, precision, scale, cfg);
    return true;
}

}  // namespace

// Rearranges pointers and lengths only; no text is copied. It must run just once per batch,
// because catalog_source refers to the server's positions, which no longer hold afterwards. Empty
// texts become NULL, like cells without a source.
void reshape_tables_enumeration(spark_stmt* stmt) {
    if (stmt == nullptr || (stmt->catalog_kind & CATALOG_KIND_TABLES_LAYOUT) == 0 || !has_rows(stmt)) return;
    if (stmt->buf_pos != 0) return;
    for (uint64_t r = 0; r < stmt->buf_count; ++r) {
        buffered_row& row = stmt->row_buffer[r];
        if (row.cells == nullptr || row.column_count < 5 || !row.arena_owned) continue;
        // All five sources are read before any target is written, because the positions overlap.
        // With sources 1 and 0 for the first two columns, writing directly would overwrite cell 0
        // before it had been read for column 1.
        char* cells[5];
        int64_t lens[5];
        for (int j = 0; j < 5; ++j) {
            const int src = stmt->catalog_source[j];
            const bool present = src >= 0 && row.cells[src] != nullptr && row.lengths[src] > 0;
            cells[j] = present ? row.cells[src] : nullptr;
            lens[j] = present ? row.lengths[src] : -1;
        }
        for (int j = 0; j < 5; ++j) {
            row.cells[j] = cells[j];
            row.lengths[j] = lens[j];
        }
    }
}

// Derives the type-related cells of each row from its TYPE_NAME instead of trusting the server's
// numbers. Apart from TYPE_NAME, a missing column only skips its own correction. It must run once
// per batch, since the ordinal step adds one each time.
void patch_columns_rows(spark_stmt* stmt) {
    if (stmt == nullptr || (stmt->catalog_kind & CATALOG_KIND_COLUMNS) == 0 || !has_rows(stmt)) return;
    if (stmt->buf_pos != 0) return;
    const int type_name = find_column(stmt, "TYPE_NAME");
    if (type_name < 0) return;
    const int data_type = find_column(stmt, "DATA_TYPE");
    const int column_size = find_column(stmt, "COLUMN_SIZE");
    const int digits = find_column(stmt, "DECIMAL_DIGITS");
    const int radix = find_column(stmt, "NUM_PREC_RADIX");
    const int sql_data_type = find_column(stmt, "SQL_DATA_TYPE");
    const int datetime_sub = find_column(stmt, "SQL_DATETIME_SUB");
    const int ordinal = find_column(stmt, "ORDINAL_POSITION");
    const int nullable = find_column(stmt, "NULLABLE");
    const int is_nullable = find_column(stmt, "IS_NULLABLE");
    spark_config defaults;
    const spark_config& cfg = catalog_config(stmt, &defaults);
    for (uint64_t r = 0; r < stmt->buf_count; ++r) {
        buffered_row& row = stmt->row_buffer[r];
        column_info c{};
        if (!describe_type_cell(row, type_name, cfg, &c)) continue;
        put_number(stmt, row, data_type, c.sql_type);
        put_number(stmt, row, column_size, static_cast<long long>(c.column_size));
        put_number(stmt, row, digits, c.decimal_digits);
        // The radix tells how precision is counted: 10 for integer and decimal types, 2 for
        // floating-point types. It stays 0 for the rest, whose cell becomes NULL.
        int rdx = 0;
        switch (c.sql_type) {
            case SQL_TINYINT:
            case SQL_SMALLINT:
            case SQL_INTEGER:
            case SQL_BIGINT:
            case SQL_DECIMAL:
            case SQL_NUMERIC:
                rdx = 10;
                break;
            case SQL_REAL:
            case SQL_FLOAT:
            case SQL_DOUBLE:
                rdx = 2;
                break;
            default:
                break;
        }
        if (rdx > 0) put_number(stmt, row, radix, rdx);
        else put_cell(stmt, row, radix, nullptr, 0);
        // Date and time types are split for SQL_DATA_TYPE: a column described as
        // SQL_TYPE_TIMESTAMP (93) has 93 in DATA_TYPE, SQL_DATETIME (9) in SQL_DATA_TYPE and
        // SQL_CODE_TIMESTAMP (3) in SQL_DATETIME_SUB. Other types repeat their code and have a
        // NULL subcode.
        int sub = 0;
        if (c.sql_type == SQL_TYPE_DATE) sub = SQL_CODE_DATE;
        else if (c.sql_type == SQL_TYPE_TIME) sub = SQL_CODE_TIME;
        else if (c.sql_type == SQL_TYPE_TIMESTAMP) sub = SQL_CODE_TIMESTAMP;
        put_number(stmt, row, sql_data_type, sub != 0 ? SQL_DATETIME : c.sql_type);
        if (sub != 0) put_number(stmt, row, datetime_sub, sub);
        else put_cell(stmt, row, datetime_sub, nullptr, 0);
        long long pos = 0;
        // Shifts the server's position by one, so 0 becomes 1, the number ODBC gives the first
        // column. A cell that is not a number is left alone.
        if (ordinal >= 0 && cell_integer(row, ordinal, &pos)) put_number(stmt, row, ordinal, pos + 1);
        // IS_NULLABLE says what NULLABLE says (Spark answers "YES" for a
        // column it reports as never NULL).
        long long null_kind = 0;
        if (is_nullable >= 0 && nullable >= 0 && cell_integer(row, nullable, &null_kind)) {
            // A NULLABLE value that is neither of the two gives an empty string, which is how ODBC
            // writes unknown nullability.
            const char* text = null_kind == SQL_NO_NULLS ? "NO" : null_kind == SQL_NULLABLE ? "YES" : "";
            put_cell(stmt, row, is_nullable, text, static_cast<int64_t>(std::strlen(text)));
        }
    }
}

// Touches only rows whose type is described as a date, time or timestamp; the sizes of other types
// stay as the server sent them.
void patch_type_info_sizes(spark_stmt* stmt) {
    if (stmt == nullptr || (stmt->catalog_kind & CATALOG_KIND_TYPE_INFO) == 0 || !has_rows(stmt)) return;
    if (stmt->buf_pos != 0) return;
    const int type_name = find_column(stmt, "TYPE_NAME");
    int column_size = find_column(stmt, "COLUMN_SIZE");
    // Accepts the server's own column name as well, for a result whose columns have not been
    // renamed by apply_catalog_layout.
    if (column_size < 0) column_size = find_column(stmt, "PRECISION");
    if (type_name < 0 || column_size < 0) return;
    spark_config defaults;
    const spark_config& cfg = catalog_config(stmt, &defaults);
    int patched = 0;
    for (uint64_t r = 0; r < stmt->buf_count; ++r) {
        buffered_row& row = stmt->row_buffer[r];
        column_info c{};
        if (!describe_type_cell(row, type_name, cfg, &c)) continue;
        if (c.sql_type != SQL_TYPE_DATE && c.sql_type != SQL_TYPE_TIME && c.sql_type != SQL_TYPE_TIMESTAMP) continue;
        put_number(stmt, row, column_size, static_cast<long long>(c.column_size));
        ++patched;
    }
    if (patched > 0) SPARK_LOG_INFO("SQLGetTypeInfo COLUMN_SIZE patch: %d date/time row(s)", patched);
}

// Unlike the single corrections, this needs a non-null stmt. If rendering the Arrow values as text
// fails, the batch is left without any correction.
void catalog_patch_batch(spark_stmt* stmt) {
    // The corrections edit cell texts: a catalog result of Arrow values
    // renders them.
    if (stmt->catalog_kind != STMT_CATALOG_NONE && stmt->texts_pending != nullptr && stmt_all_texts(stmt) != 0) return;
    reshape_tables_enumeration(stmt);
    patch_type_info_searchable(stmt);
    // Has to precede patch_columns_rows, whose codes taken from TYPE_NAME are already ODBC codes
    // and must not be translated again, and filter_type_info_rows, which compares DATA_TYPE with
    // an ODBC code.
    patch_jdbc_type_codes(stmt);
    patch_columns_rows(stmt);
    patch_type_info_sizes(stmt);
    filter_type_info_rows(stmt);
}
