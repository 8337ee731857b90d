// Fixtures of the download tests: objects in Azurite (scripts/azurite-server)
// with signed links made by tests/hs2server/azurite.py.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/hs2_server.h"

namespace zyl::test {

// Locates the source tree and the tests' state directory, reads there how to reach the running
// Azurite, and uploads objects by running a Python script. An environment variable wins when set
// and not empty; otherwise the root is four parents above this header's own path. The upload
// request travels through a temporary file to the script's standard input, and the JSON the script
// prints becomes the result.
inline std::string repo_root() {
  const char* s = std::getenv("ZYL_SOURCE_DIR");
  if (s && *s) return s;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string();
}

inline std::string state_dir() {
  const char* s = std::getenv("ZYL_TEST_STATE_DIR");
  return s && *s ? s : repo_root() + "/.test-state";
}

inline nlohmann::json azurite_info() {
  std::ifstream in(state_dir() + "/azurite/azurite.json");
  if (!in) throw std::runtime_error("Azurite is not running: no " + state_dir() + "/azurite/azurite.json (scripts/azurite-server start)");
  return nlohmann::json::parse(in);
}

// Uploads the objects of `request` (see tests/hs2server/azurite.py) and
// returns {name: signed URL}.
inline nlohmann::json azurite_put(const nlohmann::json& request) {
  namespace fs = std::filesystem;
  // mkstemp overwrites the XXXXXX in place, so afterwards this string holds the real name used by
  // the redirect and the removal.
  std::string tmpl = (fs::temp_directory_path() / "zyl-azurite-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("azurite_put: mkstemp failed");
  std::string text = request.dump();
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
  close(fd);
  const std::string root = repo_root();
  // Error output joins standard output so that a failure's message reaches the exception; on
  // success the output must be JSON alone.
  std::string cmd = root + "/.venv/bin/python " + root + "/tests/hs2server/azurite.py < " + tmpl + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = p ? pclose(p) : -1;
  std::remove(tmpl.c_str());
  if (rc != 0) throw std::runtime_error("azurite.py failed: " + out);
  return nlohmann::json::parse(out);
}

}  // namespace zyl::test
