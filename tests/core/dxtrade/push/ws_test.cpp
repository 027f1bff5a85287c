// The push channel against a real WebSocket server on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <filesystem>

#include <boost/asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "../../../support/ws_server.hpp"
#include "dxtrade/ws.hpp"

namespace velmora::dxtrade {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ScriptedWsServer;
using test::WsReceived;
using test::WsSession;

// Tracking ids as they stand in a frame: bare, with no length in front. Two different ones let a
// test see which of them is kept.
const std::string kId1 = "0f3c2a6e-1b2d-4c5e-9f70-a1b2c3d4e5f6";
const std::string kId2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// Lists two accounts and names A1 as the current one, so tests can check the list and the
// selection separately.
const std::string kAccounts =
    R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true},"availableAccounts":[{"id":"A1","paperMoney":true},{"id":"A2"}]}})";

// The first wait (1500 ms) is longer than one read (1000 ms), so a drain without an account list
// needs more than one read. The wait after the list is much shorter, which lets a test tell by the
// time taken which of the two ended the drain.
Timings short_timings() {
    Timings t;
    t.drain_for_accounts = 1500ms;
    t.drain_after_accounts = 400ms;
    t.read_timeout = 1000ms;
    t.open_timeout = 5000ms;
    t.write_timeout = 5000ms;
    t.close_wait = 500ms;
    return t;
}

// Joins the parts with bars and puts the byte count in front of those that start with a brace. For
// example, the parts abc and {} become abc|2|{}, because only the second is taken for JSON.
std::string frame(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += "|";
        if (p.starts_with("{")) out += std::to_string(p.size()) + "|";
        out += p;
    }
    return out;
}

TEST(WsUrl, ChannelUrlAndHost) {
    // The scheme follows the base URL: https becomes wss and http becomes ws, while host and port
    // stay as they are.
    EXPECT_EQ(ws_base_url("https://dx.example.com"), "wss://dx.example.com");
    EXPECT_EQ(ws_base_url("http://127.0.0.1:8080"), "ws://127.0.0.1:8080");
    // The path of the base URL is kept in front of the connector path, and the second argument
    // becomes the tracking id in the query.
    EXPECT_EQ(channel_url("https://dx.example.com/web", "0"),
              "wss://dx.example.com/web/client/connector?X-Atmosphere-tracking-id=0"
              "&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
              "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8"
              "&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false");
    // The port is part of the result when the URL has one and the path is cut off. A URL without a
    // scheme works too.
    EXPECT_EQ(host_header("https://dx.example.com:8443/web/x"), "dx.example.com:8443");
    EXPECT_EQ(host_header("http://127.0.0.1:9"), "127.0.0.1:9");
    EXPECT_EQ(host_header("dx.example.com/a"), "dx.example.com");
}

TEST(WsConnect, SendsThePageUpgradeHeadersAndTracesTheHandshake) {
    ScriptedWsServer server;
    testing::internal::CaptureStderr();
    auto ch = ws_connect(server.base_url(), "JSESSIONID=s3cret; dx=t0ken", short_timings());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ch) << ch.error().to_string();

    const auto up = server.upgrade_requests().at(0);
    EXPECT_EQ(up.target, channel_url("", "0"));  // an empty base leaves the path and query
    std::vector<std::string> names;
    for (const auto& [n, v] : up.headers) names.push_back(n);
    // The whole list is compared, so an added, missing or moved header fails the test, not just a
    // wrong value.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                               "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
    EXPECT_EQ(up.header("Host"), host_header(server.base_url()));
    EXPECT_EQ(up.header("Cookie"), "JSESSIONID=s3cret; dx=t0ken");
    EXPECT_EQ(up.header("Origin"), server.base_url());
    EXPECT_FALSE(up.has_header("User-Agent"));

    // The trace shows the URL and the headers but replaces the cookie's value with asterisks. The
    // real value must still reach the server, which the Cookie check above covers.
    EXPECT_THAT(err, HasSubstr("[wire/ws-handshake-tx] url=" + channel_url(server.base_url(), "0") +
                               " headers=[host=\"" + host_header(server.base_url()) +
                               "\", cookie=\"***\", origin="));
    EXPECT_THAT(err, HasSubstr("[wire/ws-handshake] status=101 headers=[upgrade=\"websocket\""));
    EXPECT_THAT(err, Not(HasSubstr("s3cret")));
}

