/*
 * Finds HiveServer2 servers through their registrations in ZooKeeper and tries them one by one
 * until one accepts the connection. discovery_connect drives the work: discovery_lookup opens a
 * session, lists the namespace, reads the children and parses them into zk_registration values,
 * then discovery_apply lays each over a copy of the base configuration for the caller's attempt.
 * Requests to ZooKeeper are asynchronous; callbacks fill zk_wait and zk_replies under their
 * mutexes while the lookup waits up to one shared deadline. The client library is opened at run
 * time, and its function table is shared by later lookups. discovery_remember must run before a
 * configuration is overwritten if discovery_restore is to bring its settings back.
 */
#include "core/discovery.h"

#include <dlfcn.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>

#include "utils/log.h"
#include "utils/string_utils.h"

const char* const DISCOVERY_ZK_LIBRARY = "libzookeeper_mt.so.2";

namespace {

constexpr const char* kDefaultNamespace = "hiveserver2";
// Appended to a quorum entry that names no port, so "zk1" becomes "zk1:2181".
constexpr int kDefaultZkPort = 2181;
// Upper limit in bytes on what on_data keeps of one child's data; the rest is cut off.
constexpr int kMaxZnodeData = 4096;

// ---------------------------------------------------------------------------
// The ZooKeeper C client, loaded on first use.

struct zk_api {
    // The decltype operands are not evaluated, so the header supplies the exact signatures without
    // the driver having to link against the library.
    decltype(&::zookeeper_init2) init2 = nullptr;
    decltype(&::zookeeper_close) close = nullptr;
    decltype(&::zoo_aget_children) aget_children = nullptr;
    decltype(&::zoo_aget) aget = nullptr;
    decltype(&::zerror) error = nullptr;
    // The library's state and event codes (constants it exports).
    int session_event = 0, connected_state = 0, expired_state = 0, auth_failed_state = 0;
};

// Guards the three variables below while the library is being loaded. Once g_loaded is true g_api
// is not written again, so the pointer load_api hands out can be read without the lock.
std::mutex g_load_mutex;
zk_api g_api;
bool g_loaded = false;
std::string g_library_name = DISCOVERY_ZK_LIBRARY;

// The loaded client, or null with *error naming the library and dlerror().
const zk_api* load_api(std::string* error) {
    std::lock_guard lock(g_load_mutex);
    // Only success is remembered. After a failed load the next lookup tries dlopen again, so a
    // library installed in the meantime is picked up without a restart.
    if (g_loaded) return &g_api;
    void* lib = dlopen(g_library_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        *error = "the ZooKeeper C client library " + g_library_name +
                 " could not be loaded (install libzookeeper-mt2): " + (why != nullptr ? why : "unknown reason");
        return nullptr;
    }
    // Filled locally and copied to g_api only when complete, so a half-bound table is not
    // published.
    zk_api api;
    bool ok = true;
    // Looks up one function and casts it to the type of the member it is stored in. A missing
    // symbol only clears ok, so the check after all lookups covers them together.
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (fn == nullptr) ok = false;
    };
    bind(api.init2, "zookeeper_init2");
    bind(api.close, "zookeeper_close");
    bind(api.aget_children, "zoo_aget_children");
    bind(api.aget, "zoo_aget");
    bind(api.error, "zerror");
    // The codes are exported variables, not macros: dlsym gives the address of an int, and its
    // value is copied out here.
    auto constant = [&](int& out, const char* name) {
        const auto* p = static_cast<const int*>(dlsym(lib, name));
        if (p == nullptr) ok = false; else out = *p;
    };
    constant(api.session_event, "ZOO_SESSION_EVENT");
    constant(api.connected_state, "ZOO_CONNECTED_STATE");
    constant(api.expired_state, "ZOO_EXPIRED_SESSION_STATE");
    constant(api.auth_failed_state, "ZOO_AUTH_FAILED_STATE");
    if (!ok) {
        dlclose(lib);
        *error = "the ZooKeeper C client library " + g_library_name +
                 " lacks zookeeper_init2 / zoo_aget_children (version 3.5 or later is needed)";
        return nullptr;
    }
    // The library stays loaded with the driver: it holds no thread or socket
    // between lookups.
    g_api = api;
    g_loaded = true;
    return &g_api;
}

