// The real squid of scripts/proxy-server for GoogleTest programs:
//
//   zyl::test::ProxyServer* squid = zyl::test::ProxyServer::shared();
//   ... ProxyHost=127.0.0.1;ProxyPort=<squid->auth_port> ...
//
// shared() starts squid when it is not running (and then stops it when the
// program ends) and reads its servers.json: host, the port that needs Basic
// authentication (auth_port, with user and password), the open port and the
// access log (each request line with the headers squid received). It throws
// std::runtime_error when squid cannot be started. The repository root comes
// from ZYL_SOURCE_DIR (set by ctest), else from this header's own path; the
// state directory from ZYL_TEST_STATE_DIR, else <repo>/.test-state.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zyl::test {

class ProxyServer {
public:
    static ProxyServer* shared() {
        static ProxyServer* server = new ProxyServer();
        return server;
    }

    std::string host = "127.0.0.1";
    int auth_port = 0;
    int open_port = 0;
    std::string user;
    std::string password;
    std::string access_log_path;

    std::string access_log() const {
        std::ifstream in(access_log_path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    ProxyServer() {
        const std::string script = source_dir() + "/scripts/proxy-server";
        if (std::system((script + " status >/dev/null 2>&1").c_str()) != 0) {
            if (std::system((script + " start >/dev/null").c_str()) != 0)
                throw std::runtime_error("scripts/proxy-server start failed (squid installed? scripts/install-deps)");
            static const std::string stop = script + " stop >/dev/null";
            std::atexit([] { (void)std::system(stop.c_str()); });
        }
        const char* state = std::getenv("ZYL_TEST_STATE_DIR");
        const std::string info = (state && *state ? std::string(state) : source_dir() + "/.test-state") +
                                 "/proxy/servers.json";
        std::ifstream in(info);
        if (!in) throw std::runtime_error("no " + info + " after scripts/proxy-server start");
        nlohmann::json j;
        in >> j;
        host = j.value("host", host);
        auth_port = j.at("auth_port");
        open_port = j.at("open_port");
        user = j.at("user");
        password = j.at("password");
        access_log_path = j.at("access_log");
    }

    static std::string source_dir() {
        const char* env = std::getenv("ZYL_SOURCE_DIR");
        if (env && *env) return env;
        return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
    }
};

}  // namespace zyl::test
