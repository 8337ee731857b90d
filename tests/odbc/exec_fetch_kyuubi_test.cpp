// Execution and fetch through the unixODBC driver manager against the real
// Kyuubi gateways of scripts/kyuubi-server (Spark SQL engines), in binary and
// HTTP Thrift and with CUSTOM password authentication; every value compared
// with the Spark oracle, in both result formats: with EnableArrow=1 the
// driver asks for Arrow record batches (kyuubi.operation.result.format=arrow),
// with EnableArrow=0 for nothing, and the gateway answers in its default, the
// HiveServer2 columnar (thrift) form.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>

#include "odbc/oracle_suite.h"

using zyl::test::expect_cell;
using zyl::test::get_text;
using zyl::test::Odbc;
using zyl::test::Stmt;
using json = nlohmann::json;

namespace {

// Both the oracle and the test cases take their texts from this list. Cells are compared by row
// position, so each query needs its ORDER BY. Each also needs a table of its own after "FROM ",
// because seed_case_name() builds the test name from it and gtest refuses duplicate names.
const char* const kSeedQueries[] = {
    "SELECT * FROM seed.all_types ORDER BY id",
    "SELECT * FROM seed.wide_table ORDER BY id",
    "SELECT * FROM seed.items ORDER BY id",
    "SELECT * FROM seed_alt.items ORDER BY id",
    "SELECT * FROM seed_alt.v_items ORDER BY id",
    "SELECT * FROM seed.v_all_types ORDER BY id",
    "SELECT * FROM seed.odd_names ORDER BY 1",
    "SELECT * FROM seed.big_strings ORDER BY id",
};

// The gateways' endpoints (<state dir>/kyuubi/servers.json).
json g_servers;

// Connection attributes of one endpoint of servers.json, as `user` when given,
// in the result format `format` ("thrift" or "arrow").
std::string attributes(const std::string& endpoint, const std::string& user = "",
                       const std::string& format = "thrift") {
    // Indexing a non-const json with a missing key inserts a null, so the endpoint has to exist
    // and g_servers has to be filled by find_server() before this runs.
    const json& s = g_servers[endpoint];
    std::string a = "Host=" + s["host"].get<std::string>() + ";Port=" + std::to_string(s["port"].get<int>()) +
                    ";AuthMech=PLAIN;EnableArrow=" + (format == "arrow" ? "1" : "0") + ";";
    if (s["transport"] == "http") a += "TransportMode=http;HTTPPath=" + s["http_path"].get<std::string>() + ";";
    // PWD stays last and has no semicolon after it. Callers that add attributes start theirs with
    // ";", and the wrong-password test cuts the string at the last ";PWD=". A given user replaces
    // only the name; the password is still the endpoint's.
    return a + "UID=" + (user.empty() ? s["user"].get<std::string>() : user) + ";PWD=" +
           s["password"].get<std::string>();
}

// Tests against the gateways connect to the endpoint they need.
class Kyuubi : public zyl::test::OracleSuite<Kyuubi> {
   public:
    // The seed test looks up an answer by the full query text, so this list and seed_cases() must
    // both come from kSeedQueries.
    static std::vector<std::string> queries() { return {std::begin(kSeedQueries), std::end(kSeedQueries)}; }
    // Fills g_servers and returns an empty string, or returns the reason it could not. A file that
    // cannot be opened needs no check of its own: parsing the failed stream throws just as
    // malformed JSON does, and both end in the catch.
    static std::string find_server() {
        std::ifstream in(zyl::test::state_dir() + "/kyuubi/servers.json");
        try {
            g_servers = json::parse(in);
        } catch (const std::exception& e) {
            return "the Kyuubi gateways are not running (" + zyl::test::state_dir() +
                   "/kyuubi/servers.json): start them with scripts/kyuubi-server start";
        }
        return "";
    }
    // Endpoint, user and result format differ from test to test, so each test body builds its own
    // Odbc from attributes().
    static constexpr bool kConnectEachTest = false;
};

// Field order matters: seed_cases() fills the struct by position and the test unpacks it by
// position. All three are strings, so a swapped pair would still compile.
struct SeedCase {
    std::string endpoint;
    std::string format;
    std::string query;
};

class KyuubiSeed : public Kyuubi, public ::testing::WithParamInterface<SeedCase> {};

TEST_P(KyuubiSeed, EveryCellEqualsTheOracle) {
    const auto& [endpoint, format, query] = GetParam();
    // This has to come before attributes(), whose lookup would add a null entry for an unknown
    // endpoint instead of failing with a clear message.
    ASSERT_TRUE(g_servers.contains(endpoint)) << endpoint << " is not in servers.json";
    Odbc c(attributes(endpoint, "", format));
    ASSERT_TRUE(c.connected()) << c.error();
    Stmt s(c);
    ASSERT_EQ(s.exec(query), SQL_SUCCESS) << s.diag().text;
    const json& o = answer(query);
    SQLSMALLINT ncols = 0;
    ASSERT_EQ(SQLNumResultCols(s, &ncols), SQL_SUCCESS);
    // An assertion rather than an expectation, because the loops below index the oracle's columns
    // by the driver's count. ODBC numbers columns from 1 and the JSON array from 0, hence col - 1.
    ASSERT_EQ(static_cast<size_t>(ncols), o["columns"].size());
    for (SQLSMALLINT col = 1; col <= ncols; ++col) {
        SQLCHAR name[256] = {};
        SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        ASSERT_EQ(SQLDescribeCol(s, static_cast<SQLUSMALLINT>(col), name, sizeof name, &len, &type, &size, &digits,
                                 &nullable),
                  SQL_SUCCESS);
        EXPECT_EQ(reinterpret_cast<char*>(name), o["columns"][col - 1]["name"].get<std::string>());
    }
    size_t r = 0;
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) {
        // Stops the test when the driver returns more rows than the oracle has, before the row
        // index runs past the array. Too few rows are caught by the count after the loop.
        ASSERT_LT(r, o["rows"].size());
        for (SQLSMALLINT col = 1; col <= ncols; ++col) {
            expect_cell(o["rows"][r][col - 1], get_text(s, static_cast<SQLUSMALLINT>(col), 4096), o["columns"][col - 1],
                        "row " + std::to_string(r) + " col " + o["columns"][col - 1]["name"].get<std::string>(),
                        format == "arrow");
        }
        ++r;
    }
    // The loop ends on anything but SQL_SUCCESS, including SQL_SUCCESS_WITH_INFO, so this check
    // tells the real end of the data from a failed or truncated fetch.
    EXPECT_EQ(rc, SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(r, o["rows"].size());
}

// Crosses 3 endpoints, 2 formats and 8 queries into 48 cases. The endpoints are literals rather
// than keys read from g_servers, so one missing from servers.json shows up as a failing test
// instead of silently dropping its cases.
std::vector<SeedCase> seed_cases() {
    std::vector<SeedCase> out;
    for (const char* e : {"binary", "http", "custom"}) {
        for (const char* f : {"thrift", "arrow"}) {
            for (const char* q : kSeedQueries) out.push_back({e, f, q});
        }
    }
    return out;
}

// Takes the word after "FROM " (5 characters) up to the next space and turns dots into
// underscores, since gtest names allow only letters, digits and underscores. For example, "SELECT
// * FROM seed.odd_names ORDER BY 1" on binary with thrift becomes binary_thrift_seed_odd_names.
std::string seed_case_name(const ::testing::TestParamInfo<SeedCase>& info) {
    std::string q = info.param.query.substr(info.param.query.find("FROM ") + 5);
    q = q.substr(0, q.find(' '));
    for (char& ch : q) {
        if (ch == '.') ch = '_';
    }
    return info.param.endpoint + "_" + info.param.format + "_" + q;
}

INSTANTIATE_TEST_SUITE_P(Endpoints, KyuubiSeed, ::testing::ValuesIn(seed_cases()), seed_case_name);

// A result of several batches whose last batch is short, read with a row
// array of a size that divides none of the batch boundaries.
struct BatchCase {
    const char* endpoint;
    const char* format;
    int fetch_size;  // rows per FetchResults (the driver asks for at least 1024)
    int rows;
    SQLULEN array;
};

class KyuubiBatches : public Kyuubi, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(KyuubiBatches, EveryRowOnceInOrder) {
    const BatchCase& p = GetParam();
    // The leading semicolon is needed because attributes() ends with the bare password. The same
    // size goes to both settings, so a case has one batch size whichever format it uses.
    Odbc c(attributes(p.endpoint, "", p.format) + ";FetchSize=" + std::to_string(p.fetch_size) +
           ";ArrowMaxRecordsPerBatch=" + std::to_string(p.fetch_size));
    ASSERT_TRUE(c.connected()) << c.error();
    Stmt s(c);
    // Ids run from 0 to rows - 1 over 3 partitions. There is no ORDER BY, so the check also
    // depends on partitions being returned in sequence. The text repeats the id, which exposes
    // columns that slip against each other.
    const std::string sql = "SELECT id, concat('r', id) AS t FROM range(0, " + std::to_string(p.rows) + ", 1, 3)";
    ASSERT_EQ(s.exec(sql), SQL_SUCCESS) << s.diag().text;
    std::vector<SQLBIGINT> ids(p.array);
    std::vector<SQLLEN> id_ind(p.array), t_ind(p.array);
    // Column-wise binding places the text of row i at i * 32, the buffer length given to
    // SQLBindCol, so the two numbers must change together. The longest value, "r25000", takes 7
    // bytes with its terminator.
    std::vector<char> texts(p.array * 32);
    SQLULEN fetched = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(p.array), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0)));
    ASSERT_EQ(SQLBindCol(s, 1, SQL_C_SBIGINT, ids.data(), 0, id_ind.data()), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(s, 2, SQL_C_CHAR, texts.data(), 32, t_ind.data()), SQL_SUCCESS);
    long long next = 0;
    SQLRETURN rc;
    std::vector<SQLULEN> sizes;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) {
        sizes.push_back(fetched);
        // next runs on across rowsets, so a lost, repeated or reordered row fails at the first id
        // that differs.
        for (SQLULEN i = 0; i < fetched; ++i, ++next) {
            ASSERT_EQ(ids[i], next);
            ASSERT_EQ(std::string(&texts[i * 32]), "r" + std::to_string(next));
        }
    }
    EXPECT_EQ(rc, SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(next, p.rows);
    // A rowset that spans two batches must still be filled. With 25001 rows and an array of 1000
    // there must be 25 full rowsets and a last one of 1 row, 26 in all; a rowset cut at a batch
    // boundary would break that. 20000 rows in arrays of 10000 give exactly 2, with no short one.
    const SQLULEN full = static_cast<SQLULEN>(p.rows) / p.array;
    ASSERT_EQ(sizes.size(), full + (p.rows % p.array != 0 ? 1 : 0));
    if (p.rows % p.array != 0) {
        EXPECT_EQ(sizes.back(), static_cast<SQLULEN>(p.rows) % p.array);
    }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, KyuubiBatches,
                         ::testing::Values(BatchCase{"binary", "thrift", 1024, 25001, 1000},
                                           BatchCase{"http", "thrift", 1024, 25001, 333},
                                           BatchCase{"custom", "thrift", 10000, 25001, 4096},
                                           BatchCase{"binary", "thrift", 10000, 20000, 10000},
                                           BatchCase{"binary", "arrow", 1024, 25001, 1000},
                                           BatchCase{"http", "arrow", 10000, 25001, 333},
                                           BatchCase{"custom", "arrow", 10000, 25001, 4096},
                                           BatchCase{"binary", "arrow", 10000, 20000, 10000}),
                         [](const auto& info) {
                             // Endpoint and format alone repeat among the cases, so both sizes go
                             // into the name to keep it unique, as in
                             // binary_thrift_fetch1024_array1000.
                             return std::string(info.param.endpoint) + "_" + info.param.format + "_fetch" +
                                    std::to_string(info.param.fetch_size) + "_array" +
                                    std::to_string(info.param.array);
                         });

