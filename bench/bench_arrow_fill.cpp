// One 10 000-row reply of the mixed 6-column result (BIGINT, DOUBLE with
// NULLs, DECIMAL(18,2), STRING with NULLs, DATE, TIMESTAMP) taken into a
// statement's row buffer and converted into column-wise bound arrays of
// 10 000 rows (SQL_C_SBIGINT, SQL_C_DOUBLE, SQL_C_CHAR, SQL_C_CHAR,
// SQL_C_TYPE_DATE, SQL_C_TYPE_TIMESTAMP), 256 rows at a time as the cursor
// does: in Kyuubi's Arrow form (one record batch message and the
// end-of-stream marker: captured from a real gateway with
// bench/capture-kyuubi-arrow and named by ZYL_BENCH_ARROW_REPLY, or written
// by pyarrow at start-up) and in HiveServer2
// columnar form (decoded from the receive buffer). Reports cells per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/unit/thrift/fetch_reply_builder.h"
#include "mixed_reply.h"
#include "arrow/arrow.h"
#include "core/arrow_fill.h"
#include "core/columnar_fetch.h"
#include "core/row_buffer.h"
#include "core/statement.h"
#include "thrift/hs2_fetch.h"
#include "thrift/thrift_result.h"
#include "utils/type_converter.h"

namespace {

// The pyarrow script below writes the same count as its n, and both Arrow conversion runs reject a
// buffer holding any other number of rows, so change the two together.
constexpr int kRows = 10000;
constexpr int kCols = 6;
constexpr int64_t kBase = 4000000;

// Run with the output path and the kind as arguments. What it writes is msgs[1], the record batch,
// plus eight bytes that end the stream; the schema message msgs[0] is left out. The bytes
// therefore carry no column types, and the columns described to the statement must match the
// arrays here in order and type. Row 0 of the mixed kind has id 4000000, NULL in the DOUBLE and
// STRING columns (0 divides by 97 and 101), decimal -10000.00 and date 2004-05-05.
const char kPyarrow[] = R"PY(
import datetime as dt, decimal, sys
import pyarrow as pa, pyarrow.ipc as ipc
n, base = 10000, 4000000
ids = [base + r for r in range(n)]
cols = [
    pa.array(ids, pa.int64()),
    pa.array([None if r % 97 == 0 else (base + r) * 1.25 for r in range(n)], pa.float64()),
    pa.array([decimal.Decimal(i - 5000000) / 100 for i in ids], pa.decimal128(18, 2)),
    pa.array([None if r % 101 == 0 else "row-%016d" % (base + r) for r in range(n)], pa.string()),
    pa.array([dt.date(2000 + i % 27, 1 + i % 12, 1 + i % 28) for i in ids], pa.date32()),
    pa.array([dt.datetime(2000, 1, 1 + i % 28, i % 24, i % 60, i % 59, i % 1000000, tzinfo=dt.timezone.utc)
              for i in ids], pa.timestamp("us", tz="UTC")),
]
if sys.argv[2] == "fixed":
    cols = [
        pa.array(ids, pa.int64()),
        pa.array([(base + r) * 1.25 for r in range(n)], pa.float64()),
        pa.array([(base + r) % 2147483647 - 1000000000 for r in range(n)], pa.int32()),
        pa.array([dt.date(2000 + i % 27, 1 + i % 12, 1 + i % 28) for i in ids], pa.date32()),
    ]
schema = pa.schema([pa.field("c%d" % k, a.type) for k, a in enumerate(cols)])
batch = pa.RecordBatch.from_arrays(cols, schema=schema)
sink = pa.BufferOutputStream()
with ipc.new_stream(sink, schema) as w:
    w.write_batch(batch)
msgs = []
reader = ipc.MessageReader.open_stream(pa.BufferReader(sink.getvalue()))
while True:
    try:
        m = reader.read_next_message()
    except StopIteration:
        break
    if m is None:
        break
    msgs.append(m.serialize().to_pybytes())
open(sys.argv[1], "wb").write(msgs[1] + b"\xff\xff\xff\xff\x00\x00\x00\x00")
)PY";

