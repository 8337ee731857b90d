// The tests' own CA and certificates (tests/hs2server/testca.py), made once
// per test program into a private temporary directory:
//
//   zyl::test::test_ca_dir() + "/ca.pem", "/server.pem", "/client.key", ...
//
// Throws std::runtime_error when testca.py fails. The repository root comes
// from ZYL_SOURCE_DIR (set by ctest), else from this header's own path.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zyl::test {

inline const std::string& test_ca_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/zyl-testca-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        const char* env = std::getenv("ZYL_SOURCE_DIR");
        const std::string root = env && *env ? std::string(env)
                                             : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
        const std::string out = std::string(tmpl) + "/ca";
        const std::string cmd = "'" + root + "/.venv/bin/python' '" + root + "/tests/hs2server/testca.py' '" + out +
                                "' > '" + tmpl + "/testca.log' 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("testca.py failed (see " + std::string(tmpl) + ")");
        return out;
    }();
    return dir;
}

}  // namespace zyl::test
