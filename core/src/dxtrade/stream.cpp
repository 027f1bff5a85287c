/*
 * Runs the push channel on a detached thread: it reads WebSocket messages, decodes text frames and
 * forwards the resulting broker events to a queue whose receiver start() returns. Read timeouts
 * drive the idle work, a heartbeat to the receiver and the check for a silent connection. The
 * thread ends on a read error, a server close, too long a silence or the loss of the receiver, and
 * the closing of the queue tells the receiver so. Statistics are kept along the way and logged
 * periodically and at the end.
 */
#include "dxtrade/stream.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include "debug.hpp"

namespace velmora::dxtrade {

namespace {

using Clock = SessionStats::Clock;

// Truncates toward zero, so 1.9 seconds is reported as 1.
std::int64_t whole_secs(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// -1 marks something that has not happened yet, as distinct from 0, which means less than a second
// ago.
std::int64_t age_or_minus_one(const std::optional<Clock::time_point>& t, Clock::time_point now) {
    return t ? whole_secs(now - *t) : -1;
}

// Owns the connection, the sending end of the queue and the statistics. Once started, only the
// worker thread touches them, which is why there are no locks. The bool returned by step and its
// helpers means "keep going"; whichever returns false has already logged the cause and closed the
// channel.
class StreamThread {
public:
    StreamThread(std::unique_ptr<WsChannel> channel, EventSender tx, Timings timings)
        : tx_(std::move(tx)), ch_(std::move(channel)), timings_(timings) {}

    void run() {
        auto last_report = Clock::now();
        for (;;) {
            if (!step()) return;
            const auto now = Clock::now();
            // Checked only between reads, so a report can come late by as long as one read blocks.
            if (now - last_report >= timings_.periodic_report) {
                stats_.dump("PERIODIC");
                last_report = now;
            }
        }
    }

    // Leaves ch_ null, so run must have returned before and must not be called again.
    void drop_channel() { ch_.reset(); }

private:
    // One read and what follows from it; false once the thread must end.
    bool step() {
        auto m = ch_->read();
        if (!m) {
            const WsReadError& e = m.error();
            // A timeout is the normal idle case, not a failure. Any other read error ends the
            // session.
            if (e.timeout) {
                // The heartbeat also serves as a test of the receiver: with no events flowing, a
                // failed send is how the thread learns that nobody is listening.
                if (!tx_.send(event::Heartbeat{})) {
                    stats_.dump("CHANNEL_DISCONNECTED_ON_TIMEOUT");
                    log_ws_close_local("channel_disconnected_on_timeout");
                    ch_->close();
                    return false;
                }
                return check_silence();
            }
            log_always(fmt::format("[ws/diag] DISCONNECT_CAUSE=read_error category={} err={}",
                                   e.category, e.text));
            stats_.dump("DISCONNECT_READ_ERR");
            end_session("read_error");
            return false;
        }
        // Any message counts as a sign of life, including pongs and ignored binary ones. Timeouts
        // do not reach this point, so silence keeps adding up across them.
        last_heard_ = Clock::now();
        // Allows a new Ping in the next silence.
        probed_ = false;
        switch (m->opcode) {
            case WsOpcode::Text: return on_text(m->payload);
            case WsOpcode::Ping: {
                ++stats_.pings;
                // A pong has to carry the payload of the ping it answers. If sending fails, that
                // is only logged and the session goes on.
                const bool sent = static_cast<bool>(ws_send(*ch_, WsMessage::pong(m->payload)));
                stats_.last_send = Clock::now();
                log_always(fmt::format("[ws/diag] WS_PING received ping#{} session_age={}s pong_sent={}",
                                       stats_.pings, stats_.session_age_secs(), sent));
                return true;
            }
            case WsOpcode::Pong:
                log_always(fmt::format("[ws/diag] WS_PONG received session_age={}s",
                                       stats_.session_age_secs()));
                return true;
            case WsOpcode::Close: {
                const std::string cause = m->close ? m->trace_payload() : "(no frame)";
                log_always(fmt::format("[ws/diag] DISCONNECT_CAUSE=server_close_frame {}", cause));
                stats_.dump("DISCONNECT_SERVER_CLOSE");
                end_session("server_close_frame");
                return false;
            }
            case WsOpcode::Binary:
            case WsOpcode::Frame: return true;
        }
        return true;
    }

    // After a read timeout: probe a channel that has been silent for half the
    // limit with a Ping, and end one that stayed silent for all of it.
    bool check_silence() {
        const auto now = Clock::now();
        const auto silent = now - last_heard_;
        // The full limit is tested before the half, so a channel that is past both ends without a
        // last Ping. With a limit of 60 seconds, the Ping goes out at the first timeout from 30
        // seconds on and the session ends at the first one from 60 seconds on.
        if (silent >= timings_.stream_silence_limit) {
            log_always(fmt::format("[ws/diag] DISCONNECT_CAUSE=silent_channel silent_for={}s",
                                   whole_secs(silent)));
            stats_.dump("DISCONNECT_SILENT");
            end_session("silent_channel");
            return false;
        }
        if (!probed_ && silent >= timings_.stream_silence_limit / 2) {
            // Set before the send and whatever its result, so one silence gets at most one Ping
            // instead of one per timeout.
            probed_ = true;
            const bool sent = static_cast<bool>(ws_send(*ch_, WsMessage{WsOpcode::Ping, {}, {}}));
            stats_.last_send = now;
            log_always(fmt::format("[ws/diag] WS_PING sent after {}s of silence sent={}", whole_secs(silent), sent));
        }
        return true;
    }

    bool on_text(const std::string& text) {
        auto frame = parse_atmosphere_frame(text);
        // A frame that decodes to no messages still counts as traffic, but without a kind name.
        if (frame.messages.empty()) {
            stats_.record_recv(std::nullopt, text.size());
            return true;
        }
        bool first = true;
        for (auto& msg : frame.messages) {
            // The frame's size is charged to its first message only: 900 bytes with three messages
            // are recorded as 900, 0 and 0, which keeps the byte total right while msgs grows by
            // three. The kind name must be read before the message is consumed below.
            stats_.record_recv(msg.kind_name(), first ? text.size() : 0);
            first = false;
            // The buffer is a member so that its capacity is reused. Conversion appends to it, so
            // without the clear the previous message's events would be sent again.
            events_.clear();
            std::move(msg).into_broker_events(events_);
            for (BrokerEvent& e : events_) {
                // A failed send means the receiver is gone, so the remaining events and messages
                // of the frame are dropped.
                if (tx_.send(std::move(e))) continue;
                stats_.dump("CHANNEL_DISCONNECTED");
                log_ws_close_local("channel_disconnected");
                ch_->close();
                return false;
            }
        }
        return true;
    }

    // Common ending for causes on the connection's side. It does not stop the loop itself; the
    // caller must return false afterwards.
    void end_session(std::string_view reason) {
        log_always(fmt::format("[ws/diag] stream EXIT reason={} session_age={}s", reason,
                               stats_.session_age_secs()));
        log_ws_close_local(fmt::format("stream_exit/{}", reason));
        ch_->close();
    }

    // Declared first, so it is dropped last: the queue closes only once the
    // channel (socket, TLS state) is gone, and whoever waits for the end
    // finds nothing of it left running.
    EventSender tx_;
    // Set from construction until drop_channel; the read loop uses it without a null check.
    std::unique_ptr<WsChannel> ch_;
    Timings timings_;
    SessionStats stats_;
    std::vector<BrokerEvent> events_;
    // Starts at construction, so a channel that never says anything also runs into the silence
    // limit.
    Clock::time_point last_heard_ = Clock::now();
    bool probed_ = false;  // a Ping went out in the current silence
};

}  // namespace

// ---- statistics ------------------------------------------------------------------------

void SessionStats::record_recv(std::optional<std::string_view> label, std::uint64_t n,
                               Clock::time_point now) {
    // The first receipt has no predecessor and so adds no gap. Lower bounds are inclusive: a gap
    // of 5 seconds exactly falls in bucket 2, as does one of 7 seconds.
    if (last_recv) {
        const double secs = std::chrono::duration<double>(now - *last_recv).count();
        const std::size_t bucket = secs < 1    ? 0
                                   : secs < 5  ? 1
                                   : secs < 15 ? 2
                                   : secs < 30 ? 3
                                   : secs < 60 ? 4
                                               : 5;
        ++gaps[bucket];
    }
    last_recv = now;
    ++msgs;
    bytes += n;
    if (label) {
        // The lookup uses the view, so a string is built only the first time a kind is seen.
        auto it = type_counts.find(*label);
        if (it == type_counts.end())
            type_counts.emplace(std::string(*label), 1);
        else
            ++it->second;
    }
}

std::int64_t SessionStats::session_age_secs(Clock::time_point now) const {
    return whole_secs(now - session_start);
}

std::string SessionStats::dump_text(std::string_view label, Clock::time_point now) const {
    // The views point at the keys in type_counts and stay valid because nothing changes the map
    // during this call.
    std::vector<std::pair<std::string_view, std::uint64_t>> top(type_counts.begin(), type_counts.end());
    // Highest count first. Being stable, the sort leaves kinds with equal counts in the map's own
    // order, so repeated dumps list them alike.
    std::stable_sort(top.begin(), top.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (top.size() > 8) top.resize(8);
    std::string types;
    for (const auto& [name, count] : top) {
        if (!types.empty()) types.push_back(',');
        types += fmt::format("{}={}", name, count);
    }
    return fmt::format(
        "[ws/diag] {} session_age={}s last_recv_age={}s last_send_age={}s last_X_age={}s msgs={} "
        "bytes={} pings={} X_sent={} X_fail={} gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[{}] "
        "top_types=[{}]",
        label, session_age_secs(now), age_or_minus_one(last_recv, now),
        age_or_minus_one(last_send, now), age_or_minus_one(last_x, now), msgs, bytes, pings, x_sent,
        x_fail, fmt::join(gaps, ", "), types);
}

void SessionStats::dump(std::string_view label) const { log_always(dump_text(label)); }

// ---- streamer -------------------------------------------------------------------------------

DxTradeStreamer::DxTradeStreamer(std::unique_ptr<WsChannel> channel, Timings timings)
    : channel_(std::move(channel)), timings_(timings) {}

// Does not stop a running stream: the worker owns the channel and its own copy of the timings and
// refers to nothing in the streamer.
DxTradeStreamer::~DxTradeStreamer() = default;

Result<EventReceiver> DxTradeStreamer::start() {
    // The channel is moved into the worker below, so a null pointer here marks a second call. One
    // streamer gives one stream.
    if (!channel_) return std::unexpected(Error::websocket("stream already started"));
    // Heartbeats and the silence check run only when a read times out, so the timeout has to be in
    // place before the thread starts reading.
    channel_->set_read_timeout(timings_.stream_read_timeout);
    auto [tx, rx] = make_channel<BrokerEvent>();
    log_always(fmt::format(
        "[ws/diag] stream START keepalive_secs=DISABLED http_refresh_secs=DISABLED periodic_log_secs={}",
        std::chrono::duration_cast<std::chrono::seconds>(timings_.periodic_report).count()));
    try {
        auto worker = std::make_shared<StreamThread>(std::move(channel_), std::move(tx), timings_);
        // The lambda must be mutable because it resets its own copy of the pointer. The copy held
        // by start() goes when the try block ends.
        std::thread([worker]() mutable {
            worker->run();
            // The thread is detached and may outlive everyone who waits for the stream's end:
            // it lets go of the connection and of the TLS library's per-thread state before the
            // end is reported, so nothing of it is left when the process exits right after.
            worker->drop_channel();
            OPENSSL_thread_stop();
            // Gives up the thread's reference. Destroying the StreamThread closes the queue, which
            // is the end the receiver sees, so this stays the last step.
            worker.reset();
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Error::io(e.code()));
    }
    // The explicit move is needed because a structured binding is not moved implicitly on return.
    return std::move(rx);
}

}  // namespace velmora::dxtrade