// `kind`: "mixed" (the six columns) or "fixed" (BIGINT, DOUBLE, INT, DATE).
std::vector<uint8_t> arrow_reply(const std::string& kind) {
    // The environment variable wins over the path compiled in; either way the root must hold a
    // .venv whose Python has pyarrow.
    const char* src = std::getenv("ZYL_SOURCE_DIR");
    const std::string root = src != nullptr ? src : ZYL_BENCH_SOURCE_DIR;
    // The kind is part of the output name so that the mixed and fixed replies do not overwrite
    // each other; the script text is the same for both.
    const std::string script = "/tmp/zyl-bench-arrow.py", out = "/tmp/zyl-bench-arrow-" + kind + ".bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python is started on it.
    std::ofstream(script) << kPyarrow;
    const std::string cmd = root + "/.venv/bin/python " + script + " " + out + " " + kind;
    // An empty vector stands for failure, and the benchmarks test for it and skip.
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mixed reply: one captured from a real Kyuubi gateway when
// ZYL_BENCH_ARROW_REPLY names it (bench/capture-kyuubi-arrow writes it),
// else pyarrow's.
const std::vector<uint8_t>& arrow_bytes() {
    // Initialised once, on the first call, so both mixed Arrow benchmarks read the same bytes and
    // may keep pointers into them.
    static const std::vector<uint8_t> r = [] {
        // Once the variable is set there is no falling back to pyarrow: a path that cannot be
        // opened yields an empty reply, and the benchmarks are skipped. A captured reply needs 10
        // 000 rows as well, or Fixture::convert refuses it.
        if (const char* path = std::getenv("ZYL_BENCH_ARROW_REPLY")) {
            std::ifstream in(path, std::ios::binary);
            return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return arrow_reply("mixed");
    }();
    return r;
}

// Takes no captured reply: the environment variable for the mixed one has no effect here, because
// its six columns would not fit the four this run describes.
const std::vector<uint8_t>& fixed_arrow_bytes() {
    static const std::vector<uint8_t> r = arrow_reply("fixed");
    return r;
}

// The cursor's filling of one column's bound cells: from the Arrow values
// where the binding allows it, otherwise from the cell texts.
void convert_column(spark_stmt* stmt, const conv_column_plan* plan, int c, uint64_t first, uint64_t n, char* target,
                    ptrdiff_t stride, char* ind, uint8_t* flags) {
    if (stmt_texts_pending(stmt, c)) {
        // The route depends on the column and its binding together, so it is asked for per column
        // and per run of rows.
        const arrow_run_plan run = stmt_arrow_run_plan(stmt, c, plan, false);
        if (run.route != ARROW_ROUTE_TEXTS) {
            // Writes the bound cells straight from the Arrow values, so no texts are made for this
            // column and the code below must not run.
            stmt_convert_arrow_cells(stmt, plan, &run, c, first, n, target, stride, ind, sizeof(SQLLEN), flags);
            return;
        }
        // The conversion below reads cell texts from the row buffer, so they have to be made first
        // for a column that has none yet.
        stmt_column_texts(stmt, c);
    }
    const buffered_row& row = stmt->row_buffer[first];
    // Cells lie row by row, so the next value of the same column is column_count entries further
    // on: with 6 columns, column 2 is read at entries 2, 8, 14 and so on, counted from the cells
    // of row `first`.
    conv_column_cells(plan, row.cells + c, row.lengths + c, stmt->column_count, n, target, stride, ind, sizeof(SQLLEN),
                      flags);
}

// Uses the same row count as the Arrow reply, so the cells per second of the two forms can be
// compared.
std::vector<uint8_t> columnar_reply() { return zyl::bench::mixed_columnar_reply(kRows); }

const std::vector<uint8_t>& columnar_bytes() {
    static const std::vector<uint8_t> r = columnar_reply();
    return r;
}

// A statement described like the result, and the application's bound arrays.
struct Fixture {
    // Declared before cols and so destroyed after it, which is why the destructor takes the
    // borrowed column pointer out of the statement.
    spark_stmt stmt;
    column_info cols[kCols] = {};
    std::vector<SQLBIGINT> c0 = std::vector<SQLBIGINT>(kRows);
    std::vector<double> c1 = std::vector<double>(kRows);
    // 32 bytes a cell leave room for the longest pyarrow text, "row-" and 16 digits: 20 characters
    // and the terminator.
    std::vector<char> c2 = std::vector<char>(kRows * 32), c3 = std::vector<char>(kRows * 32);
    std::vector<SQL_DATE_STRUCT> c4 = std::vector<SQL_DATE_STRUCT>(kRows);
    std::vector<SQL_TIMESTAMP_STRUCT> c5 = std::vector<SQL_TIMESTAMP_STRUCT>(kRows);
    // One block of kRows indicators per column, one after the other: column 2 starts at entry
    // 20000.
    std::vector<SQLLEN> ind = std::vector<SQLLEN>(kRows * kCols);
    conv_column_plan plans[kCols];

    Fixture() {
        stmt_init(&stmt);
        // The order is that of the arrays in the pyarrow script. The last field is the size of one
        // bound cell in bytes and must agree with the array sizes above and the strides in
        // convert.
        const struct {
            const char* name;
            int16_t sql;
            spark_type st;
            SQLSMALLINT c;
            SQLLEN len;
        } d[kCols] = {{"c0", SQL_BIGINT, SPARK_TYPE_BIGINT, SQL_C_SBIGINT, 8},
                      {"c1", SQL_DOUBLE, SPARK_TYPE_DOUBLE, SQL_C_DOUBLE, 8},
                      {"c2", SQL_DECIMAL, SPARK_TYPE_DECIMAL, SQL_C_CHAR, 32},
                      {"c3", SQL_VARCHAR, SPARK_TYPE_STRING, SQL_C_CHAR, 32},
                      {"c4", SQL_TYPE_DATE, SPARK_TYPE_DATE, SQL_C_TYPE_DATE, 6},
                      {"c5", SQL_TYPE_TIMESTAMP, SPARK_TYPE_TIMESTAMP, SQL_C_TYPE_TIMESTAMP, 16}};
        for (int i = 0; i < kCols; ++i) {
            std::snprintf(cols[i].name, sizeof cols[i].name, "%s", d[i].name);
            cols[i].sql_type = d[i].sql;
            cols[i].spark_type = d[i].st;
            // Precision 18 and scale 2 belong to the DECIMAL column alone, and below it is the
            // TIMESTAMP column alone that gets a time zone, as in the script.
            cols[i].column_size = i == 2 ? 18 : 0;
            cols[i].decimal_digits = i == 2 ? 2 : 0;
            std::snprintf(cols[i].time_zone, sizeof cols[i].time_zone, "%s", i == 5 ? "UTC" : "");
            conv_column_plan_init(&plans[i], d[i].st, d[i].c, d[i].len, d[i].c == SQL_C_CHAR);
        }
        // The statement borrows the member array; it is set after stmt_init, which prepares the
        // whole structure.
        stmt.columns = cols;
        stmt.column_count = kCols;
    }
    ~Fixture() {
        // Row buffers and the Arrow schema were made by the fills and are released here; cols is
        // not heap memory, so its pointer is just cleared.
        stmt_release_row_buffers(&stmt);
        arrow_free_schema(stmt.arrow_result_schema);
        stmt.columns = nullptr;
    }

    // The cursor's conversion of the buffered rows, 256 at a time.
    bool convert() {
        // The loops below run over kRows whatever the buffer holds, so a short or long fill has to
        // stop here.
        if (stmt.buf_count != kRows) return false;
        char* targets[kCols] = {reinterpret_cast<char*>(c0.data()), reinterpret_cast<char*>(c1.data()), c2.data(),
                                c3.data(), reinterpret_cast<char*>(c4.data()), reinterpret_cast<char*>(c5.data())};
        // Strides are in bytes, from one row's cell to the next in the same array.
        const ptrdiff_t strides[kCols] = {8, 8, 32, 32, sizeof(SQL_DATE_STRUCT), sizeof(SQL_TIMESTAMP_STRUCT)};
        uint8_t flags[256];
        for (uint64_t first = 0; first < kRows; first += 256) {
            // 10 000 rows make 39 full runs and a last one of 16 rows, starting at row 9984.
            const uint64_t n = kRows - first < 256 ? kRows - first : 256;
            // The six columns share one flag per row, so the flags are cleared once per run and
            // not between columns.
            std::memset(flags, 0, n);
            // Target and indicator both move on with the run: for column 2 at first = 256 the
            // cells start at byte 8192 and the indicators at entry 20256.
            for (int c = 0; c < kCols; ++c)
                convert_column(&stmt, &plans[c], c, first, n, targets[c] + strides[c] * static_cast<ptrdiff_t>(first),
                               strides[c], reinterpret_cast<char*>(ind.data() + c * kRows + first), flags);
            // Checked after the last column, so one pass finds a row that failed in any of them.
            for (uint64_t r = 0; r < n; ++r)
                if (flags[r] & CONV_ROW_FAILED) return false;
        }
        return true;
    }
};

void cells_counter(benchmark::State& state) {
    // The counter holds the cells of one iteration, 60 000; the flag makes the library multiply it
    // by the iterations and divide by the time.
    state.counters["cells_per_s"] =
        benchmark::Counter(static_cast<double>(kRows) * kCols, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ArrowFillAndConvert(benchmark::State& state) {
    const auto& bytes = arrow_bytes();
    if (bytes.empty()) return state.SkipWithError("pyarrow could not write the reply");
    // Built outside the timed loop and reused, so setting up the statement and the arrays is not
    // measured.
    Fixture f;
    // The fill takes an array of buffers and an array of lengths; the whole reply is passed as a
    // single buffer, hence the count of 1.
    const uint8_t* buf = bytes.data();
    const uint64_t len = bytes.size();
    for (auto _ : state) {
        // Conversion runs after a successful fill only, and its row count check also shows that
        // refilling the same statement replaces the rows instead of adding to them.
        if (arrow_fill_buffer(&f.stmt, &buf, &len, 1) != 0 || !f.convert())
            return state.SkipWithError(f.stmt.diag.count ? f.stmt.diag.records[0].message : "fill failed");
    }
    cells_counter(state);
    // Counts the bytes of the reply read, not those written to the bound arrays.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}
BENCHMARK(BM_ArrowFillAndConvert)->Unit(benchmark::kMicrosecond);

// Set against BM_ArrowFillAndConvert, the difference is the cost of conversion, including any cell
// texts that convert_column has to have made.
void BM_ArrowFillOnly(benchmark::State& state) {
    const auto& bytes = arrow_bytes();
    if (bytes.empty()) return state.SkipWithError("pyarrow could not write the reply");
    Fixture f;
    const uint8_t* buf = bytes.data();
    const uint64_t len = bytes.size();
    for (auto _ : state)
        if (arrow_fill_buffer(&f.stmt, &buf, &len, 1) != 0) return state.SkipWithError("fill failed");
    cells_counter(state);
}
BENCHMARK(BM_ArrowFillOnly)->Unit(benchmark::kMicrosecond);

void BM_ColumnarDecodeFillAndConvert(benchmark::State& state) {
    Fixture f;
    zyl::test::MemoryClient mc;
    for (auto _ : state) {
        // The reply is put in memory and the client treated as having sent its request, so the
        // receiving half runs without a server or a socket.
        mc.serve(columnar_bytes());
        mc.pretend_sent();
        ThriftResultSet* rs = hs2_rowset_to_thrift_result(hs2_fetch_results_recv(mc.c(), kRows));
        // The rows of the previous iteration are let go before this reply is filled in.
        stmt_release_row_buffers(&f.stmt);
        // The order matters: a null result must not reach the fill, nor a failed fill the
        // conversion.
        if (rs == nullptr || columnar_fill_buffer(&f.stmt, rs) != 0 || !f.convert())
            return state.SkipWithError("columnar path failed");
    }
    cells_counter(state);
    // These are the bytes of the Thrift reply, which differ from those of the Arrow one; compare
    // the two paths by cells_per_s.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(columnar_bytes().size()));
}
BENCHMARK(BM_ColumnarDecodeFillAndConvert)->Unit(benchmark::kMicrosecond);

// BIGINT into SQL_C_SBIGINT, DOUBLE into SQL_C_DOUBLE, INT into SQL_C_SLONG
// and DATE into SQL_C_TYPE_DATE: Kyuubi's Arrow reply of 10 000 rows taken
// and converted; bytes_per_second counts the values written (26 bytes a row,
// indicators not counted).
void BM_ArrowFixedWidthFillAndConvert(benchmark::State& state) {
    const auto& bytes = fixed_arrow_bytes();
    if (bytes.empty()) return state.SkipWithError("pyarrow could not write the reply");
    constexpr int kFixed = 4;
    // Set up by hand because Fixture is tied to the six mixed columns.
    spark_stmt stmt;
    stmt_init(&stmt);
    column_info cols[kFixed] = {};
    const struct {
        int16_t sql;
        spark_type st;
        SQLSMALLINT c;
        // Serves as cell size, stride and array size alike. The widths 8 + 8 + 4 + 6 give the 26
        // bytes a row used for the byte rate below.
        ptrdiff_t width;
    } d[kFixed] = {{SQL_BIGINT, SPARK_TYPE_BIGINT, SQL_C_SBIGINT, 8},
                   {SQL_DOUBLE, SPARK_TYPE_DOUBLE, SQL_C_DOUBLE, 8},
                   {SQL_INTEGER, SPARK_TYPE_INT, SQL_C_SLONG, 4},
                   {SQL_TYPE_DATE, SPARK_TYPE_DATE, SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT)}};
    conv_column_plan plans[kFixed];
    std::vector<std::vector<char>> targets;
    for (int i = 0; i < kFixed; ++i) {
        std::snprintf(cols[i].name, sizeof cols[i].name, "c%d", i);
        cols[i].sql_type = d[i].sql;
        cols[i].spark_type = d[i].st;
        conv_column_plan_init(&plans[i], d[i].st, d[i].c, d[i].width, false);
        targets.emplace_back(static_cast<size_t>(kRows * d[i].width));
    }
    std::vector<SQLLEN> ind(kRows * kFixed);
    stmt.columns = cols;
    stmt.column_count = kFixed;
    const uint8_t* buf = bytes.data();
    const uint64_t len = bytes.size();
    uint8_t flags[256];
    for (auto _ : state) {
        // The row count is checked here because this run does not go through Fixture::convert.
        if (arrow_fill_buffer(&stmt, &buf, &len, 1) != 0 || stmt.buf_count != kRows)
            return state.SkipWithError("fill failed");
        for (uint64_t first = 0; first < kRows; first += 256) {
            const uint64_t n = kRows - first < 256 ? kRows - first : 256;
            std::memset(flags, 0, n);
            // The four columns go through the same convert_column as the mixed reply, with the
            // same runs of 256 and shared row flags.
            for (int c = 0; c < kFixed; ++c)
                convert_column(&stmt, &plans[c], c, first, n,
                               targets[c].data() + d[c].width * static_cast<ptrdiff_t>(first), d[c].width,
                               reinterpret_cast<char*>(ind.data() + c * kRows + first), flags);
            for (uint64_t r = 0; r < n; ++r)
                if (flags[r] & CONV_ROW_FAILED) return state.SkipWithError("conversion failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRows * 26);
    // Has its own counter because cells_counter assumes six columns; here an iteration is 40 000
    // cells.
    state.counters["cells_per_s"] =
        benchmark::Counter(static_cast<double>(kRows) * kFixed, benchmark::Counter::kIsIterationInvariantRate);
    // Same release order as in ~Fixture; cols is a local array, so the statement must not keep its
    // address.
    stmt_release_row_buffers(&stmt);
    arrow_free_schema(stmt.arrow_result_schema);
    stmt.columns = nullptr;
}
BENCHMARK(BM_ArrowFixedWidthFillAndConvert)->Unit(benchmark::kMicrosecond);

}  // namespace
