// The statement record (its handle-level part), its four implicit
// descriptors, and the statement attributes.
#pragma once

#include "core/cloud_results.h"
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/handles.h"

struct spark_conn;
struct spark_stmt;
struct hs2_operation_handle;
struct ThriftResultSet;
struct arrow_schema;
struct arrow_batch;

// One result column as the statement sees it.
struct column_info {
    char name[256];
    char type_name[64];
    int16_t sql_type;
    uint64_t column_size;
    int16_t decimal_digits;
    int16_t nullable;
    int32_t spark_type;  // 0 with a type name set: derived from the name on first use
    char time_zone[64];
    // The scale of a DECIMAL column as the server described it (a remapping
    // to SQL_BIGINT or SQL_DOUBLE leaves decimal_digits 0): the scale of its
    // values in batches that arrive without a schema.
    int16_t source_scale;
};

// Application-descriptor fields of a record beyond what binding sets
// (SQLSetDescField / SQLSetDescRec). With split, the indicator and octet
// length pointers were set apart; otherwise both are the binding's one
// pointer.
struct app_desc_extra {
    SQLLEN* indicator_ptr;
    SQLLEN* octet_length_ptr;
    uint64_t length;
    int32_t datetime_interval_precision;
    int32_t num_prec_radix;
    int16_t precision;
    int16_t scale;
    int16_t datetime_interval_code;
    bool split;
};

// One bound result column (SQLBindCol).
struct column_binding {
    int16_t column;
    int16_t c_type;
    SQLPOINTER target;
    int64_t buffer_length;
    SQLLEN* indicator;
    bool bound;
    app_desc_extra extra{};
};

// One bound parameter (SQLBindParameter). Execution reads the value through
// its pointers and sends it as a literal in place of the marker.
struct param_binding {
    int16_t input_output_type;
    int16_t value_type;
    int16_t parameter_type;
    uint64_t column_size;
    int16_t decimal_digits;
    SQLPOINTER value_ptr;
    int64_t buffer_length;
    SQLLEN* strlen_or_ind_ptr;
    app_desc_extra extra{};
};

// One value supplied at execution time (SQLParamData / SQLPutData): the
// parameter set and number it belongs to and the pieces put so far.
struct param_dae_slot {
    uint64_t set;
    int32_t param;  // 0-based
    bool is_null;
    bool started;
    std::string bytes;
};

constexpr int STMT_MAX_BOUND_COLUMNS = 1024;
constexpr int STMT_MAX_BOUND_PARAMS = 256;

// One row of the current batch: a text per column (NUL-terminated) and its
// byte length, -1 for SQL NULL. With arena_owned the arrays and texts belong
// to storage of the whole batch.
struct buffered_row {
    char** cells;
    int64_t* lengths;
    int32_t column_count;
    uint8_t arena_owned;
};

// Kinds of catalog result (set by the catalog functions).
enum : int32_t { STMT_CATALOG_NONE = 0 };

// Driver statement attributes: Cloud Fetch links and declared bytes of the
// current result.
constexpr SQLINTEGER SPARK_ATTR_CLOUD_LINKS_TOTAL = 1206;
constexpr SQLINTEGER SPARK_ATTR_CLOUD_BYTES_TOTAL = 1207;

// One application-descriptor record as the descriptor functions see it.
struct app_desc_record {
    SQLSMALLINT concise_type = SQL_C_DEFAULT;
    SQLPOINTER data_ptr = nullptr;
    SQLLEN octet_length = 0;
    app_desc_extra extra{};
    SQLLEN* indicator_ptr = nullptr;
    SQLLEN* octet_length_ptr = nullptr;
};

// A descriptor. An implicit one (alloc_type SQL_DESC_ALLOC_AUTO) is a view
// of its statement's records: the bindings are its ARD, the bound parameters
// its APD and IPD, the result columns its IRD. An explicit one
// (SQL_DESC_ALLOC_USER, kind 0) holds application records of its own; the
// statements that use it as their ARD or APD keep a copy of them in their
// binding tables, written through on every change.
struct spark_desc {
    uint32_t signature = 0;
    int32_t kind = 0;  // SQL_ATTR_APP_ROW_DESC .. SQL_ATTR_IMP_PARAM_DESC; 0 explicit
    spark_stmt* stmt = nullptr;
    spark_conn* conn = nullptr;  // explicit: the connection it was allocated on
    diag_area diag{};
    int16_t alloc_type = SQL_DESC_ALLOC_AUTO;
    uint64_t array_size = 1;
    // Explicit descriptors: header fields, records and users.
    std::mutex mutex;
    SQLPOINTER array_status_ptr = nullptr;
    SQLLEN* bind_offset_ptr = nullptr;
    SQLINTEGER bind_type = SQL_BIND_BY_COLUMN;
    std::vector<app_desc_record> records;
    std::vector<spark_stmt*> users;
};

// Statement states.
enum : int32_t {
    STMT_STATE_ALLOCATED = 0,
    STMT_STATE_PREPARED = 1,
    STMT_STATE_EXECUTED_NO_RESULT = 2,
    STMT_STATE_RESULT_READY = 3,
    STMT_STATE_FETCHING = 4,
};

