// Arrow results through the unixODBC driver manager against the scriptable
// HiveServer2 server, in the shape a Kyuubi gateway sends them: each
// FetchResults reply one BINARY column holding one record batch message and
// the end-of-stream marker, no schema message, hasMoreRows false throughout,
// and a reply without columns at the end.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "odbc/exec_fetch_support.h"
#include "support/hs2_server.h"

using zyl::test::Hs2Server;
using zyl::test::Odbc;
using zyl::test::Stmt;

namespace {

const Hs2Server::Options kUnframed{.transport = "unframed"};

std::unique_ptr<Odbc> connect(const Hs2Server& srv) {
    auto c = std::make_unique<Odbc>("Host=127.0.0.1;Port=" + std::to_string(srv.port()) + ";");
    EXPECT_TRUE(c->connected()) << c->error();
    return c;
}

// Every row of the result as SQL_C_CHAR texts ("<NULL>" for NULL).
std::vector<std::vector<std::string>> read_all(Stmt& s, SQLRETURN* last = nullptr) {
    SQLSMALLINT cols = 0;
    SQLNumResultCols(s, &cols);
    std::vector<std::vector<std::string>> out;
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        std::vector<std::string> row;
        for (SQLSMALLINT c = 1; c <= cols; ++c) {
            char buf[4096];
            SQLLEN ind = 0;
            const SQLRETURN g = SQLGetData(s, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf, sizeof buf, &ind);
            EXPECT_TRUE(SQL_SUCCEEDED(g)) << s.diag().text;
            row.push_back(ind == SQL_NULL_DATA ? "<NULL>" : std::string(buf, static_cast<size_t>(ind)));
        }
        out.push_back(row);
    }
    if (last != nullptr) *last = rc;
    return out;
}

void expect_sticky_failure(Stmt& s, const std::string& state, const std::string& text) {
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) {
    }
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(s.diag().state, state) << s.diag().text;
    EXPECT_NE(s.diag().text.find(text), std::string::npos) << s.diag().text;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(SQLFetch(s), SQL_ERROR) << "fetch " << i << " after the failure";
        const auto d = s.diag();
        EXPECT_TRUE(d.text == "An earlier fetch on this result set failed, so it is incomplete. Re-execute the query." ||
                    (d.state == state && d.text.find(text) != std::string::npos))
            << d.state << " " << d.text;
    }
}

constexpr char kKyuubiSchema[] = R"([
  {"name": "b", "type": "BIGINT"}, {"name": "i", "type": "INT"}, {"name": "d", "type": "DOUBLE"},
  {"name": "f", "type": "FLOAT"}, {"name": "m", "type": "DECIMAL", "precision": 10, "scale": 2},
  {"name": "s", "type": "STRING"}, {"name": "t", "type": "BOOLEAN"}, {"name": "dt", "type": "DATE"},
  {"name": "ts", "type": "TIMESTAMP", "timeZone": "Asia/Kolkata"}, {"name": "bin", "type": "BINARY"},
  {"name": "arr", "type": "ARRAY"}, {"name": "mp", "type": "MAP"}, {"name": "st", "type": "STRUCT"}])";

// The Arrow types Kyuubi sends for those columns.
constexpr char kKyuubiArrow[] = R"j([
  {"name": "b", "type": "int64"}, {"name": "i", "type": "int32"}, {"name": "d", "type": "float64"},
  {"name": "f", "type": "float32"}, {"name": "m", "type": "decimal128(10,2)"}, {"name": "s", "type": "string"},
  {"name": "t", "type": "bool"}, {"name": "dt", "type": "date32"},
  {"name": "ts", "type": "timestamp[us, tz=Asia/Kolkata]"}, {"name": "bin", "type": "binary"},
  {"name": "arr", "type": "string"}, {"name": "mp", "type": "string"}, {"name": "st", "type": "string"}])j";

std::string kyuubi_reply(const std::string& rows) {
    return std::string(R"({"arrow": {"form": "batch_eos", "schema": )") + kKyuubiArrow + R"(, "rows": )" + rows +
           "}}";
}

