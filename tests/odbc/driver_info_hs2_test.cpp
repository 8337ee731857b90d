// SQLGetInfo(SQL_DBMS_VER) against the scriptable HiveServer2 server: the
// version is asked of the server once per connection with GetInfo, and a
// server that does not answer leaves the fallback.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include "odbc/catalog_support.h"
#include "support/hs2_server.h"

using namespace zyl::catalog_test;
using zyl::test::Hs2Server;

namespace {

const Hs2Server::Options kUnframed{.transport = "unframed"};

std::string dbms_ver(Conn& c) {
    char buf[64] = {};
    SQLSMALLINT len = 0;
    EXPECT_EQ(SQLGetInfo(c.dbc(), SQL_DBMS_VER, buf, sizeof buf, &len), SQL_SUCCESS);
    return buf;
}

struct VersionCase {
    const char* name;
    const char* script;
    const char* version;
};

class DbmsVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(DbmsVersion, AskedOnceThenKept) {
    Hs2Server srv(GetParam().script, kUnframed);
    Conn c("Host=127.0.0.1;Port=" + std::to_string(srv.port()));
    ASSERT_TRUE(c.connected()) << c.error();
    EXPECT_EQ(dbms_ver(c), GetParam().version);
    EXPECT_EQ(dbms_ver(c), GetParam().version);
    auto asked = srv.requests("GetInfo");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0]["fields"]["infoType"], 18);  // CLI_DBMS_VER
    // An answer is kept for the connection; a refusal is asked again.
    if (std::string(GetParam().version) != "3.0.0") {
        EXPECT_EQ(asked.size(), 1u);
    }
    // The connection still works after a refused GetInfo.
    Stmt s(c);
    EXPECT_EQ(SQLTables(s, text("%"), SQL_NTS, text(""), 0, text(""), 0, text(""), 0), SQL_SUCCESS)
        << s.diag().text;
}

INSTANTIATE_TEST_SUITE_P(
    Info, DbmsVersion,
    ::testing::Values(
        VersionCase{"answered", R"({"methods": {"GetInfo": {"infoValue": {"stringValue": "3.4.1"}}}})", "3.4.1"},
        VersionCase{"error_status", R"({"methods": {"GetInfo": {"error": {"message": "no info"}}}})", "3.0.0"},
        VersionCase{"application_exception", R"({"methods": {"GetInfo": {"exception": {"message": "no"}}}})",
                    "3.0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
