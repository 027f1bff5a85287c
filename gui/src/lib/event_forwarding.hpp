#pragma once
// Keeping the held state and the page current: the event pump (one per broker
// session) and the refresh routine.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "broker.hpp"
#include "lib/gui_state.hpp"
#include "lib/seams.hpp"

namespace date {
class time_zone;
}

namespace velmora::gui {

struct ShellContext;

// Drains the session's event queue until it closes, `start` fails, or the stop
// flag is found set after a receive (waiting at most `receive_timeout` each time)
// or a later connect has replaced session number `session`.
void run_event_pump(std::shared_ptr<GuiState> state, std::shared_ptr<EventSink> sink,
                    std::unique_ptr<BrokerStreamer> streamer, std::chrono::milliseconds receive_timeout,
                    std::uint64_t session);

// Pulls positions and orders, asks for today's order history, folds what came
// back and sends "state-update". Failures only go to standard error.
boost::asio::awaitable<void> do_refresh(ShellContext& ctx);

// The order-history window: from the start of the current trading day in
// `zone` (New York unless given) to `now`, in milliseconds since the epoch.
struct HistoryWindow {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    bool operator==(const HistoryWindow&) const = default;
};
HistoryWindow order_history_window(std::chrono::system_clock::time_point now);
HistoryWindow order_history_window(std::chrono::system_clock::time_point now, const date::time_zone& zone);

}  // namespace velmora::gui