TEST(KyuubiArrow, EveryTypeReachesTheApplicationAcrossBatchesUntilTheReplyWithoutColumns) {
    const std::string r1 = R"([
      [9007199254740993, -5, 0.1, 1.5, "123.45", "héllo", true, "2024-02-29", "2024-01-05T12:50:30.123+00:00",
       {"hex": "0aff"}, "[1,2,null]", "{\"a\":1,\"b\":null}", "{\"x\":\"y\"}"],
      [null, null, null, null, null, null, null, null, null, null, "null", "null", "null"]])";
    const std::string r2 = R"([
      [-9223372036854775808, 2147483647, -1e300, -0.25, "-0.05", "", false, "1969-12-31",
       "1969-12-31T18:30:00+00:00", {"hex": ""}, "[]", "{}", "{\"a\":null}"]])";
    Hs2Server srv(std::string(R"({"schema": )") + kKyuubiSchema + R"(, "methods": {"FetchResults": [)" +
                      kyuubi_reply(r1) + "," + kyuubi_reply(r2) + R"(, {"rows": []}]}})",
                  kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT * FROM kyuubi"), SQL_SUCCESS) << s.diag().text;
    SQLRETURN last = SQL_SUCCESS;
    const auto rows = read_all(s, &last);
    EXPECT_EQ(last, SQL_NO_DATA) << s.diag().text;
    const std::vector<std::vector<std::string>> expected = {
        {"9007199254740993", "-5", "0.1", "1.5", "123.45", "héllo", "1", "2024-02-29", "2024-01-05 18:20:30.123",
         "0AFF", "[1,2,null]", "{\"a\":1,\"b\":null}", "{\"x\":\"y\"}"},
        // A NULL ARRAY, MAP or STRUCT arrives as the text null: NULL to the application.
        {"<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>",
         "<NULL>", "<NULL>", "<NULL>"},
        {"-9223372036854775808", "2147483647", "-1e+300", "-0.25", "-0.05", "", "0", "1969-12-31",
         "1970-01-01 00:00:00.0", "", "[]", "{}", "{\"a\":null}"},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(srv.requests("FetchResults").size(), 3u) << "hasMoreRows=false does not end an Arrow result";
}

TEST(KyuubiArrow, StringNullTextStaysTextInAStringColumn) {
    Hs2Server srv(R"({"schema": [{"name": "s", "type": "STRING"}, {"name": "a", "type": "ARRAY"}],
      "methods": {"FetchResults": [
        {"arrow": {"form": "batch_eos", "schema": [{"name": "s", "type": "string"}, {"name": "a", "type": "string"}],
                   "rows": [["null", "null"], [null, "[null]"]]}},
        {"rows": []}]}})",
                  kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT s, a FROM t"), SQL_SUCCESS) << s.diag().text;
    const std::vector<std::vector<std::string>> expected = {{"null", "<NULL>"}, {"<NULL>", "[null]"}};
    EXPECT_EQ(read_all(s), expected);
}

// Wide strings of an Arrow batch (from the batch's UTF-16 cache), bound
// column-wise, characters outside the BMP included.
TEST(KyuubiArrow, WideStringsBoundColumnWise) {
    Hs2Server srv(R"({"schema": [{"name": "s", "type": "STRING"}],
      "methods": {"FetchResults": [
        {"arrow": {"form": "batch_eos", "schema": [{"name": "s", "type": "string"}],
                   "rows": [["h\u00e9llo \u20ac"], [null], ["\ud83d\ude00x"]]}},
        {"rows": []}]}})",
                  kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT s FROM t"), SQL_SUCCESS) << s.diag().text;
    SQLWCHAR buf[3][16] = {};
    SQLLEN ind[3] = {};
    SQLULEN fetched = 0;
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(3), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    ASSERT_EQ(SQLBindCol(s, 1, SQL_C_WCHAR, buf, sizeof buf[0], ind), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(fetched, 3u);
    const std::u16string first(reinterpret_cast<const char16_t*>(buf[0]), static_cast<size_t>(ind[0]) / 2);
    EXPECT_EQ(first, u"h\u00e9llo \u20ac");
    EXPECT_EQ(ind[1], SQL_NULL_DATA);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf[2]), static_cast<size_t>(ind[2]) / 2),
              u"\U0001F600x");
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
}