TEST(WsConnect, Failures) {
    ScriptedWsServer server;
    // A line break inside the cookie would start another header line in the request. The client
    // has to reject it while building the request, so nothing reaches the server.
    auto bad = ws_connect(server.base_url(), "a=b\r\nX-Evil: 1", short_timings());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Error::Kind::WebSocket);
    EXPECT_THAT(bad.error().to_string(), HasSubstr("WebSocket error: Failed to build WS request: "));
    // This check has to stay ahead of the next connection, which does send an upgrade request.
    EXPECT_TRUE(server.upgrade_requests().empty());

    server.refuse_upgrades(403);
    auto refused = ws_connect(server.base_url(), "", short_timings());
    ASSERT_FALSE(refused);
    // A refused upgrade is reported with its status code and reason, so the caller can tell it
    // from a transport failure.
    EXPECT_EQ(refused.error().to_string(), "WebSocket error: HTTP error: 403 Forbidden");

    // TLS is spoken for https base URLs: a plain server cannot complete it.
    auto tls = ws_connect("https://127.0.0.1:" + std::to_string(server.port()), "", short_timings());
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().kind(), Error::Kind::WebSocket);

    unsigned short closed_port;
    {
        ScriptedWsServer gone;
        // The server lives only in this block. Its port is remembered and the server destroyed,
        // which leaves a port with no listener, so the TCP connection itself fails.
        closed_port = gone.port();
    }
    auto refused_tcp = ws_connect("http://127.0.0.1:" + std::to_string(closed_port), "", short_timings());
    ASSERT_FALSE(refused_tcp);
    EXPECT_EQ(refused_tcp.error().kind(), Error::Kind::WebSocket);
}

TEST(WsChannel, ReadsWholeMessagesWithinTheTimeLimitAndAnswersPingsOnce) {
    ScriptedWsServer server;
    auto ch = ws_connect(server.base_url(), "", short_timings());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(server.wait_for_sessions(1));
    auto s = server.session(0);

    // Silence is a timeout, and the channel stays usable afterwards.
    auto silent = (*ch)->read(100ms);
    ASSERT_FALSE(silent);
    // The timeout flag is what tells a caller that it may simply read again.
    EXPECT_TRUE(silent.error().timeout);

    // Far longer than the part of a text that the log prints, so the test can check that only the
    // log line is shortened and the payload arrives whole.
    const std::string big(300000, 'x');
    ASSERT_TRUE(s->send_text(big));
    ASSERT_TRUE(s->send_ping("p1"));
    // The length is given explicitly because the second byte is zero, where a plain C string would
    // end.
    ASSERT_TRUE(s->send_binary(std::string("\xff\x00", 2)));

    testing::internal::CaptureStderr();
    auto m1 = (*ch)->read();
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->opcode, WsOpcode::Text);
    EXPECT_EQ(m1->payload.size(), big.size());
    auto m2 = (*ch)->read();
    ASSERT_TRUE(m2);
    // A Ping is handed to the caller like any other message, and the reply is the caller's to
    // send, as the next steps do.
    EXPECT_EQ(m2->opcode, WsOpcode::Ping);
    EXPECT_EQ(m2->payload, "p1");
    ASSERT_TRUE(ws_send(**ch, WsMessage::pong(m2->payload)));
    auto m3 = (*ch)->read();
    ASSERT_TRUE(m3);
    EXPECT_EQ(m3->opcode, WsOpcode::Binary);
    const std::string err = testing::internal::GetCapturedStderr();
    // The log shows the first 16384 of 300000 characters but still gives the full length.
    EXPECT_THAT(err, HasSubstr("[wire/ws-rx] opcode=Text len=300000 text(truncated 16384/300000)=\"xxx"));
    EXPECT_THAT(err, HasSubstr("[wire/ws-rx] opcode=Ping len=2 text=\"p1\""));
    EXPECT_THAT(err, HasSubstr("[wire/ws-tx] opcode=Pong len=2 text=\"p1\""));
    EXPECT_THAT(err, HasSubstr("[wire/ws-rx] opcode=Binary len=2 hex=ff00"));

    // Exactly one Pong reached the server.
    ASSERT_TRUE(s->send_text("after"));
    auto m4 = (*ch)->read();
    ASSERT_TRUE(m4);
    EXPECT_EQ(m4->payload, "after");
    // Comparing the whole list also catches a Pong sent by the channel in addition to the explicit
    // one.
    EXPECT_EQ(s->pongs(), std::vector<std::string>{"p1"});

    // What the client sends arrives as sent.
    ASSERT_TRUE(ws_send(**ch, WsMessage::text("hello")));
    EXPECT_EQ(s->wait_text(2s), "hello");
}

