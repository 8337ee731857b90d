// Service discovery: the servers registered in a ZooKeeper namespace, and
// the connect that tries them one after the other.
//
// With ServiceDiscoveryMode=ZooKeeper the connection's Host is a quorum
// ("host1:port1,host2:port2", port default 2181) and ZKNamespace the znode
// whose children are the registrations of the servers (HiveServer2 and Kyuubi
// both write ephemeral sequential children named
// "serverUri=host:port;version=...;sequence=..."). A registration's data is
// either "host:port" or ";"-separated "key=value" settings of the server
// (hive.server2.thrift.bind.host, ...port, transport mode, HTTP path, SSL,
// authentication); the settings it carries override the connection's.
//
// The ZooKeeper C client (libzookeeper_mt.so.2) is loaded when a connection
// first asks for discovery, so the driver loads and connects directly without
// it. Every lookup opens its own ZooKeeper session and closes it before it
// returns: no thread or socket of the client outlives the lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "utils/config.h"

// The bound of a lookup when the login time-out is 0 (no limit): the
// ZooKeeper client would otherwise try an unreachable quorum for ever.
constexpr int DISCOVERY_DEFAULT_TIMEOUT_S = 60;

// One registered server.
struct zk_registration {
    std::string znode;  // the child's name under the namespace
    std::string host;
    int port = 0;
    // What the registration sets (-1 / empty: not set, the connection's value stays).
    int transport_mode = -1;  // spark_transport_mode
    std::string http_path;
    bool has_http_path = false;
    int ssl = -1;
    int auth_mode = -1;  // spark_auth_mode
    std::string auth_name;  // as registered, for the log
};

// The namespace a configuration reads ("hiveserver2" when ZKNamespace is
// empty), without slashes around it.
std::string discovery_namespace(const spark_config& config);

// The quorum a configuration reads: zk_quorum once the connect moved it
// there, else host.
const char* discovery_quorum(const spark_config& config);

// Parses one registration (its znode's name and data). True with *out
// filled, or false with the reason in *why.
bool discovery_parse_registration(const std::string& znode, const std::string& data, zk_registration* out,
                                  std::string* why);

// Reads the registrations under the namespace at the quorum, within
// timeout_ms (the whole lookup: connecting to the quorum and reading), and
// returns them in random order. Registrations that cannot be parsed are
// skipped with a WARN naming the znode. 0, or -1 with the reason in *error.
// The ZooKeeper session is closed before the lookup returns, or, when closer
// is given, on that thread, which the caller must join.
int discovery_lookup(const spark_config& config, int timeout_ms, std::vector<zk_registration>* out,
                     std::string* error, std::thread* closer = nullptr);

// A copy of base aimed at the registered server: host and port, and every
// setting the registration carries (each logged where it differs). 0, or -1
// when memory runs out.
int discovery_apply(const zk_registration& reg, const spark_config& base, spark_config* target);

// Connects through discovery: looks the servers up and calls attempt with
// the configuration of each, in random order, until one returns 0. attempt
// returns 0, or fills *why and returns -1 (try the next) or -2 (stop: the
// failure is not the server's, e.g. a time-out the caller set). On success
// *chosen holds the configuration of the server that answered. On failure
// *error says what failed: the lookup, or every server tried and why.
// base holds the quorum in host or zk_quorum; the lookup takes at most
// timeout_ms.
int discovery_connect(const spark_config& base, int timeout_ms,
                      const std::function<int(const spark_config& candidate, std::string* why)>& attempt,
                      spark_config* chosen, std::string* error);

// The connection string's own transport settings, which a registration may
// override server by server: kept at the connect, put back before the
// reconnect discovers again.
struct discovery_origin {
    bool set = false;
    int32_t transport_mode = 0;
    uint8_t ssl = 0;
    int32_t auth_mode = 0;
    bool has_http_path = false;
    std::string http_path;
};
void discovery_remember(const spark_config& config, discovery_origin* origin);
// 0, or -1 when memory runs out.
int discovery_restore(const discovery_origin& origin, spark_config* config);

// For the tests: the library to load instead of the system's (as long as
// none is loaded yet).
void discovery_set_library_for_tests(const char* name);

// The library's name, for messages.
extern const char* const DISCOVERY_ZK_LIBRARY;
