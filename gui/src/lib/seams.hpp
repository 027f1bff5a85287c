#pragma once
// The command layer depends on these small interfaces, not on GTK: the window
// code implements them, tests implement them with recorders.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "state_json.hpp"

namespace velmora::gui {

// Pushes a named event with a JSON payload to the page. Callable from any
// thread; events from one thread arrive in order.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // "state-update" with this state. A sink that has not yet delivered an
    // earlier state may replace it with this one when this one carries
    // everything the page keeps from it (StateJson::carries_history_of).
    // By default the payload is written and sent as it is.
    virtual void emit_state_update(StateJson state);
    // "depth-update" for `symbol`. A sink that has not yet delivered an
    // earlier picture of the same symbol may replace it with this one.
    // By default it is sent as it is.
    virtual void emit_depth_update(std::string symbol, std::string payload_json);
    // One print (payloads.hpp print_json) for "time-and-sales". A sink may
    // gather prints that wait into one batch, in order, never dropping one.
    // By default each is sent as a batch of one.
    virtual void emit_print(std::string print);
};

// The calling window, for close_window.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual void close() = 0;
};

// A command's outcome: the JSON text of its result, or the one error text the
// page shows.
using CommandResult = std::expected<std::string, std::string>;
using CommandCallback = std::function<void(CommandResult)>;

// Runs the page's named commands. `invoke` never blocks the caller: the handler
// runs on a worker and `done` is called exactly once, from any thread.
class CommandDispatcher {
public:
    virtual ~CommandDispatcher() = default;
    virtual void invoke(std::string command, std::string args_json,
                        std::shared_ptr<WindowControl> window, CommandCallback done) = 0;

    // For the program's exit path: asks the order log to stop once the rows
    // queued so far are written, and waits at most `budget` for it. Without
    // this, rows still queued when the process ends would be lost.
    virtual void drain_order_log(std::chrono::milliseconds /*budget*/) {}
};

// Builds the command layer around a fresh GuiState holding `config` (absent
// when start-up could not load it). The sink must outlive the dispatcher.
std::unique_ptr<CommandDispatcher> make_command_dispatcher(std::optional<Config> config,
                                                           std::shared_ptr<EventSink> sink);

// The display version, e.g. "0.9.360 (6059ce93)".
inline constexpr std::string_view kDisplayVersion = VELMORA_VERSION_TEXT;

}  // namespace velmora::gui