// A session whose engine cannot start reports the server's reason, not only
// the launch operation's state.
class KyuubiEngineFailure : public Kyuubi, public ::testing::WithParamInterface<const char*> {};

TEST_P(KyuubiEngineFailure, ConnectFailsWithTheServersReason) {
    const auto& users = g_servers["users"];
    Odbc c(attributes(GetParam(), users["no_engine"].get<std::string>()));
    ASSERT_FALSE(c.connected());
    EXPECT_NE(c.error().find("08001"), std::string::npos) << c.error();
    EXPECT_NE(c.error().find("Kyuubi launch-engine ended in non-success state 5: "), std::string::npos)
        << c.error();
    EXPECT_NE(c.error().find("TABLE_OR_VIEW_NOT_FOUND"), std::string::npos) << c.error();
    // Only the part after the dot is searched for, because Spark may quote schema and table
    // separately in its message. A name without a dot is used whole, since npos + 1 wraps to 0.
    const std::string table = users["no_engine_table"];
    EXPECT_NE(c.error().find(table.substr(table.find('.') + 1)), std::string::npos) << c.error();
    // Java stack traces start each frame with a tab and "at ", so finding that text means the
    // trace was not stripped from the reason.
    EXPECT_EQ(c.error().find("\tat "), std::string::npos) << "stack frames left in: " << c.error();
}

