/*
 * Describes the columns of a statement's result and delivers cell values from its buffered batch.
 * Metadata is loaded into stmt->columns first, because describing, default C types and reads all
 * depend on it. A read works on the row just before buf_pos: it tries the Arrow value directly,
 * then falls back to the rendered text. Long character and binary values go out in pieces, and
 * their position lives in the statement's gd_ fields between calls. Wide-character reads share a
 * per-batch UTF-16 cache, built on first use.
 */
#include "core/column_data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "core/arrow_fill.h"
#include "core/row_buffer.h"
#include "core/statement.h"
#include "platform/utf.h"
#include "thrift/thrift_client.h"
#include "utils/log.h"
#include "utils/type_converter.h"

namespace {

// Copies at most size - 1 bytes and then terminates, so size must be at least 1. With size 4,
// "abcdef" is stored as "abc"; a null source gives an empty string.
void copy_cut(char* dst, size_t size, const char* src) {
    if (src == nullptr) {
        dst[0] = '\0';
        return;
    }
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Gives "unknown" for a missing connection, a missing client and an empty message alike, so the
// result can go straight into a %s format. The text is not copied here.
const char* client_error(spark_stmt* stmt) {
    const char* text = nullptr;
    if (stmt->conn != nullptr && stmt->conn->client != nullptr)
        text = thrift_get_last_error(stmt->conn->client);
    return text != nullptr && text[0] != '\0' ? text : "unknown";
}

// Decides whether an out-of-range decimal may be delivered as NULL. SQL_C_DEFAULT counts as an
// integer because a decimal column described as SQL_BIGINT defaults to SQL_C_SBIGINT.
bool is_integer_c_type(SQLSMALLINT c) {
    switch (c) {
        case SQL_C_UTINYINT:
        case SQL_C_UBIGINT:
        case SQL_C_STINYINT:
        case SQL_C_SBIGINT:
        case SQL_C_ULONG:
        case SQL_C_USHORT:
        case SQL_C_SLONG:
        case SQL_C_SSHORT:
        case SQL_C_TINYINT:
        case SQL_C_LONG:
        case SQL_C_SHORT:
        case SQL_C_DEFAULT:
            return true;
        default:
            return false;
    }
}

// Selects the columns that get a place in the wide-string cache. Columns of other types are
// converted when they are read.
bool is_string_type(spark_type t) {
    return t == SPARK_TYPE_STRING || t == SPARK_TYPE_VARCHAR || t == SPARK_TYPE_CHAR;
}

// The substitute of a catalog column for a NULL (or, for the catalog and
// schema columns, empty) cell. Returns false when the column has none.
struct substitute {
    // Chooses between the two members below: true means value holds the substitute and text is
    // null, false means text holds it and value is unused.
    bool is_int;
    int value;
    // Borrowed, not owned: it points either at a literal or into the connection's config, so it
    // must not be freed or kept beyond that config.
    const char* text;
};

// Looks the column up by its exact upper-case name. The catalog and schema names come first
// because they are replaced when empty as well as when NULL, using the connection's own settings;
// the remaining names have fixed substitutes for NULL only. *out is written only when the result
// is true.
bool catalog_substitute(spark_stmt* stmt, const char* name, bool cell_is_null, substitute* out) {
    const spark_config* cfg = stmt->conn != nullptr ? &stmt->conn->config : nullptr;
    auto nonempty = [](const char* t) { return t != nullptr && t[0] != '\0'; };
    if (std::strcmp(name, "TABLE_CAT") == 0 || std::strcmp(name, "TABLE_CATALOG") == 0) {
        if (cfg == nullptr || !nonempty(cfg->catalog)) return false;
        *out = {false, 0, cfg->catalog};
        return true;
    }
    if (std::strcmp(name, "TABLE_SCHEM") == 0 || std::strcmp(name, "TABLE_SCHEMA") == 0) {
        if (cfg == nullptr) return false;
        // The configured schema wins over the configured database. If both are empty there is no
        // substitute, and the cell keeps its own value.
        if (nonempty(cfg->schema)) *out = {false, 0, cfg->schema};
        else if (nonempty(cfg->database)) *out = {false, 0, cfg->database};
        else return false;
        return true;
    }
    // An empty cell stops here: past the catalog and schema columns only a real NULL is replaced.
    if (!cell_is_null) return false;
    static const struct {
        const char* name;
        int value;
        const char* text;
    } table[] = {
        {"DATA_TYPE", 12, nullptr},       {"SQL_DATA_TYPE", 12, nullptr},
        {"NULLABLE", 2, nullptr},         {"ORDINAL_POSITION", 1, nullptr},
        {"COLUMN_SIZE", 0, nullptr},      {"BUFFER_LENGTH", 0, nullptr},
        {"CHAR_OCTET_LENGTH", 0, nullptr}, {"DECIMAL_DIGITS", 0, nullptr},
        {"SQL_DATETIME_SUB", 0, nullptr}, {"NUM_PREC_RADIX", 10, nullptr},
        {"IS_NULLABLE", 0, "YES"},        {"TYPE_NAME", 0, "VARCHAR"},
    };
    // An entry without a text is an integer one, which is how is_int is derived. A NULL in
    // NUM_PREC_RADIX gives {true, 10, nullptr}, and one in IS_NULLABLE gives {false, 0, "YES"}.
    for (const auto& e : table)
        if (std::strcmp(name, e.name) == 0) {
            *out = {e.text == nullptr, e.value, e.text};
            return true;
        }
    return false;
}

}  // namespace

// Resolves the type from its name on first use and stores it in the column, with 0 meaning not yet
// resolved. Code that reads the spark_type field directly relies on this function, or the
// metadata, having filled it before.
spark_type column_spark_type(column_info* column) {
    if (column->spark_type == 0 && column->type_name[0] != '\0') {
        column->spark_type = type_name_to_spark_type(column->type_name);
    }
    return static_cast<spark_type>(column->spark_type);
}

SQLSMALLINT column_default_c_type(column_info* column) {
    const spark_type t = column_spark_type(column);
    // A decimal column may have been described as SQL_BIGINT or SQL_DOUBLE by
    // describe_column_type. The default C type has to follow that description, or the application
    // would get a type that contradicts what it was told.
    if (t == SPARK_TYPE_DECIMAL) {
        if (column->sql_type == SQL_BIGINT) return SQL_C_SBIGINT;
        if (column->sql_type == SQL_DOUBLE) return SQL_C_DOUBLE;
    }
    const SQLSMALLINT c = spark_type_to_c_type(t);
    // A type without a C type of its own is delivered as characters.
    return c == SQL_C_DEFAULT ? SQL_C_CHAR : c;
}

// Returns 0 when the columns were loaded, 1 when the server reported a result without columns, and
// -1 on failure. A diagnostic is recorded for the result 1 as well, so a caller that accepts such
// a statement has to deal with it. A missing statement or operation gives -1 with no diagnostic.
int stmt_get_schema(spark_stmt* stmt) {
    if (stmt == nullptr || stmt->operation == nullptr) return -1;
    spark_conn* conn = stmt->conn;
    if (conn == nullptr || conn->client == nullptr) {
        set_error(stmt, "HY000", 0, "Failed to get metadata: %s", "unknown");
        return -1;
    }
    int32_t count = 0;
    bool no_columns = false;
    column_desc* desc = thrift_get_result_metadata(conn->client, stmt->operation, &count, &no_columns);
    if (desc == nullptr || count <= 0) {
        set_error(stmt, "HY000", 0, "Failed to get metadata: %s", client_error(stmt));
        if (desc != nullptr) thrift_free_column_desc(desc, count);
        return no_columns ? 1 : -1;
    }
    // Zeroed memory leaves the fields not set below at 0. The new array is allocated before the
    // old one is freed, so when the allocation fails the statement keeps its former columns and
    // count.
    auto* cols = static_cast<column_info*>(std::calloc(static_cast<size_t>(count), sizeof(column_info)));
    if (cols == nullptr) {
        thrift_free_column_desc(desc, count);
        return -1;
    }
    std::free(stmt->columns);
    stmt->columns = cols;
    stmt->column_count = count;
    const spark_config& cfg = conn->config;
    for (int32_t i = 0; i < count; ++i) {
        column_info& c = cols[i];
        const column_desc& d = desc[i];
        // The name has to be in place before describe_column_type runs, because its log messages
        // print it. The strings are copied into the column, which is why the descriptors can be
        // released after the loop.
        copy_cut(c.name, sizeof c.name, d.name);
        copy_cut(c.type_name, sizeof c.type_name, d.type_name);
        copy_cut(c.time_zone, sizeof c.time_zone, d.time_zone);
        c.spark_type = d.type_id;
        c.nullable = d.nullable;
        describe_column_type(&c, static_cast<spark_type>(d.type_id), d.precision, d.scale, cfg);
    }
    thrift_free_column_desc(desc, count);
    return 0;
}

// Derives the SQL type, size and digits from the Spark type and the connection's options. It does
// not touch the name or spark_type, so a remapped decimal still counts as SPARK_TYPE_DECIMAL and
// only its sql_type shows the remap.
void describe_column_type(column_info* out, spark_type t, int32_t precision, int32_t scale, const spark_config& cfg) {
    column_info& c = *out;
    {
        c.sql_type = spark_type_to_sql_type(t);
        c.column_size = static_cast<uint64_t>(spark_type_get_column_size(t, precision));
        // Character sizes are capped first and the STRING setting is applied afterwards, so the
        // setting is not subject to the cap. A VARCHAR size of 10000 is reported as 4000, while a
        // STRING with string_column_size 8000 is reported as 8000.
        if ((c.sql_type == SQL_CHAR || c.sql_type == SQL_VARCHAR || c.sql_type == SQL_LONGVARCHAR) &&
            c.column_size > 4000)
            c.column_size = 4000;
        // STRING has no length of its own: the connection says what to report.
        if (t == SPARK_TYPE_STRING && cfg.string_column_size > 0)
            c.column_size = static_cast<uint64_t>(cfg.string_column_size);
        c.decimal_digits = spark_type_get_decimal_digits(t, scale);
        // Keeps the scale of the source value, because the remaps below set decimal_digits to 0.
        c.source_scale = c.decimal_digits;
        if (c.sql_type == SQL_NUMERIC || c.sql_type == SQL_DECIMAL) {
            // The BIGINT remap is tried first and takes only decimals without fractional digits.
            // With both options on, DECIMAL(10,0) becomes SQL_BIGINT and DECIMAL(10,2) becomes
            // SQL_DOUBLE. A DECIMAL(38,0) is remapped too, although its values may exceed 64 bits;
            // stmt_decimal_bigint_overflow handles those on delivery.
            if (cfg.use_decimal_as_bigint && c.decimal_digits == 0 && c.column_size >= 1 &&
                c.column_size <= 38) {
                SPARK_LOG_INFO(
                    "DECIMAL remap: col '%s' SQL_DECIMAL(%lu,0) -> SQL_BIGINT (UseDecimalAsBigint=1; "
                    "overflow -> NULL)",
                    c.name, static_cast<unsigned long>(c.column_size));
                c.sql_type = SQL_BIGINT;
                // 19 is the number of decimal digits in the largest 64-bit signed integer, and the
                // 15 used for SQL_DOUBLE below is the precision a double keeps for any decimal
                // value.
                c.column_size = 19;
                c.decimal_digits = 0;
            } else if (cfg.use_decimal_as_double) {
                SPARK_LOG_INFO("DECIMAL remap: col '%s' SQL_DECIMAL(%lu,%d) -> SQL_DOUBLE (UseDecimalAsDouble=1)",
                               c.name, static_cast<unsigned long>(c.column_size), c.decimal_digits);
                c.sql_type = SQL_DOUBLE;
                c.column_size = 15;
                c.decimal_digits = 0;
            }
        }
    }
}

SQLRETURN spark_num_result_cols(SQLHSTMT handle, SQLSMALLINT* out) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    if (out == nullptr) return SQL_ERROR;
    *out = static_cast<SQLSMALLINT>(stmt->column_count);
    return SQL_SUCCESS;
}