// Every Arrow reply has the next FetchResults sent before its rows are
// delivered: the result ends only with an empty reply, whatever hasMoreRows
// says.
TEST(KyuubiArrow, NextRequestIsSentAheadOfEveryArrowReply) {
    Hs2Server srv(R"({"schema": [{"name": "id", "type": "BIGINT"}], "methods": {"FetchResults": [
        {"arrow": {"form": "batch_eos", "schema": [{"name": "id", "type": "int64"}], "rows": [[1], [2]]}},
        {"arrow": {"form": "batch_eos", "schema": [{"name": "id", "type": "int64"}], "rows": [[3]]}},
        {"rows": []}]}})",
                  kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id FROM t"), SQL_SUCCESS) << s.diag().text;
    auto wait_for = [&](size_t n) {
        for (int i = 0; i < 100 && srv.requests("FetchResults").size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return srv.requests("FetchResults").size();
    };
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(wait_for(2), 2u) << "the second batch is asked for while the first is delivered";
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(wait_for(3), 3u);
    SQLBIGINT id = 0;
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(s, 1, SQL_C_SBIGINT, &id, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(srv.requests("FetchResults").size(), 3u) << "nothing is sent after the empty reply";
}

// A 25 001-row result in Spark's partition-shaped batches (10 000, 2 500,
// 10 000, 2 501 rows), read with column-wise binding of 10 000-row arrays.
TEST(KyuubiArrow, ColumnWiseBindingOverBatchesOfUnevenSizes) {
    std::string fetches;
    int64_t first = 0;
    for (int n : {10000, 2500, 10000, 2501}) {
        // generate_rows gives row i the value i; the offsets come from a SQL view of it.
        fetches += R"({"arrow": {"form": "batch_eos", "schema": [{"name": "id", "type": "int64"},
                        {"name": "s", "type": "string"}], "generate_rows": )" +
                   std::to_string(n) + "}},";
        first += n;
    }
    Hs2Server srv(R"({"schema": [{"name": "id", "type": "BIGINT"}, {"name": "s", "type": "STRING"}],
      "methods": {"FetchResults": [)" + fetches + R"({"rows": []}]}})",
                  kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS) << s.diag().text;
    constexpr SQLULEN kArray = 10000;
    std::vector<SQLBIGINT> ids(kArray);
    std::vector<SQLLEN> id_ind(kArray), s_ind(kArray);
    std::vector<char> texts(kArray * 16);
    SQLULEN fetched = 0;
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kArray), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    ASSERT_EQ(SQLBindCol(s, 1, SQL_C_SBIGINT, ids.data(), 0, id_ind.data()), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(s, 2, SQL_C_CHAR, texts.data(), 16, s_ind.data()), SQL_SUCCESS);
    std::vector<int> batch_sizes = {10000, 2500, 10000, 2501};
    size_t batch = 0;
    int64_t in_batch = 0, total = 0;
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) {
        for (SQLULEN r = 0; r < fetched; ++r) {
            ASSERT_EQ(ids[r], in_batch) << "row " << total;
            ASSERT_EQ(std::string(&texts[r * 16]), "row-" + std::to_string(in_batch)) << "row " << total;
            ++total;
            if (++in_batch == batch_sizes[batch]) {
                ++batch;
                in_batch = 0;
            }
        }
    }
    EXPECT_EQ(rc, SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(total, first);
}

