// The Kerberos layer against the tests' real MIT KDC (tests/harness/kdc.py,
// realm ZYL.TEST): tokens a real GSS-API acceptor with the service's keytab
// accepts, per-message protection both ways, SPNEGO tokens that are never
// the same twice, a keytab login, and every failure the user can meet named
// with what to do, within its time-out.

#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/gss.h"

using zyl::platform::gss_client_options;
using zyl::platform::gss_context;
using zyl::platform::gss_error;
using zyl::platform::gss_failure;
using zyl::platform::gss_mech;

namespace {

// Runs a shell command and returns its standard output. A non-zero end throws with the command and
// its output, which fails the test at once. The number shown is the raw wait status, so an exit
// code of 1 reads as 256. If the pipe cannot be opened, the result is an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int rc = ::pclose(p);
    if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + cmd + "\n" + out);
    return out;
}

// A command prefix to which callers add a verb such as " start". Without ZYL_SOURCE_DIR the script
// is looked for under the current directory, so the tests must then run from the source root.
std::string kdc_tool() {
    const char* src = std::getenv("ZYL_SOURCE_DIR");
    return std::string("python3 ") + (src ? src : ".") + "/tests/harness/kdc.py";
}

// What the KDC tool reports about itself: configuration paths, keytabs and users. SetUpTestSuite
// fills it along with `g_dir`, and kinit() needs both, so it cannot be called before that.
nlohmann::json g_info;
std::string g_dir;

// A ticket cache of the test's own with a fresh TGT of user (lifetime: kinit -l).
std::string kinit(const std::string& user, const std::string& lifetime = "") {
    static int n = 0;
    // The process id keeps parallel runs apart and the counter keeps calls within one run apart,
    // as in cc-4711-1 and cc-4711-2, so no call picks up another's ticket.
    const std::string cc = g_dir + "/cc-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    // A user the KDC tool did not report throws here, as the missing entry is null and not a
    // string.
    const std::string& pw = g_info["users"][user]["password"].get_ref<const std::string&>();
    // KRB5CCNAME is set for this command alone. The test's own process does not see the new cache
    // until the caller puts the returned name into its environment.
    run("echo '" + pw + "' | KRB5CCNAME=FILE:" + cc + " kinit " + (lifetime.empty() ? "" : "-l " + lifetime + " ") +
        user + "@ZYL.TEST >/dev/null 2>&1");
    return "FILE:" + cc;
}

class GssKrb : public ::testing::Test {
  protected:
    // GssKrbFailure inherits this, so it runs once for each of the two suites in the same process.
    // The tool's "start" therefore has to cope with a KDC that is already up.
    static void SetUpTestSuite() {
        run(kdc_tool() + " start >/dev/null");
        g_info = nlohmann::json::parse(run(kdc_tool() + " info"));
        g_dir = g_info["krb5_conf"].get<std::string>();
        // Puts the caches in a directory beside the configuration file: /x/krb5.conf gives
        // /x/ccache.
        g_dir = g_dir.substr(0, g_dir.rfind('/')) + "/ccache";
        run("mkdir -p " + g_dir);
    }
    // Points the library back at the main KDC before each test, because KRB5_CONFIG belongs to the
    // whole process and some tests change it.
    void SetUp() override { use_kdc("krb5_conf"); }
    static void use_kdc(const char* which) {
        ::setenv("KRB5_CONFIG", g_info[which].get<std::string>().c_str(), 1);
        ::setenv("KRB5RCACHETYPE", "none", 1);
    }
    // Raw Kerberos asks for mutual authentication and message protection, as the SASL test needs.
    // SPNEGO asks for neither, since its single token is sent without reading an answer. Tests
    // change the returned copy where they need something else.
    static gss_client_options options(const std::string& principal, gss_mech mech = gss_mech::krb5) {
        gss_client_options o;
        o.service_principal = principal;
        o.mech = mech;
        o.mutual = mech == gss_mech::krb5;
        o.protection = mech == gss_mech::krb5;
        o.timeout_ms = 10000;
        return o;
    }
};

