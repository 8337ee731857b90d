// The environment's pool of parked HiveServer2 sessions. A disconnecting
// connection parks its client and open session in a parked connection record
// (a spark_conn without an environment) with pool_release; a later connect
// with the same parameters takes it over with pool_acquire and pool_remove.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "utils/config.h"

struct spark_conn;

// Sizes of the key's texts, terminator included.
constexpr size_t POOL_KEY_HOST_SIZE = 256;
constexpr size_t POOL_KEY_DATABASE_SIZE = 128;
constexpr size_t POOL_KEY_UID_SIZE = 128;
constexpr size_t POOL_KEY_HTTP_PATH_SIZE = 512;
constexpr size_t POOL_KEY_CREDENTIALS_SIZE = 32;

// What a parked session was opened with. The password and access token are
// kept only as a keyed digest (HMAC-SHA-256 under a per-process random key):
// equal texts give equal digests, and the secrets themselves never sit in
// the pool.
struct pool_key {
    char host[POOL_KEY_HOST_SIZE];
    int32_t port;
    char database[POOL_KEY_DATABASE_SIZE];
    int32_t auth_mode;
    char uid[POOL_KEY_UID_SIZE];
    int32_t transport_mode;
    char http_path[POOL_KEY_HTTP_PATH_SIZE];
    uint8_t ssl;
    unsigned char credentials[POOL_KEY_CREDENTIALS_SIZE];
    // The TLS trust settings and client certificate (SSLVerify, SSLCACert,
    // SSLClientCert, SSLClientKey, SSLClientKeyPassword), digested the same
    // way: a session is reused only under the same ones.
    unsigned char tls[POOL_KEY_CREDENTIALS_SIZE];
};

enum : int32_t { POOL_ENTRY_FREE = 0, POOL_ENTRY_IDLE = 1, POOL_ENTRY_IN_USE = 2 };

struct pool_entry {
    int32_t state;
    pool_key key;
    spark_conn* conn;  // owned by the pool while idle
    int64_t last_used;  // seconds
    int64_t created;    // seconds
    uint64_t use_count;
};

struct conn_pool {
    std::vector<pool_entry> entries;  // `capacity` slots, zeroed
    int32_t capacity = 0;
    int32_t idle_count = 0;
    int32_t in_use_count = 0;
    int32_t timeout_seconds = 0;
    std::mutex mutex;  // guards everything in the pool
    bool enabled = false;
    bool shutting_down = false;
};

// -1 for a null pool, a capacity of 0 or less, or no memory; otherwise sets
// the pool up (timeout 600 when 0 or less), enables it and returns 0.
int pool_init(conn_pool* pool, int32_t capacity, int32_t timeout_seconds);

// True between pool_init and pool_destroy.
bool pool_is_enabled(conn_pool* pool);

// Fills key from config (zero-filled first; texts cut to their sizes).
// Null arguments do nothing.
void pool_key_from_config(const spark_config* config, pool_key* key);

// True when every field is equal (texts exactly); false when either is null.
bool pool_key_matches(const pool_key* a, const pool_key* b);

// 0 with *out set to the parked connection of the first idle entry whose key
// matches (the entry becomes in use); 100 otherwise. Idle entries older than
// the time-out are evicted (their sessions closed) first.
int pool_acquire(conn_pool* pool, const pool_key* key, spark_conn** out);

// Returns a connection to idle (when it is the one an in-use entry holds) or
// stores it in the first free entry: 0. 100 when the pool is off, full or an
// argument is null; the caller then closes the session itself.
int pool_release(conn_pool* pool, spark_conn* conn);

// Clears the entry holding conn, whatever its state; conn is not touched.
void pool_remove(conn_pool* pool, spark_conn* conn);

// Disables the pool, disconnects and frees every idle parked connection and
// releases the entries. A pool that was never set up is ignored.
void pool_destroy(conn_pool* pool);

// The process's pools, used when a connection's configuration switches
// "ConnectionPooling" on: one pool per set of connection settings (the pool
// key's fields, the catalog, schema and session configuration sent at
// OpenSession, and the pool's size and idle time-out), created on first use
// with that configuration's PoolMaxSize and PoolTimeout. They belong to the
// process, not to an environment, so a session parked when the driver
// manager frees the last environment is still there for the next connect;
// they are emptied when the library is unloaded. Null for a null config or
// when memory runs out.
conn_pool* pool_for_config(const spark_config* config);

// Empties and removes every process pool, closing their parked sessions
// (what unloading the library does).
void pool_shutdown_process_pools();

// How many sessions the process pools hold parked right now.
int pool_process_idle_count();

// True when a statement's text, by its first keyword, can only read: a
// session that ran nothing else carries no state of its own (settings,
// current database, temporary views and functions) to the next user.
bool pool_statement_is_read_only(const char* sql);

// The pool's clock (seconds, monotonic). Tests may put their own in place;
// null restores the system clock.
using pool_clock_fn = int64_t (*)();
void pool_set_clock(pool_clock_fn clock);
