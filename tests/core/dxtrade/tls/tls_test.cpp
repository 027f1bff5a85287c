// The DXtrade connector over TLS on loopback: a throwaway CA, https and wss
// fronts that check SNI, the texts a trader sees for each certificate fault,
// and the refusal to send a login over plain http to another computer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../../support/tls_server.hpp"
#include "../../../support/ws_server.hpp"
#include "config.hpp"
#include "dxtrade/connect.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/tls.hpp"
#include "dxtrade/ws.hpp"

namespace velmora::dxtrade {
namespace {

// The wire trace's TLS line is debug-only; the switch is read once per
// process, so it is set before any test runs.
const bool kDebugOn = [] { return ::setenv("VELMORA_DEBUG", "1", 1) == 0; }();

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::RecordedRequest;
using test::ScriptedHttpServer;
using test::ScriptedResponse;
using test::ScriptedWsServer;
using test::TestPki;
using test::TlsFiles;
using test::TlsFront;
using test::WsSession;
using Mode = test::TlsFront::Mode;

// These texts are compared whole, not by substring, so a change of wording, spacing or punctuation
// in the connector has to be repeated here. They hold the bare message: HttpClient returns it as
// it stands, while the WebSocket and connect tests put "WebSocket error: " or "HTTP error: " in
// front.
const std::string kSelfSigned =
    "TLS: the certificate of localhost is not trusted (self-signed); if your broker uses a private CA, set "
    "tls_ca_file";
const std::string kUnknownCa =
    "TLS: the certificate of localhost is not trusted (issued by an unknown authority); if your broker uses "
    "a private CA, set tls_ca_file";
const std::string kMismatch =
    "TLS: the certificate of localhost is made out for a different host name; check the server address in "
    "base_url";
const std::string kExpired =
    "TLS: the certificate of localhost has expired; the broker has to renew it (also check this computer's "
    "date and time)";
const std::string kOldTls =
    "TLS: localhost offers only TLS 1.1 or older, which is not safe; velmora needs TLS 1.2 or newer (ask the "
    "broker)";
// The "2 seconds" is the limit the tests set themselves: connect = 2s for HttpClient and
// open_timeout = 2s for ws_connect. Changing either limit means changing this text too.
const std::string kStalled =
    "TLS: localhost accepted the connection but did not complete the secure handshake within 2 seconds; "
    "check base_url, or a firewall or proxy on the way";

// A load failure is recorded without stopping the test, and the null result then means no extra
// roots. The connection fails afterwards as well, so read the load error first.
std::shared_ptr<const ExtraRoots> roots(const std::string& file) {
    auto r = ExtraRoots::load(file);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : nullptr;
}

// One certificate fault (or none): what the server presents and how.
struct CertCase {
    std::string name;
    // A function rather than finished files, because each test builds a fresh TestPki per case and
    // the certificate has to come from the same PKI whose CA file is trusted.
    std::function<TlsFiles(TestPki&)> cert;
    Mode mode = Mode::normal;
    // False passes a null root set to the client, which leaves the throwaway CA unknown to it.
    bool trust_ca = true;
    std::string expected;  // empty: the connection works
};

// Both transports run this one table, so a new row tests https and wss together. Apart from
// CaNotTrusted, the rows keep the CA trusted, so that a wrong host name or a past validity window
// is the sole reason for the refusal. The Expired row uses a window from 48 to 24 hours ago.
std::vector<CertCase> cert_cases() {
    const auto for_localhost = [](TestPki& p) { return p.issue({"localhost"}); };
    return {
        {"TrustedThroughTheExtraCa", for_localhost, Mode::normal, true, ""},
        {"SelfSigned", [](TestPki& p) { return p.self_signed({"localhost"}); }, Mode::normal, true, kSelfSigned},
        {"CaNotTrusted", for_localhost, Mode::normal, false, kUnknownCa},
        {"OtherHostName", [](TestPki& p) { return p.issue({"dx.example.test"}); }, Mode::normal, true, kMismatch},
        {"Expired", [](TestPki& p) { return p.issue({"localhost"}, -48h, -24h); }, Mode::normal, true, kExpired},
        {"OnlyTls11", for_localhost, Mode::old_tls_only, true, kOldTls},
        {"HandshakeStalls", for_localhost, Mode::stall, true, kStalled},
    };
}

// Runs f with stderr captured and returns what was written, which keeps the wire trace out of the
// test output and lets a test search it. GoogleTest allows one stderr capture at a time, so calls
// must not be nested, and an exception from f would leave the capture open.
std::string quiet(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// The scripted site speaks plain HTTP and the front adds TLS before it. A request counted by the
// site has therefore passed the handshake, and a count of zero shows that the fault stopped the
// client before it sent anything.
TEST(TlsHttp, CertificateCases) {
    for (const auto& c : cert_cases()) {
        SCOPED_TRACE(c.name);
        TestPki pki;
        ScriptedHttpServer site;
        site.set_default(ScriptedResponse::text(200, "hello"));
        TlsFront front(c.cert(pki), site.port(), c.mode);
        // The connect limit is shorter than the total, so the stalled handshake ends at 2 seconds
        // with its own text and not at the 5 second total.
        HttpClient client(HttpClient::Limits{.total = 5s, .connect = 2s},
                          TlsSettings{c.trust_ca ? roots(pki.ca_file()) : nullptr});

        const auto r = client.execute({.method = "GET", .url = front.base_url() + "/", .headers = {}, .body = ""});
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, "hello");
            // The vector must match exactly: one entry, so one connection, and the name sent as
            // SNI is the host from the URL.
            EXPECT_EQ(front.server_names(), std::vector<std::string>{"localhost"});
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.expected);
            EXPECT_EQ(site.request_count(), 0u);
        }
    }
}