TEST(WsChannel, ServerCloseThenClosedAndLocalClose) {
    ScriptedWsServer server;
    auto ch = ws_connect(server.base_url(), "", short_timings());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(server.wait_for_sessions(1));
    // The Close is sent from a second thread so that the client can already be reading while
    // send_close runs. The lambda holds its own copy of the session pointer.
    std::thread closer([s = server.session(0)] { s->send_close(1000, "bye"); });
    testing::internal::CaptureStderr();
    auto m = (*ch)->read(2s);
    const std::string err = testing::internal::GetCapturedStderr();
    closer.join();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->opcode, WsOpcode::Close);
    ASSERT_TRUE(m->close);
    EXPECT_EQ(m->close->code, 1000);
    EXPECT_EQ(m->close->reason, "bye");
    // The logged length is that of the reason alone, three characters for "bye"; the two bytes of
    // the code are not included.
    EXPECT_THAT(err, HasSubstr(R"([wire/ws-rx] opcode=Close len=3 text="code=Normal reason=\"bye\"")"));
    auto after = (*ch)->read(100ms);
    ASSERT_FALSE(after);
    // Not a timeout, so a loop that retries on timeouts stops here. The Close itself was delivered
    // as a message, and only the read after it fails.
    EXPECT_FALSE(after.error().timeout);
    EXPECT_EQ(after.error().category, "ConnectionClosed");

    // A local close sends a Close without code.
    auto ch2 = ws_connect(server.base_url(), "", short_timings());
    ASSERT_TRUE(ch2);
    // Sessions are counted from the start of the server, so the second connection is number 1 even
    // though the first has ended.
    ASSERT_TRUE(server.wait_for_sessions(2));
    (*ch2)->close();
    auto ended = server.session(1)->wait_closed(2s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, WsReceived::Kind::Close);
    EXPECT_EQ(ended->close_code, 0);
    auto used = (*ch2)->read(100ms);
    ASSERT_FALSE(used);
    // Reading after a local close gives a different category from reading after the server's
    // close, which keeps the two causes apart.
    EXPECT_EQ(used.error().category, "AlreadyClosed");
}

TEST(WsChannel, ABrokenConnectionIsNoTimeout) {
    ScriptedWsServer server;
    auto ch = ws_connect(server.base_url(), "", short_timings());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(server.wait_for_sessions(1));
    // No Close frame is sent, so the read must fail with an Io category and must not look like
    // mere silence.
    server.session(0)->drop();
    auto m = (*ch)->read(2s);
    ASSERT_FALSE(m);
    EXPECT_FALSE(m.error().timeout);
    EXPECT_THAT(m.error().category, testing::StartsWith("Io/"));
}

