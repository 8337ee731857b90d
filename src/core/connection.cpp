/*
 * Creates connection records, reads and writes their attributes, keeps their statement lists and
 * tears them down. A record counts as a valid handle only while its signature is set: conn_init
 * writes it last and conn_cleanup zeroes it last. The attribute calls turn a handle into a record
 * through as_conn, then work under the connection's mutex. That mutex is not recursive, so code
 * holding it must not call the methods here that lock it themselves. Attributes are only stored in
 * the record; the connect code reads some of them later.
 */
#include "core/connection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/environment.h"
#include "core/statement.h"
#include "thrift/thrift_client.h"
#include "utils/log.h"

namespace {

// Null for a handle without the connection signature, which the attribute calls turn into
// SQL_INVALID_HANDLE before they touch the mutex.
spark_conn* as_conn(SQLHDBC handle) {
    return is_valid_conn(handle) ? static_cast<spark_conn*>(handle) : nullptr;
}

template <typename T>
void put(SQLPOINTER out, T value) {
    // The caller's buffer comes untyped and may not be aligned for T, so the bytes are copied
    // rather than assigned through a cast pointer.
    std::memcpy(out, &value, sizeof value);
}

// Integer attributes travel in the pointer argument itself, not behind it. Only the low 32 bits
// are kept: on a 64-bit build 0x100000005 gives 5.
SQLUINTEGER as_u32(SQLPOINTER value) {
    return static_cast<SQLUINTEGER>(reinterpret_cast<uintptr_t>(value));
}

}  // namespace

bool is_valid_conn(const void* handle) { return handle_signature(handle) == SPARK_CONN_SIGNATURE; }

// Takes no lock, because spark_conn_get_attr calls it with the connection's mutex already held. A
// record in state 1 whose client reports no connection counts as dead.
bool spark_conn_is_alive(const void* handle) {
    if (!is_valid_conn(handle)) return false;
    const auto* conn = static_cast<const spark_conn*>(handle);
    return conn->state == 1 && conn->client != nullptr &&
           thrift_is_connected(const_cast<spark_conn*>(conn)->client);
}

// Pointers and the statement list are overwritten, not released, and no lock is taken. Use it only
// on a record that is new or already cleaned up and not yet shared with another thread; on a live
// one the client, session and statements would be lost.
void conn_init(spark_conn* conn) {
    if (conn == nullptr) return;
    conn->env = nullptr;
    conn->state = 0;
    diag_init(&conn->diag);
    spark_config_init(&conn->config);
    conn->client = nullptr;
    conn->session = nullptr;
    conn->server_version.reset();
    conn->server_name.reset();
    conn->access_mode = SQL_MODE_READ_WRITE;
    conn->autocommit = SQL_AUTOCOMMIT_ON;
    conn->login_timeout = 30;
    conn->connection_timeout = 300;
    conn->txn_isolation = SQL_TXN_READ_COMMITTED;
    conn->current_catalog.reset();
    conn->discovery = discovery_origin{};
    conn->statements.clear();
    conn->pipelined_owner = nullptr;
    conn->from_pool = false;
    conn->session_dirty = false;
    conn->reconnect_in_progress = false;
    conn->signature = SPARK_CONN_SIGNATURE;
}

// Until the record is handed out, failures are reported on the environment, under its mutex. *out
// is written only on success, after the environment lists the connection.
SQLRETURN spark_conn_alloc(SQLHENV env_handle, SQLHANDLE* out) {
    if (!is_valid_env(env_handle)) return SQL_INVALID_HANDLE;
    auto* env = static_cast<spark_env*>(env_handle);
    if (out == nullptr) return SQL_ERROR;
    auto* conn = new (std::nothrow) spark_conn;
    if (conn == nullptr) {
        std::lock_guard lock(env->mutex);
        set_error(env, "HY001", 0, "Memory allocation failure");
        return SQL_ERROR;
    }
    // Must come before the next two assignments, since it sets env and client to null.
    conn_init(conn);
    conn->env = env;
    conn->client = thrift_client_create();
    if (conn->client == nullptr) {
        conn->env = nullptr;
        conn_cleanup(conn);
        delete conn;
        std::lock_guard lock(env->mutex);
        set_error(env, "HY001", 0, "Failed to create Thrift client");
        return SQL_ERROR;
    }
    if (env_add_connection(env, conn) != 0) {
        conn->env = nullptr;
        conn_cleanup(conn);
        delete conn;
        return SQL_ERROR;
    }
    *out = conn;
    SPARK_LOG_DEBUG("Connection allocated: %p", static_cast<void*>(conn));
    return SQL_SUCCESS;
}

