#pragma once
// The command layer behind the page's bridge: the command table, the session
// and order commands, the event pump and the refresh routine, all working on
// one GuiState. Built without GTK so that it can be driven directly.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config.hpp"
#include "lib/connectors.hpp"
#include "lib/gui_state.hpp"
#include "lib/runtime.hpp"
#include "lib/seams.hpp"

namespace velmora::gui {

struct ShellOptions {
    ConnectorRegistry connectors = default_connectors();
    // How long the event pump waits for an event before it looks at the stop flag.
    std::chrono::milliseconds pump_timeout = std::chrono::seconds(5);
    // The clock of the order-history window; empty means the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // Threads running command handlers; 0 picks the number of cores (at least 2).
    std::size_t worker_threads = 0;
    // How long the order commands wait on the broker (cancels, fills, holds).
    GateTimings gate;
    // How often the risk monitor works out the day's figures.
    std::chrono::milliseconds risk_poll{1000};
};

// What the command handlers, the refresh routine and the pump work with.
struct ShellContext {
    std::shared_ptr<GuiState> state;
    std::shared_ptr<EventSink> sink;
    BlockingPool* blocking = nullptr;
    ShellOptions options;
};

// Sends one event; a failed send is ignored.
void emit_event(EventSink& sink, std::string_view name, std::string payload_json);
void emit_state_update(EventSink& sink, StateJson state);
void emit_depth_update(EventSink& sink, std::string symbol, std::string payload_json);
void emit_print(EventSink& sink, std::string print);

class Shell final : public CommandDispatcher {
public:
    Shell(std::optional<Config> config, std::shared_ptr<EventSink> sink, ShellOptions options);
    // Waits for running commands and for the event pump (which ends at its next
    // receive time-out once the stop flag is set here).
    ~Shell() override;

    void invoke(std::string command, std::string args_json, std::shared_ptr<WindowControl> window,
                CommandCallback done) override;
    void drain_order_log(std::chrono::milliseconds budget) override;

    const std::shared_ptr<GuiState>& gui_state() const { return ctx_.state; }

private:
    boost::asio::awaitable<CommandResult> run_command(std::string command, std::string args_json,
                                                      std::shared_ptr<WindowControl> window);

    // Declared in shell.cpp / commands; each returns the JSON result or the error text.
    boost::asio::awaitable<CommandResult> dispatch(const std::string& command, const nlohmann::json& args,
                                                   std::shared_ptr<WindowControl> window);

    BlockingPool blocking_;
    ShellContext ctx_;
    boost::asio::thread_pool workers_;
};

std::unique_ptr<Shell> make_shell(std::optional<Config> config, std::shared_ptr<EventSink> sink,
                                  ShellOptions options = {});

std::unique_ptr<CommandDispatcher> make_command_dispatcher(std::optional<Config> config,
                                                           std::shared_ptr<EventSink> sink,
                                                           ShellOptions options);

}  // namespace velmora::gui