// ---- what arrives while a write is failing ----------------------------------------------

namespace stalled {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The client's end of a loopback connection: the socket of this process
// whose local port is `port`.
int socket_with_local_port(std::uint16_t port) {
    // Both ends of the connection live in this process, so its own descriptor table contains the
    // client's socket. The server's accepted socket has the listening port as its local port and
    // therefore does not match.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(e.path().filename().string());
        } catch (const std::exception&) {
            // An entry whose name is not a number cannot be a descriptor and is skipped.
            continue;
        }
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // getsockname fails for descriptors that are not sockets, which filters out files and
        // pipes. The port is stored in network byte order and has to be converted before the
        // comparison.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

// A server that accepts the upgrade and then reads nothing more, so that a
// large write of the client fills the socket buffers and blocks. Once the
// client's bytes arrive it sends `last` (one raw server frame), waits until
// the client has taken the frame off its socket, and resets the connection:
// the blocked write fails after the client's pending read took the frame in.
class StalledPeer {
public:
    // The steps are done one by one because the buffer size must be set before listening: accepted
    // connections take it over, and the window is negotiated while they are being set up.
    explicit StalledPeer(std::string last) {
        acceptor_.open(tcp::v4());
        // A small window, so the client's write blocks early.
        acceptor_.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        // The frame is moved into the lambda, so the thread owns it for as long as the script
        // runs.
        thread_ = std::thread([this, last = std::move(last)] { run(last); });
    }
    ~StalledPeer() {
        // If no client ever connected, the thread still sits in accept and the join would wait
        // forever. A short connection to its own port lets it go on and finish.
        if (!accepted_) {
            // Wakes the accept that no client reached.
            beast::error_code ignored;
            tcp::socket poke(ioc_);
            poke.connect(acceptor_.local_endpoint(), ignored);
        }
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // Empty when the script ran through; else where it stopped.
    std::string problem() const {
        // The text is written by the peer's thread and read by the test, hence the lock and the
        // returned copy.
        std::lock_guard lk(mu_);
        return problem_;
    }

private:
    template <class Pred>
    static bool poll_until(Pred pred) {
        // Gives up after 20 s and returns false, so a stuck script ends with a message instead of
        // hanging. The condition is tested before the time, so one that already holds succeeds at
        // once.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void fail(std::string what) {
        // Only records where the script stopped; the `return fail(...)` in run() is what ends it.
        // Leaving run() also destroys the connection, so the client's blocked write does not have
        // to wait for its own limit.
        std::lock_guard lk(mu_);
        problem_ = std::move(what);
    }

    void run(const std::string& last) {
        beast::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        // Set even when accept failed, because the destructor only needs to know that the thread
        // is no longer blocked there.
        accepted_ = true;
        if (ec) return fail("accept: " + ec.message());
        beast::websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept(ec);
        if (ec) return fail("upgrade: " + ec.message());
        // After the upgrade the script works on the raw socket, so that the prepared frame goes
        // out byte for byte and the client's data is never consumed.
        tcp::socket& s = ws.next_layer();
        // Bytes waiting here show that the client's large write has begun. They are only counted,
        // not read, so the window stays full and the write stays blocked. An error also ends the
        // wait and is reported the same way.
        if (!poll_until([&] { return s.available(ec) > 0 || ec; }) || ec) return fail("no write from the client");
        asio::write(s, asio::buffer(last), ec);
        if (ec) return fail("send: " + ec.message());
        int unacked = 0;
        // SIOCOUTQ gives the bytes not yet acknowledged. Zero means that the frame has arrived in
        // the client's receive buffer. Without this wait the next check could find that buffer
        // empty simply because the frame was still on its way.
        if (!poll_until([&] { return ioctl(s.native_handle(), SIOCOUTQ, &unacked) == 0 && unacked == 0; }))
            return fail("the frame never reached the client");
        // The remote port of this end is the local port of the client's end, which is how its
        // descriptor is found.
        const int client = socket_with_local_port(s.remote_endpoint(ec).port());
        if (client < 0) return fail("the client's socket was not found");
        int unread = 0;
        // FIONREAD counts what is still unread on the client's side. Once it is zero, the client's
        // pending read has taken the frame, and a reset can no longer discard it.
        if (!poll_until([&] { return ioctl(client, FIONREAD, &unread) == 0 && unread == 0; }))
            return fail("the client never read the frame");
        // Lingering for zero seconds makes close send a reset instead of an orderly end, so the
        // blocked write fails at once.
        s.set_option(asio::socket_base::linger(true, 0), ec);
        s.close(ec);
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    // Set by the peer's thread and read by the destructor without the mutex, so it has to be
    // atomic.
    std::atomic<bool> accepted_{false};
    mutable std::mutex mu_;
    std::string problem_;
    std::thread thread_;
};

// Builds an unfragmented, unmasked frame: the first byte is the final bit plus the opcode (0x80 |
// 0x1 = 0x81), the second the length. This form holds only for payloads up to 125 bytes, since 126
// and 127 announce a longer length field.
std::string server_frame(std::uint8_t opcode, std::string payload) {
    std::string out{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())};
    return out + payload;
}

}  // namespace stalled

TEST(WsChannel, WhatArrivedBeforeAWriteFailedIsHandedOutFirst) {
    using stalled::server_frame;
    // One frame to be received while a write is failing, with the message expected from it. For
    // the Close, the bytes 0x0f 0xa1 are the code in network order, 15 * 256 + 161 = 4001, and the
    // rest is the reason, so the payload is expected to be empty.
    struct Case {
        const char* name;
        std::string frame;
        WsOpcode opcode;
        std::string payload;
        std::optional<WsCloseFrame> close;
    };
    const Case cases[] = {
        {"text", server_frame(0x1, "last words"), WsOpcode::Text, "last words", std::nullopt},
        {"close", server_frame(0x8, std::string("\x0f\xa1", 2) + "session replaced"), WsOpcode::Close, "",
         WsCloseFrame{4001, "session replaced"}},
    };
    Timings timings = short_timings();
    timings.write_timeout = 60s;  // the write fails by the reset, never by its limit
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh peer for each case, because its script serves one connection and ends with the
        // reset. It is declared before the channel and so outlives it.
        stalled::StalledPeer peer(c.frame);
        auto ch = ws_connect(peer.base_url(), "", timings);
        ASSERT_TRUE(ch) << ch.error().to_string();
        // As on the stream thread: a read outlives its time limit and stays pending.
        auto idle = (*ch)->read(10ms);
        ASSERT_FALSE(idle);
        ASSERT_TRUE(idle.error().timeout);

        // Keeps the trace of the large message out of the test output; the text is dropped.
        testing::internal::CaptureStderr();
        // 8 MiB is far more than the peer's small window leaves room for, so the write blocks
        // until the connection is reset.
        auto sent = (*ch)->send(WsMessage::text(std::string(8 << 20, 'x')));
        auto m = (*ch)->read(2s);
        auto after = (*ch)->read(100ms);
        testing::internal::GetCapturedStderr();

        // Checked first, because a script that stopped early also makes the write fail, and its
        // message names the real cause.
        ASSERT_EQ(peer.problem(), "");
        ASSERT_FALSE(sent) << "the write should have failed";
        // The send failed, yet the frame taken in before that must still come out of the next
        // read, or the server's last message would be lost.
        ASSERT_TRUE(m) << m.error().category << ": " << m.error().text;
        EXPECT_EQ(m->opcode, c.opcode);
        EXPECT_EQ(m->payload, c.payload);
        ASSERT_EQ(m->close.has_value(), c.close.has_value());
        if (c.close) {
            EXPECT_EQ(m->close->code, c.close->code);
            EXPECT_EQ(m->close->reason, c.close->reason);
        }
        // Then the end, not a time-out.
        ASSERT_FALSE(after);
        EXPECT_FALSE(after.error().timeout);
    }
}

