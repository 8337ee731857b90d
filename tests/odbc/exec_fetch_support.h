// Shared pieces of the execution and fetch tests that go through the unixODBC
// driver manager: a connection to a server by connection string, diagnostics,
// the real Spark Thrift Server's address and the Spark oracle.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zyl::test {

struct diag_rec {
    std::string state;
    std::string text;
};

inline std::vector<diag_rec> diags(SQLSMALLINT type, SQLHANDLE h) {
    std::vector<diag_rec> out;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {};
        SQLCHAR text[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        if (SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len) != SQL_SUCCESS) break;
        out.push_back({reinterpret_cast<char*>(state), reinterpret_cast<char*>(text)});
    }
    return out;
}

inline diag_rec first_diag(SQLSMALLINT type, SQLHANDLE h) {
    auto all = diags(type, h);
    return all.empty() ? diag_rec{} : all.front();
}

inline std::string source_dir() {
    const char* s = std::getenv("ZYL_SOURCE_DIR");
    return s != nullptr ? s : ZYL_SOURCE_DIR;
}

// One environment and connection through the driver manager; statements are
// allocated by the tests.
class Odbc {
   public:
    // `driver`: another driver's library (a control run of a test body).
    explicit Odbc(const std::string& attributes, const std::string& driver = ZYL_DRIVER_PATH) {
        if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_) != SQL_SUCCESS) throw std::runtime_error("env");
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
        conn_str_ = "DRIVER={" + driver + "};" + attributes;
        SQLCHAR out[2048];
        SQLSMALLINT out_len = 0;
        rc_ = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(conn_str_.data()), SQL_NTS, out, sizeof out,
                               &out_len, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc_)) {
            auto d = first_diag(SQL_HANDLE_DBC, dbc_);
            error_ = d.state + " " + d.text;
        }
    }
    ~Odbc() {
        if (dbc_ != nullptr) {
            if (SQL_SUCCEEDED(rc_)) SQLDisconnect(dbc_);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        }
        if (env_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    Odbc(const Odbc&) = delete;
    Odbc& operator=(const Odbc&) = delete;

    bool connected() const { return SQL_SUCCEEDED(rc_); }
    const std::string& error() const { return error_; }
    SQLHDBC dbc() const { return dbc_; }

    SQLHSTMT stmt() {
        SQLHSTMT s = nullptr;
        EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &s), SQL_SUCCESS);
        return s;
    }

   private:
    SQLHENV env_ = nullptr;
    SQLHDBC dbc_ = nullptr;
    SQLRETURN rc_ = SQL_ERROR;
    std::string conn_str_, error_;
};

// A statement freed at scope end.
struct Stmt {
    SQLHSTMT h = nullptr;
    explicit Stmt(Odbc& c) : h(c.stmt()) {}
    ~Stmt() {
        if (h != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    operator SQLHSTMT() const { return h; }
    SQLRETURN exec(const std::string& sql) {
        return SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    }
    diag_rec diag() const { return first_diag(SQL_HANDLE_STMT, h); }
};

inline std::string state_dir() {
    const char* s = std::getenv("ZYL_TEST_STATE_DIR");
    return s != nullptr ? s : source_dir() + "/.test-state";
}

// Connection attributes of the real server in mode "none" (binary, SASL
// PLAIN, any user), from the harness's servers.json. Empty when it is not
// running.
inline std::string real_server_attributes() {
    std::ifstream in(state_dir() + "/spark/servers.json");
    if (!in) return {};
    nlohmann::json j;
    try {
        in >> j;
    } catch (...) {
        return {};
    }
    if (!j.contains("none")) return {};
    const auto& s = j["none"];
    return "Host=" + s.value("host", std::string("127.0.0.1")) + ";Port=" + std::to_string(s.value("port", 0)) +
           ";AuthMech=3;UID=odbc_test;PWD=unused";
}

// Runs queries through the Spark oracle (tests/harness/oracle.py); one JSON
// object per query, in order.
inline std::vector<nlohmann::json> oracle(const std::vector<std::string>& queries) {
    std::string cmd = source_dir() + "/.venv/bin/python " + source_dir() + "/tests/harness/oracle.py";
    for (const auto& q : queries) {
        std::string quoted = "'";
        for (char c : q) {
            if (c == '\'') quoted += "'\\''";
            else quoted += c;
        }
        cmd += " " + quoted + "'";
    }
    cmd += " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("oracle did not start");
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    std::vector<nlohmann::json> res;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] == '{') res.push_back(nlohmann::json::parse(line));
    if (res.size() != queries.size()) throw std::runtime_error("oracle answered " + std::to_string(res.size()) +
                                                               " of " + std::to_string(queries.size()) + " queries");
    return res;
}