TEST(TlsWebSocket, CertificateCases) {
    for (const auto& c : cert_cases()) {
        SCOPED_TRACE(c.name);
        TestPki pki;
        ScriptedWsServer site;
        TlsFront front(c.cert(pki), site.port(), c.mode);
        Timings t;
        t.open_timeout = 2s;
        t.close_wait = 200ms;

        // The result needs a value before the lambda assigns it. "not run" would show up in the
        // failure output if the assignment never happened.
        Result<std::unique_ptr<WsChannel>> ch = std::unexpected(Error::io("not run"));
        quiet([&] { ch = ws_connect(front.base_url(), "JSESSIONID=abc", t, {c.trust_ca ? roots(pki.ca_file()) : nullptr}); });
        if (c.expected.empty()) {
            ASSERT_TRUE(ch) << ch.error().to_string();
            // The session is awaited before upgrade_requests().at(0) is read, so that the entry
            // exists by then.
            ASSERT_TRUE(site.wait_for_sessions(1));
            // The Host header must carry the port of the TLS front, which the client dialled, and
            // not that of the plain server behind it.
            EXPECT_EQ(site.upgrade_requests().at(0).header("Host"), "localhost:" + std::to_string(front.port()));
            EXPECT_EQ(front.server_names(), std::vector<std::string>{"localhost"});
            quiet([&] { (*ch)->close(); });
        } else {
            ASSERT_FALSE(ch);
            EXPECT_EQ(ch.error().to_string(), "WebSocket error: " + c.expected);
            EXPECT_EQ(site.session_count(), 0u);
        }
    }
}

