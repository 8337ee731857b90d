// The connection record: attributes, the connection's configuration copy,
// its HiveServer2 client and session, and the list of its statements.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/handles.h"
#include "core/discovery.h"
#include "utils/config.h"

struct spark_env;
struct spark_stmt;
struct thrift_client;
struct hs2_session_handle;

// Driver connection attributes.
constexpr SQLINTEGER SPARK_ATTR_AUTO_RECONNECT = 1200;
constexpr SQLINTEGER SPARK_ATTR_POOL_TIMEOUT = 1201;
constexpr SQLINTEGER SPARK_ATTR_POOL_MAX_SIZE = 1202;

struct spark_conn {
    uint32_t signature = 0;
    spark_env* env = nullptr;
    int32_t state = 0;  // 0 not connected, 1 connected (a session is open)
    diag_area diag{};
    // Guards attributes, the statement list, connect and disconnect. Taken
    // before any statement mutex.
    std::mutex mutex;
    spark_config config{};
    thrift_client* client = nullptr;
    hs2_session_handle* session = nullptr;
    std::optional<std::string> server_version, server_name;
    // The data source named by the last successful connect ("" without one).
    std::string data_source;
    int32_t access_mode = 0;
    int32_t autocommit = 1;
    int32_t login_timeout = 30;
    int32_t connection_timeout = 300;
    int64_t txn_isolation = 2;
    std::optional<std::string> current_catalog;
    std::vector<spark_stmt*> statements;
    // Statements of the connection may fetch on different threads; the
    // client's lock guards the request itself, this names its owner.
    std::atomic<spark_stmt*> pipelined_owner{nullptr};
    bool from_pool = false;
    // Set when a statement that may change the server session's own state
    // (anything but a plain query) ran on it: such a session is never
    // handed to the next connect from the pool.
    std::atomic<bool> session_dirty{false};
    std::mutex reconnect_mutex;  // guards reconnect_in_progress
    bool reconnect_in_progress = false;
    // With service discovery: the connection string's transport settings
    // (config holds those of the server found).
    discovery_origin discovery{};
};

SQLRETURN spark_conn_alloc(SQLHENV env, SQLHANDLE* out);
SQLRETURN spark_conn_free(spark_conn* conn);
// Tears down what the record holds (statements still listed included) and
// zeroes its signature; the record's memory itself stays.
void conn_cleanup(spark_conn* conn);
// Resets a record to the state spark_conn_alloc gives it, without allocating
// and without linking it to an environment.
void conn_init(spark_conn* conn);

int conn_add_statement(spark_conn* conn, spark_stmt* stmt);
int conn_remove_statement(spark_conn* conn, spark_stmt* stmt);

SQLRETURN spark_conn_set_attr(SQLHDBC conn, SQLINTEGER attribute, SQLPOINTER value,
                              SQLINTEGER length);
SQLRETURN spark_conn_get_attr(SQLHDBC conn, SQLINTEGER attribute, SQLPOINTER out,
                              SQLINTEGER buffer_length, SQLINTEGER* out_length);

bool spark_conn_is_alive(const void* handle);
bool is_valid_conn(const void* handle);