// Columns count from 1, and column 0 is rejected along with those past the end. The caller
// receives a copy of the entry, so later changes to stmt->columns do not reach it.
SQLRETURN spark_describe_col(SQLHSTMT handle, SQLUSMALLINT column, column_info* out) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    if (column == 0 || column > stmt->column_count) {
        set_error(stmt, "07009", 0, "Invalid column number: %d", static_cast<int>(column));
        return SQL_ERROR;
    }
    if (out == nullptr) return SQL_ERROR;
    *out = stmt->columns[column - 1];
    return SQL_SUCCESS;
}

// Records a binding without touching any row. The column number is checked against the size of the
// binding table and not against the result's column count, so an application can bind before a
// result exists.
SQLRETURN spark_bind_col(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER target,
                         SQLLEN buffer_length, SQLLEN* indicator) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    std::lock_guard lock(stmt->mutex);
    if (column < 1 || column > STMT_MAX_BOUND_COLUMNS) {
        set_error(stmt, "07009", 0, "Invalid column number: %d", static_cast<int>(column));
        return SQL_ERROR;
    }
    column_binding& b = stmt->bindings[column - 1];
    // A null target unbinds the column. bound_column_count stays as it was, so it is an upper
    // bound for loops over the bindings, and each entry's bound flag must still be tested.
    if (target == nullptr) {
        b.bound = false;
    } else {
        b.column = static_cast<int16_t>(column);
        b.c_type = c_type;
        b.target = target;
        b.buffer_length = buffer_length;
        b.indicator = indicator;
        // A new binding drops the extra descriptor settings left by an earlier binding of the same
        // column.
        b.extra = app_desc_extra{};
        b.bound = true;
        if (stmt->bound_column_count < column) stmt->bound_column_count = column;
    }
    if (spark_perf_enabled())
        SPARK_LOG_INFO("[PERF] bind_col col=%u type=%d target=%p buf_len=%lld bound=%d bound_col_count=%d",
                       static_cast<unsigned>(column), c_type, target, static_cast<long long>(buffer_length),
                       b.bound ? 1 : 0, stmt->bound_column_count);
    return SQL_SUCCESS;
}

