// The stream thread against a real WebSocket server on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../../../support/ws_server.hpp"
#include "dxtrade/stream.hpp"

namespace velmora::dxtrade {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ScriptedWsServer;
using test::WsReceived;

// Only the fields set here differ from the defaults. The 200 ms read timeout makes silence show up
// quickly, while the 30 s report interval keeps PERIODIC lines out of tests that run for a few
// seconds.
Timings stream_timings() {
    Timings t;
    t.stream_read_timeout = 200ms;
    t.periodic_report = 30s;
    t.open_timeout = 5s;
    t.write_timeout = 5s;
    t.close_wait = 500ms;
    return t;
}

// A connected client and its stream thread, reduced to the server side (session) and the receiving
// end (rx). The server is declared first, so it is destroyed last, after the receiver has gone.
struct Streaming {
    ScriptedWsServer server;
    std::shared_ptr<test::WsSession> session;
    EventReceiver rx;

    explicit Streaming(Timings t = stream_timings()) {
        auto ch = ws_connect(server.base_url(), "", t);
        EXPECT_TRUE(ch);
        // The session must be registered on the server before session(0) can be asked for it.
        EXPECT_TRUE(server.wait_for_sessions(1));
        session = server.session(0);
        // The streamer is local to this constructor while the tests go on reading from rx, so the
        // running stream must not depend on the streamer object staying alive.
        DxTradeStreamer streamer(std::move(*ch), t);
        auto r = streamer.start();
        EXPECT_TRUE(r);
        rx = std::move(*r);
        EXPECT_FALSE(streamer.start());  // only once
    }

    // The next event that is not a Heartbeat.
    std::optional<BrokerEvent> next(std::chrono::milliseconds timeout = 3s) {
        // The deadline is fixed once, so skipped heartbeats do not extend it. It is checked
        // between waits of up to 100 ms, which means a call can overrun by about that much. An
        // empty result means either a closed channel or no event in time.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            BrokerEvent e;
            const auto st = rx.recv_for(100ms, e);
            if (st == RecvStatus::Closed) return std::nullopt;
            if (st == RecvStatus::Value && !std::holds_alternative<event::Heartbeat>(e)) return e;
        }
        return std::nullopt;
    }
    // Waits until the thread has dropped its sending end.
    bool ended(std::chrono::milliseconds timeout = 5s) {
        // Events that are still queued are read and discarded; only Closed counts as the end.
        // False means that the time ran out first.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            BrokerEvent e;
            if (rx.recv_for(100ms, e) == RecvStatus::Closed) return true;
        }
        return false;
    }
};

// Captured standard error once `done` holds (lines come from the stream thread).
template <class Done>
std::string capture_until(Done done) {
    // The capture takes the standard error of the whole process, which is how lines from the
    // stream thread get in. It also means that `done` must wait until the expected lines are
    // written, since later ones are lost. A failing ASSERT inside a `done` lambda leaves only that
    // lambda, so the capture is still ended here.
    testing::internal::CaptureStderr();
    done();
    return testing::internal::GetCapturedStderr();
}

// One text frame holding three messages, two quotes and an account switch, separated by bars. It
// lets a test tell what is counted per frame from what is counted per message.
const std::string kQuotes =
    R"(40|{"type":"QUOTE","body":[{"symbol":"A","bid":1}]}|40|{"type":"QUOTE","body":[{"symbol":"B","bid":2}]}|)"
    R"(45|{"type":"ACCOUNT_SWITCHED","body":{"accountId":"A2"}})";

