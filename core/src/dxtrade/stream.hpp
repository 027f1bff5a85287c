#pragma once
// The DXtrade streamer: after connect it owns the push channel. start() hands
// the channel to one detached reader thread that turns frames into broker
// events on an unbounded queue, answers Pings, reports every silent read
// period as a Heartbeat, keeps session statistics for the "[ws/diag]" lines,
// and ends (closing the channel) on a server Close, a broken channel, or when
// nobody receives the events any more. It never reconnects.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker.hpp"
#include "dxtrade/timings.hpp"
#include "dxtrade/ws.hpp"

namespace velmora::dxtrade {

class SessionStats {
public:
    using Clock = std::chrono::steady_clock;

    explicit SessionStats(Clock::time_point start = Clock::now()) : session_start(start) {}

    // One received text frame (or one of its messages: the frame's bytes are
    // given with its first message only). Counts the gap since the previous one.
    void record_recv(std::optional<std::string_view> label, std::uint64_t bytes,
                     Clock::time_point now = Clock::now());
    std::int64_t session_age_secs(Clock::time_point now = Clock::now()) const;
    // The statistics line without its timestamp; dump() writes it with log_always.
    std::string dump_text(std::string_view label, Clock::time_point now = Clock::now()) const;
    void dump(std::string_view label) const;

    // Intervals between received messages: <1 s, 1-5, 5-15, 15-30, 30-60, >=60 s.
    std::array<std::uint64_t, 6> gaps{};
    std::map<std::string, std::uint64_t, std::less<>> type_counts;
    std::uint64_t msgs = 0;
    std::uint64_t pings = 0;
    std::uint64_t x_sent = 0;  // keepalive messages: none are sent
    std::uint64_t x_fail = 0;
    std::uint64_t bytes = 0;
    Clock::time_point session_start;
    std::optional<Clock::time_point> last_recv;
    std::optional<Clock::time_point> last_send;  // last Pong
    std::optional<Clock::time_point> last_x;     // never set
};

class DxTradeStreamer : public BrokerStreamer {
public:
    explicit DxTradeStreamer(std::unique_ptr<WsChannel> channel, Timings timings = {});
    ~DxTradeStreamer() override;

    // Starts the reader thread (once) and returns the receiving end of its events.
    Result<EventReceiver> start() override;

private:
    std::unique_ptr<WsChannel> channel_;
    Timings timings_;
};

}  // namespace velmora::dxtrade
