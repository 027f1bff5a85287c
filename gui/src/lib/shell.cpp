/*
 * Runs named commands with JSON text arguments as coroutines on a worker pool and hands the result
 * or an error text to a callback. invoke starts run_command, which turns the text into a JSON
 * object; dispatch then reads the fields the command needs and awaits the matching handler. The
 * handlers share one ShellContext with the GuiState, the event sink, the blocking pool and the
 * options. Shutdown depends on order: the stop flag is set and the brackets are detached before
 * the worker pool is joined, and the blocking pool is joined last.
 */
#include "lib/shell.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/args.hpp"
#include "lib/commands.hpp"
#include "lib/risk_entry.hpp"

namespace velmora::gui {

namespace {

// hardware_concurrency may return 0 when the count is unknown, which the floor of 2 covers. The
// floor applies to the automatic choice alone: 0 on a one-core machine gives 2, while an explicit
// 1 stays 1.
std::size_t worker_count(std::size_t requested) {
    if (requested) return requested;
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

std::string invalid_args(std::string_view command, std::string_view why) {
    return fmt::format("invalid args for command {}: {}", command, why);
}

}  // namespace

// Catches everything, not just std::exception, so a throwing sink cannot unwind into the caller.
// The payload is moved on, so a caller that still needs it must pass a copy.
void emit_event(EventSink& sink, std::string_view name, std::string payload_json) {
    try {
        sink.emit(name, std::move(payload_json));
    } catch (...) {
        // A failed send is of no consequence to the sender.
    }
}

void emit_state_update(EventSink& sink, StateJson state) {
    try {
        sink.emit_state_update(std::move(state));
    } catch (...) {
    }
}

void emit_depth_update(EventSink& sink, std::string symbol, std::string payload_json) {
    try {
        sink.emit_depth_update(std::move(symbol), std::move(payload_json));
    } catch (...) {
    }
}

void emit_print(EventSink& sink, std::string print) {
    try {
        sink.emit_print(std::move(print));
    } catch (...) {
    }
}

// ctx_ stores the address of blocking_, and workers_ reads its thread count from ctx_.options, so
// the class must keep declaring blocking_, ctx_ and workers_ in that order.
Shell::Shell(std::optional<Config> config, std::shared_ptr<EventSink> sink, ShellOptions options)
    : ctx_{std::make_shared<GuiState>(std::move(config)), std::move(sink), &blocking_, std::move(options)},
      workers_(worker_count(ctx_.options.worker_threads)) {
    if (!ctx_.options.now) ctx_.options.now = [] { return std::chrono::system_clock::now(); };
    ctx_.state->risk.set_clock(ctx_.options.now);
    // Captures the pool's address and turns a submission that throws a standard exception into
    // false, so the bracket code learns that its task was not queued.
    ctx_.state->brackets.attach(ctx_.sink, [pool = &blocking_](std::function<void()> task) {
        try {
            pool->submit(std::move(task));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
}

Shell::~Shell() {
    auto request_stop = [this] {
        auto g = ctx_.state->stop_requested.lock();
        *g = true;
    };
    request_stop();
    // The GuiState can outlive the Shell, since gui_state() hands out its shared_ptr, while the
    // callable given to attach points at blocking_. The link is therefore cut before the pools go.
    ctx_.state->brackets.detach();
    // Running handlers can reach blocking_ through ctx_, so they have to finish before that pool
    // is joined.
    workers_.join();
    request_stop();  // a connect that was still running may have cleared it
    blocking_.join();
}

// done runs inside this call for get_version, and otherwise on a worker thread once the coroutine
// ends. A caller must therefore not hold a lock that done also takes.
void Shell::invoke(std::string command, std::string args_json, std::shared_ptr<WindowControl> window,
                   CommandCallback done) {
    if (command == "get_version") {  // answered at once, on the caller's thread
        done(json_string(kDisplayVersion));
        return;
    }
    boost::asio::co_spawn(workers_, run_command(std::move(command), std::move(args_json), std::move(window)),
                          [done = std::move(done)](std::exception_ptr e, CommandResult r) {
                              // An exception that leaves a handler arrives as e; it becomes an
                              // error text so that the caller still gets an answer.
                              if (e) {
                                  done(std::unexpected(describe_task_failure(e)));
                              } else {
                                  done(std::move(r));
                              }
                          });
}

// Takes both loggers out of the state under their locks, then waits with neither lock held. The
// two waits share one deadline: with a budget of 2000 ms, a first wait of 1500 ms leaves at most
// 500 ms for the second.
void Shell::drain_order_log(std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::optional<OrderLogger> logger, retired;
    {
        auto g = ctx_.state->order_logger.lock();
        logger = std::move(*g);
        // Moving from an optional leaves it engaged with a moved-from logger; the reset is what
        // makes the state read as having none.
        g->reset();
    }
    {
        auto g = ctx_.state->retired_logger.lock();
        retired = std::move(*g);
        g->reset();
    }
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    if (logger) {
        logger->shutdown();
        (void)logger->wait_finished(left());
    }
    if (retired) (void)retired->wait_finished(left());
}

// Owns the command name and the parsed arguments. dispatch takes both by reference, which works
// because this frame stays suspended until dispatch is done.
boost::asio::awaitable<CommandResult> Shell::run_command(std::string command, std::string args_json,
                                                         std::shared_ptr<WindowControl> window) {
    nlohmann::json args = nlohmann::json::object();
    // Blank text, null and {} all end up as an empty object. [1] parses but is refused as not
    // being an object, and a lone { is refused as invalid JSON.
    if (args_json.find_first_not_of(" \t\r\n") != std::string::npos) {
        args = nlohmann::json::parse(args_json, nullptr, false);
        if (args.is_discarded()) co_return fail(invalid_args(command, "the arguments are not valid JSON"));
        if (args.is_null()) args = nlohmann::json::object();
        if (!args.is_object()) co_return fail(invalid_args(command, "expected an object of named arguments"));
    }
    co_return co_await dispatch(command, args, std::move(window));
}

// Names are matched exactly. A branch with arguments reads its fields first, then tests
// first_error, and dereferences the results after that; a dereference must not move above the
// test, because a failed read has no value to give.
boost::asio::awaitable<CommandResult> Shell::dispatch(const std::string& command, const nlohmann::json& args,
                                                      std::shared_ptr<WindowControl> window) {
    FieldReader r(args);
    auto bad = [&]() { return fail(invalid_args(command, *r.first_error())); };
    ShellContext& ctx = ctx_;

    if (command == "connect") co_return co_await cmd_connect(ctx);
    if (command == "disconnect") co_return co_await cmd_disconnect(ctx);
    if (command == "switch_account") {
        auto id = r.string("accountId");
        if (r.first_error()) co_return bad();
        co_return co_await cmd_switch_account(ctx, std::move(*id));
    }
    if (command == "get_state") co_return co_await cmd_get_state(ctx);
    if (command == "close_window") co_return co_await cmd_close_window(std::move(window));
    if (command == "get_config") co_return co_await cmd_get_config(ctx);
    if (command == "save_config") {
        auto v = r.value("config");
        if (r.first_error()) co_return bad();
        auto payload = config_payload_from_json(*v);
        if (!payload) co_return fail(invalid_args(command, fmt::format("field `config`: {}", payload.error())));
        co_return co_await cmd_save_config(ctx, std::move(*payload));
    }
    if (command == "save_theme") {
        auto theme = r.string("theme");
        if (r.first_error()) co_return bad();
        co_return co_await cmd_save_theme(ctx, std::move(*theme));
    }
    if (command == "search_symbol") {
        auto query = r.string("query");
        if (r.first_error()) co_return bad();
        co_return co_await cmd_search_symbol(ctx, std::move(*query));
    }
    if (command == "place_order") {
        auto symbol = r.string("symbol");
        auto side = r.string("side");
        auto type = r.string("orderType");
        auto quantity = r.number("quantity");
        auto price = r.optional_number("price");
        auto stop = r.optional_number("stopPrice");
        auto tif = r.string("tif");
        auto account = r.optional_string("account");
        if (r.first_error()) co_return bad();
        // Values are matched to members by position. price and stop are read the same way, so
        // swapping them would still compile.
        PlaceOrderArgs order{*symbol, *side, *type, *quantity, *price, *stop, *tif, *account};
        co_return co_await cmd_place_order(ctx, std::move(order));
    }
    if (command == "risk_entry") {
        auto symbol = r.string("symbol");
        auto side = r.string("side");
        auto type = r.optional_string("orderType");
        auto price = r.optional_number("price");
        auto stop = r.optional_number("stopPrice");
        auto risk = r.optional_number("risk");
        auto quantity = r.optional_number("quantity");
        auto account = r.optional_string("account");
        if (r.first_error()) co_return bad();
        // Optional fields are wrapped twice: the outer layer says whether the read worked, the
        // inner whether a value was given. A request without orderType thus becomes a LIMIT entry.
        RiskEntryArgs entry{*symbol, *side, type->value_or("LIMIT"), *price, *stop, *risk, *quantity, *account};
        co_return co_await cmd_risk_entry(ctx, std::move(entry));
    }
    if (command == "modify_order") {
        auto id = r.string("orderChainId");
        auto quantity = r.optional_number("quantity");
        auto price = r.optional_number("price");
        auto stop = r.optional_number("stopPrice");
        auto account = r.optional_string("account");
        if (r.first_error()) co_return bad();
        // Only the id is required. A request with just a price carries that price and leaves the
        // other numbers empty.
        ModifyOrderArgs change{std::move(*id), OrderChange{*quantity, *price, *stop}, std::move(*account)};
        co_return co_await cmd_modify_order(ctx, std::move(change));
    }
    if (command == "place_bracket") {
        auto symbol = r.string("symbol");
        auto side = r.string("side");
        auto quantity = r.number("quantity");
        auto type = r.string("orderType");
        auto price = r.optional_number("price");
        auto stop = r.number("stopPrice");
        auto target = r.optional_number("targetPrice");
        auto account = r.optional_string("account");
        if (r.first_error()) co_return bad();
        // The plan is filled by member name, so the order of the reads above need not match the
        // struct. The stop is required, while entry price and target may be absent.
        PlaceBracketArgs b;
        b.plan.symbol = *symbol;
        b.plan.side = *side;
        b.plan.quantity = *quantity;
        b.plan.entry_type = *type;
        b.plan.entry_price = *price;
        b.plan.stop_price = *stop;
        b.plan.target_price = *target;
        b.account = std::move(*account);
        co_return co_await cmd_place_bracket(ctx, std::move(b));
    }
    if (command == "get_brackets") co_return co_await cmd_get_brackets(ctx);
    if (command == "cancel_order") {
        auto id = r.string("orderChainId");
        if (r.first_error()) co_return bad();
        co_return co_await cmd_cancel_order(ctx, std::move(*id));
    }
    if (command == "close_position") {
        auto code = r.string("positionCode");
        auto symbol = r.string("symbol");
        if (r.first_error()) co_return bad();
        co_return co_await cmd_close_position(ctx, std::move(*code), std::move(*symbol));
    }
    if (command == "get_hotkeys") co_return co_await cmd_get_hotkeys(ctx);
    if (command == "get_trading_options") co_return co_await cmd_get_trading_options(ctx);
    if (command == "close_symbol_position") {
        auto symbol = r.string("symbol");
        auto fraction = r.number("fraction");
        auto price = r.optional_number("price");
        auto account = r.optional_string("account");
        if (r.first_error()) co_return bad();
        co_return co_await cmd_close_symbol_position(ctx, std::move(*symbol), *fraction, *price, std::move(*account));
    }
    if (command == "flatten_positions") {
        auto symbols = r.optional_string_list("symbols");
        auto account = r.optional_string("account");
        if (r.first_error()) co_return bad();
        co_return co_await cmd_flatten_positions(ctx, std::move(*symbols), std::move(*account));
    }
    if (command == "subscribe_quotes") {
        auto symbols = r.string_list("symbols");
        if (r.first_error()) co_return bad();
        co_return co_await cmd_subscribe_quotes(ctx, std::move(*symbols));
    }
    if (command == "subscribe_market_data") {
        auto symbol = r.nullable_string("symbol");
        if (r.first_error()) co_return bad();
        co_return co_await cmd_subscribe_market_data(ctx, std::move(*symbol));
    }
    if (command == "get_risk") co_return co_await cmd_get_risk(ctx);
    if (command == "lock_trading_today") co_return co_await cmd_lock_trading_today(ctx);
    if (command == "refresh") co_return co_await cmd_refresh(ctx);
    if (command == "get_version") co_return json_string(kDisplayVersion);
    if (command == "get_short_locate_destinations") co_return co_await cmd_get_short_locate_destinations(ctx);
    if (command == "request_short_locate") {
        auto symbol = r.string("symbol");
        auto quantity = r.i64("quantity");
        auto destination = r.string("destination");
        if (r.first_error()) co_return bad();
        co_return co_await cmd_request_short_locate(ctx, std::move(*symbol), *quantity, std::move(*destination));
    }
    // Both commands take the same single field, so they share the read, and the name is tested
    // again afterwards. bad() quotes the command that was sent, so its text fits either one.
    if (command == "accept_short_locate" || command == "decline_short_locate") {
        auto id = r.string("locateId");
        if (r.first_error()) co_return bad();
        if (command == "accept_short_locate") co_return co_await cmd_accept_short_locate(ctx, std::move(*id));
        co_return co_await cmd_decline_short_locate(ctx, std::move(*id));
    }
    // Reached after the arguments were parsed, so an unknown name with malformed JSON gets the
    // argument error instead.
    co_return fail(fmt::format("unknown command: {}", command));
}

std::unique_ptr<Shell> make_shell(std::optional<Config> config, std::shared_ptr<EventSink> sink,
                                  ShellOptions options) {
    return std::make_unique<Shell>(std::move(config), std::move(sink), std::move(options));
}

std::unique_ptr<CommandDispatcher> make_command_dispatcher(std::optional<Config> config,
                                                           std::shared_ptr<EventSink> sink,
                                                           ShellOptions options) {
    return make_shell(std::move(config), std::move(sink), std::move(options));
}

// The overload main uses. ShellOptions{} means the default connectors, the system clock and an
// automatic worker count.
std::unique_ptr<CommandDispatcher> make_command_dispatcher(std::optional<Config> config,
                                                           std::shared_ptr<EventSink> sink) {
    return make_shell(std::move(config), std::move(sink), ShellOptions{});
}

}  // namespace velmora::gui
