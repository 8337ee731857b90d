// The "null client" of the fetch comparison (bench/run-peers): the same
// HiveServer2 calls a client makes to bring a result home (OpenSession,
// ExecuteStatement, GetOperationStatus, GetResultSetMetadata, FetchResults
// until an empty row set, CloseOperation), on the driver's own wire layer,
// but each FetchResults reply is only framed, its row count read from the
// first column's list header, and its bytes discarded. No client that
// decodes the values can be faster: this is the floor.
//
//   null_client --host H --port P [--user U] [--password W] --query SQL
//               [--fetch-size N] [--select1 N]
//
// Prints one JSON object: rows, wire_bytes (FetchResults reply frames), the
// seconds to the first row and to the last, or with --select1 the median
// seconds of N "SELECT 1" round trips on one session (select1_s) and of N
// connect + SELECT 1 + disconnect (select1_connect_s).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "thrift/hs2_client.h"
#include "thrift/hs2_metadata.h"
#include "thrift/sasl_transport.h"
#include "thrift/transport.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

[[noreturn]] void die(const char* what, const hs2_client* c) {
    std::fprintf(stderr, "null_client: %s: %s\n", what, c ? hs2_get_error(c) : "");
    std::exit(1);
}

// Thrift binary reading over one reply frame, enough to walk to the first
// column's value list.
struct reader {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;

    bool need(size_t n) {
        if (static_cast<size_t>(end - p) < n) ok = false;
        return ok;
    }
    uint8_t u8() {
        if (!need(1)) return 0;
        return *p++;
    }
    int16_t i16() {
        if (!need(2)) return 0;
        int16_t v = static_cast<int16_t>((p[0] << 8) | p[1]);
        p += 2;
        return v;
    }
    int32_t i32() {
        if (!need(4)) return 0;
        uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        p += 4;
        return static_cast<int32_t>(v);
    }
    void skip_bytes(size_t n) {
        if (need(n)) p += n;
    }
    void skip(uint8_t type, int depth = 0) {
        if (!ok || depth > 64) {
            ok = false;
            return;
        }
        switch (type) {
            case 2:  // bool
            case 3:  // byte
                skip_bytes(1);
                break;
            case 4:   // double
            case 10:  // i64
                skip_bytes(8);
                break;
            case 6:  // i16
                skip_bytes(2);
                break;
            case 8:  // i32
                skip_bytes(4);
                break;
            case 11: {  // string / binary
                int32_t n = i32();
                if (n < 0)
                    ok = false;
                else
                    skip_bytes(static_cast<size_t>(n));
                break;
            }
            case 12:  // struct
                for (;;) {
                    uint8_t ft = u8();
                    if (!ok || ft == 0) break;
                    i16();
                    skip(ft, depth + 1);
                }
                break;
            case 13: {  // map
                uint8_t kt = u8(), vt = u8();
                int32_t n = i32();
                for (int32_t i = 0; ok && i < n; ++i) {
                    skip(kt, depth + 1);
                    skip(vt, depth + 1);
                }
                break;
            }
            case 14:    // set
            case 15: {  // list
                uint8_t et = u8();
                int32_t n = i32();
                for (int32_t i = 0; ok && i < n; ++i) skip(et, depth + 1);
                break;
            }
            default:
                ok = false;
        }
    }
};

// Rows in one FetchResults reply frame: the length of the first column's
// value list (row-based sets: the rows list). -1 when the frame is not a
// successful reply.
int64_t rows_in_reply(const uint8_t* data, size_t len) {
    reader r{data, data + len};
    int32_t version = r.i32();
    if (version >= 0) return -1;
    int32_t name_len = r.i32();
    r.skip_bytes(static_cast<size_t>(std::max(name_len, 0)));
    r.i32();                               // sequence id
    if ((version & 0xff) != 2) return -1;  // not a REPLY
    // result struct: field 0 success (TFetchResultsResp)
    if (r.u8() != 12 || r.i16() != 0) return -1;
    for (;;) {
        uint8_t ft = r.u8();
        if (!r.ok || ft == 0) return r.ok ? 0 : -1;
        int16_t id = r.i16();
        if (id != 3 || ft != 12) {
            r.skip(ft);
            continue;
        }
        // TRowSet: 1 startRowOffset, 2 rows, 3 columns
        for (;;) {
            uint8_t rt = r.u8();
            if (!r.ok || rt == 0) return r.ok ? 0 : -1;
            int16_t rid = r.i16();
            if (rid == 2 && rt == 15) {
                r.u8();
                int32_t n = r.i32();
                if (n > 0) return n;
                r.p -= 5;
                r.skip(rt);
                continue;
            }
            if (rid != 3 || rt != 15) {
                r.skip(rt);
                continue;
            }
            r.u8();
            int32_t ncols = r.i32();
            if (ncols <= 0) return 0;
            // TColumn union: one field, a struct whose field 1 is the value list
            if (r.u8() != 12) return -1;
            r.i16();
            for (;;) {
                uint8_t ct = r.u8();
                if (!r.ok || ct == 0) return -1;
                int16_t cid = r.i16();
                if (cid == 1 && ct == 15) {
                    r.u8();
                    int32_t n = r.i32();
                    return r.ok ? n : -1;
                }
                r.skip(ct);
            }
        }
    }
}

struct options {
    std::string host = "127.0.0.1";
    int port = 10000;
    std::string user = "bench";
    std::string password = "unused";
    std::string query;
    int64_t fetch_size = 10000;
    int select1 = 0;
};