// Refuses with HY010 while statements are listed. An open session is no obstacle: conn_cleanup
// closes it. The check has its own scope because conn_cleanup locks the same mutex, and a mutex
// must be unlocked before its record is deleted.
SQLRETURN spark_conn_free(spark_conn* conn) {
    if (!is_valid_conn(conn)) return SQL_INVALID_HANDLE;
    {
        std::lock_guard lock(conn->mutex);
        if (!conn->statements.empty()) {
            set_error(conn, "HY010", 0, "Function sequence error: statements still exist");
            return SQL_ERROR;
        }
    }
    // Unlisted before the teardown, so the environment does not list a record that is being
    // destroyed.
    if (conn->env != nullptr) env_remove_connection(conn->env, conn);
    SPARK_LOG_DEBUG("Freeing connection: %p", static_cast<void*>(conn));
    conn_cleanup(conn);
    delete conn;
    return SQL_SUCCESS;
}

void conn_cleanup(spark_conn* conn) {
    if (conn == nullptr) return;
    {
        std::lock_guard lock(conn->mutex);
        // The list is detached first: a statement torn down here must not
        // try to take this mutex again to unlist itself.
        std::vector<spark_stmt*> statements;
        statements.swap(conn->statements);
        for (spark_stmt* stmt : statements) {
            SPARK_LOG_DEBUG("Freeing statement: %p", static_cast<void*>(stmt));
            stmt->conn = nullptr;
            stmt_cleanup(stmt);
            delete stmt;
        }
        conn->pipelined_owner = nullptr;
        // Closing on the server needs the client, so this comes before the client is destroyed. In
        // any state but 1 no close request is sent, and the handle is just freed further down.
        if (conn->state == 1 && conn->client != nullptr && conn->session != nullptr) {
            thrift_close_session(conn->client, conn->session);
            thrift_session_handle_free(conn->session);
            conn->session = nullptr;
            SPARK_LOG_INFO("Session closed");
        }
        conn->state = 0;
        if (conn->client != nullptr) thrift_client_destroy(conn->client);
        conn->client = nullptr;
        if (conn->session != nullptr) thrift_session_handle_free(conn->session);
        conn->session = nullptr;
        spark_config_free(&conn->config);
        conn->server_version.reset();
        conn->server_name.reset();
        conn->current_catalog.reset();
        diag_clear(&conn->diag);
    }
    // Written after the lock's scope ends. From here on is_valid_conn refuses the record, although
    // its memory remains until the caller deletes it.
    conn->signature = 0;
}