// Values filled into bound arrays from the Arrow batch: a value out of the
// target's range fails its row alone with 22003 and that row's number, a
// NULL without an indicator 22002; every other cell of the rowset
// arrives.
TEST(KyuubiArrow, BoundCellsThatCannotBeConvertedFailOnlyTheirRows) {
    Hs2Server srv(R"({"schema": [{"name": "b", "type": "BIGINT"}, {"name": "s", "type": "STRING"},
                                 {"name": "d", "type": "DOUBLE"}],
      "methods": {"FetchResults": [
        {"arrow": {"form": "batch_eos", "schema": [{"name": "b", "type": "int64"}, {"name": "s", "type": "string"},
                                                   {"name": "d", "type": "float64"}],
                   "rows": [[1, "ab", 0.5], [3000000000, "cd", 1.5], [-5, "efg", null], [7, null, 2.5]]}},
        {"rows": []}]}})",
                  kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT b, s, d FROM t"), SQL_SUCCESS) << s.diag().text;
    SQLINTEGER b[4] = {};
    SQLLEN b_ind[4] = {}, s_ind[4] = {};
    char texts[4][6] = {};
    double d[4] = {};
    SQLUSMALLINT status[4] = {};
    SQLULEN fetched = 0;
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(4), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, status, 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    ASSERT_EQ(SQLBindCol(s, 1, SQL_C_SLONG, b, 0, b_ind), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(s, 2, SQL_C_CHAR, texts, sizeof texts[0], s_ind), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(s, 3, SQL_C_DOUBLE, d, 0, nullptr), SQL_SUCCESS);  // no indicator: NULL is 22002
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS_WITH_INFO);
    ASSERT_EQ(fetched, 4u);
    EXPECT_EQ(status[0], SQL_ROW_SUCCESS);
    EXPECT_EQ(status[1], SQL_ROW_ERROR);
    EXPECT_EQ(status[2], SQL_ROW_ERROR);
    EXPECT_EQ(status[3], SQL_ROW_SUCCESS);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(d[0], 0.5);
    EXPECT_EQ(std::string(texts[0]), "ab");
    EXPECT_EQ(b[3], 7);
    EXPECT_EQ(s_ind[3], SQL_NULL_DATA);
    EXPECT_EQ(d[3], 2.5);
    // The rows in error, in order, with their states and row numbers.
    std::vector<std::pair<std::string, SQLLEN>> records;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {}, text[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, s, i, state, &native, text, sizeof text, &len))) break;
        SQLLEN row = 0;
        SQLGetDiagField(SQL_HANDLE_STMT, s, i, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr);
        records.emplace_back(reinterpret_cast<char*>(state), row);
    }
    const std::vector<std::pair<std::string, SQLLEN>> expected = {{"22003", 2}, {"22002", 3}};
    EXPECT_EQ(records, expected);
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA) << s.diag().text;
}