// Passed to zookeeper_init2 as its log callback, which sends the client's own messages to the
// driver's debug log.
void zk_log_line(const char* message) {
    if (message != nullptr) SPARK_LOG_DEBUG("ZooKeeper client: %s", message);
}

// The session's state as the client's watcher reports it.
struct zk_wait {
    // Set before the session is opened, because the watcher reads the codes through it from a
    // client thread without taking the mutex.
    const zk_api* api = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    int state = 0;
    // Sticky: set on an expired session or failed authentication and not cleared by a later state,
    // so the waiting lookup can't miss it.
    bool expired = false;
};

// Runs on a thread of the ZooKeeper client. Events on nodes are ignored; only changes of the
// session's state are recorded and wake the lookup.
void zk_watcher(zhandle_t*, int type, int state, const char*, void* context) {
    if (context == nullptr) return;
    auto* w = static_cast<zk_wait*>(context);
    if (type != w->api->session_event) return;
    {
        std::lock_guard lock(w->mutex);
        w->state = state;
        if (state == w->api->expired_state || state == w->api->auth_failed_state) w->expired = true;
    }
    w->changed.notify_all();
}

// The quorum as the client wants it: every server with a port.
std::string normalise_quorum(const char* quorum) {
    std::string out;
    std::string q = quorum != nullptr ? quorum : "";
    // A chroot suffix ("host:port/path") is not a part of the server list.
    size_t slash = q.find('/');
    if (slash != std::string::npos) q.resize(slash);
    size_t start = 0;
    // The bound is inclusive so that the last entry is handled like the others; comma then equals
    // q.size() and start moves past it, which ends the loop. Empty entries are dropped: "zk1,
    // ,zk2:2182" gives "zk1:2181,zk2:2182".
    while (start <= q.size()) {
        size_t comma = q.find(',', start);
        if (comma == std::string::npos) comma = q.size();
        std::string server = q.substr(start, comma - start);
        const char* b = server.c_str();
        while (*b == ' ' || *b == '\t') ++b;
        std::string s = b;
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
        if (!s.empty()) {
            // In a bracketed address colons also occur inside the brackets, so only one after ']'
            // introduces a port: "[::1]:2182" has one, "[::1]" does not. Without brackets, exactly
            // one colon means a port is present.
            const bool bracketed = s[0] == '[';
            const size_t colon = s.rfind(':');
            const bool has_port = bracketed ? (colon != std::string::npos && colon > s.find(']'))
                                            : (colon != std::string::npos && s.find(':') == colon);
            if (!has_port) s += ":" + std::to_string(kDefaultZkPort);
            if (!out.empty()) out += ',';
            out += s;
        }
        start = comma + 1;
    }
    return out;
}

// "host:port" (a bracketed IPv6 address allowed) into host and port.
bool parse_host_port(const std::string& text, std::string* host, int* port) {
    // Trailing line breaks are stripped along with blanks, since znode data may end in one. The
    // outputs are written only on success, so a caller's previous values survive a failure.
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t')) t.pop_back();
    size_t lead = 0;
    while (lead < t.size() && (t[lead] == ' ' || t[lead] == '\t')) ++lead;
    t.erase(0, lead);
    // Splitting at the last colon keeps the colons of an IPv6 address in the host. A text with
    // nothing before or after that colon, such as ":10000" or "host:", is refused.
    const size_t colon = t.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= t.size()) return false;
    std::string h = t.substr(0, colon);
    // The brackets are removed, so "[::1]:10000" yields the host "::1" and the port 10000.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // The host may hold only letters, digits, dot, hyphen, underscore and colon. Blanks, slashes
    // and semicolons inside it make the whole text invalid.
    for (char c : h) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':';
        if (!ok) return false;
    }
    int p = 0;
    for (size_t i = colon + 1; i < t.size(); ++i) {
        // Testing p before the multiplication keeps it from overflowing on long digit strings: p
        // is at most 65535 here, so the next value is at most 655359, which the range check below
        // or the next digit refuses.
        if (t[i] < '0' || t[i] > '9' || p > 65535) return false;
        p = p * 10 + (t[i] - '0');
    }
    if (h.empty() || p <= 0 || p > 65535) return false;
    *host = h;
    *port = p;
    return true;
}