int conn_add_statement(spark_conn* conn, spark_stmt* stmt) {
    if (conn == nullptr || stmt == nullptr) return -1;
    std::lock_guard lock(conn->mutex);
    try {
        // When the list cannot grow, push_back leaves it as it was, so -1 means the statement is
        // not listed.
        conn->statements.push_back(stmt);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// The caller must not hold the connection's mutex. Gives -1 for a statement that is not listed.
int conn_remove_statement(spark_conn* conn, spark_stmt* stmt) {
    if (conn == nullptr) return -1;
    std::lock_guard lock(conn->mutex);
    auto it = std::find(conn->statements.begin(), conn->statements.end(), stmt);
    if (it == conn->statements.end()) return -1;
    conn->statements.erase(it);
    // Otherwise the connection would go on naming a statement it no longer lists as the owner.
    if (conn->pipelined_owner == stmt) conn->pipelined_owner = nullptr;
    return 0;
}

SQLRETURN spark_conn_set_attr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                              SQLINTEGER length) {
    spark_conn* conn = as_conn(handle);
    if (conn == nullptr) return SQL_INVALID_HANDLE;
    std::lock_guard lock(conn->mutex);
    switch (attribute) {
        case SQL_ATTR_ACCESS_MODE:
            conn->access_mode = static_cast<int32_t>(as_u32(value));
            return SQL_SUCCESS;
        case SQL_ATTR_AUTOCOMMIT:
            conn->autocommit = static_cast<int32_t>(as_u32(value));
            return SQL_SUCCESS;
        case SQL_ATTR_LOGIN_TIMEOUT:
            // Used at connect only when the configuration's own login_timeout is negative.
            conn->login_timeout = static_cast<int32_t>(as_u32(value));
            return SQL_SUCCESS;
        case SQL_ATTR_TXN_ISOLATION:
            conn->txn_isolation = static_cast<int64_t>(reinterpret_cast<uintptr_t>(value));
            return SQL_SUCCESS;
        case SQL_ATTR_CURRENT_CATALOG: {
            if (value == nullptr) {
                conn->current_catalog.reset();
                return SQL_SUCCESS;
            }
            const auto* text = static_cast<const char*>(value);
            // A positive length counts bytes; the text still ends at an
            // embedded zero.
            size_t n = length > 0 ? strnlen(text, static_cast<size_t>(length)) : std::strlen(text);
            try {
                conn->current_catalog.emplace(text, n);
            } catch (const std::bad_alloc&) {
                conn->current_catalog.reset();
                set_error(conn, "HY001", 0, "Memory allocation failure");
                return SQL_ERROR;
            }
            return SQL_SUCCESS;
        }
        case SQL_ATTR_CONNECTION_TIMEOUT:
            conn->connection_timeout = static_cast<int32_t>(as_u32(value));
            return SQL_SUCCESS;
        case SPARK_ATTR_AUTO_RECONNECT:
            // Any non-null value switches it on. A 0 set here outlasts the next connect, because
            // copy_config puts it back after copying the caller's configuration.
            conn->config.auto_reconnect = value != nullptr ? 1 : 0;
            return SQL_SUCCESS;
        case SPARK_ATTR_POOL_TIMEOUT:
            conn->config.pool_timeout = static_cast<int32_t>(as_u32(value));
            return SQL_SUCCESS;
        case SPARK_ATTR_POOL_MAX_SIZE:
            conn->config.pool_max_size = static_cast<int32_t>(as_u32(value));
            return SQL_SUCCESS;
        default:
            set_error(conn, "HY092", 0, "Invalid attribute: %d", static_cast<int>(attribute));
            return SQL_ERROR;
    }
}

// Numeric attributes ignore buffer_length, apart from the isolation level, and leave out_length
// untouched. A null out is an error even when only the length is wanted.
SQLRETURN spark_conn_get_attr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER out,
                              SQLINTEGER buffer_length, SQLINTEGER* out_length) {
    spark_conn* conn = as_conn(handle);
    if (conn == nullptr) return SQL_INVALID_HANDLE;
    if (out == nullptr) return SQL_ERROR;
    std::lock_guard lock(conn->mutex);
    switch (attribute) {
        case SQL_ATTR_ACCESS_MODE:
            put<SQLUINTEGER>(out, static_cast<SQLUINTEGER>(conn->access_mode));
            return SQL_SUCCESS;
        case SQL_ATTR_AUTOCOMMIT:
            put<SQLUINTEGER>(out, static_cast<SQLUINTEGER>(conn->autocommit));
            return SQL_SUCCESS;
        case SQL_ATTR_LOGIN_TIMEOUT:
            put<SQLUINTEGER>(out, static_cast<SQLUINTEGER>(conn->login_timeout));
            return SQL_SUCCESS;
        case SQL_ATTR_TXN_ISOLATION:
            // The ODBC type of this attribute is a 32-bit mask; the whole
            // field goes out only to a buffer declared as 8 bytes long.
            if (buffer_length == static_cast<SQLINTEGER>(sizeof(int64_t)))
                put<int64_t>(out, conn->txn_isolation);
            else
                put<SQLUINTEGER>(out, static_cast<SQLUINTEGER>(conn->txn_isolation));
            return SQL_SUCCESS;
        case SQL_ATTR_CURRENT_CATALOG: {
            const std::string empty;
            // A catalog that was never set reads as empty text.
            const std::string& text = conn->current_catalog ? *conn->current_catalog : empty;
            SQLRETURN rc = SQL_SUCCESS;
            if (buffer_length >= 1) {
                size_t n = text.size();
                // The terminator needs a byte too, so a text as long as the buffer is already cut:
                // "main" into 4 bytes gives "mai" and SQL_SUCCESS_WITH_INFO.
                if (n >= static_cast<size_t>(buffer_length)) {
                    n = static_cast<size_t>(buffer_length) - 1;
                    rc = SQL_SUCCESS_WITH_INFO;
                }
                std::memcpy(out, text.data(), n);
                static_cast<char*>(out)[n] = '\0';
            }
            // The full length, even when the text was cut, so the caller can size a buffer as this
            // value plus one.
            if (out_length != nullptr) *out_length = static_cast<SQLINTEGER>(text.size());
            return rc;
        }
        case SQL_ATTR_CONNECTION_TIMEOUT:
            put<SQLUINTEGER>(out, static_cast<SQLUINTEGER>(conn->connection_timeout));
            return SQL_SUCCESS;
        case SPARK_ATTR_AUTO_RECONNECT:
            put<SQLUINTEGER>(out, conn->config.auto_reconnect ? 1u : 0u);
            return SQL_SUCCESS;
        case SPARK_ATTR_POOL_TIMEOUT:
            put<SQLINTEGER>(out, conn->config.pool_timeout);
            return SQL_SUCCESS;
        case SPARK_ATTR_POOL_MAX_SIZE:
            put<SQLINTEGER>(out, conn->config.pool_max_size);
            return SQL_SUCCESS;
        case SQL_ATTR_CONNECTION_DEAD:
            // The attribute asks whether the connection is dead, so a live one answers
            // SQL_CD_FALSE.
            put<SQLUINTEGER>(out, spark_conn_is_alive(conn) ? SQL_CD_FALSE : SQL_CD_TRUE);
            return SQL_SUCCESS;
        default:
            set_error(conn, "HY092", 0, "Invalid attribute: %d", static_cast<int>(attribute));
            return SQL_ERROR;
    }
}