// The service's side: MIT's acceptor with the service keytab.
struct acceptor {
    // Created by the first accept() and kept until the destructor, so that a test can wrap and
    // unwrap with the server's half of the session.
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    // The keytab is passed through the environment, where the library looks for it when accept()
    // gives no credential. The setting is process-wide, so the acceptor constructed last decides
    // which keytab is used.
    explicit acceptor(const std::string& keytab) { ::setenv("KRB5_KTNAME", keytab.c_str(), 1); }
    ~acceptor() {
        OM_uint32 m;
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&m, &ctx, GSS_C_NO_BUFFER);
    }
    // The reply token; throws when the token is refused.
    std::string accept(const std::string& token, bool* done) {
        OM_uint32 minor = 0;
        gss_buffer_desc in{token.size(), const_cast<char*>(token.data())};
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        const OM_uint32 major = gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                                       nullptr, nullptr, &out, nullptr, nullptr, nullptr);
        // The reply is copied out and the library's buffer released before the result is checked,
        // so a refused token does not leak it. The release writes to `minor`, but the decision
        // rests on `major`, which it leaves alone.
        std::string reply(static_cast<const char*>(out.value), out.length);
        gss_release_buffer(&minor, &out);
        // GSS_ERROR looks at the error bits only. GSS_S_CONTINUE_NEEDED is not one of them, so a
        // handshake with more to come is reported through `done` and does not throw.
        if (GSS_ERROR(major)) throw std::runtime_error("acceptor refused the token: major " + std::to_string(major));
        *done = !(major & GSS_S_CONTINUE_NEEDED);
        return reply;
    }
};

// Follows a whole session. step() returns 0 while it waits for the peer, 1 when the context is
// complete and -1 on failure. Wrapping comes after the 1, when both sides hold the session key.
TEST_F(GssKrb, SaslContextIsAcceptedAndProtectsMessagesBothWays) {
    ::setenv("KRB5CCNAME", kinit("zyl_krb_user").c_str(), 1);
    gss_error e;
    auto c = gss_context::create(options("hive/localhost@ZYL.TEST"), &e);
    ASSERT_TRUE(c) << e.text;
    acceptor server(g_info["keytabs"]["hive"].get<std::string>());
    std::string token, reply;
    ASSERT_EQ(c->step(nullptr, 0, &token, &e), 0) << e.text;  // mutual: the server's answer is awaited
    bool server_done = false;
    reply = server.accept(token, &server_done);
    ASSERT_TRUE(server_done);
    ASSERT_EQ(c->step(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &token, &e), 1) << e.text;
    EXPECT_TRUE(token.empty());
    EXPECT_TRUE(c->has_integrity());
    EXPECT_TRUE(c->has_confidentiality());

    for (bool conf : {false, true}) {
        const std::string msg = "select * from seed_rows where id = 42";
        std::string wrapped;
        ASSERT_EQ(c->wrap(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), conf, &wrapped, &e), 0);
        // Checks both modes in one line: without confidentiality the text is still readable inside
        // the wrapped message, and with it the text must not be found.
        EXPECT_EQ(wrapped.find("seed_rows") == std::string::npos, conf) << "confidential=" << conf;
        OM_uint32 minor;
        gss_buffer_desc in{wrapped.size(), wrapped.data()}, out = GSS_C_EMPTY_BUFFER;
        int conf_state = 0;
        ASSERT_FALSE(GSS_ERROR(gss_unwrap(&minor, server.ctx, &in, &out, &conf_state, nullptr)));
        EXPECT_EQ(std::string(static_cast<char*>(out.value), out.length), msg);
        // The acceptor's own view of whether the message was encrypted, so the flag is known to
        // have reached the wire.
        EXPECT_EQ(conf_state != 0, conf);
        gss_release_buffer(&minor, &out);
        // And back: the server's message unwraps; a flipped byte is refused.
        gss_buffer_desc back = GSS_C_EMPTY_BUFFER;
        gss_buffer_desc plain{msg.size(), const_cast<char*>(msg.data())};
        ASSERT_FALSE(GSS_ERROR(gss_wrap(&minor, server.ctx, conf, GSS_C_QOP_DEFAULT, &plain, nullptr, &back)));
        std::string from_server(static_cast<char*>(back.value), back.length);
        gss_release_buffer(&minor, &back);
        std::string got;
        ASSERT_EQ(c->unwrap(reinterpret_cast<const uint8_t*>(from_server.data()), from_server.size(), &got, &e), 0)
            << e.text;
        EXPECT_EQ(got, msg);
        // XOR with a non-zero mask is certain to change the byte. The second round of the loop
        // goes on with the same context, so a refused message must not spoil it for later ones.
        from_server[from_server.size() - 3] ^= 0x5a;
        EXPECT_EQ(c->unwrap(reinterpret_cast<const uint8_t*>(from_server.data()), from_server.size(), &got, &e), -1);
        EXPECT_EQ(e.kind, gss_failure::refused);
    }
    // The largest message that fits a wrapped size is a little smaller.
    const size_t limit = c->wrap_size_limit(true, 65536);
    EXPECT_GT(limit, 65000u);
    EXPECT_LT(limit, 65536u);
}

