// One HTTP(S) GET of a result object from a signed URL (libcurl, easy
// interface). http_get reads the whole body into memory and returns it with
// the status code, or with an error text naming the step that failed and
// curl's code and message. It never interprets the status: the download pool
// decides what a status means. The query string of a URL (the signature) is
// never written to any log nor to an error text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t HTTP_ERROR_SIZE = 256;
constexpr int HTTP_MAX_REDIRECTS = 5;
constexpr const char* HTTP_USER_AGENT = "ZYL-Spark-ODBC/1.0";

// Allocated by http_get, released by http_response_free (null is ignored).
struct http_response {
  uint8_t* body;       // malloc'd, may be null
  uint64_t body_len;   // bytes actually read
  int32_t status;      // 0 when no response arrived
  char error[HTTP_ERROR_SIZE];  // empty when the request completed
};

// A reusable connection context (one libcurl easy handle with its connection
// cache): one per worker thread, never shared between threads at once.
struct http_session;
http_session* http_session_create() noexcept;
void http_session_destroy(http_session* session) noexcept;

struct http_options {
  // Above 0: connect time-out (name resolution included) and the longest
  // stretch without any byte received. Otherwise 30000 ms to connect and
  // 300000 ms without data.
  int32_t timeout_ms = 0;
  // Verify the server's certificate chain and host name.
  bool verify = true;
  // PEM file (or directory of hashed certificates) of certificate
  // authorities trusted besides the system's bundle; null or empty: the
  // CURL_CA_BUNDLE, then SSL_CERT_FILE environment variables, else the
  // system's bundle.
  const char* ca_file = nullptr;
  // Attempt number, for the log line only.
  int32_t attempt = 1;
  // When set and it becomes true, a transfer in progress is abandoned.
  const std::atomic<bool>* abort = nullptr;
  // Reused when given; otherwise a session lives for this one call.
  http_session* session = nullptr;
};

// Null when url is null or the response record cannot be allocated. An empty
// error with a status is a completed request (any status); a non-empty error
// describes a failure, possibly after a status and part of the body arrived.
http_response* http_get(const char* url, const http_options& options) noexcept;
void http_response_free(http_response* response) noexcept;
// Frees the response, keeping its body buffer in the session (when larger
// than the one kept already) for the next http_get through that session.
void http_response_recycle(http_session* session, http_response* response) noexcept;
// Frees the body buffer the session keeps, if any.
void http_session_drop_spare(http_session* session) noexcept;

// The URL as it may be logged: cut before its "?" to at most max_path bytes,
// then "?<redacted>" when a query string was present.
void http_redact_url(const char* url, size_t max_path, char* out, size_t out_size) noexcept;
