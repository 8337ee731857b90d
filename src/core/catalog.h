// Catalog functions: the HiveServer2 metadata operations (GetTables,
// GetColumns, GetCatalogs, GetSchemas, GetTableTypes, GetTypeInfo) run on a
// statement, whose result then stays open as an ordinary result set, and the
// corrections applied to every batch of such a result.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <string>
#include <vector>

struct spark_stmt;

// Bits of spark_stmt::catalog_kind (cleared with every result).
enum : int32_t {
    // The result is SQLGetTypeInfo's: SEARCHABLE is corrected.
    CATALOG_KIND_TYPE_INFO = 0x1,
    // DATA_TYPE and SQL_DATA_TYPE cells carry JDBC type codes to translate.
    CATALOG_KIND_JDBC_TYPES = 0x2,
    // Only rows whose DATA_TYPE is the type in bits 16-31 are delivered.
    CATALOG_KIND_TYPE_FILTER = 0x4,
    // The result has the five SQLTables columns; the server's cells are moved
    // to them by catalog_source (an enumeration of catalogs, schemas or
    // table types).
    CATALOG_KIND_TABLES_LAYOUT = 0x8,
    // SQLColumns: type, size, digits, radix, SQL_DATA_TYPE, SQL_DATETIME_SUB
    // and ORDINAL_POSITION are given as the result columns are described.
    CATALOG_KIND_COLUMNS = 0x10,
};

// The SQL data type kept in catalog_kind with CATALOG_KIND_TYPE_FILTER.
inline int16_t catalog_kind_filter_type(int32_t kind) {
    return static_cast<int16_t>(static_cast<uint32_t>(kind) >> 16);
}

// Polling interval of a catalog operation, in milliseconds.
constexpr int CATALOG_POLL_INTERVAL_MS = 50;

// The catalog operations. Each returns SQL_INVALID_HANDLE for a bad
// statement and 08003 "Connection not open" when the connection has no
// client or no session. Null or empty texts are absent arguments.
SQLRETURN spark_tables(SQLHSTMT stmt, const char* catalog, const char* schema, const char* table,
                       const char* table_types);
SQLRETURN spark_columns(SQLHSTMT stmt, const char* catalog, const char* schema, const char* table,
                        const char* column);
SQLRETURN spark_catalogs(SQLHSTMT stmt);
SQLRETURN spark_table_types(SQLHSTMT stmt);
// A null schema pattern becomes "%"; the catalog is passed as it is.
SQLRETURN spark_schemas(SQLHSTMT stmt, const char* catalog, const char* schema);
// The server is asked for every type; only the rows of data_type are
// delivered unless it is SQL_ALL_TYPES.
SQLRETURN spark_type_info(SQLHSTMT stmt, int16_t data_type);

// Polls the statement's operation every 50 ms until it finished: 0, or -1
// with a diagnostic (none when there is no operation or no client). The
// caller holds the statement mutex.
int wait_for_catalog_op(spark_stmt* stmt, const char* name);

// Corrections of the buffered batch, in this order; each does nothing unless
// catalog_kind asks for it. The caller holds the statement mutex, and calls
// them before the batch's wide-string cache is built.
void patch_type_info_searchable(spark_stmt* stmt);
void patch_jdbc_type_codes(spark_stmt* stmt);
// Moves the rows of other types behind buf_count (they are still released
// with the batch).
void filter_type_info_rows(spark_stmt* stmt);
// Moves the cells of an enumeration into the five SQLTables columns.
void reshape_tables_enumeration(spark_stmt* stmt);
// The SQLColumns corrections of CATALOG_KIND_COLUMNS.
void patch_columns_rows(spark_stmt* stmt);
// SQLGetTypeInfo's COLUMN_SIZE of the date and time types (the server gives
// none): what SQLDescribeCol reports for a column of that type.
void patch_type_info_sizes(spark_stmt* stmt);
// Splits an SQLTables table-type argument (a comma-separated list, each type
// optionally in single quotes) into upper-case types; empty entries are
// dropped. False when the list names "%" (every type).
bool parse_table_types(const char* list, std::vector<std::string>* out);
// All of them, in this order: reshape, SEARCHABLE, JDBC codes, columns,
// date and time sizes, type filter.
void catalog_patch_batch(spark_stmt* stmt);