INSTANTIATE_TEST_SUITE_P(Endpoints, KyuubiEngineFailure, ::testing::Values("binary", "http"));

// A session of the "cold" user gets an engine of its own, launched while
// OpenSession waits; the statement after it runs on that engine.
TEST_F(Kyuubi, SessionWaitsForItsEngineLaunch) {
    Odbc c(attributes("binary", g_servers["users"]["cold"].get<std::string>()));
    ASSERT_TRUE(c.connected()) << c.error();
    Stmt s(c);
    ASSERT_EQ(s.exec("SELECT current_user(), count(*) FROM seed.items"), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    // The name shows that the statement ran as the requested user and not as the endpoint's
    // default one. The count expects seed.items to hold exactly 4 rows.
    EXPECT_EQ(get_text(s, 1), g_servers["users"]["cold"].get<std::string>());
    EXPECT_EQ(get_text(s, 2), "4");
}

// A few million rows (in the thrift format the engine collects the result
// whole before the first batch): every row once, the generated values intact.
class KyuubiMillions : public Kyuubi, public ::testing::WithParamInterface<const char*> {};

TEST_P(KyuubiMillions, EveryRowOnceWithItsValues) {
    constexpr SQLULEN kRows = 10000;
    constexpr long long kTotal = 3000000;
    Odbc c(attributes("binary", "", GetParam()) + ";FetchSize=10000");
    ASSERT_TRUE(c.connected()) << c.error();
    Stmt s(c);
    std::vector<SQLBIGINT> big(kRows);
    std::vector<double> dbl(kRows);
    std::vector<char> str(kRows * 32);
    std::vector<SQLLEN> ind_d(kRows), ind_s(kRows);
    SQLULEN fetched = 0;
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    // Bound without an indicator because ids are never expected to be NULL. ODBC reports a NULL in
    // such a column as an error, which would end the loop below and fail the test.
    SQLBindCol(s, 1, SQL_C_SBIGINT, big.data(), 0, nullptr);
    SQLBindCol(s, 2, SQL_C_DOUBLE, dbl.data(), 0, ind_d.data());
    SQLBindCol(s, 3, SQL_C_CHAR, str.data(), 32, ind_s.data());
    ASSERT_EQ(s.exec("SELECT c_bigint, c_double, c_string FROM seed.gen_10m WHERE c_bigint < " +
                     std::to_string(kTotal)),
              SQL_SUCCESS)
        << s.diag().text;
    long long rows = 0, sum = 0;
    SQLRETURN rc;
    char want[32];
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) {
        for (SQLULEN i = 0; i < fetched; ++i) {
            const long long id = big[i];
            sum += id;
            // NULLs follow from the id: doubles are NULL at multiples of 97 and strings at
            // multiples of 101, so id 0 has both. The products with 1.25 are exact in binary at
            // this size, which makes plain equality correct.
            if (id % 97 == 0) {
                ASSERT_EQ(ind_d[i], SQL_NULL_DATA) << id;
            } else {
                ASSERT_EQ(dbl[i], static_cast<double>(id) * 1.25) << id;
            }
            if (id % 101 == 0) {
                ASSERT_EQ(ind_s[i], SQL_NULL_DATA) << id;
            } else {
                // The text is 20 characters, "row-" and 16 zero-padded digits, and fits the
                // 32-byte slots with its terminator.
                std::snprintf(want, sizeof want, "row-%016lld", id);
                ASSERT_STREQ(&str[i * 32], want);
            }
        }
        rows += static_cast<long long>(fetched);
    }
    ASSERT_EQ(rc, SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(rows, kTotal);
    // Row order is not assumed, so completeness is checked by count and sum together. Ids 0 to
    // 2999999 add up to 4499998500000; a row delivered twice in place of another keeps the count
    // but changes the sum.
    EXPECT_EQ(sum, kTotal * (kTotal - 1) / 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, KyuubiMillions, ::testing::Values("thrift", "arrow"));

// The gateway reports a failed statement without a SQLSTATE (and error code
// 0), and the engine's message names Spark's error class but no SQLSTATE:
// the application gets HY000 with the engine's message, whatever the error.
struct ErrorCase {
    const char* sql;
    const char* text;
    const char* before = nullptr;  // run first in the same session
};

class KyuubiErrors : public Kyuubi, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(KyuubiErrors, StatementFailsWithTheEnginesMessage) {
    Odbc c(attributes("binary"));
    ASSERT_TRUE(c.connected()) << c.error();
    Stmt s(c);
    if (GetParam().before != nullptr) {
        ASSERT_EQ(s.exec(GetParam().before), SQL_SUCCESS) << s.diag().text;
        // SET returns a result set of its own. With its cursor still open, the next execution on
        // this statement would fail with 24000 instead of the error under test.
        SQLCloseCursor(s);
    }
    EXPECT_EQ(s.exec(GetParam().sql), SQL_ERROR);
    const auto d = s.diag();
    EXPECT_EQ(d.state, "HY000") << d.text;
    EXPECT_NE(d.text.find(GetParam().text), std::string::npos) << d.text;
}

// The last two cases switch ANSI mode on first, because without it Spark returns NULL for a
// division by zero or an invalid cast. Each test has its own connection, so the setting does not
// reach other cases.
INSTANTIATE_TEST_SUITE_P(Statements, KyuubiErrors,
                         ::testing::Values(ErrorCase{"SELECT * FROM seed.no_such_table", "[TABLE_OR_VIEW_NOT_FOUND]"},
                                           ErrorCase{"SELEC 1", "[PARSE_SYNTAX_ERROR]"},
                                           ErrorCase{"SELECT assert_true(id < 5) FROM range(10)",
                                                     "< cast(5 as bigint))' is not true!"},
                                           ErrorCase{"SELECT no_such_column FROM seed.items",
                                                     "[UNRESOLVED_COLUMN.WITH_SUGGESTION]"},
                                           ErrorCase{"SELECT 1 / 0", "[DIVIDE_BY_ZERO]",
                                                     "SET spark.sql.ansi.enabled=true"},
                                           ErrorCase{"SELECT CAST('abc' AS INT)", "[CAST_INVALID_INPUT]",
                                                     "SET spark.sql.ansi.enabled=true"}));

// CUSTOM authentication refuses a wrong password on both transports: 28000
// (SASL refused on binary, HTTP 401 on HTTP), as a Spark server's refusal.
struct RefusalCase {
    const char* endpoint;
    const char* text;
};

class KyuubiRefusal : public Kyuubi, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(KyuubiRefusal, WrongPasswordIsRefused) {
    std::string attrs = attributes(GetParam().endpoint);
    // Relies on attributes() putting PWD last: everything from the last ";PWD=" on is replaced,
    // while endpoint, transport and user stay valid, so only the password can be the cause of the
    // refusal.
    attrs = attrs.substr(0, attrs.rfind(";PWD=")) + ";PWD=not-the-password";
    Odbc c(attrs);
    ASSERT_FALSE(c.connected());
    // rfind with position 0 is a starts-with test: the SQLSTATE has to open the message, not
    // merely occur in it.
    EXPECT_EQ(c.error().rfind("28000 ", 0), 0u) << c.error();
    EXPECT_NE(c.error().find(GetParam().text), std::string::npos) << c.error();
}

INSTANTIATE_TEST_SUITE_P(Endpoints, KyuubiRefusal,
                         ::testing::Values(RefusalCase{"custom", "Error validating the login"},
                                           RefusalCase{"custom_http", "HTTP error status 401"}),
                         [](const auto& info) { return std::string(info.param.endpoint); });

// Statements that never return rows: the gateway describes them with the
// engine's placeholder (one STRING column "Result"), and the driver describes
// no result set: no columns, SQLFetch 24000, SQLRowCount -1 (the gateway does
// not say how many rows changed). A query of the same shape keeps its column.
struct RowlessCase {
    const char* name;
    const char* sql;
    bool rows;  // a query: the placeholder's look-alike stays a result set
};

class KyuubiRowless : public Kyuubi, public ::testing::WithParamInterface<std::tuple<const char*, RowlessCase>> {};

TEST_P(KyuubiRowless, DescribeAResultSetOnlyForAQuery) {
    const auto& [format, c] = GetParam();
    Odbc conn(attributes("binary", "", format));
    ASSERT_TRUE(conn.connected()) << conn.error();
    Stmt s(conn);
    // The cases share these tables and may run in any order or again on a later run, so the set-up
    // uses IF NOT EXISTS and each case can run alone.
    for (const char* sql : {"CREATE DATABASE IF NOT EXISTS zyl_rowless_k",
                            "CREATE TABLE IF NOT EXISTS zyl_rowless_k.t (id INT) USING parquet"}) {
        ASSERT_EQ(s.exec(sql), SQL_SUCCESS) << s.diag().text;
        SQLCloseCursor(s);
    }
    ASSERT_EQ(s.exec(c.sql), SQL_SUCCESS) << s.diag().text;
    // Starts at -1, and count below at 0, so a driver that leaves the output untouched cannot pass
    // by accident.
    SQLSMALLINT n = -1;
    ASSERT_EQ(SQLNumResultCols(s, &n), SQL_SUCCESS);
    SQLLEN count = 0;
    if (!c.rows) {
        EXPECT_EQ(n, 0);
        EXPECT_EQ(SQLFetch(s), SQL_ERROR);
        EXPECT_EQ(s.diag().state, "24000");
        EXPECT_EQ(SQLRowCount(s, &count), SQL_SUCCESS);
        // In ODBC, -1 means the number of affected rows is not known; 0 would claim that the
        // INSERT of two rows changed nothing.
        EXPECT_EQ(count, -1);
        return;
    }
    ASSERT_EQ(n, 1);
    SQLCHAR name[64];
    SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeCol(s, 1, name, sizeof name, &len, &type, &size, &digits, &nullable), SQL_SUCCESS);
    // Name and column count match the placeholder exactly, so a driver that judged by the
    // description alone would wrongly drop this query's row.
    EXPECT_STREQ(reinterpret_cast<char*>(name), "Result");
    EXPECT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(get_text(s, 1), "x");
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
}

INSTANTIATE_TEST_SUITE_P(
    Statements, KyuubiRowless,
    ::testing::Combine(
        ::testing::Values("thrift", "arrow"),
        ::testing::Values(
            RowlessCase{"insert", "INSERT INTO zyl_rowless_k.t VALUES (42), (17)", false},
            RowlessCase{"create", "CREATE TABLE IF NOT EXISTS zyl_rowless_k.t2 (id INT) USING parquet", false},
            RowlessCase{"alter", "ALTER TABLE zyl_rowless_k.t SET TBLPROPERTIES ('k' = 'v')", false},
            RowlessCase{"truncate", "TRUNCATE TABLE zyl_rowless_k.t", false},
            RowlessCase{"drop", "DROP TABLE IF EXISTS zyl_rowless_k.t_none", false},
            RowlessCase{"select_like_placeholder", "SELECT 'x' AS Result", true})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