hs2_client* connect_client(const options& o, hs2_session_handle** session) {
    hs2_client* c = hs2_client_create();
    if (hs2_connect_with_auth(c, o.host.c_str(), o.port, HS2_TRANSPORT_BINARY, 1, 0, o.user.c_str(),
                              o.password.c_str()) != 0)
        die("connect", c);
    *session = hs2_open_session(c, o.user.c_str(), o.password.c_str(), nullptr, nullptr, 0);
    if (*session == nullptr) die("OpenSession", c);
    return c;
}

hs2_operation_handle* execute(hs2_client* c, const hs2_session_handle* s, const std::string& sql) {
    hs2_operation_handle* op = hs2_execute_statement(c, s, sql.c_str(), true, 0);
    if (op == nullptr) die("ExecuteStatement", c);
    for (;;) {
        int32_t state = -1;
        if (hs2_get_operation_status(c, op, &state) != 0) die("GetOperationStatus", c);
        if (state == HS2_OP_FINISHED) break;
        if (state != HS2_OP_RUNNING && state != HS2_OP_INITIALIZED && state != HS2_OP_PENDING)
            die("the statement failed", c);
    }
    return op;
}

// One FetchResults round trip; returns the rows of the reply, adds its bytes.
int64_t fetch_once(hs2_client* c, const hs2_operation_handle* op, int64_t max_rows,
                   uint64_t* bytes) {
    if (hs2_write_fetch_results_request(c, op, 0, max_rows) != 0) die("FetchResults send", c);
    // A SASL or framed socket transport carries each reply in one frame.
    const bool sasl = c->transport->type == TRANSPORT_SASL;
    int64_t len = sasl ? transport_read_frame(c->transport) : hs2_read_reply_frame(c);
    if (len <= 0) die("FetchResults frame", c);
    const uint8_t* data = transport_ensure(c->transport, static_cast<size_t>(len));
    if (data == nullptr) die("FetchResults body", c);
    int64_t rows = rows_in_reply(data, static_cast<size_t>(len));
    if (rows < 0) die("FetchResults reply is not a row set", c);
    transport_consume(c->transport, static_cast<size_t>(len));
    *bytes += static_cast<uint64_t>(len) + 4;
    return rows;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int run_select1(const options& o) {
    std::vector<double> warm, cold;
    hs2_session_handle* s = nullptr;
    hs2_client* c = connect_client(o, &s);
    for (int i = 0; i < o.select1 + 3; ++i) {
        auto t0 = clock_type::now();
        hs2_operation_handle* op = execute(c, s, "SELECT 1");
        uint64_t bytes = 0;
        if (fetch_once(c, op, 1000, &bytes) != 1) die("SELECT 1 did not return one row", c);
        hs2_close_operation(c, op);
        hs2_free_operation_handle(op);
        if (i >= 3) warm.push_back(since(t0));
    }
    hs2_close_session(c, s);
    hs2_free_session_handle(s);
    hs2_client_destroy(c);
    for (int i = 0; i < o.select1; ++i) {
        auto t0 = clock_type::now();
        c = connect_client(o, &s);
        hs2_operation_handle* op = execute(c, s, "SELECT 1");
        uint64_t bytes = 0;
        fetch_once(c, op, 1000, &bytes);
        hs2_close_operation(c, op);
        hs2_free_operation_handle(op);
        hs2_close_session(c, s);
        hs2_free_session_handle(s);
        hs2_client_destroy(c);
        cold.push_back(since(t0));
    }
    std::printf("{\"select1_s\": %.6f, \"select1_connect_s\": %.6f}\n", median(warm), median(cold));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--host")
            o.host = v;
        else if (k == "--port")
            o.port = std::atoi(v);
        else if (k == "--user")
            o.user = v;
        else if (k == "--password")
            o.password = v;
        else if (k == "--query")
            o.query = v;
        else if (k == "--fetch-size")
            o.fetch_size = std::atoll(v);
        else if (k == "--select1")
            o.select1 = std::atoi(v);
        else {
            std::fprintf(stderr, "null_client: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (o.select1 > 0) return run_select1(o);
    if (o.query.empty()) {
        std::fprintf(stderr, "null_client: --query is required\n");
        return 2;
    }
    hs2_session_handle* s = nullptr;
    hs2_client* c = connect_client(o, &s);
    auto t0 = clock_type::now();
    hs2_operation_handle* op = execute(c, s, o.query);
    hs2_table_schema* schema = hs2_get_result_metadata(c, op);
    if (schema == nullptr) die("GetResultSetMetadata", c);
    hs2_free_table_schema(schema);
    uint64_t bytes = 0;
    int64_t rows = 0;
    double first = -1;
    for (;;) {
        int64_t n = fetch_once(c, op, o.fetch_size, &bytes);
        if (n == 0) break;
        if (first < 0) first = since(t0);
        rows += n;
    }
    double total = since(t0);
    hs2_close_operation(c, op);
    hs2_free_operation_handle(op);
    hs2_close_session(c, s);
    hs2_free_session_handle(s);
    hs2_client_destroy(c);
    std::printf(
        "{\"rows\": %lld, \"wire_bytes\": %llu, \"first_row_s\": %.6f, \"fetch_s\": %.6f}\n",
        static_cast<long long>(rows), static_cast<unsigned long long>(bytes),
        first < 0 ? total : first, total);
    return 0;
}