struct spark_stmt {
    uint32_t signature = 0;
    spark_conn* conn = nullptr;
    int32_t state = STMT_STATE_ALLOCATED;
    diag_area diag{};
    // Held by every operation on the statement except cancel. Taken after
    // the connection mutex and before cancel_mutex.
    std::mutex mutex;
    std::string sql_text;
    int64_t sql_length = 0;
    hs2_operation_handle* operation = nullptr;
    bool has_result_set = false;
    std::mutex cancel_mutex;  // guards the two cancel flags
    bool cancel_requested = false, cancel_honoured = false;
    // Mirrors cancel_requested for a thread waiting for a reply, which reads
    // it without a lock (rpc_wait.h).
    std::atomic<bool> cancel_signal{false};

    uint64_t query_timeout = 0;
    int64_t max_rows = 0;
    int64_t noscan = 0;
    bool async_enable = false;
    int64_t row_bind_type = SQL_BIND_BY_COLUMN;
    int64_t cursor_type = SQL_CURSOR_FORWARD_ONLY;
    int64_t cursor_scrollable = SQL_NONSCROLLABLE;
    int64_t cursor_sensitivity = SQL_INSENSITIVE;
    int64_t row_array_size = 1;  // SQL_ATTR_ROW_ARRAY_SIZE and SQL_ROWSET_SIZE
    SQLPOINTER row_status_ptr = nullptr;
    SQLPOINTER rows_fetched_ptr = nullptr;
    SQLPOINTER row_bind_offset_ptr = nullptr;
    SQLPOINTER params_processed_ptr = nullptr;  // receives 1 after each successful execution
    int64_t row_number = 0;
    int64_t cloud_links_total = 0;
    int64_t cloud_bytes_total = 0;
    // The result read through download links (pool, windows, renewals).
    cloud_state cloud;

    spark_desc* ard = nullptr;
    spark_desc* apd = nullptr;
    spark_desc* ird = nullptr;
    spark_desc* ipd = nullptr;
    // Explicit descriptors in use as the ARD or APD (null: the implicit
    // ones), and the implicit records they displaced, restored when the
    // explicit descriptor is released. row_operation_ptr is the implicit
    // ARD's SQL_DESC_ARRAY_STATUS_PTR.
    spark_desc* explicit_ard = nullptr;
    spark_desc* explicit_apd = nullptr;
    std::vector<app_desc_record> saved_ard, saved_apd;
    SQLPOINTER row_operation_ptr = nullptr;
    // SQLSetCursorName's name, or the one generated when it is first read
    // (guarded by the connection's mutex: names are unique per connection).
    std::string cursor_name;

    // Result columns of the last execution (replaced by the next one).
    column_info* columns = nullptr;
    int32_t column_count = 0;
    // SQLBindCol targets, indexed by column number - 1, and the highest
    // bound column number.
    column_binding bindings[STMT_MAX_BOUND_COLUMNS] = {};
    int32_t bound_column_count = 0;
    // Bound parameters are kept by SQLBindParameter; this layer only resets
    // their count.
    int32_t param_count = 0;
    // Entry n-1 holds parameter n; entries from param_count on are unused.
    param_binding params[STMT_MAX_BOUND_PARAMS] = {};
    // Offsets of the "?" markers of the prepared text; markers_known once a
    // text has been prepared.
    std::vector<uint32_t> markers;
    bool markers_known = false;
    // Per marker of a prepared INSERT ... VALUES: whether it stands for a
    // BOOLEAN column of the table (looked up once per prepared text, when an
    // integer is bound to a marker).
    std::vector<uint8_t> marker_is_boolean;
    bool marker_targets_known = false;
    // Parameter-set attributes (SQL_ATTR_PARAMSET_SIZE, SQL_ATTR_PARAM_*).
    uint64_t paramset_size = 1;
    uint64_t param_bind_type = SQL_PARAM_BIND_BY_COLUMN;
    SQLPOINTER param_bind_offset_ptr = nullptr;
    SQLPOINTER param_status_ptr = nullptr;
    SQLPOINTER param_operation_ptr = nullptr;
    // The text sent in place of sql_text while use_wire_text is set: the
    // prepared text with the parameter values substituted.
    std::string wire_text;
    bool use_wire_text = false;
    // Data at execution: the values still wanted and the one being put
    // (-1 before the first SQLParamData).
    std::vector<param_dae_slot> dae_slots;
    int32_t dae_current = -1;
    bool dae_active = false;
    // SQLRowCount: -1 after every execution, 0 before the first.
    int64_t row_count = 0;
    int32_t catalog_kind = STMT_CATALOG_NONE;
    // For a catalog result laid out anew: per result column, the server's
    // column it takes its cells from (-1: always NULL).
    int8_t catalog_source[8] = {};
    // Corrected cell texts that no longer fit where the server's were; they
    // belong to the current batch.
    std::vector<std::unique_ptr<char[]>> catalog_cells;