// Forgets the position of a piecewise read and frees its decoded copy. gd_row becomes -1 because 0
// is a real row index; with -1 no current row can match, and the next character or binary read
// starts from the beginning.
void stmt_getdata_reset(spark_stmt* stmt) {
    if (stmt == nullptr) return;
    stmt->gd_column = 0;
    stmt->gd_c_type = 0;
    stmt->gd_row = -1;
    stmt->gd_offset = 0;
    stmt->gd_done = 0;
    std::free(stmt->gd_buffer);
    stmt->gd_buffer = nullptr;
    stmt->gd_buffer_len = 0;
}

// Turns an out-of-range failure into a NULL for decimal columns described as SQL_BIGINT. It
// returns true only when it has written the indicator, and the caller then reports success.
// Without an indicator there is nowhere to report the NULL, so the result is false and the
// conversion error stands.
bool stmt_decimal_bigint_overflow(spark_stmt* stmt, int32_t column_index, SQLSMALLINT c_type, int outcome,
                                  SQLLEN* indicator) {
    static uint64_t events = 0;
    if (outcome != CONV_OUT_OF_RANGE || indicator == nullptr || stmt->conn == nullptr ||
        !stmt->conn->config.use_decimal_as_bigint)
        return false;
    column_info& col = stmt->columns[column_index];
    if (col.spark_type != SPARK_TYPE_DECIMAL || col.sql_type != SQL_BIGINT || !is_integer_c_type(c_type))
        return false;
    *indicator = SQL_NULL_DATA;
    const uint64_t before = events++;
    // Warns on the first event and then once every 65536: before is 0 for event 1 and 65536 for
    // event 65537, and both have their low 16 bits clear. The count is shared by the whole
    // process, not kept per column or statement.
    if ((before & 0xFFFF) == 0)
        SPARK_LOG_WARN(
            "UseDecimalAsBigint: column '%s' holds a value outside the target integer range; delivered as "
            "NULL (%llu so far)",
            col.name, static_cast<unsigned long long>(events));
    return true;
}