// SQLGetData into fixed-size targets reads a cell's Arrow value directly
// while the column's texts are not rendered, and through the texts once
// they are: both give the same return codes, lengths and bytes. Each row is
// a batch of its own, so every first read of a cell finds its column's
// texts not rendered yet; each statement reads one C target.
TEST(KyuubiArrow, GetDataFromTheValuesEqualsGetDataFromTheTexts) {
    const char* rows[] = {
        R"([9007199254740993, -5, 0.1, "2024-02-29", "2024-01-05T12:50:30.123456+00:00"])",
        R"([null, 2147483647, null, null, null])",
        R"([300, 128, 1e300, "0001-01-01", "9999-12-31T23:59:59.999999+00:00"])",
        R"([-1, 0, -0.0, "1969-12-31", "1969-12-31T23:59:59.5+00:00"])",
    };
    const SQLSMALLINT targets[] = {SQL_C_SBIGINT, SQL_C_SLONG, SQL_C_STINYINT, SQL_C_UBIGINT, SQL_C_DOUBLE,
                                   SQL_C_TYPE_DATE, SQL_C_TYPE_TIMESTAMP};
    constexpr int kTargets = sizeof targets / sizeof targets[0];
    std::string replies;
    for (const char* r : rows)
        replies += R"({"arrow": {"form": "batch_eos", "schema": [{"name": "b", "type": "int64"},
            {"name": "i", "type": "int32"}, {"name": "d", "type": "float64"}, {"name": "dt", "type": "date32"},
            {"name": "ts", "type": "timestamp[us, tz=UTC]"}], "rows": [)" + std::string(r) + "]}},";
    replies += R"({"rows": []})";
    std::string fetches;
    for (int op = 1; op <= 2 * kTargets; ++op)
        fetches += std::string(op > 1 ? "," : "") + R"({"match": {"operation": )" + std::to_string(op) +
                   R"(}, "replies": [)" + replies + "]}";
    Hs2Server srv(R"({"schema": [{"name": "b", "type": "BIGINT"}, {"name": "i", "type": "INT"},
        {"name": "d", "type": "DOUBLE"}, {"name": "dt", "type": "DATE"},
        {"name": "ts", "type": "TIMESTAMP", "timeZone": "UTC"}], "methods": {"FetchResults": [)" +
                      fetches + "]}}",
                  kUnframed);
    auto c = connect(srv);
    // Every (row, column) read into `t` as return code, length and bytes;
    // with `texts_first` each cell is read as text before.
    auto read = [&](SQLSMALLINT t, bool texts_first) {
        Stmt s(*c);
        EXPECT_EQ(s.exec("SELECT * FROM t"), SQL_SUCCESS) << s.diag().text;
        std::vector<std::string> out;
        while (SQLFetch(s) == SQL_SUCCESS) {
            for (SQLUSMALLINT col = 1; col <= 5; ++col) {
                if (texts_first) {
                    char text[64];
                    SQLLEN ind = 0;
                    SQLGetData(s, col, SQL_C_CHAR, text, sizeof text, &ind);
                }
                unsigned char value[32];
                std::memset(value, 0x5A, sizeof value);
                SQLLEN ind = -7;
                const SQLRETURN rc = SQLGetData(s, col, t, value, sizeof value, &ind);
                out.push_back(std::to_string(col) + " rc " + std::to_string(rc) + " ind " + std::to_string(ind) +
                              " " + std::string(reinterpret_cast<char*>(value), sizeof value) +
                              (rc == SQL_ERROR ? " " + s.diag().state : std::string()));
            }
        }
        EXPECT_EQ(out.size(), 4u * 5u);
        return out;
    };
    for (const SQLSMALLINT t : targets) {
        const auto from_values = read(t, false);
        EXPECT_EQ(from_values, read(t, true)) << "C type " << t;
    }
}

struct BrokenReply {
    const char* name;
    const char* fetch;  // the FetchResults entries before the final empty one
    const char* state;
    const char* text;
};

class BrokenArrowReplies : public ::testing::TestWithParam<BrokenReply> {};

TEST_P(BrokenArrowReplies, FailTheResultWithTheDecoderReason) {
    const auto& p = GetParam();
    Hs2Server srv(std::string(R"({"schema": [{"name": "id", "type": "BIGINT"}, {"name": "s", "type": "STRING"}],
      "methods": {"FetchResults": [)") + p.fetch + R"(, {"rows": []}]}})",
                  kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS) << s.diag().text;
    expect_sticky_failure(s, p.state, p.text);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BrokenArrowReplies,
    ::testing::Values(
        // A batch whose metadata ends early: the envelope claims more bytes than arrived.
        BrokenReply{"TruncatedMessage", R"({"binary_column": [{"hex": "ffffffff00010000"}]})", "HY000",
                    "Failed to decode 1 of 1 Arrow batches returned by the server: batch 1 of 1 (8 bytes) is not a "
                    "decodable Arrow message: Arrow stream has a malformed or truncated message at offset 0 of 8. "
                    "The result set is incomplete; re-execute the query."},
        // Batches of one column for a result described with two.
        BrokenReply{"FewerColumnsThanTheMetadata",
                    R"({"arrow": {"form": "batch_eos", "schema": [{"name": "id", "type": "int64"}], "rows": [[1]]}})",
                    "HY000",
                    "Arrow record batch has 1 field nodes but the schema has 2 columns"},
        // A schema message with one column: the data and the metadata disagree.
        BrokenReply{"SchemaMessageWithFewerColumns",
                    R"({"arrow": {"form": "stream", "schema": [{"name": "id", "type": "int64"}], "rows": [[1]]}})",
                    "07002",
                    "Result set metadata and Arrow data disagree: the server reported 2 column(s) but Arrow batch 1 "
                    "of 1 carries 1."},
        // The second of two good batches is corrupt: the first one's rows are not delivered.
        BrokenReply{"OneCorruptBatchFailsTheWholeReply",
                    R"({"arrow": {"form": "batch_eos", "schema": [{"name": "id", "type": "int64"},
                        {"name": "s", "type": "string"}], "rows": [[1, "a"]]},
                        "binary_column": [{"hex": "ffffffff08000000040000000000000000000000"}]})",
                    "HY000", "Failed to decode 1 of 2 Arrow batches returned by the server: batch 2 of 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KyuubiArrow, CompressedBatchesAndAFullStreamDecode) {
    Hs2Server srv(R"({"schema": [{"name": "id", "type": "BIGINT"}, {"name": "s", "type": "STRING"}],
      "methods": {"FetchResults": [
        {"arrow": {"form": "stream", "compression": "lz4", "rows": [[1, "lz4"], [2, null]]}},
        {"arrow": {"form": "bare", "compression": "zstd", "rows": [[3, "zstd"]]}},
        {"rows": []}]}})",
                  kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS) << s.diag().text;
    const std::vector<std::vector<std::string>> expected = {{"1", "lz4"}, {"2", "<NULL>"}, {"3", "zstd"}};
    EXPECT_EQ(read_all(s), expected);
}