// The first step prepared on its helper while the caller does other work
// (opens its connection): the token the caller then takes is the helper's,
// whatever point the helper has reached, and the server accepts it.
TEST_F(GssKrb, PreparedFirstStepIsTakenWhole) {
    ::setenv("KRB5CCNAME", kinit("zyl_krb_user").c_str(), 1);
    // Sixty rounds with pauses from 0 to 180 microseconds in steps of 20, so that step() meets the
    // helper at different points of its work. Each pause comes round six times.
    for (int i = 0; i < 60; ++i) {
        gss_error e;
        gss_client_options o = options("hive/localhost@ZYL.TEST");
        // Odd rounds use a time-out of 0 and must still succeed, so 0 cannot mean giving up at
        // once.
        o.timeout_ms = i % 2 == 0 ? 10000 : 0;
        auto c = gss_context::create(o, &e);
        ASSERT_TRUE(c) << e.text;
        c->prepare();
        std::this_thread::sleep_for(std::chrono::microseconds(20 * (i % 10)));
        std::string token;
        ASSERT_EQ(c->step(nullptr, 0, &token, &e), 0) << e.text;
        // A new acceptor for each round, because its context belongs to one handshake.
        acceptor server(g_info["keytabs"]["hive"].get<std::string>());
        bool done = false;
        const std::string reply = server.accept(token, &done);
        ASSERT_TRUE(done);
        ASSERT_EQ(c->step(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &token, &e), 1)
            << "round " << i << ": " << e.text;
    }
}

TEST_F(GssKrb, SpnegoTokensStandAloneAndAreNeverRepeated) {
    ::setenv("KRB5CCNAME", kinit("zyl_krb_user").c_str(), 1);
    gss_error e;
    auto c = gss_context::create(options("HTTP/localhost@ZYL.TEST", gss_mech::spnego), &e);
    ASSERT_TRUE(c) << e.text;
    // SPNEGO's context would wait for the server's answer, which an HTTP
    // client does not read: the first token is all that is sent.
    std::string first;
    // Either 0 or 1 will do: whether the context counts itself complete does not matter when its
    // first token is all that is sent.
    ASSERT_GE(c->step(nullptr, 0, &first, &e), 0) << e.text;
    ASSERT_FALSE(first.empty());
    std::string previous = first;
    for (int i = 0; i < 3; ++i) {
        // Makes another context from the same one, so the options need not be given again. Each of
        // the three must yield a token that differs from the one before and that a new acceptor
        // takes by itself.
        auto next = c->fresh();
        ASSERT_TRUE(next);
        std::string token;
        ASSERT_GE(next->step(nullptr, 0, &token, &e), 0) << e.text;
        EXPECT_NE(token, previous);
        acceptor server(g_info["keytabs"]["http"].get<std::string>());
        bool done = false;
        server.accept(token, &done);
        EXPECT_TRUE(done);
        previous = token;
    }
}