TEST(SessionStats, CountsGapsBytesAndKinds) {
    using C = SessionStats::Clock;
    // Times are passed in rather than read from the clock, so gaps of a minute are tested without
    // waiting.
    const auto t0 = C::time_point{} + 1000s;
    SessionStats s(t0);
    // Five messages give four gaps, because the first has no predecessor: 0 s, 1 s, 5 s (6 - 1)
    // and 60 s (66 - 6). A gap equal to a bucket's lower bound belongs to that bucket, which
    // yields [1, 1, 1, 0, 0, 1].
    s.record_recv("Quotes", 100, t0);
    s.record_recv("Quotes", 0, t0);
    s.record_recv("Orders", 0, t0 + 1s);      // exactly 1 s: the higher bucket
    // A message without a kind still counts in msgs and bytes but is left out of top_types.
    s.record_recv(std::nullopt, 7, t0 + 6s);  // 5 s
    s.record_recv("Quotes", 3, t0 + 66s);     // 60 s
    s.pings = 2;
    s.last_send = t0 + 60s;
    // At t0 + 70 s the last receipt was at 66 and the last send at 60, hence ages of 4 s and 10 s.
    // An age of -1s stands for something that has not happened yet. The bytes are 100 + 0 + 0 + 7
    // + 3 = 110.
    EXPECT_EQ(s.dump_text("PERIODIC", t0 + 70s),
              "[ws/diag] PERIODIC session_age=70s last_recv_age=4s last_send_age=10s last_X_age=-1s "
              "msgs=5 bytes=110 pings=2 X_sent=0 X_fail=0 gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[1, 1, 1, 0, 0, 1] "
              "top_types=[Quotes=3,Orders=1]");
    SessionStats fresh(t0);
    EXPECT_THAT(fresh.dump_text("X", t0), HasSubstr("last_recv_age=-1s last_send_age=-1s"));
    for (int i = 0; i < 10; ++i) fresh.record_recv("K" + std::to_string(i), 0, t0);
    const std::string line = fresh.dump_text("X", t0);
    // Counting the equals signs counts the entries: eleven belong to the fixed fields, gaps and
    // top_types included, and each listed kind adds one. Ten kinds were recorded, so 19 rather
    // than 21 shows that the list was cut.
    EXPECT_EQ(std::count(line.begin(), line.end(), '='), 11 + 8);  // at most 8 kinds
}

TEST(Stream, DeliversEventsInOrderAndCountsAThreeMessageFrame) {
    Streaming st;
    ASSERT_TRUE(st.session->send_text(kQuotes));
    auto e1 = st.next();
    auto e2 = st.next();
    auto e3 = st.next();
    ASSERT_TRUE(e1 && e2 && e3);
    EXPECT_EQ(std::get<event::PriceUpdate>(*e1).quote.symbol, "A");
    EXPECT_EQ(std::get<event::PriceUpdate>(*e2).quote.symbol, "B");
    EXPECT_EQ(std::get<event::AccountSwitched>(*e3).account_id, "A2");

    const std::string err = capture_until([&] {
        // The stream thread must write its last lines before it drops its sending end, because the
        // capture stops as soon as ended() sees the channel closed.
        st.session->send_close(1000, "bye");
        EXPECT_TRUE(st.ended());
    });
    EXPECT_THAT(err, HasSubstr(R"([ws/diag] DISCONNECT_CAUSE=server_close_frame code=Normal reason="bye")"));
    EXPECT_THAT(err, HasSubstr("[ws/diag] DISCONNECT_SERVER_CLOSE session_age=0s"));
    // The frame's bytes are counted once although it holds three messages. The messages are
    // recorded one after another, so the second and third each add a gap under one second and the
    // first adds none.
    EXPECT_THAT(err, HasSubstr(fmt::format("msgs=3 bytes={} pings=0 X_sent=0 X_fail=0 "
                                           "gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[2, 0, 0, 0, 0, 0] "
                                           "top_types=[Quotes=2,AccountSwitched=1]",
                                           kQuotes.size())));
    EXPECT_THAT(err, HasSubstr("[ws/diag] stream EXIT reason=server_close_frame session_age=0s"));
    // The client logs a Close of its own even when the server closed first, and the reason names
    // the cause of the exit.
    EXPECT_THAT(err, HasSubstr("[wire/ws-tx] opcode=Close len=0 local_initiated reason=stream_exit/server_close_frame"));
}