// Timestamps in a named zone follow its daylight saving: instants on both
// sides of the 2024 changes in New York, rendered as Spark renders them in
// that session zone, whether the zone comes from the column metadata (no
// schema message) or from the schema message.
TEST(KyuubiArrow, NamedZoneTimestampsFollowDaylightSavingLikeSpark) {
    const std::vector<std::string> instants = {"2024-03-10T06:59:59.5+00:00", "2024-03-10T07:00:00+00:00",
                                               "2024-11-03T05:59:59+00:00", "2024-11-03T06:00:00.25+00:00",
                                               "2024-07-01T12:00:00+00:00", "2024-01-15T12:00:00+00:00"};
    std::string rows = "[";
    for (size_t i = 0; i < instants.size(); ++i) rows += std::string(i ? "," : "") + "[\"" + instants[i] + "\"]";
    rows += "]";
    // PySpark's rendering of each instant in the session zone America/New_York.
    std::vector<std::string> oracle_queries;
    for (const auto& iso : instants) {
        const std::string sql = iso.substr(0, 10) + " " + iso.substr(11, iso.size() - 11 - 6);
        oracle_queries.push_back("SELECT CAST(CAST('" + sql + "Z' AS TIMESTAMP) AS STRING) AS t");
    }
    const auto answers = zyl::test::oracle(oracle_queries);
    ASSERT_EQ(answers.size(), instants.size());
    std::vector<std::string> spark;
    for (const auto& a : answers) {
        ASSERT_FALSE(a.contains("error")) << a.dump();
        spark.push_back(a["rows"][0][0].get<std::string>());
    }
    for (const char* form : {"batch_eos", "stream"}) {
        Hs2Server srv(std::string(R"({"schema": [{"name": "t", "type": "TIMESTAMP", "timeZone": "America/New_York"}],
          "methods": {"FetchResults": [{"arrow": {"form": ")") + form +
                          R"(", "schema": [{"name": "t", "type": "timestamp[us, tz=America/New_York]"}], "rows": )" +
                          rows + R"(}}, {"rows": []}]}})",
                      kUnframed);
        auto c = connect(srv);
        Stmt s(*c);
        ASSERT_EQ(s.exec("SELECT t FROM t"), SQL_SUCCESS) << s.diag().text;
        const auto got = read_all(s);
        ASSERT_EQ(got.size(), instants.size()) << form;
        for (size_t i = 0; i < got.size(); ++i) {
            // Spark leaves out a zero fraction; the Arrow text keeps one digit.
            std::string want = spark[i];
            if (want.find('.') == std::string::npos) want += ".0";
            EXPECT_EQ(got[i][0], want) << form << " instant " << instants[i];
        }
    }
}

}  // namespace