// ---- the initial drain -------------------------------------------------------------------

TEST(Handshake, DrainsUntilTheAccountListAndAShortWhileAfter) {
    ScriptedWsServer server;
    // The script has to be in place before handshake() connects.
    server.add_session_script([](WsSession& s) {
        s.send_text(frame({kId1}));
        s.send_text(frame({kId2, R"({"type":"ACCOUNT_METRICS","accountId":"A1","body":{"allMetrics":{"equity":5}}})"}));
        // The pauses place the messages in the two phases. The account list comes after about 100
        // ms and ends the first phase; the next message follows 100 ms later, well inside the 400
        // ms of the second.
        std::this_thread::sleep_for(100ms);
        s.send_text(frame({kAccounts}));
        std::this_thread::sleep_for(100ms);
        s.send_text(frame({kId1, R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["L1"]}})"}));
        // The server keeps the connection open, so the handshake ends by its own time limits and
        // not because the peer left.
        s.wait_closed(10s);
    });
    const auto t = short_timings();
    const auto start = std::chrono::steady_clock::now();
    auto r = handshake(server.base_url(), "", t);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->tracking_id, kId2);  // the later id of phase A; phase B's is ignored
    EXPECT_EQ(r->state.status, "Connected");
    EXPECT_TRUE(r->state.connected);
    EXPECT_EQ(r->state.current_account_id(), "A1");
    EXPECT_EQ(r->state.accounts.size(), 2u);
    // Came after the account list, so it proves that messages of the second phase still reach the
    // state.
    EXPECT_EQ(r->state.short_locate_destinations, std::vector<std::string>{"L1"});
    // Came before the account list, so metrics must be kept even when the accounts are not yet
    // known.
    EXPECT_EQ(r->state.metrics_cache.at("A1").equity, 5.0);
    EXPECT_GE(took, 100ms + t.drain_after_accounts);  // the list came after a 100 ms pause
}

