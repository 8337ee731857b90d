// The Arrow IPC vectors of tests/unit/arrow/arrow_vectors.py (written by
// pyarrow) for GoogleTest programs: written once per program into a private
// temporary directory, read back by file name ("<case>.stream",
// "<case>.msg<i>").
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zyl::test {

inline std::string& arrow_vector_dir() {
    static std::string dir;
    return dir;
}

class ArrowVectors : public ::testing::Environment {
   public:
    void SetUp() override {
        namespace fs = std::filesystem;
        const char* s = std::getenv("ZYL_SOURCE_DIR");
        const std::string root = s != nullptr ? s : fs::path(__FILE__).parent_path().parent_path().parent_path().string();
        char tmpl[] = "/tmp/zyl-arrow-vectors-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        arrow_vector_dir() = tmpl;
        const std::string cmd = root + "/.venv/bin/python " + root + "/tests/unit/arrow/arrow_vectors.py " + tmpl;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    void TearDown() override { std::filesystem::remove_all(arrow_vector_dir()); }
};

inline bool arrow_vector_exists(const std::string& name) {
    return std::filesystem::exists(arrow_vector_dir() + "/" + name);
}

inline std::vector<uint8_t> arrow_vector(const std::string& name) {
    std::ifstream in(arrow_vector_dir() + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace zyl::test