// Converts the string columns of the batch to UTF-16 in one go. It measures every cell first, then
// allocates a single slab of the exact total and fills it. A result of 0 does not promise a cache:
// it is also returned when predecoding is off, or when there is no string column or no character
// to store. Readers must therefore test wstr_text.
int stmt_build_wstr_cache(spark_stmt* stmt) {
    // Set before any work, so a failed or pointless build is not repeated for each cell of the
    // same batch.
    stmt->wstr_built = true;
    if (stmt->row_buffer == nullptr || stmt->buf_count == 0 || stmt->column_count <= 0) return 0;
    if (stmt->conn != nullptr && !stmt->conn->config.enable_wstr_predecode) return 0;
    const int32_t k = stmt->column_count;
    const uint64_t r = stmt->buf_count;
    int32_t str_cols = 0;
    for (int32_t i = 0; i < k; ++i) {
        if (!is_string_type(column_spark_type(&stmt->columns[i]))) continue;
        // Cells have to exist as text before they can be measured, and a batch kept as Arrow
        // values renders them here.
        if (stmt_column_texts(stmt, i) != 0) return -1;
        ++str_cols;
    }
    if (str_cols == 0) return 0;
    // Index block: per column a text table and a length table pointer, then
    // per string column and row one text pointer and one 32-bit length.
    const size_t index_size = static_cast<size_t>(k) * 16 + static_cast<size_t>(r) * str_cols * 12;
    auto* block = static_cast<unsigned char*>(std::calloc(1, index_size));
    if (block == nullptr) {
        SPARK_LOG_WARN("wstr_cache: blob alloc failed (rows=%lld cols=%d) — falling back to per-call "
                       "MultiByteToWideChar",
                       static_cast<long long>(r), k);
        return -1;
    }
    // The pointer tables come before the 32-bit length tables so that pointers stay 8-byte
    // aligned. With 3 columns, 2 of them strings, and 100 rows, the block has 48 + 100 * 2 * 12 =
    // 2448 bytes: text tables start at 48 and 848, length tables at 1648 and 2048.
    auto** texts = reinterpret_cast<char16_t***>(block);
    auto** lens = reinterpret_cast<int32_t**>(block + static_cast<size_t>(k) * 8);
    unsigned char* p = block + static_cast<size_t>(k) * 16;
    for (int32_t i = 0; i < k; ++i) {
        // The stored type can be read directly because the counting loop above already resolved it
        // for each column. Both loops must select the same columns, or the tables would not fit
        // the block.
        if (!is_string_type(static_cast<spark_type>(stmt->columns[i].spark_type))) continue;
        texts[i] = reinterpret_cast<char16_t**>(p);
        p += r * 8;
    }
    for (int32_t i = 0; i < k; ++i) {
        // The block was zeroed, so a null table marks a column that is not a string; the passes
        // below skip columns by the same test.
        if (texts[i] == nullptr) continue;
        lens[i] = reinterpret_cast<int32_t*>(p);
        p += r * 4;
    }
    size_t total = 0;
    for (uint64_t j = 0; j < r; ++j) {
        const buffered_row& row = stmt->row_buffer[j];
        for (int32_t i = 0; i < k; ++i) {
            if (lens[i] == nullptr) continue;
            if (row.lengths[i] < 0 || row.cells[i] == nullptr) {
                // A length of -1 marks a cell without a value, which keeps it apart from an empty
                // string with length 0.
                lens[i][j] = -1;
                continue;
            }
            const auto n = static_cast<size_t>(row.lengths[i]);
            const size_t units = n > 0 ? zyl::platform::utf8_to_utf16_length(row.cells[i], n) : 0;
            lens[i][j] = static_cast<int32_t>(units);
            total += units;
        }
    }
    // With only NULL and empty cells there is nothing to store. No cache is kept, and readers take
    // their ordinary path.
    if (total == 0) {
        std::free(block);
        return 0;
    }
    auto* slab = static_cast<char16_t*>(std::malloc(total * sizeof(char16_t)));
    if (slab == nullptr) {
        SPARK_LOG_WARN("wstr_cache: slab alloc failed (%zu wchars / %.1f MB) — falling back to per-call "
                       "MultiByteToWideChar",
                       total, static_cast<double>(total * 2) / 1048576.0);
        std::free(block);
        return -1;
    }
    size_t used = 0;
    for (uint64_t j = 0; j < r; ++j) {
        const buffered_row& row = stmt->row_buffer[j];
        for (int32_t i = 0; i < k; ++i) {
            if (lens[i] == nullptr || lens[i][j] < 0) continue;
            const auto units = static_cast<size_t>(lens[i][j]);
            const auto res = zyl::platform::utf8_to_utf16(row.cells[i], static_cast<size_t>(row.lengths[i]),
                                                         slab + used, units);
            texts[i][j] = slab + used;
            // The measured length is replaced by the number of units really written, and the next
            // cell starts right behind them. Cells in the slab have no terminator, so a reader has
            // to use the length.
            lens[i][j] = static_cast<int32_t>(res.written);
            used += res.written;
        }
    }
    // The statement takes over both allocations only now that everything succeeded; the failure
    // paths above free what they hold and leave these fields alone.
    stmt->wstr_index = block;
    stmt->wstr_text = texts;
    stmt->wstr_len = lens;
    stmt->wstr_slab = slab;
    stmt->wstr_slab_capacity = total;
    stmt->wstr_slab_used = used;
    if (spark_perf_enabled())
        SPARK_LOG_INFO("[PERF] wstr_cache built rows=%lld str_cols=%d total_wchars=%zu slab_MB=%.1f",
                       static_cast<long long>(r), str_cols, used, static_cast<double>(used * 2) / 1048576.0);
    return 0;
}

// Builds the cache on the first request for a batch. A null result means the cell is not cached or
// is NULL, and *units is then left unchanged, so the caller has to convert the text itself. The
// returned pointer belongs to the cache and is not terminated.
const char16_t* stmt_wstr_cell(spark_stmt* stmt, uint64_t row, int32_t column_index, int32_t* units) {
    if (!stmt->wstr_built) stmt_build_wstr_cache(stmt);
    if (stmt->wstr_text == nullptr || stmt->wstr_text[column_index] == nullptr || row >= stmt->buf_count)
        return nullptr;
    const int32_t n = stmt->wstr_len[column_index][row];
    const char16_t* t = stmt->wstr_text[column_index][row];
    if (n < 0 || (t == nullptr && n > 0)) return nullptr;
    *units = n;
    // An empty value has no place in the slab; any non-null pointer does.
    return t != nullptr ? t : u"";
}