// The character form the driver delivers for the oracle's text of a cell of
// `column` (the oracle's column object): Spark's text, except a negative
// value of a DECIMAL whose scale equals its precision, which goes without
// its leading zero ("-0.25" of DECIMAL(2,2) as "-.25").
inline std::string delivered_text(const nlohmann::json& column, const std::string& spark_text) {
    if (column.value("type", "") != "DECIMAL_TYPE" || column.value("scale", 0) <= 0 ||
        column.value("scale", 0) != column.value("precision", 0) || spark_text.rfind("-0.", 0) != 0)
        return spark_text;
    return "-" + spark_text.substr(2);
}

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A cell read with SQLGetData in pieces of `piece` bytes; nullopt for NULL.
inline std::optional<std::string> get_text(SQLHSTMT h, SQLUSMALLINT col, SQLLEN piece = 64) {
    std::string out;
    std::vector<char> buf(static_cast<size_t>(piece));
    for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(h, col, SQL_C_CHAR, buf.data(), piece, &ind);
        if (rc == SQL_NO_DATA) break;
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << "column " << col << " " << first_diag(SQL_HANDLE_STMT, h).text;
        if (!SQL_SUCCEEDED(rc) || ind == SQL_NULL_DATA) return std::nullopt;
        const SQLLEN got = ind == SQL_NO_TOTAL || ind >= piece - 1 ? piece - 1 : ind;
        out.append(buf.data(), static_cast<size_t>(got));
        if (rc == SQL_SUCCESS) break;
    }
    return out;
}

// Compares one cell's character form with the oracle's value of a cell of
// `column` (the oracle's column object). BOOLEAN reads as SQL_BIT's 1 or 0;
// the rest is the server's text (see delivered_text) when read from the
// thrift format, and the driver's rendering when read from Arrow: a
// timestamp's fraction with at least one digit (".0"), FLOAT from the
// float32 itself.
inline void expect_cell(const nlohmann::json& want, const std::optional<std::string>& got,
                        const nlohmann::json& column, const std::string& where, bool arrow = false) {
    const std::string type = column["type"];
    if (want.is_null()) {
        EXPECT_FALSE(got.has_value()) << where << " should be NULL, is " << *got;
        return;
    }
    ASSERT_TRUE(got.has_value()) << where << " is NULL, want " << want.dump();
    if (want.is_boolean()) {
        EXPECT_EQ(*got, want.get<bool>() ? "1" : "0") << where;
    } else if (want.is_number_integer()) {
        EXPECT_EQ(*got, std::to_string(want.get<long long>())) << where;
    } else if (want.is_number_float()) {
        const double w = want.get<double>();
        const double g = std::strtod(got->c_str(), nullptr);
        if (type == "FLOAT_TYPE")
            EXPECT_EQ(static_cast<float>(g), static_cast<float>(w)) << where << " text " << *got;
        else
            EXPECT_EQ(g, w) << where << " text " << *got;
    } else if (arrow && (type == "TIMESTAMP_TYPE") && want.get<std::string>().find('.') == std::string::npos) {
        EXPECT_EQ(*got, want.get<std::string>() + ".0") << where;
    } else if (type == "BINARY_TYPE") {
        EXPECT_EQ(lower(*got), want.get<std::string>()) << where;
    } else {
        EXPECT_EQ(*got, delivered_text(column, want.get<std::string>())) << where;
    }
}

}  // namespace zyl::test