TEST(Handshake, EndsAfterTheFirstWaitWithoutAnAccountList) {
    ScriptedWsServer server;
    server.add_session_script([](WsSession& s) {
        // A Ping is traffic but no account list, so it must neither end the first wait nor make it
        // fail.
        s.send_ping("x");
        s.wait_closed(10s);
    });
    const auto t = short_timings();
    const auto start = std::chrono::steady_clock::now();
    auto r = handshake(server.base_url(), "", t);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    // Without any id in the messages the tracking id stays empty, and the handshake still
    // succeeds.
    EXPECT_EQ(r->tracking_id, "");
    EXPECT_EQ(r->state.status, "Connected");
    EXPECT_FALSE(r->state.current_account);
    EXPECT_GE(took, t.drain_for_accounts);
    EXPECT_LT(took, t.drain_for_accounts + t.read_timeout);  // reads stop at the deadline
}

TEST(Handshake, CloseBeforeTheAccountListFailsAfterItDoesNot) {
    {
        ScriptedWsServer server;
        server.add_session_script([](WsSession& s) {
            s.send_text(frame({kId1}));
            s.send_close(1008, "stale");
        });
        auto r = handshake(server.base_url(), "", short_timings());
        ASSERT_FALSE(r);
        // A Close before the account list is the one early end in this test that counts as a
        // failure.
        EXPECT_EQ(r.error().to_string(),
                  "WebSocket error: server closed connection during handshake (stale session)");
    }
    {
        ScriptedWsServer server;
        server.add_session_script([](WsSession& s) {
            // Id and account list share one frame, so the Close that follows falls into the second
            // phase and only ends the drain early.
            s.send_text(frame({kId1, kAccounts}));
            s.send_close(1000, "");
        });
        auto r = handshake(server.base_url(), "", short_timings());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->state.current_account_id(), "A1");
        EXPECT_EQ(r->tracking_id, kId1);
    }
    {
        // A broken connection before the account list is no failure either.
        ScriptedWsServer server;
        server.add_session_script([](WsSession& s) {
            s.send_text(frame({kId1}));
            s.drop();
        });
        auto r = handshake(server.base_url(), "", short_timings());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->tracking_id, kId1);
        // Success therefore does not promise an account: callers have to check current_account
        // before they use it.
        EXPECT_FALSE(r->state.current_account);
    }
}