TEST(TlsWebSocket, TheExtraCaIsTrustedBesideTheSystemRoots) {
    // The system roots come from SSL_CERT_FILE here; a second CA stands for
    // them, so both the "public" and the private certificate must pass.
    TestPki system_ca, private_ca;
    ::setenv("SSL_CERT_FILE", system_ca.ca_file().c_str(), 1);
    // Both rounds pass only private_ca as the extra root. The certificate from system_ca can thus
    // be accepted only through SSL_CERT_FILE, and the round fails if extra roots replace the
    // system ones.
    for (TestPki* issuer : {&system_ca, &private_ca}) {
        ScriptedWsServer site;
        TlsFront front(issuer->issue({"localhost"}), site.port());
        Timings t;
        t.open_timeout = 2s;
        t.close_wait = 200ms;
        Result<std::unique_ptr<WsChannel>> ch = std::unexpected(Error::io("not run"));
        quiet([&] { ch = ws_connect(front.base_url(), "", t, {roots(private_ca.ca_file())}); });
        // EXPECT rather than ASSERT: an early return here would skip the unsetenv below and leave
        // SSL_CERT_FILE pointing at this test's CA for later tests.
        EXPECT_TRUE(ch) << ch.error().to_string();
        if (ch) quiet([&] { (*ch)->close(); });
    }
    ::unsetenv("SSL_CERT_FILE");
}

// ---- the whole connect sequence over https and wss ----------------------------------------

std::string part(const std::string& json) { return std::to_string(json.size()) + "|" + json; }

// Builds an account message with the given account as the current one. The doubled braces are fmt
// escapes for single ones, and {0} takes the id. part() then puts the byte length and a bar in
// front, as in "2|{}" for an empty object.
std::string accounts(const std::string& current) {
    return part(fmt::format(
        R"({{"type":"ACCOUNTS","body":{{"currentAccount":{{"id":"{0}","paperMoney":true}},)"
        R"("availableAccounts":[{{"id":"A1","paperMoney":true}},{{"id":"A2","paperMoney":true}}]}}}})",
        current));
}

// Short waits keep the connect sequence quick, while the 5 second limits only bound a hang. The
// password is a distinctive string so that a test can search the log for it.
ConnectOptions options() {
    ConnectOptions o;
    o.credentials = [] { return Result<Credentials>(Credentials{"trader", "s3cret-pw"}); };
    o.timings.drain_for_accounts = 3s;
    o.timings.drain_after_accounts = 200ms;
    o.timings.read_timeout = 1000ms;
    o.timings.switch_pause = 100ms;
    o.timings.switch_drain = 300ms;
    o.timings.switch_read_timeout = 100ms;
    o.timings.route_pause = 50ms;
    o.timings.stream_read_timeout = 200ms;
    o.timings.open_timeout = 5s;
    o.timings.write_timeout = 5s;
    o.timings.close_wait = 300ms;
    o.http_limits.total = 5s;
    o.http_limits.connect = 5s;
    return o;
}

// A DXtrade site behind TLS: start page, login, account switch, orders.
struct Site {
    // The order of these members matters: front is built from pki and server.port(), so both must
    // be declared before it. Destruction runs in reverse and takes the front down before the
    // server it forwards to.
    TestPki pki;
    ScriptedWsServer server;
    TlsFront front;

    explicit Site(std::function<TlsFiles(TestPki&)> cert = [](TestPki& p) { return p.issue({"localhost"}); })
        : front(cert(pki), server.port()) {
        // Matching is on the path alone, so the switch request is found whatever its query holds.
        // Anything not named here, such as the order cancel, gets 200 with an empty object. The
        // csrf value tok123 in the start page is the one expected back in the X-CSRF-Token header.
        server.set_handler([](const RecordedRequest& r) {
            if (r.method == "GET" && r.path() == "/")
                return ScriptedResponse::text(200, R"(<html><head><meta name="csrf" content="tok123"></head></html>)")
                    .set_cookie("JSESSIONID=abc; Path=/; Secure; HttpOnly");
            if (r.path() == "/api/auth/login")
                return ScriptedResponse::json(200, R"({"loginInfoTO":{"successful":true}})").set_cookie("DXT=xyz");
            if (r.path() == "/api/accounts/switch") return ScriptedResponse::json(200, "{}");
            return ScriptedResponse::json(200, "{}");
        });
        // Every channel announces the account list; the second one follows the switch.
        server.add_session_script([](WsSession& s) {
            s.send_text("ID1|" + accounts("A1"));
            s.wait_closed(10s);
        });
        // This session waits for a text from the client before it sends the quote. If none comes
        // within 10 seconds it ends without one, and the test fails on the missing quote.
        server.add_session_script([](WsSession& s) {
            s.send_text("ID2|" + accounts("A2"));
            // The client's route setting comes over wss; the quote then reaches the stream.
            if (!s.wait_text(10s)) return;
            s.send_text(part(R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":1.5}]})"));
            s.wait_closed(10s);
        });
    }
    // Asking for A2 while the first channel reports A1 as current is what forces the account
    // switch. The base URL ends in a slash on purpose; the Origin header is later expected without
    // it.
    Config config() const {
        Config c;
        c.broker.base_url = front.base_url() + "/";
        c.broker.tls_ca_file = pki.ca_file();
        c.account.id = "A2";
        return c;
    }
};

