// A test suite against the real Spark Thrift Server (mode "none") through the
// driver manager, with the Spark oracle's answers to the suite's queries
// fetched once for the suite and a fresh connection for every test.
//
//   class Sizes : public zyl::test::OracleSuite<Sizes> {
//    public:
//     static std::vector<std::string> queries() { return {"SELECT ..."}; }
//   };
//
// Base is the GoogleTest fixture to derive from (::testing::TestWithParam<T>
// for parameterised suites); each Derived has its own answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "odbc/exec_fetch_support.h"

namespace zyl::test {

template <typename Derived, typename Base = ::testing::Test>
class OracleSuite : public Base {
   public:
    static void SetUpTestSuite() {
        attrs_ = std::make_unique<std::string>(real_server_attributes());
        if (attrs_->empty()) return;
        try {
            answers_ = std::make_unique<std::vector<nlohmann::json>>(oracle(Derived::queries()));
        } catch (const std::exception& e) {
            error_ = std::make_unique<std::string>(e.what());
        }
    }
    static void TearDownTestSuite() {
        attrs_.reset();
        answers_.reset();
        error_.reset();
    }

   protected:
    void SetUp() override {
        ASSERT_FALSE(attrs_->empty())
            << "the real Spark Thrift Server is not running: start it with scripts/spark-server start --mode none";
        ASSERT_EQ(error_, nullptr) << *error_;
        for (const auto& a : *answers_) ASSERT_FALSE(a.contains("error")) << a.dump();
        conn_ = std::make_unique<Odbc>(*attrs_);
        ASSERT_TRUE(conn_->connected()) << conn_->error();
    }
    // The oracle's answer to the i-th query.
    static const nlohmann::json& answer(size_t i = 0) { return (*answers_)[i]; }
    // The real server's connection attributes, for further connections.
    static const std::string& attributes() { return *attrs_; }

    std::unique_ptr<Odbc> conn_;

   private:
    static inline std::unique_ptr<std::string> attrs_;
    static inline std::unique_ptr<std::vector<nlohmann::json>> answers_;
    static inline std::unique_ptr<std::string> error_;
};

}  // namespace zyl::test