// Accepts "true" in any case and "1"; everything else, "yes" included, counts as false.
bool is_true(const std::string& v) { return spark_strcasecmp(v.c_str(), "true") == 0 || v == "1"; }

// The "key=value;..." data of a HiveServer2 registration.
bool parse_settings(const std::string& data, zk_registration* r, std::string* why) {
    // Values are gathered first and combined after the loop, because the pairs may come in any
    // order and the transport mode decides which port applies. On failure *r may be partly filled,
    // so the caller passes a local object.
    std::string bind_host, instance_host, binary_port, http_port, mode;
    int instance_port = 0;
    size_t start = 0;
    while (start < data.size()) {
        size_t semi = data.find(';', start);
        if (semi == std::string::npos) semi = data.size();
        const std::string item = data.substr(start, semi - start);
        start = semi + 1;
        // Split at the first '=', so a value may contain further ones. Items without '=' and
        // unknown keys are ignored, and a repeated key takes its last value.
        const size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        while (!key.empty() && key.front() == ' ') key.erase(0, 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\n')) value.pop_back();
        if (key == "hive.server2.instance.uri") {
            // A malformed instance URI rejects the registration even if the bind host and port
            // would have been enough.
            if (!parse_host_port(value, &instance_host, &instance_port)) {
                *why = "hive.server2.instance.uri is not host:port";
                return false;
            }
        } else if (key == "hive.server2.thrift.bind.host") {
            bind_host = value;
        } else if (key == "hive.server2.thrift.port") {
            binary_port = value;
        } else if (key == "hive.server2.thrift.http.port") {
            http_port = value;
        } else if (key == "hive.server2.transport.mode") {
            mode = value;
        } else if (key == "hive.server2.thrift.http.path") {
            r->http_path = value;
            r->has_http_path = true;
        } else if (key == "hive.server2.use.SSL") {
            r->ssl = is_true(value) ? 1 : 0;
        } else if (key == "hive.server2.authentication") {
            r->auth_name = value;
            if (spark_strcasecmp(value.c_str(), "NOSASL") == 0)
                r->auth_mode = AUTH_NONE;
            else if (spark_strcasecmp(value.c_str(), "KERBEROS") == 0)
                r->auth_mode = AUTH_KERBEROS;
            else
                r->auth_mode = AUTH_PLAIN;  // NONE, LDAP, CUSTOM, PAM: SASL PLAIN
        }
    }
    // An absent mode leaves r->transport_mode as it was, and discovery_apply treats a negative
    // mode as not registered. An unknown mode is an error, since the right port could not be
    // chosen.
    if (!mode.empty()) {
        if (spark_strcasecmp(mode.c_str(), "http") == 0)
            r->transport_mode = TRANSPORT_HTTP;
        else if (spark_strcasecmp(mode.c_str(), "binary") == 0)
            r->transport_mode = TRANSPORT_BINARY;
        else {
            *why = "hive.server2.transport.mode=" + mode + " is neither binary nor http";
            return false;
        }
    }
    // The HTTP port counts only when the mode is http; otherwise the binary port is used.
    const std::string& port_text = r->transport_mode == TRANSPORT_HTTP ? http_port : binary_port;
    // Bind host and port each take precedence over their half of the instance URI. With the URI
    // h1:10000, the bind host h2 and no port setting, the result is h2:10000.
    std::string host = !bind_host.empty() ? bind_host : instance_host;
    int port = instance_port;
    if (!port_text.empty()) {
        std::string h;
        // The dummy host "x" lets parse_host_port do the digit and range checks. Its host result
        // is discarded and port is replaced only on success.
        if (!parse_host_port("x:" + port_text, &h, &port)) {
            *why = "the registered port " + port_text + " is not a port number";
            return false;
        }
    }
    // Host and port are joined and parsed once more because the bind host has not been checked
    // yet. This applies the same character rules to it and removes its brackets if it has any.
    std::string check_host;
    int check_port = 0;
    if (host.empty() || port == 0 || !parse_host_port(host + ":" + std::to_string(port), &check_host, &check_port)) {
        *why = "no server address (hive.server2.thrift.bind.host and port, or hive.server2.instance.uri)";
        return false;
    }
    r->host = check_host;
    r->port = check_port;
    return true;
}

// Used for log messages only.
const char* transport_name(int mode) { return mode == TRANSPORT_BINARY ? "binary" : "http"; }

const char* auth_name(int mode) {
    switch (mode) {
        case AUTH_NONE: return "NONE";
        case AUTH_PLAIN: return "PLAIN";
        case AUTH_KERBEROS: return "KERBEROS";
        case AUTH_LDAP: return "LDAP";
        case AUTH_TOKEN: return "TOKEN";
        default: return "OAUTH2";
    }
}

// The copy is made before the old text is freed, so a failed allocation leaves the member
// unchanged. The member owns the new copy.
bool replace_text(char*& member, const std::string& value) {
    char* copy = spark_strdup(value.c_str());
    if (copy == nullptr) return false;
    spark_free(member);
    member = copy;
    return true;
}

// The replies of one lookup's asynchronous requests.
struct zk_replies;
// One per listed name. The client hands a callback a single context pointer, so the child carries
// a pointer to its owner, through which on_data reaches the mutex and the condition variable.
struct zk_child {
    zk_replies* owner = nullptr;
    bool done = false;
    int rc = 0;
    std::string data;
};
struct zk_replies {
    std::mutex mutex;
    std::condition_variable changed;
    bool listed = false;
    int list_rc = 0;
    std::vector<std::string> names;
    // The address of each element is the context of a pending read; growing the vector later would
    // leave the callbacks with dangling pointers.
    std::vector<zk_child> children;  // sized once, before the reads are asked for
    template <class Pred>
    bool wait(std::chrono::steady_clock::time_point deadline, Pred done) {
        // The predicate runs with the mutex held, so it can read the replies directly. The result
        // is false only if it still doesn't hold at the deadline.
        std::unique_lock lock(mutex);
        return changed.wait_until(lock, deadline, done);
    }
};

// Completion of the listing, called on a client thread. The names are copied because the client
// owns the strings only for the duration of the call. A second call is ignored, so names stays
// unchanged once listed is set and can then be read without the lock.
void on_children(int rc, const String_vector* strings, const void* data) {
    auto* r = static_cast<zk_replies*>(const_cast<void*>(data));
    {
        std::lock_guard lock(r->mutex);
        if (r->listed) return;
        r->list_rc = rc;
        if (rc == ZOK && strings != nullptr)
            for (int32_t i = 0; i < strings->count; ++i) r->names.emplace_back(strings->data[i]);
        r->listed = true;
    }
    r->changed.notify_all();
}

// Completion of one child's read. Once done is set the child is not written again, which lets the
// lookup read it without the lock after its wait. Empty data leaves the string empty, and the
// address is then taken from the node's name.
void on_data(int rc, const char* value, int value_len, const Stat*, const void* data) {
    auto* c = static_cast<zk_child*>(const_cast<void*>(data));
    zk_replies* r = c->owner;
    {
        std::lock_guard lock(r->mutex);
        if (c->done) return;
        c->rc = rc;
        if (rc == ZOK && value != nullptr && value_len > 0)
            c->data.assign(value, static_cast<size_t>(std::min(value_len, kMaxZnodeData)));
        c->done = true;
    }
    r->changed.notify_all();
}

// Closes a ZooKeeper session when the lookup leaves.
struct zk_session {
    const zk_api* api;
    zhandle_t* zh = nullptr;
    ~zk_session() {
        // A handle that was never opened is skipped, so a lookup can leave at any point after
        // construction.
        if (zh != nullptr) api->close(zh);
    }
};

// What one lookup holds: the session is closed first (the last member),
// then what its client threads wrote into goes.
struct zk_lookup {
    zk_replies replies;
    zk_wait wait;
    zk_session session;
    explicit zk_lookup(const zk_api* api) : session{api} { wait.api = api; }
};

}  // namespace