TEST(Stream, SilenceGivesHeartbeatsAndPingsGetOnePong) {
    Streaming st;
    int beats = 0;
    BrokerEvent e;
    const auto start = std::chrono::steady_clock::now();
    // With a 200 ms read timeout two heartbeats are due well within a second; the 5 s limit only
    // stops a failing run from hanging.
    while (beats < 2 && std::chrono::steady_clock::now() - start < 5s)
        if (st.rx.recv_for(1s, e) == RecvStatus::Value && std::holds_alternative<event::Heartbeat>(e)) ++beats;
    EXPECT_EQ(beats, 2);

    const std::string err = capture_until([&] {
        ASSERT_TRUE(st.session->send_ping("k1"));
        auto r = st.session->wait_received(3s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, WsReceived::Kind::Pong);
        std::this_thread::sleep_for(300ms);  // a second Pong would have arrived by now
    });
    // The whole list is compared, so a second Pong with the same payload would fail the test just
    // as a missing one would.
    EXPECT_EQ(st.session->pongs(), std::vector<std::string>{"k1"});
    EXPECT_THAT(err, HasSubstr("[ws/diag] WS_PING received ping#1 session_age=0s pong_sent=true"));
    EXPECT_THAT(err, HasSubstr(R"([wire/ws-tx] opcode=Pong len=2 text="k1")"));
}

TEST(Stream, ABrokenConnectionEndsTheThread) {
    Streaming st;
    const std::string err = capture_until([&] {
        // The connection goes away without a Close frame, so the thread has to report a read error
        // instead of a server close.
        st.session->drop();
        EXPECT_TRUE(st.ended());
    });
    EXPECT_THAT(err, HasSubstr("[ws/diag] DISCONNECT_CAUSE=read_error category=Io/"));
    EXPECT_THAT(err, HasSubstr("[ws/diag] DISCONNECT_READ_ERR "));
    EXPECT_THAT(err, HasSubstr("[ws/diag] stream EXIT reason=read_error"));
    EXPECT_THAT(err, HasSubstr("local_initiated reason=stream_exit/read_error"));
}

TEST(Stream, ADroppedReceiverEndsTheThreadAndClosesTheChannel) {
    {
        // At the next event it tries to send.
        Streaming st;
        const std::string err = capture_until([&] {
            // Closing the receiver does not wake the thread, which finds out only when it next
            // tries to deliver something. The quotes sent right after give it an event to deliver.
            st.rx.close();
            ASSERT_TRUE(st.session->send_text(kQuotes));
            auto end = st.session->wait_closed(3s);
            ASSERT_TRUE(end);
            EXPECT_EQ(end->kind, WsReceived::Kind::Close);
            // Code 0 means that the Close frame carried no code.
            EXPECT_EQ(end->close_code, 0);
        });
        EXPECT_THAT(err, HasSubstr("[ws/diag] CHANNEL_DISCONNECTED session_age="));
        // The line break at the end matters: without it the text would also match the reason
        // channel_disconnected_on_timeout, which belongs to the other case.
        EXPECT_THAT(err, HasSubstr("local_initiated reason=channel_disconnected\n"));
        // Leaving because the receiver is gone has its own log line and skips the common EXIT
        // line.
        EXPECT_THAT(err, Not(HasSubstr("stream EXIT")));
    }
    {
        // At the next silent period.
        Streaming st;
        const std::string err = capture_until([&] {
            // Nothing is sent here, so the thread notices the closed receiver when the read times
            // out and it has silence to report.
            st.rx.close();
            auto end = st.session->wait_closed(3s);
            ASSERT_TRUE(end);
            EXPECT_EQ(end->kind, WsReceived::Kind::Close);
        });
        EXPECT_THAT(err, HasSubstr("[ws/diag] CHANNEL_DISCONNECTED_ON_TIMEOUT "));
        EXPECT_THAT(err, HasSubstr("local_initiated reason=channel_disconnected_on_timeout"));
    }
}