TEST(TlsConnect, LoginSwitchTradingAndPushOverHttpsAndWss) {
    // Declared outside the block so that the receiver outlives both the session and the site,
    // which allows the check at the end that the stream closes.
    std::optional<EventReceiver> stream;
    {
        Site site;
        Result<BrokerSession> session = std::unexpected(Error::io("not run"));
        const std::string log = quiet([&] { session = connect_with(site.config(), options()); });
        ASSERT_TRUE(session) << session.error().to_string() << "\n" << log;

        // Start page, login and switch went over https; the switch reopened the channel over wss.
        EXPECT_EQ(site.server.requests_for("/api/auth/login").size(), 1u);
        EXPECT_EQ(site.server.requests_for("/api/accounts/switch").at(0).query(), "accountId=A2");
        // Two sessions: the first announced A1, the second was opened after the switch and
        // announced A2.
        EXPECT_EQ(site.server.session_count(), 2u);
        EXPECT_EQ(session->initial_state.current_account_id(), "A2");
        for (const auto& name : site.front.server_names()) EXPECT_EQ(name, "localhost");
        EXPECT_EQ(site.server.upgrade_requests().at(1).header("Origin"), site.front.base_url());
        EXPECT_THAT(log, HasSubstr("[wire/ws-handshake-tx] url=wss://localhost:"));
        EXPECT_THAT(log, Not(HasSubstr("s3cret-pw")));

        // A trading call over the session's https client.
        auto rx = session->streamer->start();
        ASSERT_TRUE(rx);
        stream.emplace(std::move(*rx));
        quiet([&] { EXPECT_TRUE(session->handle->cancel_order("A2", "42")); });
        const auto cancels = site.server.requests_for("/api/orders/cancel");
        ASSERT_EQ(cancels.size(), 1u);
        EXPECT_EQ(cancels[0].method, "DELETE");
        EXPECT_EQ(cancels[0].header("X-CSRF-Token"), "tok123");

        // The push channel delivers over wss.
        bool quote = false;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Polls in slices of 100 ms for at most 5 seconds. Events of other kinds are skipped,
        // since the quote need not be the first to arrive.
        while (!quote && std::chrono::steady_clock::now() < deadline) {
            BrokerEvent e;
            if (stream->recv_for(100ms, e) == RecvStatus::Value)
                if (auto* p = std::get_if<event::PriceUpdate>(&e)) quote = p->quote.symbol == "AAPL";
        }
        EXPECT_TRUE(quote);
        quiet([&] { session->handle->disconnect(); });
    }
    // The stream ends with the site; nothing of it may outlive the test.
    bool closed = false;
    const auto end_by = std::chrono::steady_clock::now() + 10s;
    // Events still queued and timeouts both leave closed false, so the loop drains the stream
    // until it reports Closed or 10 seconds have passed.
    while (!closed && std::chrono::steady_clock::now() < end_by) {
        BrokerEvent e;
        closed = stream->recv_for(100ms, e) == RecvStatus::Closed;
    }
    EXPECT_TRUE(closed);
}