// Returns the namespace without leading or trailing slashes and blanks, because callers put one
// "/" in front: "/hs2/" gives "hs2". Slashes in the middle stay, and a name with nothing left
// becomes the default.
std::string discovery_namespace(const spark_config& config) {
    std::string ns = config.zk_namespace != nullptr ? config.zk_namespace : "";
    while (!ns.empty() && (ns.front() == '/' || ns.front() == ' ')) ns.erase(0, 1);
    while (!ns.empty() && (ns.back() == '/' || ns.back() == ' ')) ns.pop_back();
    return ns.empty() ? kDefaultNamespace : ns;
}

// An explicit zk_quorum wins over the host. The returned pointer belongs to the configuration, so
// it is valid only until that member is replaced or freed.
const char* discovery_quorum(const spark_config& config) {
    if (config.zk_quorum != nullptr && config.zk_quorum[0] != '\0') return config.zk_quorum;
    return config.host != nullptr ? config.host : "";
}

// Understands three forms: key=value settings, a plain host:port, and empty data with the address
// in the node's name. Any '=' in the data selects the first form. *out is written only on success,
// *why only on failure.
bool discovery_parse_registration(const std::string& znode, const std::string& data, zk_registration* out,
                                  std::string* why) {
    zk_registration r;
    r.znode = znode;
    std::string d = data;
    while (!d.empty() && (d.back() == '\n' || d.back() == ' ' || d.back() == '\0')) d.pop_back();
    if (d.find('=') != std::string::npos) {
        if (!parse_settings(d, &r, why)) return false;
    } else if (!d.empty()) {
        if (!parse_host_port(d, &r.host, &r.port)) {
            *why = "its data is neither host:port nor key=value settings";
            return false;
        }
    } else {
        // No data: the address in the name ("serverUri=host:port;...").
        static constexpr char kUri[] = "serverUri=";
        if (znode.compare(0, sizeof kUri - 1, kUri) != 0) {
            *why = "it has no data and its name holds no serverUri=host:port";
            return false;
        }
        // For the name "serverUri=h1:10000;sequence=7" the prefix is cut off and the text up to
        // the first semicolon, "h1:10000", is parsed. Without a semicolon the whole remainder is
        // used.
        std::string uri = znode.substr(sizeof kUri - 1);
        uri = uri.substr(0, uri.find(';'));
        if (!parse_host_port(uri, &r.host, &r.port)) {
            *why = "it has no data and its serverUri is not host:port";
            return false;
        }
    }
    *out = std::move(r);
    return true;
}