TEST(Stream, StartLineAndPeriodicReport) {
    Timings t = stream_timings();
    t.periodic_report = 300ms;
    std::string err = capture_until([&] {
        // The stream is created inside the capture because the START line is written as soon as
        // the thread runs.
        Streaming st(t);
        // Long enough for at least one report at an interval of 300 ms.
        std::this_thread::sleep_for(700ms);
        st.rx.close();
        // Waiting for the client's Close lets the thread finish before the server is destroyed and
        // the capture ends.
        st.session->wait_closed(3s);
    });
    // The interval is printed in whole seconds, so 300 ms appears as 0.
    EXPECT_THAT(err, HasSubstr("[ws/diag] stream START keepalive_secs=DISABLED http_refresh_secs=DISABLED periodic_log_secs=0"));
    EXPECT_THAT(err, HasSubstr("[ws/diag] PERIODIC session_age=0s"));
}

}  // namespace
}  // namespace velmora::dxtrade

namespace velmora::dxtrade {
namespace {

// A server that completes the upgrade and then neither sends nor reads: a
// peer gone without closing the socket. Its Pings are never answered.
class SilentPeer {
public:
    // Port 0 lets the system choose a free port. The acceptor is already listening when the thread
    // starts, so url() can be used as soon as the constructor returns.
    SilentPeer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            boost::beast::error_code ec;
            boost::asio::ip::tcp::socket sock(io_);
            acceptor_.accept(sock, ec);
            if (ec) return;
            ws_.emplace(std::move(sock));
            ws_->accept(ec);
            std::unique_lock lk(mu_);
            // Holds the socket open without reading until the destructor sets done_. The predicate
            // covers both spurious wake-ups and a notification sent before the wait began.
            cv_.wait(lk, [&] { return done_; });
        });
    }
    ~SilentPeer() {
        {
            // The flag is set under the mutex so that the change cannot fall between the thread's
            // check and its wait.
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        boost::beast::error_code ignored;
        acceptor_.close(ignored);
        // The thread uses the members, so it has to end before they are destroyed.
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    // The acceptor and the stream are bound to this context, so it is declared before them and
    // destroyed after them.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

TEST(Stream, AChannelThatFallsSilentIsProbedThenEnded) {
    SilentPeer peer;
    Timings t = stream_timings();
    // The limit spans several read timeouts of 200 ms, which leaves room for heartbeats and a
    // probe before the stream is given up.
    t.stream_silence_limit = 1s;
    std::optional<EventReceiver> rx;
    int beats = 0;
    bool closed = false;
    const std::string err = capture_until([&] {
        auto ch = ws_connect(peer.url(), "", t);
        ASSERT_TRUE(ch);
        DxTradeStreamer streamer(std::move(*ch), t);
        auto r = streamer.start();
        ASSERT_TRUE(r);
        rx = std::move(*r);
        // The stream should end soon after one second; 20 s only bounds a failing run. If an
        // ASSERT above leaves the lambda early, `closed` stays false and the check after it
        // reports that.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            BrokerEvent e;
            const auto st = rx->recv_for(100ms, e);
            if (st == RecvStatus::Closed) closed = true;
            if (st == RecvStatus::Value && std::holds_alternative<event::Heartbeat>(e)) ++beats;
        }
    });
    EXPECT_TRUE(closed) << "the stream of a silent channel never ended";
    EXPECT_GE(beats, 2);  // silence is still reported as heartbeats until the limit
    // Ages are printed in whole seconds, so "0s" shows that the probe went out before a full
    // second of silence, ahead of the limit.
    EXPECT_THAT(err, HasSubstr("[ws/diag] WS_PING sent after 0s of silence sent=true"));
    EXPECT_THAT(err, HasSubstr("[ws/diag] DISCONNECT_CAUSE=silent_channel silent_for=1s"));
    EXPECT_THAT(err, HasSubstr("[ws/diag] stream EXIT reason=silent_channel"));
}

TEST(Stream, ALiveServerAnswersTheProbeAndTheStreamGoesOn) {
    Timings t = stream_timings();
    t.stream_silence_limit = 1s;
    Streaming st(t);
    // The scripted server answers Pings as any server does; well past the
    // limit the stream is still open.
    const auto until = std::chrono::steady_clock::now() + 3s;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < until) {
        BrokerEvent e;
        // Heartbeats may arrive here and are ignored; only a closed channel fails the test.
        closed = st.rx.recv_for(100ms, e) == RecvStatus::Closed;
    }
    EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace velmora::dxtrade
