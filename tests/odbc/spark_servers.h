// The real Spark Thrift Servers of the test harness, as its servers.json in
// the state directory (ZYL_TEST_STATE_DIR, else .test-state) describes them:
// one object per server mode with host, port and the mode's credentials.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zyl::test {

inline std::string spark_state_dir() {
    const char* d = std::getenv("ZYL_TEST_STATE_DIR");
    return d != nullptr && *d != '\0' ? std::string(d) : std::string(ZYL_SOURCE_DIR) + "/.test-state";
}

// Null when the servers are not running.
inline nlohmann::json spark_servers() {
    std::ifstream in(spark_state_dir() + "/spark/servers.json");
    if (!in) return nlohmann::json();
    return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace zyl::test
