// SSP_<name>=<value> keys through the unixODBC driver manager against the
// real Kyuubi gateway: the session's engine runs with the property, and a
// session without the key does not see it.
#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "odbc/exec_fetch_support.h"

namespace {

using nlohmann::json;
using zyl::test::Odbc;
using zyl::test::Stmt;

// Connection attributes of the gateway's binary endpoint, empty when the
// gateways are not running.
std::string gateway_attributes() {
    std::ifstream in(zyl::test::state_dir() + "/kyuubi/servers.json");
    json j = json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("binary")) return "";
    const json& s = j["binary"];
    return "Host=" + s["host"].get<std::string>() + ";Port=" + std::to_string(s["port"].get<int>()) +
           ";AuthMech=PLAIN;UID=" + s["user"].get<std::string>() + ";PWD=" + s.value("password", "unused");
}

// The value the session shows for a property ("SET <name>").
std::string session_value(Odbc& c, const std::string& name) {
    Stmt s(c);
    if (s.exec("SET " + name) != SQL_SUCCESS) return "<error " + s.diag().text + ">";
    if (SQLFetch(s) != SQL_SUCCESS) return "<no row>";
    return zyl::test::get_text(s, 2).value_or("<null>");
}

TEST(KyuubiServerSideProperties, ApplyToTheSessionOnly) {
    const std::string attrs = gateway_attributes();
    ASSERT_FALSE(attrs.empty()) << "the Kyuubi gateways are not running: scripts/kyuubi-server start";
    Odbc with(attrs + ";SSP_spark.sql.shuffle.partitions=7;SSP_spark.sql.ansi.enabled=true");
    ASSERT_TRUE(with.connected()) << with.error();
    EXPECT_EQ(session_value(with, "spark.sql.shuffle.partitions"), "7");
    EXPECT_EQ(session_value(with, "spark.sql.ansi.enabled"), "true");
    // A key whose value could carry a second property is left out.
    Odbc bad(attrs + ";SSP_spark.sql.shuffle.partitions={7;SET spark.sql.ansi.enabled=true}");
    ASSERT_TRUE(bad.connected()) << bad.error();
    EXPECT_EQ(zyl::test::first_diag(SQL_HANDLE_DBC, bad.dbc()).state, "01S00");
    EXPECT_NE(session_value(bad, "spark.sql.shuffle.partitions"), "7");
    EXPECT_NE(session_value(bad, "spark.sql.ansi.enabled"), "true");
    Odbc without(attrs);
    ASSERT_TRUE(without.connected()) << without.error();
    EXPECT_NE(session_value(without, "spark.sql.shuffle.partitions"), "7");
}

}  // namespace