// The cache named here does not exist, so a success can only come from the keytab. The check that
// the file is still absent afterwards shows that the login kept its ticket elsewhere.
TEST_F(GssKrb, KeytabLoginNeedsNoTicketCache) {
    ::setenv("KRB5CCNAME", ("FILE:" + g_dir + "/never-made").c_str(), 1);
    gss_client_options o = options("hive/localhost@ZYL.TEST");
    o.keytab = g_info["keytabs"]["user"].get<std::string>();
    o.client_principal = "zyl_krb_user@ZYL.TEST";
    gss_error e;
    auto c = gss_context::create(o, &e);
    ASSERT_TRUE(c);
    std::string token;
    ASSERT_EQ(c->step(nullptr, 0, &token, &e), 0) << e.text;
    acceptor server(g_info["keytabs"]["hive"].get<std::string>());
    bool done = false;
    server.accept(token, &done);
    EXPECT_TRUE(done);
    EXPECT_NE(::access((g_dir + "/never-made").c_str(), F_OK), 0) << "the user's cache is not written";

    o.client_principal = "zyl_krb_other@ZYL.TEST";  // not in the keytab
    // create() succeeds even for a principal the keytab lacks. The failure comes from step(),
    // where the keys are needed, and its text must name both the principal and the setting to
    // correct.
    c = gss_context::create(o, &e);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->step(nullptr, 0, &token, &e), -1);
    EXPECT_EQ(e.kind, gss_failure::unknown_client);
    EXPECT_NE(e.text.find("zyl_krb_other@ZYL.TEST"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("KrbKeytab"), std::string::npos) << e.text;
    EXPECT_TRUE(e.credentials_refused());
}

// One way to fail and what the user must be told. `name` becomes part of the gtest name, so it may
// hold letters and digits only. Entries of `says` that a case leaves out are null and skipped.
struct failure_case {
    const char* name;
    const char* principal;
    enum { fresh_ticket, no_cache, expired_ticket, fault_kdc_down } setup;
    gss_failure kind;
    const char* says[3];
};

class GssKrbFailure : public GssKrb, public ::testing::WithParamInterface<failure_case> {};

