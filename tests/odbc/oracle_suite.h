// A test suite against a real server through the driver manager, with the
// Spark oracle's answers to the suite's queries fetched once for the suite.
// By default the server is the real Spark Thrift Server (mode "none") and
// every test gets a fresh connection to it:
//
//   class Sizes : public zyl::test::OracleSuite<Sizes> {
//    public:
//     static std::vector<std::string> queries() { return {"SELECT ..."}; }
//   };
//
// A suite against another server gives its own find_server (which returns
// why the server cannot be used, or "") and, when its tests connect by
// themselves, kConnectEachTest = false.
//
// Base is the GoogleTest fixture to derive from (::testing::TestWithParam<T>
// for parameterised suites); each Derived has its own answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "odbc/exec_fetch_support.h"

namespace zyl::test {

template <typename Derived, typename Base = ::testing::Test>
class OracleSuite : public Base {
   public:
    static void SetUpTestSuite() {
        error_ = std::make_unique<std::string>(Derived::find_server());
        if (!error_->empty()) return;
        try {
            answers_ = std::make_unique<std::vector<nlohmann::json>>(oracle(Derived::queries()));
        } catch (const std::exception& e) {
            *error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        attrs_.reset();
        answers_.reset();
        error_.reset();
    }
    // The real Spark Thrift Server in mode "none".
    static std::string find_server() {
        attrs_ = std::make_unique<std::string>(real_server_attributes());
        return attrs_->empty()
                   ? "the real Spark Thrift Server is not running: start it with scripts/spark-server start --mode none"
                   : "";
    }
    static constexpr bool kConnectEachTest = true;

   protected:
    void SetUp() override {
        ASSERT_TRUE(error_->empty()) << *error_;
        for (const auto& a : *answers_) ASSERT_FALSE(a.contains("error")) << a.dump();
        if (!Derived::kConnectEachTest) return;
        conn_ = std::make_unique<Odbc>(*attrs_);
        ASSERT_TRUE(conn_->connected()) << conn_->error();
    }
    // The oracle's answer to the i-th query.
    static const nlohmann::json& answer(size_t i = 0) { return (*answers_)[i]; }
    // The oracle's answer to a query of the suite, by its text.
    static const nlohmann::json& answer(const std::string& query) {
        for (const auto& a : *answers_)
            if (a["query"] == query) return a;
        throw std::runtime_error("no oracle answer for " + query);
    }
    // The real server's connection attributes, for further connections.
    static const std::string& server_attributes() { return *attrs_; }

    std::unique_ptr<Odbc> conn_;

   private:
    static inline std::unique_ptr<std::string> attrs_;
    static inline std::unique_ptr<std::vector<nlohmann::json>> answers_;
    static inline std::unique_ptr<std::string> error_;
};

}  // namespace zyl::test
