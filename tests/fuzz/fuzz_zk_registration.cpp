// Arbitrary bytes as a ZooKeeper registration (anybody who may write the
// namespace writes these): the znode's name and its data, split at the first
// NUL. Parsing never crashes; an accepted registration names a host of
// address characters only and a port of 1-65535; applying it never turns
// off the SSL that the connection string asks for and keeps the quorum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const size_t nul = in.find('\0');
    const std::string name = nul == std::string::npos ? in : in.substr(0, nul);
    const std::string value = nul == std::string::npos ? std::string() : in.substr(nul + 1);
    zk_registration r;
    std::string why;
    if (!discovery_parse_registration(name, value, &r, &why)) {
        if (why.empty()) std::abort();
        return 0;
    }
    if (r.host.empty() || r.port < 1 || r.port > 65535) std::abort();
    for (char c : r.host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':';
        if (!ok) std::abort();
    }
    spark_config base;
    spark_parse_dsn("Host=zk1:2181,zk2:2181;ServiceDiscoveryMode=ZooKeeper;SSL=1;UID=u;PWD=p", &base);
    spark_config t;
    spark_config_init(&t);
    if (discovery_apply(r, base, &t) != 0) std::abort();
    if (t.ssl != 1 || std::strcmp(t.zk_quorum, "zk1:2181,zk2:2181") != 0 || std::strcmp(t.host, r.host.c_str()) != 0 ||
        t.port != r.port)
        std::abort();
    spark_config_free(&t);
    spark_config_free(&base);
    return 0;
}