TEST_P(GssKrbFailure, NamesTheCauseAndWhatToDo) {
    const failure_case& fc = GetParam();
    switch (fc.setup) {
        case failure_case::fresh_ticket:
            ::setenv("KRB5CCNAME", kinit("zyl_krb_user").c_str(), 1);
            break;
        case failure_case::no_cache:
            ::setenv("KRB5CCNAME", ("FILE:" + g_dir + "/no-such-cache").c_str(), 1);
            break;
        case failure_case::expired_ticket:
            ::setenv("KRB5CCNAME", kinit("zyl_krb_user", "2s").c_str(), 1);
            // The ticket lives for 2 seconds, so after 3.5 it is 1.5 seconds past its end.
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            break;
        case failure_case::fault_kdc_down:
            // The TGT comes from the main KDC; the service ticket would come
            // from the fault KDC, which is stopped.
            ::setenv("KRB5CCNAME", kinit("zyl_krb_user").c_str(), 1);
            // The order matters: the ticket is fetched while the main configuration is in force,
            // and only then is the library pointed at the stopped KDC. The other way round, kinit
            // itself would fail.
            run(kdc_tool() + " stop-one fault");
            use_kdc("krb5_fault_conf");
            break;
    }
    gss_error e;
    auto c = gss_context::create(options(fc.principal), &e);
    ASSERT_TRUE(c) << e.text;
    std::string token;
    // The clock starts after the set-up, so the kinit run and the 3.5-second wait are not counted.
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = c->step(nullptr, 0, &token, &e);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Restarted before the result is checked, because a failing ASSERT leaves the function and the
    // fault KDC would stay down for later tests.
    if (fc.setup == failure_case::fault_kdc_down) run(kdc_tool() + " start-one fault >/dev/null");
    ASSERT_EQ(rc, -1);
    EXPECT_EQ(static_cast<int>(e.kind), static_cast<int>(fc.kind)) << e.text;
    for (const char* text : fc.says)
        if (text != nullptr) {
            EXPECT_NE(e.text.find(text), std::string::npos) << "no \"" << text << "\" in: " << e.text;
        }
    // Besides the plain advice, the library's own message must be kept in the text for support
    // use.
    EXPECT_NE(e.text.find("(GSS-API: "), std::string::npos) << e.text;
    // options() sets a time-out of 10000 ms, so a lower time shows that the cause was found and
    // not merely waited out.
    EXPECT_LT(s, 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GssKrbFailure,
    ::testing::Values(
        failure_case{"NoTicket", "hive/localhost@ZYL.TEST", failure_case::no_cache, gss_failure::no_ticket,
                     {"no Kerberos ticket for hive/localhost@ZYL.TEST", "run kinit", "no-such-cache"}},
        failure_case{"ExpiredTicket", "hive/localhost@ZYL.TEST", failure_case::expired_ticket, gss_failure::expired,
                     {"has expired", "run kinit"}},
        failure_case{"UnknownService", "nosuch/localhost@ZYL.TEST", failure_case::fresh_ticket,
                     gss_failure::unknown_service, {"nosuch/localhost@ZYL.TEST", "KrbServiceName"}},
        // The user's KDC knows no way into that realm.
        failure_case{"WrongRealm", "hive/localhost@WRONG.TEST", failure_case::fresh_ticket,
                     gss_failure::unknown_service, {"hive/localhost@WRONG.TEST", "KrbRealm"}},
        failure_case{"KdcDown", "hive/localhost@ZYL.TEST", failure_case::fault_kdc_down, gss_failure::kdc_unreachable,
                     {"no KDC could be reached", "hive/localhost@ZYL.TEST"}}),
    [](const ::testing::TestParamInfo<failure_case>& i) { return std::string(i.param.name); });

// A KDC address that takes the connection and never answers: the step ends
// at its time-out, not when the library gives up.
TEST_F(GssKrb, SilentKdcEndsAtTheTimeout) {
    // A listener that is never accepted from. The kernel completes the connection from the backlog
    // of 8, so the client connects, sends its request and waits.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    // The port was left at zero, so the system chose a free one at bind. It has to be read back
    // before the configuration can name it.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string conf = g_dir + "/silent-krb5.conf";
    // A udp_preference_limit of 1 makes the library try TCP first, which is what the listener
    // speaks, and DNS lookup is off so that no other KDC is found. The temporary stream closes at
    // the end of the statement, so the file is complete before it is used.
    std::ofstream(conf) << "[libdefaults]\n default_realm = ZYL.TEST\n dns_lookup_kdc = false\n rdns = false\n"
                           " udp_preference_limit = 1\n[realms]\n ZYL.TEST = {\n  kdc = 127.0.0.1:"
                        << ntohs(addr.sin_port) << "\n }\n";
    ::setenv("KRB5_CONFIG", conf.c_str(), 1);
    ::setenv("KRB5CCNAME", ("FILE:" + g_dir + "/silent-none").c_str(), 1);
    gss_client_options o = options("hive/localhost@ZYL.TEST");
    // A keytab login has to ask the KDC for its first ticket, so the step is bound to reach the
    // silent listener.
    o.keytab = g_info["keytabs"]["user"].get<std::string>();
    o.client_principal = "zyl_krb_user@ZYL.TEST";
    o.timeout_ms = 1500;
    gss_error e;
    auto c = gss_context::create(o, &e);
    ASSERT_TRUE(c);
    std::string token;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->step(nullptr, 0, &token, &e), -1);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(e.kind, gss_failure::timeout) << e.text;
    EXPECT_NE(e.text.find("did not answer within 1500 ms"), std::string::npos) << e.text;
    // The lower bound shows that the step did wait for its 1500 ms, with 0.1 s of slack. The upper
    // one leaves a second for a slow machine, while still failing if the library's own retries set
    // the pace.
    EXPECT_GE(s, 1.4);
    EXPECT_LT(s, 2.5);
    // The context given up is not used again.
    EXPECT_EQ(c->step(nullptr, 0, &token, &e), -1);
    ::close(fd);
}

}  // namespace