namespace {

// Takes the SQLSTATE and message from the conversion outcome and passes rc through as the return
// value, so callers can end with a single return.
SQLRETURN conversion_failed(spark_stmt* stmt, SQLUSMALLINT n, const column_info& col, SQLSMALLINT c_type,
                            int outcome, int rc) {
    set_error(stmt, conv_outcome_sqlstate(outcome), 0, "%s: column %u (%s) cannot be converted to C type %d",
              conv_outcome_message(outcome), static_cast<unsigned>(n), col.name, c_type);
    return static_cast<SQLRETURN>(rc);
}

// Delivers the next piece of a text, starting at gd_offset. The indicator gets what was left
// before this piece, not what was copied. For 10 bytes and a buffer of 5, three calls copy 4, 4
// and 2 bytes with indicators 10, 6 and 2.
SQLRETURN piece_char(spark_stmt* stmt, const char* text, int64_t len, SQLPOINTER target, SQLLEN buffer_length,
                     SQLLEN* indicator) {
    int64_t remaining = len - stmt->gd_offset;
    if (remaining < 0) remaining = 0;
    if (indicator != nullptr) *indicator = remaining;
    // Without room for even a terminator nothing is copied and the offset stays, so a call with no
    // buffer can ask for the length and the next one still gets the whole value.
    if (target == nullptr || buffer_length < 1) {
        set_warning(stmt, "01004", "String data, right truncated");
        return SQL_SUCCESS_WITH_INFO;
    }
    const int64_t n = remaining < buffer_length - 1 ? remaining : buffer_length - 1;
    std::memcpy(target, text + stmt->gd_offset, static_cast<size_t>(n));
    static_cast<char*>(target)[n] = '\0';
    stmt->gd_offset += n;
    if (n == remaining) {
        stmt->gd_done = 1;
        return SQL_SUCCESS;
    }
    set_warning(stmt, "01004", "String data, right truncated");
    return SQL_SUCCESS_WITH_INFO;
}

// Delivers the next UTF-16 piece from one of three sources: the batch cache, a direct conversion
// into the application's buffer, or a decoded copy kept in gd_buffer. gd_offset and the lengths
// here count UTF-16 units, while buffer_length and the indicator count bytes.
SQLRETURN piece_wchar(spark_stmt* stmt, int32_t ci, const char* text, int64_t len, SQLPOINTER target,
                      SQLLEN buffer_length, SQLLEN* indicator) {
    const uint64_t row = static_cast<uint64_t>(stmt->gd_row);
    int32_t cached_units = 0;
    const char16_t* src = stmt_wstr_cell(stmt, row, ci, &cached_units);
    int64_t total_units = cached_units;
    if (src == nullptr) {
        // A copy from an earlier piece is used again. Otherwise a first read converts straight
        // into the target when it is certain to fit: UTF-8 text has no more UTF-16 units than
        // bytes, so len units plus a terminator are enough. A 10-byte text needs a buffer of 22
        // bytes for this path.
        if (stmt->gd_buffer != nullptr) {
            src = reinterpret_cast<const char16_t*>(stmt->gd_buffer);
            total_units = stmt->gd_buffer_len;
        } else if (stmt->gd_offset == 0 && target != nullptr &&
                   (len + 1) * 2 <= static_cast<int64_t>(buffer_length)) {
            SQLLEN out = 0;
            const int rc = convert_to_sql_wchar(text, target, buffer_length, &out);
            if (rc == 0) {
                if (indicator != nullptr) *indicator = out;
                stmt->gd_done = 1;
                return SQL_SUCCESS;
            }
        }
        if (src == nullptr) {
            auto* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(len + 1) * 2));
            if (buf == nullptr) {
                set_error(stmt, "HY001", 0, "Memory allocation failure");
                return SQL_ERROR;
            }
            const auto res = zyl::platform::utf8_to_utf16(text, static_cast<size_t>(len),
                                                         reinterpret_cast<char16_t*>(buf), static_cast<size_t>(len));
            // The statement owns the copy from here on, and later pieces read from it until
            // stmt_getdata_reset frees it.
            stmt->gd_buffer = buf;
            stmt->gd_buffer_len = static_cast<int64_t>(res.written);
            src = reinterpret_cast<const char16_t*>(buf);
            total_units = stmt->gd_buffer_len;
        }
    }
    int64_t remaining = total_units - stmt->gd_offset;
    if (remaining < 0) remaining = 0;
    if (indicator != nullptr) *indicator = remaining * 2;
    if (target == nullptr || buffer_length < 2) {
        set_warning(stmt, "01004", "String data, right truncated");
        return SQL_SUCCESS_WITH_INFO;
    }
    // Every piece but the last fills the buffer: a surrogate pair may be
    // split, the next piece then starts with its low half (applications
    // take a truncated piece as buffer length minus the terminator).
    int64_t n = buffer_length / 2 - 1;
    if (n > remaining) n = remaining;
    auto* dst = static_cast<char16_t*>(target);
    std::memcpy(dst, src + stmt->gd_offset, static_cast<size_t>(n) * 2);
    dst[n] = 0;
    stmt->gd_offset += n;
    if (n == remaining) {
        stmt->gd_done = 1;
        return SQL_SUCCESS;
    }
    set_warning(stmt, "01004", "String data, right truncated");
    return SQL_SUCCESS_WITH_INFO;
}