// ---- TLS --------------------------------------------------------------------------------

namespace tls_test {

namespace asio = boost::asio;

// A self-signed certificate for "localhost", made fresh for the test.
struct SelfSigned {
    // Both pointers are owned by this object and freed in its destructor, so it must not be
    // copied.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SelfSigned() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from a minute ago until an hour from now, so that the dates give no reason to
        // refuse the certificate.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Using the subject as the issuer and signing with the certificate's own key is what makes
        // it self-signed.
        X509_set_issuer_name(cert, name);
        // The signature covers the fields set above, so it has to come last.
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

}  // namespace tls_test

TEST(WsConnect, TlsVerifiesTheServerCertificateAndSendsTheServerName) {
    using tcp = boost::asio::ip::tcp;
    namespace ssl = boost::asio::ssl;
    tls_test::SelfSigned pki;
    ssl::context ctx(ssl::context::tls_server);
    // The context takes its own references to the certificate and the key, so pki can still free
    // its own at the end.
    ASSERT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), pki.cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), pki.key), 1);

    boost::asio::io_context ioc;
    // Already listening once constructed, so the client can connect before the thread reaches
    // accept.
    tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::string server_name;
    std::thread server([&] {
        boost::system::error_code ec;
        ssl::stream<tcp::socket> stream(acceptor.accept(), ctx);
        stream.handshake(ssl::stream_base::server, ec);  // fails: the client refuses the certificate
        // The name comes from the client's first message, so it is available even though the
        // handshake failed. A client that sent none gives a null pointer, and server_name stays
        // empty.
        if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name))
            server_name = sni;
    });
    auto r = ws_connect("https://localhost:" + std::to_string(port), "", short_timings());
    // The thread writes server_name, so it must have finished before the test reads it.
    server.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::WebSocket);
    // The message names the host, the reason for the refusal and the setting that helps, so a
    // change of wording has to be made here too.
    EXPECT_EQ(r.error().to_string(),
              "WebSocket error: TLS: the certificate of localhost is not trusted (self-signed); if your broker "
              "uses a private CA, set tls_ca_file");
    EXPECT_EQ(server_name, "localhost");
}

}  // namespace
}  // namespace velmora::dxtrade

TEST(Timings, TheProductDefaultsArePinned) {
    // Tests run with shorter timings; the product must keep these.
    using std::chrono::milliseconds;
    // A const object without an initialiser compiles only if the type supplies the defaults
    // itself, so what is compared below are exactly the values that code gets when it changes
    // nothing. The comparison is by duration, so a default written as 12s equals 12000 ms.
    const velmora::dxtrade::Timings t;
    EXPECT_EQ(t.drain_for_accounts, milliseconds(12000));
    EXPECT_EQ(t.drain_after_accounts, milliseconds(3000));
    EXPECT_EQ(t.read_timeout, milliseconds(15000));
    EXPECT_EQ(t.switch_pause, milliseconds(2000));
    EXPECT_EQ(t.switch_drain, milliseconds(2000));
    EXPECT_EQ(t.switch_read_timeout, milliseconds(500));
    EXPECT_EQ(t.route_pause, milliseconds(500));
    EXPECT_EQ(t.stream_read_timeout, milliseconds(5000));
    EXPECT_EQ(t.periodic_report, milliseconds(30000));
    EXPECT_EQ(t.open_timeout, milliseconds(30000));
    EXPECT_EQ(t.write_timeout, milliseconds(30000));
    EXPECT_EQ(t.close_wait, milliseconds(1000));
}
