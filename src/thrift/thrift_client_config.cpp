// The facade's reading of the connection configuration: connect settings and
// the OpenSession configuration map.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "thrift/thrift_client.h"
#include "thrift/thrift_client_settings.h"
#include "utils/config.h"
#include "utils/log.h"

namespace {

// Turns one connection configuration into the two forms the facade needs: a settings object for
// connecting and an ordered list of key/value pairs for OpenSession. The functions keep no state
// between calls and take the configuration as read-only, so each can run without the others. Texts
// are copied into owned strings, with defaults put in for absent values. The session list grows in
// sending order: database, result format, fixed keys, routing, the session's own properties, then
// cloud fetch. Credentials copied into the settings object are overwritten when it is destroyed.
constexpr char kHiveconf[] = "set:hiveconf:";
// Inclusive limit in bytes for each routing part: 255 bytes are sent, while a part of 256 is left
// out whole rather than cut short.
constexpr size_t kRoutingMax = 255;

// Keeps null apart from empty: null gives no value, while "" gives a present, empty string.
std::optional<std::string> opt_text(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// An entry sent twice: with the "set:hiveconf:" prefix, then as it is.
void add_both(thrift_session_conf* out, const char* key, const std::string& value) {
  out->emplace_back(std::string(kHiveconf) + key, value);
  out->emplace_back(key, value);
}

// Sends the key once, exactly as given, so a caller that wants the "set:hiveconf:" form must write
// the prefix into the key.
void add(thrift_session_conf* out, const char* key, const std::string& value) { out->emplace_back(key, value); }

}  // namespace

// The body runs before the members are destroyed, so the strings still own their buffers while
// they are overwritten. The two optional secrets must be tested first because dereferencing an
// empty optional is undefined; the other two are plain strings, and wiping an empty one does
// nothing.
thrift_client_settings::~thrift_client_settings() {
  if (pwd) thrift_wipe(&*pwd);
  if (access_token) thrift_wipe(&*access_token);
  thrift_wipe(&proxy.password);
  thrift_wipe(&tls.client_key_password);
}

void thrift_wipe(std::string* s) {
  if (!s) return;
  // Writing through a volatile pointer keeps the compiler from dropping the stores as dead, which
  // it could do for a buffer that is about to be cleared or freed.
  volatile char* d = s->data();
  for (size_t i = 0; i < s->size(); ++i) d[i] = '\0';
  // Must come after the loop: clearing first would set size() to 0 and the loop would overwrite
  // nothing.
  s->clear();
}

// Both pointers must be non-null, as neither is checked. Pass a fresh settings object: the proxy
// fields and the Kerberos service are assigned only when configured, so values from an earlier use
// would otherwise remain.
void thrift_read_settings(const spark_config* config, thrift_client_settings* out) {
  // Null and "" both end up as an empty host, so this flag records whether a host was given at
  // all.
  out->has_host = config->host != nullptr && config->host[0] != '\0';
  out->host = config->host ? config->host : "";
  out->port = config->port <= 0 ? 10000 : config->port;
  out->database = opt_text(config->database);
  out->uid = opt_text(config->uid);
  out->pwd = opt_text(config->pwd);
  // Unlike the user and password above, an empty token counts as absent, so a present token has at
  // least one character.
  out->access_token = config->access_token && config->access_token[0] ? opt_text(config->access_token) : std::nullopt;
  out->transport_mode = static_cast<int32_t>(config->transport_mode);
  out->auth_mode = static_cast<int32_t>(config->auth_mode);
  out->ssl = config->ssl;
  out->tls.verify = config->ssl_verify != 0;
  out->tls.ca_path = config->ssl_ca_cert ? config->ssl_ca_cert : "";
  out->tls.client_cert = config->ssl_client_cert ? config->ssl_client_cert : "";
  out->tls.client_key = config->ssl_client_key ? config->ssl_client_key : "";
  out->tls.client_key_password = config->ssl_client_key_password ? config->ssl_client_key_password : "";
  // Null or empty selects the default path, and a missing leading slash is added: "sql" becomes
  // "/sql", while "/sql" stays as it is.
  const char* path = config->http_path && config->http_path[0] ? config->http_path : "/cliservice";
  out->http_path = path[0] == '/' ? path : std::string("/") + path;
  // Negative time-outs are folded into 0, so later code sees no negative value here.
  out->socket_timeout = config->socket_timeout > 0 ? config->socket_timeout : 0;
  out->login_timeout = config->login_timeout > 0 ? config->login_timeout : 0;
  // Host and port count only as a pair; a host without a positive port leaves all three fields
  // untouched.
  if (config->proxy_host && config->proxy_host[0] && config->proxy_port > 0) {
    out->proxy.host = config->proxy_host;
    out->proxy.port = config->proxy_port;
    out->proxy.source = "ProxyHost";
  }
  // ProxyUID/ProxyPWD also serve a proxy named by the environment.
  if (config->proxy_uid) out->proxy.user = config->proxy_uid;
  if (config->proxy_pwd) out->proxy.password = config->proxy_pwd;
  out->no_proxy = config->no_proxy ? config->no_proxy : "";
  if (config->krb_service_name && config->krb_service_name[0]) out->krb.service = config->krb_service_name;
  out->krb.host_fqdn = config->krb_host_fqdn ? config->krb_host_fqdn : "";
  out->krb.realm = config->krb_realm ? config->krb_realm : "";
  out->krb.keytab = config->krb_keytab ? config->krb_keytab : "";
  out->krb.principal = config->krb_principal ? config->krb_principal : "";
  std::string ignored;
  // A header list that fails to parse yields no headers at all, because entries stored before the
  // failure are cleared too. The reason is discarded and the caller is not told.
  if (!spark_parse_http_headers(config->http_headers, &out->http_headers, &ignored)) out->http_headers.clear();
}

void thrift_log_session_request(const spark_config* config) {
  // Null texts are replaced before logging, since passing null for %s is undefined.
  SPARK_LOG_DEBUG("Opening session (user=%s)", config->uid ? config->uid : "(none)");
  SPARK_LOG_INFO("OpenSession config: enable_arrow=%d enable_cloud_fetch=%d enable_incremental_collect=%d "
                 "arrow_max_records_per_batch=%d result_save_to_file=%d fetch_size=%d database='%s'",
                 config->enable_arrow, config->enable_cloud_fetch, config->enable_incremental_collect,
                 config->arrow_max_records_per_batch, config->result_save_to_file, config->fetch_size,
                 config->database ? config->database : "");
  zyl_dbg("OpenSession EFFECTIVE: enable_arrow=%d enable_incremental_collect=%d arrow_max_records_per_batch=%d "
          "result_save_to_file=%d fetch_size=%d",
          config->enable_arrow, config->enable_incremental_collect, config->arrow_max_records_per_batch,
          config->result_save_to_file, config->fetch_size);
}

// Replaces the contents of the list; with a null argument it returns at once and leaves the list
// as it was. Entries are appended without looking for duplicates, so a key added in two places
// appears twice.
void thrift_build_session_config(const spark_config* config, thrift_session_conf* out) {
  if (!config || !out) return;
  out->clear();
  if (config->database && config->database[0]) add(out, "use:database", config->database);

  // Saving to file takes precedence over Arrow when both are enabled. With neither enabled, no
  // result format entry is sent.
  if (config->result_save_to_file) {
    add(out, "set:hiveconf:kyuubi.operation.result.format", "thrift");
    add(out, "set:hiveconf:kyuubi.operation.result.saveToFile.enabled", "true");
    add(out, "set:hiveconf:kyuubi.operation.incremental.collect", "false");
    add(out, "set:hiveconf:spark.sql.thriftServer.incrementalCollect", "false");
    SPARK_LOG_INFO("OpenSession: result_save_to_file=1 -> row-based (thrift) + saveToFile.enabled=true + "
                   "incremental.collect=false (Arrow disabled for this session)");
  } else if (config->enable_arrow) {
    add(out, "set:hiveconf:kyuubi.operation.result.format", "arrow");
    add(out, "set:hiveconf:kyuubi.operation.result.arrow.timestampAsString", "false");
    add(out, "set:hiveconf:kyuubi.operation.result.saveToFile.enabled", "false");
    // The two outcomes are not symmetric: switching incremental collection on sends one key,
    // switching it off sends "false" for both.
    if (config->enable_incremental_collect) {
      add(out, "set:hiveconf:kyuubi.operation.incremental.collect", "true");
    } else {
      add(out, "set:hiveconf:kyuubi.operation.incremental.collect", "false");
      add(out, "set:hiveconf:spark.sql.thriftServer.incrementalCollect", "false");
    }
    if (config->arrow_max_records_per_batch >= 1) {
      add(out, "set:hiveconf:spark.sql.execution.arrow.maxRecordsPerBatch",
          std::to_string(config->arrow_max_records_per_batch));
    }
    // Read without a null check, so this field must hold a terminated string; empty means the size
    // is not sent.
    const bool has_size = config->arrow_max_batch_size[0] != '\0';
    if (has_size) add_both(out, "spark.connect.grpc.arrow.maxBatchSize", config->arrow_max_batch_size);
    add(out, "set:hiveconf:spark.thriftserver.arrowBased.rowSet.enabled", "true");
    add(out, "set:hiveconf:spark.thriftserver.arrowBased.rowSet.timestampAsString", "false");
    add(out, "set:hiveconf:spark.resultSet.arrow.enabled", "true");
    zyl_dbg("OpenSession ARROW-BATCH: maxRecordsPerBatch=%d maxBatchSize=%s (byte cap only applies if this session "
            "spawns a NEW engine; empty=engine default 4m)",
            config->arrow_max_records_per_batch, has_size ? config->arrow_max_batch_size : "(not sent)");
  }

  add_both(out, "kyuubi.operation.getTables.ignoreTableProperties", "true");
  // No share level is sent: a Kyuubi gateway accepts only CONNECTION, USER,
  // GROUP, SERVER_LOCAL and SERVER there, and the one it is configured with
  // is what the deployment wants.
  add_both(out, "kyuubi.engine.type", "SPARK_SQL");

  // Engine routing: "<engine>&<resource group>[&...]" in the user name.
  std::string engine, group;
  bool has_engine = false, has_group = false;
  if (config->uid) {
    const std::string_view uid(config->uid);
    const size_t amp = uid.find('&');
    // Without an ampersand the user name carries no routing and neither key is sent. "eng&grp&x"
    // gives engine "eng" and group "grp", and the rest is ignored.
    if (amp != std::string_view::npos) {
      const std::string_view e = uid.substr(0, amp);
      std::string_view g = uid.substr(amp + 1);
      const size_t next = g.find('&');
      if (next != std::string_view::npos) g = g.substr(0, next);
      // The parts are judged separately: "&grp" sends only the group, "eng&" only the engine, and
      // "eng&&x" also only the engine, because the group ends at the second ampersand and is
      // empty.
      if (!e.empty() && e.size() <= kRoutingMax) {
        engine.assign(e);
        has_engine = true;
      }
      if (!g.empty() && g.size() <= kRoutingMax) {
        group.assign(g);
        has_group = true;
      }
    }
  }
  if (has_engine) add(out, "set:hiveconf:spark.engine", engine);
  if (has_group) add(out, "set:hiveconf:spark.resourcegroup", group);
  // SSP_<name>=<value>: the session's own properties (checked when parsed).
  for (const auto& [name, value] : spark_ssp_pairs(config)) add(out, ("set:hiveconf:" + name).c_str(), value);
  add(out, "set:hiveconf:thrift.client.max.message.size", "2147483647");
  add(out, "set:hiveconf:hive.server2.thrift.resultset.default.fetch.size", "1000");
  // The server otherwise holds each GetOperationStatus of an asynchronous
  // statement for up to 5 s, which would delay the query time-out and
  // SQLCancel by as much; 50 ms keeps both within one polling interval.
  add(out, "set:hiveconf:hive.server2.long.polling.timeout", "50ms");
  zyl_dbg("OpenSession ENGINE-ROUTING: spark.engine=[%s] spark.resourcegroup=[%s] region=(not sent, server default)",
          has_engine ? engine.c_str() : "(none)", has_group ? group.c_str() : "(none)");

  const bool cf = config->enable_cloud_fetch != 0;
  // Sent whatever result format was chosen above, with an explicit "false" when cloud fetch is
  // off.
  add_both(out, "kyuubi.operation.result.arrow.cloudFetch.enabled", cf ? "true" : "false");
  // These start as log placeholders and are overwritten with the value sent, so the debug line
  // below shows which options went out.
  std::string min_size = "(not sent)", max_links = "(not sent)", compression = "(not sent)", dist = "(not sent)";
  if (cf) {
    if (config->cloud_fetch_min_size > 0) {
      min_size = std::to_string(config->cloud_fetch_min_size);
      add_both(out, "kyuubi.operation.result.arrow.cloudFetch.minSize", min_size);
    }
    if (config->cloud_fetch_max_links > 0) {
      max_links = std::to_string(config->cloud_fetch_max_links);
      add_both(out, "kyuubi.operation.result.arrow.cloudFetch.maxLinksPerFetch", max_links);
    }
    if (config->cloud_fetch_compression[0] != '\0') {
      compression = config->cloud_fetch_compression;
      add_both(out, "kyuubi.operation.result.arrow.cloudFetch.compression", compression);
    }
    // A three-way setting: 0 and 1 are sent as "false" and "true", and any other number, such as
    // -1, sends nothing.
    if (config->cloud_fetch_distributed_write == 0 || config->cloud_fetch_distributed_write == 1) {
      dist = config->cloud_fetch_distributed_write ? "true" : "false";
      add_both(out, "kyuubi.operation.result.arrow.cloudFetch.distributedWrite", dist);
    }
  }
  // The thread and prefetch numbers are only logged here; no session entry carries them.
  zyl_dbg("OpenSession CLOUDFETCH: enabled=%d minSize=%ld maxLinksPerFetch=%d threads=%d prefetch=%d compression=%s "
          "distributedWrite=%s (0=server default; in-flight downloads = min(threads, prefetch, linksInWindow))",
          cf ? 1 : 0, cf && config->cloud_fetch_min_size > 0 ? static_cast<long>(config->cloud_fetch_min_size) : 0L,
          cf && config->cloud_fetch_max_links > 0 ? config->cloud_fetch_max_links : 0, config->cloud_fetch_threads,
          config->cloud_fetch_prefetch, compression.c_str(), dist.c_str());
}