// The first piece of a number that does not fit the buffer: 22003 when its
// whole-number part or exponent does not fit, else its fractional digits
// are cut (01004). A number without an exponent goes on in pieces from
// there; one with an exponent ends with this piece.
SQLRETURN first_piece_of_number(spark_stmt* stmt, SQLUSMALLINT n, const column_info& col, SQLSMALLINT c_type,
                                const char* text, int64_t len, SQLPOINTER target, size_t room, SQLLEN* indicator) {
    // keep is the length of the leading part that is kept, and exponent_at is where the exponent
    // begins, or the text's length when there is none. Kept part and exponent together must fit
    // into room, because they are written next to each other followed by a terminator.
    size_t keep = 0, exponent_at = 0;
    const int rc = conv_numeric_cut(text, static_cast<size_t>(len), room, &keep, &exponent_at);
    if (rc != CONV_STRING_TRUNCATED) return conversion_failed(stmt, n, col, c_type, rc, SQL_ERROR);
    const size_t exponent_len = static_cast<size_t>(len) - exponent_at;
    if (c_type == SQL_C_CHAR) {
        auto* out = static_cast<char*>(target);
        std::memcpy(out, text, keep);
        std::memcpy(out + keep, text + exponent_at, exponent_len);
        out[keep + exponent_len] = '\0';
    } else {
        // A number's text is ASCII, so widening each byte gives its UTF-16 unit, and a byte offset
        // is also a valid unit offset when piece_wchar goes on from keep.
        auto* out = static_cast<char16_t*>(target);
        size_t k = 0;
        for (size_t i = 0; i < keep; ++i) out[k++] = static_cast<unsigned char>(text[i]);
        for (size_t i = exponent_at; i < static_cast<size_t>(len); ++i) out[k++] = static_cast<unsigned char>(text[i]);
        out[k] = 0;
    }
    if (indicator != nullptr) *indicator = c_type == SQL_C_CHAR ? len : len * 2;
    // After an exponent has been written the omitted digits can no longer follow in order, so the
    // value is finished. Without one the next call resumes at keep: if 5 characters of "123.456"
    // were kept, it continues with "56".
    if (exponent_len > 0) stmt->gd_done = 1;
    else stmt->gd_offset = static_cast<int64_t>(keep);
    set_warning(stmt, "01004", "String data, right truncated");
    return SQL_SUCCESS_WITH_INFO;
}

// Decodes straight into the target on a first read when the buffer is at least as long as the
// text. Otherwise it decodes once into gd_buffer and serves pieces from there. No terminator is
// added, so a piece can use the whole buffer.
SQLRETURN piece_binary(spark_stmt* stmt, SQLUSMALLINT n, spark_type type, const char* text, int64_t len,
                       SQLPOINTER target, SQLLEN buffer_length, SQLLEN* indicator) {
    if (stmt->gd_offset == 0 && stmt->gd_buffer == nullptr && target != nullptr && len <= buffer_length) {
        int outcome = 0;
        const int rc = convert_value_ex(type, text, len, SQL_C_BINARY, target, buffer_length, indicator, &outcome);
        if (rc == 0) {
            stmt->gd_done = 1;
            return SQL_SUCCESS;
        }
        if (rc < 0) {
            set_error(stmt, conv_outcome_sqlstate(outcome), 0, "%s: column %u cannot be converted to SQL_C_BINARY",
                      conv_outcome_message(outcome), static_cast<unsigned>(n));
            return static_cast<SQLRETURN>(rc);
        }
    }
    if (stmt->gd_buffer == nullptr) {
        auto* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(len > 0 ? len : 1)));
        if (buf == nullptr) {
            set_error(stmt, "HY001", 0, "Memory allocation failure");
            return SQL_ERROR;
        }
        SQLLEN out = 0;
        int outcome = 0;
        const int rc = convert_value_ex(type, text, len, SQL_C_BINARY, buf, len, &out, &outcome);
        // The scratch buffer is as long as the text, so a truncated, negative or oversized result
        // means the value could not be decoded whole, and no piece of it is delivered.
        if (rc != 0 || out < 0 || out > len) {
            std::free(buf);
            set_error(stmt, "HY000", 0, "Column %u could not be decoded as binary", static_cast<unsigned>(n));
            return SQL_ERROR;
        }
        stmt->gd_buffer = buf;
        stmt->gd_buffer_len = out;
    }
    int64_t remaining = stmt->gd_buffer_len - stmt->gd_offset;
    if (remaining < 0) remaining = 0;
    if (indicator != nullptr) *indicator = remaining;
    if (target == nullptr || buffer_length < 1) {
        set_warning(stmt, "01004", "String data, right truncated");
        return SQL_SUCCESS_WITH_INFO;
    }
    const int64_t k = remaining < buffer_length ? remaining : buffer_length;
    std::memcpy(target, stmt->gd_buffer + stmt->gd_offset, static_cast<size_t>(k));
    stmt->gd_offset += k;
    if (buffer_length >= remaining) {
        stmt->gd_done = 1;
        return SQL_SUCCESS;
    }
    set_warning(stmt, "01004", "String data, right truncated");
    return SQL_SUCCESS_WITH_INFO;
}

}  // namespace