// The "HTTP error: " prefix shows that the connect failed at an https request and not at the
// WebSocket. With a request count of zero at the site, neither the start page nor the login was
// asked for.
TEST(TlsConnect, CertificateFaultStopsTheConnectBeforeThePasswordIsSent) {
    Site site([](TestPki& p) { return p.self_signed({"localhost"}); });
    Result<BrokerSession> session = std::unexpected(Error::io("not run"));
    quiet([&] { session = connect_with(site.config(), options()); });
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), "HTTP error: " + kSelfSigned);
    EXPECT_EQ(site.server.request_count(), 0u);
}

TEST(TlsConnect, AnUnreadableCaFileIsReportedWithItsPath) {
    Config c;
    c.broker.base_url = "https://localhost:1";
    c.broker.tls_ca_file = "/nonexistent/ca.pem";
    auto r = connect_with(c, options());
    ASSERT_FALSE(r);
    // The exact text proves that the file is read before any connection is tried; otherwise a
    // network error for port 1 would appear instead.
    EXPECT_EQ(r.error().to_string(),
              "config error: tls_ca_file /nonexistent/ca.pem cannot be read: No such file or directory");
}

TEST(TlsConnect, WireTraceShowsVersionAndCipherOncePerConnectionInDebugMode) {
    ASSERT_TRUE(kDebugOn && debug_enabled());
    TestPki pki;
    ScriptedHttpServer site;
    TlsFront front(pki.issue({"localhost"}), site.port());
    HttpClient client(HttpClient::Limits{}, TlsSettings{roots(pki.ca_file())});
    const std::string log = quiet([&] {
        // Three requests over one client should share a connection. The responses are ignored
        // because only the handshake count and the trace matter here.
        for (int i = 0; i < 3; ++i) (void)client.execute({.method = "GET", .url = front.base_url() + "/", .headers = {}, .body = ""});
    });
    EXPECT_EQ(front.handshakes(), 1u);  // one kept-alive connection
    const std::string line = "[wire/tls] server=localhost version=TLSv1.3 cipher=";
    ASSERT_THAT(log, HasSubstr(line));
    // First and last occurrence at the same position means that the line appears exactly once. The
    // searched text stops at "cipher=", so the test doesn't depend on the suite chosen.
    EXPECT_EQ(log.find(line), log.rfind(line));
}

// ---- cleartext --------------------------------------------------------------------------------

TEST(CleartextLogin, RefusedToAnotherComputerUnlessAllowed) {
    struct Row {
        std::string url;
        bool allow;
        bool refused;
    };
    // The rows cover an upper-case scheme, a missing scheme, the three loopback spellings and the
    // explicit permission. https passes without that permission.
    const std::vector<Row> rows = {
        {"http://dx.example.test", false, true},
        {"HTTP://10.1.2.3:8080/", false, true},
        {"dx.example.test/", false, true},  // no scheme: plain http
        {"http://dx.example.test", true, false},
        {"http://127.0.0.1:8080", false, false},
        {"http://localhost:8080/", false, false},
        {"http://[::1]:8080", false, false},
        {"https://dx.example.test", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        Config c;
        c.broker.base_url = row.url;
        c.broker.allow_insecure_http = row.allow;
        bool asked = false;
        ConnectOptions o = options();
        // Stops every connect that gets past the check before any network use.
        o.credentials = [&] {
            asked = true;
            return Result<Credentials>(std::unexpected(Error::login("stop here")));
        };
        auto r = connect_with(c, o);
        // Every row ends in an error, so failure alone proves nothing. Whether the credentials
        // callback was reached tells the two outcomes apart: a refusal must come before the
        // password is even asked for.
        ASSERT_FALSE(r);
        EXPECT_EQ(asked, !row.refused);
        if (row.refused) {
            const std::string host = url_host(row.url)->host;
            EXPECT_EQ(r.error().to_string(),
                      fmt::format("config error: base_url uses plain http to {}, which would send your password "
                                  "unencrypted; use https, or set allow_insecure_http = true in [broker] to accept "
                                  "that risk",
                                  host));
        }
    }
}

}  // namespace
}  // namespace velmora::dxtrade