// Returns 0 with at least one registration, in random order and without repeated addresses, or -1
// with *error set. After -1 *out may still hold some entries. A non-null closer must not own a
// running thread, since assigning to a joinable std::thread ends the process.
int discovery_lookup(const spark_config& config, int timeout_ms, std::vector<zk_registration>* out,
                     std::string* error, std::thread* closer) {
    out->clear();
    const std::string ns = discovery_namespace(config);
    const std::string quorum = normalise_quorum(discovery_quorum(config));
    if (quorum.empty()) {
        *error = "ServiceDiscoveryMode=ZooKeeper needs the ZooKeeper quorum in Host (host1:port1,host2:port2)";
        return -1;
    }
    std::string load_error;
    const zk_api* api = load_api(&load_error);
    if (api == nullptr) {
        *error = "service discovery through ZooKeeper at " + quorum + " is not available: " + load_error;
        return -1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // One deadline covers connecting, listing and reading together; time spent in one step is
    // missing from the next.
    const auto deadline = t0 + std::chrono::milliseconds(timeout_ms);
    // The replies (filled by the client's completion thread) outlive the
    // session: closing it completes what is still pending.
    auto lookup = std::make_unique<zk_lookup>(api);
    zk_replies& replies = lookup->replies;
    zk_wait& wait = lookup->wait;
    zk_session& s = lookup->session;
    // The session is closed when the lookup leaves: here, or on the thread
    // the caller joins (its close then overlaps the caller's own work).
    struct closing {
        std::unique_ptr<zk_lookup>& lookup;
        std::thread* closer;
        ~closing() {
            // Without a closer the unique_ptr closes the session on this thread as the function
            // returns. With one, ownership of the whole lookup moves to the new thread, so the
            // replies stay alive until the close has finished.
            if (closer == nullptr || lookup == nullptr) return;
            try {
                *closer = std::thread([l = std::move(lookup)]() mutable { l.reset(); });
            } catch (...) {
                lookup.reset();  // no thread to be had: closed here
            }
        }
    } close_after{lookup, closer};
    // Limits the session time-out asked of the server to 4 to 30 seconds: a 2000 ms time-out asks
    // for 4000, a 60000 ms one for 30000. The waits below still follow the caller's deadline.
    const int session_ms = std::clamp(timeout_ms, 4000, 30000);
    // Returns before the session is established; the connection result arrives through zk_watcher,
    // hence the wait that follows.
    s.zh = api->init2(quorum.c_str(), zk_watcher, session_ms, nullptr, &wait, 0, zk_log_line);
    if (s.zh == nullptr) {
        *error = "the ZooKeeper quorum " + quorum + " could not be used: " + std::strerror(errno);
        return -1;
    }
    const std::string late = " did not answer within the login time-out (" + std::to_string(timeout_ms / 1000) + " s)";
    {
        std::unique_lock lock(wait.mutex);
        if (!wait.changed.wait_until(lock, deadline, [&] { return wait.state == api->connected_state || wait.expired; })) {
            *error = "the ZooKeeper quorum " + quorum + late;
            return -1;
        }
        // Tested after the wait because the predicate also ends it on refusal, and a session that
        // connected and then failed must not be used.
        if (wait.expired) {
            *error = "the ZooKeeper quorum " + quorum + " refused the session";
            return -1;
        }
    }
    // The listing, then every child's data asked for at once; each wait ends
    // at the deadline.
    const std::string path = "/" + ns;
    int rc = api->aget_children(s.zh, path.c_str(), 0, on_children, &replies);
    // The wait is made only if the request was accepted. A request refused at once gets no
    // callback, and its code goes straight to the checks below.
    if (rc == ZOK && !replies.wait(deadline, [&] { return replies.listed; })) {
        *error = "the ZooKeeper quorum " + quorum + late + " to the listing of " + path;
        return -1;
    }
    if (rc == ZOK) rc = replies.list_rc;
    if (rc == ZNONODE) {
        *error = "no server registered under " + path + " at " + quorum;
        return -1;
    }
    if (rc != ZOK) {
        *error = "reading " + path + " at the ZooKeeper quorum " + quorum + " failed: " + api->error(rc);
        return -1;
    }
    {
        // The owners must be set before the first read is requested, as a reply can arrive while
        // the loop is still sending the others.
        std::lock_guard lock(replies.mutex);
        replies.children.resize(replies.names.size());
        for (size_t i = 0; i < replies.names.size(); ++i) replies.children[i].owner = &replies;
    }
    for (size_t i = 0; i < replies.children.size(); ++i) {
        zk_child& c = replies.children[i];
        const std::string child = path + "/" + replies.names[i];
        // No callback follows a refused request, so the child is completed here. Otherwise the
        // wait below would run to the deadline; as it is, the error code makes the lookup fail
        // right after it.
        if (api->aget(s.zh, child.c_str(), 0, on_data, &c) != ZOK) {
            std::lock_guard lock(replies.mutex);
            c.rc = ZSYSTEMERROR;
            c.done = true;
        }
    }
    if (!replies.wait(deadline, [&] {
            for (const zk_child& c : replies.children)
                if (!c.done) return false;
            return true;
        })) {
        *error = "the ZooKeeper quorum " + quorum + late + " to the reads under " + path;
        return -1;
    }
    for (size_t i = 0; i < replies.children.size(); ++i) {
        const zk_child& c = replies.children[i];
        const std::string& name = replies.names[i];
        if (c.rc == ZNONODE) continue;  // gone since the listing (its server's session ended)
        // A failed read ends the whole lookup, unlike a vanished node or a registration that can't
        // be parsed, which only drop that one server.
        if (c.rc != ZOK) {
            *error = "reading " + path + "/" + name + " at the ZooKeeper quorum " + quorum + " failed: " + api->error(c.rc);
            return -1;
        }
        zk_registration reg;
        std::string why;
        if (!discovery_parse_registration(name, c.data, &reg, &why)) {
            SPARK_LOG_WARN("Service discovery: skipping the registration %s/%s: %s", path.c_str(), name.c_str(),
                           why.c_str());
            continue;
        }
        out->push_back(std::move(reg));
    }
    // Also reached when children existed but all had vanished or were skipped as unreadable; the
    // log then holds the reasons for the skipped ones.
    if (out->empty()) {
        *error = "no server registered under " + path + " at " + quorum;
        return -1;
    }
    // The random order spreads connections over the registered servers. A generator per thread
    // needs no lock and is seeded once.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::shuffle(out->begin(), out->end(), rng);
    // A server that was restarted is registered again while the registration
    // of its dead process waits for its session to expire: each address is
    // tried once.
    std::vector<zk_registration> unique;
    // Of several registrations with the same host and port, the first in the shuffled order stays.
    // Hosts are compared as text, so two names for one machine count as different servers.
    for (zk_registration& r : *out) {
        const bool seen = std::any_of(unique.begin(), unique.end(),
                                      [&](const zk_registration& u) { return u.host == r.host && u.port == r.port; });
        if (!seen) unique.push_back(std::move(r));
    }
    out->swap(unique);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    SPARK_LOG_INFO("Service discovery: %zu server(s) registered under %s at %s (%lld ms)", out->size(), path.c_str(),
                   quorum.c_str(), static_cast<long long>(ms.count()));
    return 0;
}

// Builds the configuration for one server: a copy of base, changed by what the registration
// states. target must already be initialised. On -1, an allocation failure, it may be partly
// filled, and the caller still has to free it.
int discovery_apply(const zk_registration& reg, const spark_config& base, spark_config* target) {
    if (spark_config_copy(target, &base) != 0) return -1;
    // When the quorum was given in the host, it is saved here, since the next step replaces the
    // host with the server's. A later lookup from this configuration can still find ZooKeeper.
    if (target->zk_quorum == nullptr && !replace_text(target->zk_quorum, discovery_quorum(base))) return -1;
    if (!replace_text(target->host, reg.host)) return -1;
    target->port = reg.port;
    const char* z = reg.znode.c_str();
    // A negative mode means the registration states none, and the connection string's setting
    // stays.
    if (reg.transport_mode >= 0 && reg.transport_mode != target->transport_mode) {
        SPARK_LOG_INFO("Service discovery: the registration %s sets TransportMode=%s (the connection string has %s)", z,
                       transport_name(reg.transport_mode), transport_name(target->transport_mode));
        target->transport_mode = static_cast<spark_transport_mode>(reg.transport_mode);
    }
    // The flag tells a registered empty path, which replaces the configured one, from a path not
    // registered at all.
    if (reg.has_http_path) {
        const char* had = target->http_path != nullptr ? target->http_path : "";
        if (reg.http_path != had) {
            SPARK_LOG_INFO("Service discovery: the registration %s sets HTTPPath=%s (the connection string has %s)", z,
                           reg.http_path.c_str(), had[0] != '\0' ? had : "none");
            if (!replace_text(target->http_path, reg.http_path)) return -1;
        }
    }
    if (reg.ssl == 1 && target->ssl == 0) {
        SPARK_LOG_INFO("Service discovery: the registration %s sets SSL=1 (the connection string has 0)", z);
        target->ssl = 1;
    } else if (reg.ssl == 0 && target->ssl == 1) {
        // A registration anybody with write access to the namespace can
        // write never turns encryption off.
        SPARK_LOG_WARN("Service discovery: the registration %s says the server uses no SSL; the connection keeps "
                       "SSL=1 as its connection string asks",
                       z);
    }
    // PLAIN stands for several registered names (NONE, LDAP, CUSTOM, PAM), so it replaces only
    // AUTH_NONE. A connection string asking for LDAP, for example, keeps it when the server
    // registers LDAP, which was parsed as PLAIN.
    if (reg.auth_mode >= 0 && reg.auth_mode != target->auth_mode &&
        !(reg.auth_mode == AUTH_PLAIN && target->auth_mode != AUTH_NONE)) {
        SPARK_LOG_INFO("Service discovery: the registration %s sets hive.server2.authentication=%s: AuthMech=%s (the "
                       "connection string has %s)",
                       z, reg.auth_name.c_str(), auth_name(reg.auth_mode), auth_name(target->auth_mode));
        target->auth_mode = static_cast<spark_auth_mode>(reg.auth_mode);
    }
    return 0;
}

// Tries the servers in the order of the lookup. attempt returns 0 for a connection, -2 to stop
// without trying further servers, and any other value to go on to the next. timeout_ms bounds the
// lookup only, not the attempts.
int discovery_connect(const spark_config& base, int timeout_ms,
                      const std::function<int(const spark_config& candidate, std::string* why)>& attempt,
                      spark_config* chosen, std::string* error) {
    std::vector<zk_registration> servers;
    // The ZooKeeper session closes while the first server is tried, and is
    // closed before this returns.
    std::thread closer;
    // Joins on every way out, because destroying a joinable std::thread ends the process. It is
    // declared after closer so that it runs before closer is destroyed. If the lookup failed
    // before starting a thread, there is nothing to join.
    struct join_closer {
        std::thread& t;
        ~join_closer() {
            if (t.joinable()) t.join();
        }
    } joined{closer};
    if (discovery_lookup(base, timeout_ms, &servers, error, &closer) != 0) return -1;
    const std::string where = "/" + discovery_namespace(base) + " at " + normalise_quorum(discovery_quorum(base));
    std::string tried;
    for (const zk_registration& reg : servers) {
        // A fresh copy for each server, so settings from one registration don't carry over to the
        // next.
        spark_config candidate;
        spark_config_init(&candidate);
        if (discovery_apply(reg, base, &candidate) != 0) {
            spark_config_free(&candidate);
            *error = "Memory allocation failure";
            return -1;
        }
        std::string why;
        SPARK_LOG_INFO("Service discovery: trying %s:%d (%s)", reg.host.c_str(), reg.port, reg.znode.c_str());
        const int rc = attempt(candidate, &why);
        if (rc == 0) {
            spark_config_copy(chosen, &candidate);
            spark_config_free(&candidate);
            SPARK_LOG_INFO("Service discovery: connected to %s:%d, registered as %s under %s", reg.host.c_str(),
                           reg.port, reg.znode.c_str(), where.c_str());
            return 0;
        }
        spark_config_free(&candidate);
        SPARK_LOG_WARN("Service discovery: %s:%d failed: %s", reg.host.c_str(), reg.port, why.c_str());
        if (!tried.empty()) tried += "; ";
        tried += reg.host + ":" + std::to_string(reg.port) + " (" + why + ")";
        // The caller gets this server's message alone, not the list of earlier failures, which are
        // in the log.
        if (rc == -2) {
            *error = why;
            return -2;
        }
    }
    *error = "every server registered under " + where + " failed: " + tried;
    return -1;
}

// Saves the settings discovery_apply may override, so that they can be put back before another
// discovery. Host, port and quorum are not saved.
void discovery_remember(const spark_config& config, discovery_origin* origin) {
    origin->set = true;
    origin->transport_mode = config.transport_mode;
    origin->ssl = config.ssl;
    origin->auth_mode = config.auth_mode;
    // Keeps a null path apart from an empty one, which the string alone could not do.
    origin->has_http_path = config.http_path != nullptr;
    origin->http_path = config.http_path != nullptr ? config.http_path : "";
}

// Does nothing for an origin that was never filled. On -1 the path could not be copied and keeps
// its old value, while the other three settings are already restored.
int discovery_restore(const discovery_origin& origin, spark_config* config) {
    if (!origin.set) return 0;
    config->transport_mode = static_cast<spark_transport_mode>(origin.transport_mode);
    config->ssl = origin.ssl;
    config->auth_mode = static_cast<spark_auth_mode>(origin.auth_mode);
    if (!origin.has_http_path) {
        spark_free(config->http_path);
        config->http_path = nullptr;
        return 0;
    }
    return replace_text(config->http_path, origin.http_path) ? 0 : -1;
}

// Takes effect only until the library has been loaded successfully. Null brings back the default
// name.
void discovery_set_library_for_tests(const char* name) {
    std::lock_guard lock(g_load_mutex);
    if (!g_loaded) g_library_name = name != nullptr ? name : DISCOVERY_ZK_LIBRARY;
}