    // The current batch and the read position over it.
    buffered_row* row_buffer = nullptr;
    uint64_t buf_capacity = 0, buf_count = 0, buf_pos = 0;
    // Batch-wide storage of arena rows: cell pointers and lengths (rows x
    // columns), the cell texts, and the reply whose texts the cells point into.
    char** cell_ptrs = nullptr;
    int64_t* cell_lens = nullptr;
    char* cell_arena = nullptr;
    size_t arena_capacity = 0, arena_used = 0;
    ThriftResultSet* batch_reply = nullptr;
    // A batch from Arrow data keeps its record batches (batch b holds rows
    // arrow_first[b] to arrow_first[b + 1] - 1): bound buffers are filled
    // from the values, and a column's texts are rendered when something
    // first reads them (texts_pending[c] until then; blocks in text_blocks).
    arrow_batch** arrow_batches = nullptr;
    int32_t arrow_batch_count = 0;
    uint64_t* arrow_first = nullptr;
    uint8_t* texts_pending = nullptr;
    std::vector<void*> text_blocks;

    // SQLGetData state of the piece in progress.
    int32_t gd_column = 0;
    int32_t gd_c_type = 0;
    int64_t gd_row = -1;
    int64_t gd_offset = 0;
    uint8_t gd_done = 0;
    unsigned char* gd_buffer = nullptr;
    int64_t gd_buffer_len = 0;

    // Wide-string cache of the current batch: UTF-16 texts of the string
    // columns back to back, and per column the row texts and lengths
    // (null tables for columns that are not cached).
    char16_t* wstr_slab = nullptr;
    size_t wstr_slab_capacity = 0, wstr_slab_used = 0;
    void* wstr_index = nullptr;
    char16_t*** wstr_text = nullptr;  // [column][row]
    int32_t** wstr_len = nullptr;     // [column][row], -1 NULL
    bool wstr_built = false;          // built (or attempted) for this batch

    // Cursor state of the current result.
    bool fetch_exhausted = false;
    bool result_failed = false;
    bool path_arrow = false, path_columnar = false;
    // The Arrow schema of the current result: from its IPC data, or built
    // from the column metadata for bare record batches; released with the
    // result.
    arrow_schema* arrow_result_schema = nullptr;
    uint64_t rows_received = 0;
    // startRowOffset of the replies: 0 not yet known to count rows, 1 seen
    // to count the rows before the reply, 2 the rows through its end (then
    // checked), -1 not a row offset on this server.
    int32_t offset_rule = 0;
    uint64_t replies_received = 0;
    // The most rows one reply of this result has carried: a server that
    // answers with fewer rows than asked for still fills its batches.
    uint64_t largest_reply = 0;
    uint64_t fetch_calls = 0;
    bool pipelined_pending = false;
    ThriftResultSet* stashed_reply = nullptr;
    ThriftResultSet* eager_inline_reply = nullptr;
    bool catalog_result = false;
    // Static (scrollable) cursor: the whole result was read on the first
    // fetch and is held as one batch; the first row of the current rowset
    // (0-based; -1 before the start, buf_count after the end).
    bool static_loaded = false;
    int64_t static_start = -1;
    // Rows the last fetch delivered into the rowset.
    uint64_t rowset_rows = 0;
    // Performance counters (kept with performance logging on).
    uint64_t perf_rows = 0, perf_batches = 0;
    int64_t perf_thrift_us = 0, perf_decode_us = 0, perf_fetch_us = 0, perf_getdata_us = 0;
    uint64_t perf_getdata_calls = 0, perf_arrow_bytes = 0;
    int64_t perf_first_fetch_us = 0;
};

SQLRETURN spark_stmt_alloc(SQLHDBC conn, SQLHANDLE* out);
SQLRETURN spark_stmt_free(spark_stmt* stmt);
// Releases what the record holds and zeroes its signature; the record's
// memory itself stays. Does not touch the connection's list.
void stmt_cleanup(spark_stmt* stmt);
// Resets a record to the defaults spark_stmt_alloc gives it, without
// allocating descriptors and without linking it to a connection.
void stmt_init(spark_stmt* stmt);

SQLRETURN spark_stmt_set_attr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value,
                              SQLINTEGER length);
SQLRETURN spark_stmt_get_attr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER out,
                              SQLINTEGER buffer_length, SQLINTEGER* out_length);

bool is_valid_stmt(const void* handle);
// The statement a handle names, or null when it is not a live statement.
spark_stmt* as_stmt(SQLHSTMT handle);
// The last error text of the statement's client, or "unknown" without one.
const char* stmt_client_error(spark_stmt* stmt);
// The ODBC SQLSTATE for the error stmt_client_error gives (HY000 unless the
// server reported a state ODBC has).
odbc_state stmt_client_state(spark_stmt* stmt);
// Whether SQLCancel has asked the statement to stop (read under its cancel lock).
bool stmt_cancel_requested(spark_stmt* stmt);
bool is_valid_desc(const void* handle);