namespace {

// A fixed-size target filled straight from the cell's Arrow value, where
// that gives what its text gives. True when done; false leaves it to the
// texts (which also report every warning and failure).
bool get_arrow_value(spark_stmt* stmt, int32_t c, uint64_t row, spark_type type, SQLSMALLINT c_type, void* target,
                     SQLLEN buffer_length, SQLLEN* indicator) {
    // Only fixed-size targets of columns whose texts are not rendered yet qualify. Character and
    // binary targets need the piecewise handling, which works on text.
    if (!stmt_texts_pending(stmt, c) || target == nullptr || c_type == SQL_C_CHAR || c_type == SQL_C_WCHAR ||
        c_type == SQL_C_BINARY)
        return false;
    // A NULL in a column that has a substitute takes the substitute (texts).
    substitute sub{};
    // Passing true asks whether the name has a substitute for NULL at all, before the cell itself
    // is looked at. Such a column is left to the text path even when its cell has a value.
    if (catalog_substitute(stmt, stmt->columns[c].name, true, &sub)) return false;
    conv_column_plan plan;
    conv_column_plan_init(&plan, type, c_type, buffer_length, false);
    const arrow_run_plan run = stmt_arrow_run_plan(stmt, c, &plan, false);
    if (run.route != ARROW_ROUTE_VALUES) return false;
    uint8_t flag = 0;
    stmt_convert_arrow_cells(stmt, &plan, &run, c, row, 1, static_cast<char*>(target), 0,
                             reinterpret_cast<char*>(indicator), 0, &flag);
    // A raised flag means the value was not delivered cleanly. The text path then repeats the
    // conversion and produces the matching warning, error or NULL handling.
    return flag == 0;
}

}  // namespace

// Reads one cell of the current row. The order matters: the Arrow shortcut comes first, then
// catalog substitutes, then NULL, then piecewise delivery for non-empty character and binary
// targets, and last the single conversion for everything else. Only piecewise reads use the gd_
// position and can return SQL_NO_DATA.
SQLRETURN spark_get_data(SQLHSTMT handle, SQLUSMALLINT n, SQLSMALLINT c_type, SQLPOINTER target,
                         SQLLEN buffer_length, SQLLEN* indicator) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    const bool perf = spark_perf_enabled();
    const int64_t t0 = perf ? spark_perf_now_us() : 0;
    if (perf) {
        ++stmt->perf_getdata_calls;
        if (stmt->perf_getdata_calls % 10000 == 0)
            SPARK_LOG_INFO("[PERF] spark_get_data calls_so_far=%llu (col=%u target_type=%d)",
                           static_cast<unsigned long long>(stmt->perf_getdata_calls), static_cast<unsigned>(n),
                           c_type);
    }
    // Adds the elapsed time in its destructor, so every return below is counted without code of
    // its own.
    struct perf_add {
        spark_stmt* s;
        bool on;
        int64_t t0;
        ~perf_add() {
            if (on) s->perf_getdata_us += spark_perf_now_us() - t0;
        }
    } perf_guard{stmt, perf, t0};

    diag_clear(&stmt->diag);
    if (n == 0 || n > stmt->column_count) {
        set_error(stmt, "07009", 0, "Invalid column number: %d", static_cast<int>(n));
        return SQL_ERROR;
    }
    // buf_pos is one past the current row: 0 means no row has been fetched yet, and 1 means row 0
    // of the batch is current.
    if (stmt->row_buffer == nullptr || stmt->buf_pos == 0 || stmt->buf_pos > stmt->buf_count) {
        set_error(stmt, "HY010", 0, "No current row");
        return SQL_ERROR;
    }
    const uint64_t row_index = stmt->buf_pos - 1;
    column_info& col = stmt->columns[n - 1];
    const spark_type type = column_spark_type(&col);
    if (c_type == SQL_C_DEFAULT) c_type = column_default_c_type(&col);
    if (get_arrow_value(stmt, n - 1, row_index, type, c_type, target, buffer_length, indicator))
        return SQL_SUCCESS;
    // A batch kept as Arrow values renders the column's texts now.
    if (stmt_column_texts(stmt, n - 1) != 0) return SQL_ERROR;
    const buffered_row& row = stmt->row_buffer[row_index];

    const char* text = row.cells[n - 1];
    int64_t len = row.lengths[n - 1];
    const bool is_null = len < 0;
    const bool is_empty = !is_null && (len == 0 || (text != nullptr && text[0] == '\0'));
    substitute sub{};
    // Runs before the NULL check, because a NULL that has a substitute must not be reported as
    // NULL or demand an indicator.
    if ((is_null || is_empty) && catalog_substitute(stmt, col.name, is_null, &sub)) {
        char digits[16];
        if (sub.is_int) std::snprintf(digits, sizeof digits, "%d", sub.value);
        SPARK_LOG_INFO("spark_get_data: %s substitution for catalog column '%s' (col=%u) -> %s",
                       is_null ? "NULL" : "empty", col.name, static_cast<unsigned>(n),
                       sub.is_int ? "<int>" : sub.text);
        int outcome = 0;
        const int rc = convert_value_ex(sub.is_int ? SPARK_TYPE_INT : SPARK_TYPE_STRING, sub.is_int ? digits : sub.text,
                                        -1, c_type, target, buffer_length, indicator, &outcome);
        if (rc < 0) return conversion_failed(stmt, n, col, c_type, outcome, rc);
        if (rc == 1)
            set_warning(stmt, outcome == CONV_FRACTION_TRUNCATED ? "01S07" : "01004",
                        outcome == CONV_FRACTION_TRUNCATED ? "Fractional truncation" : "String data, right truncated");
        return static_cast<SQLRETURN>(rc);
    }
    if (is_null) {
        if (indicator == nullptr) {
            set_error(stmt, "22002", 0, "Indicator variable required but not supplied (column %u is NULL)",
                      static_cast<unsigned>(n));
            return SQL_ERROR;
        }
        *indicator = SQL_NULL_DATA;
        return SQL_SUCCESS;
    }
    if (text == nullptr) {
        set_error(stmt, "HY000", 0, "Internal error: column %u of the current row has no value",
                  static_cast<unsigned>(n));
        return SQL_ERROR;
    }
    // May replace both the text and its length for character targets, so it has to run before len
    // is compared with the buffer or used for pieces.
    if (c_type == SQL_C_CHAR || c_type == SQL_C_WCHAR) conv_char_form(type, &text, &len);
    if ((c_type == SQL_C_CHAR || c_type == SQL_C_WCHAR || c_type == SQL_C_BINARY) && len > 0) {
        // A read continues only if column, row and C type all match the previous one; changing any
        // of them restarts the value. The row is an index within the batch, so the position must
        // also be reset when the batch is replaced, or the same index would continue into another
        // row's value.
        const bool same = stmt->gd_column == n && stmt->gd_row == static_cast<int64_t>(row_index) &&
                          stmt->gd_c_type == c_type;
        if (same) {
            if (stmt->gd_done) return SQL_NO_DATA;
        } else {
            stmt_getdata_reset(stmt);
            stmt->gd_column = n;
            stmt->gd_row = static_cast<int64_t>(row_index);
            stmt->gd_c_type = c_type;
        }
        // Numbers get special treatment only on their first piece, since cutting whole digits
        // would deliver a wrong value. Room is counted in characters without the terminator: 10
        // bytes hold 9 characters as SQL_C_CHAR but 4 as SQL_C_WCHAR. A negative room means not
        // even a terminator fits, and the ordinary piece functions then report the length.
        if (stmt->gd_offset == 0 && stmt->gd_buffer == nullptr && target != nullptr && conv_is_numeric_type(type) &&
            c_type != SQL_C_BINARY) {
            const int64_t room = c_type == SQL_C_CHAR ? buffer_length - 1 : buffer_length / 2 - 1;
            if (room >= 0 && len > room)
                return first_piece_of_number(stmt, n, col, c_type, text, len, target, static_cast<size_t>(room),
                                             indicator);
        }
        if (c_type == SQL_C_CHAR) return piece_char(stmt, text, len, target, buffer_length, indicator);
        if (c_type == SQL_C_WCHAR)
            return piece_wchar(stmt, static_cast<int32_t>(n - 1), text, len, target, buffer_length, indicator);
        return piece_binary(stmt, n, type, text, len, target, buffer_length, indicator);
    }
    int outcome = 0;
    const int rc = convert_value_ex(type, text, len, c_type, target, buffer_length, indicator, &outcome);
    if (rc == 0) return SQL_SUCCESS;
    if (rc == 1) {
        if (outcome == CONV_FRACTION_TRUNCATED) set_warning(stmt, "01S07", "Fractional truncation");
        else set_warning(stmt, "01004", "String data, right truncated");
        return SQL_SUCCESS_WITH_INFO;
    }
    // Checked only after the conversion has failed, and before an error is recorded, so a decimal
    // delivered as NULL leaves no diagnostic behind.
    if (stmt_decimal_bigint_overflow(stmt, static_cast<int32_t>(n - 1), c_type, outcome, indicator)) return SQL_SUCCESS;
    return conversion_failed(stmt, n, col, c_type, outcome, rc);
}

// Reads the cell as characters through spark_get_data and converts that text with the requested
// precision and scale. Substitutes, NULLs and column checks therefore work as in an ordinary read.
SQLRETURN spark_get_data_numeric(SQLHSTMT handle, SQLUSMALLINT n, int precision, int scale, SQLPOINTER target,
                                 SQLLEN* indicator) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    // The value's text, whole: a number's text is short; a longer one is no
    // number.
    char text[512];
    SQLLEN len = 0;
    const SQLRETURN rc = spark_get_data(handle, n, SQL_C_CHAR, text, sizeof text, &len);
    // The inner read leaves a position for this column as SQL_C_CHAR. Without the reset, a
    // following character read of the same cell would return SQL_NO_DATA.
    stmt_getdata_reset(stmt);
    if (rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) return rc;
    if (len == SQL_NULL_DATA) {
        if (indicator == nullptr) {
            set_error(stmt, "22002", 0, "Indicator variable required but not supplied (column %u is NULL)",
                      static_cast<unsigned>(n));
            return SQL_ERROR;
        }
        *indicator = SQL_NULL_DATA;
        return SQL_SUCCESS;
    }
    // Drops the truncation warning the inner read may have left, so that only the outcome of the
    // numeric conversion is reported.
    diag_clear(&stmt->diag);
    const column_info& col = stmt->columns[n - 1];
    // The text did not arrive whole, so it is refused: converting a cut text could yield a
    // different number. The buffer takes up to 511 characters.
    if (rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA)
        return conversion_failed(stmt, n, col, SQL_C_NUMERIC, CONV_INVALID_CHARACTER, SQL_ERROR);
    if (target == nullptr) {
        set_error(stmt, "HY009", 0, "Invalid use of null pointer");
        return SQL_ERROR;
    }
    SQLLEN out_len = 0;
    const int outcome =
        conv_to_numeric_scaled(text, precision, scale, static_cast<SQL_NUMERIC_STRUCT*>(target), &out_len);
    // Lost fractional digits still deliver the value, with warning 01S07; every other outcome is
    // an error, and the indicator is not written.
    if (outcome == CONV_SUCCESS || outcome == CONV_FRACTION_TRUNCATED) {
        if (indicator != nullptr) *indicator = out_len;
        if (outcome == CONV_SUCCESS) return SQL_SUCCESS;
        set_warning(stmt, "01S07", "Fractional truncation");
        return SQL_SUCCESS_WITH_INFO;
    }
    return conversion_failed(stmt, n, col, SQL_C_NUMERIC, outcome, SQL_ERROR);
}
