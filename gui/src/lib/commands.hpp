#pragma once
// The command handlers. Each runs as a coroutine on the shell's workers and
// answers the JSON text of its result or the one error text the page shows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "lib/payloads.hpp"
#include "lib/runtime.hpp"
#include "lib/seams.hpp"
#include "lib/shell.hpp"

namespace velmora::gui {

using Awaitable = boost::asio::awaitable<CommandResult>;

inline CommandResult fail(std::string text) { return std::unexpected(std::move(text)); }
inline CommandResult join_error(const std::string& what) {
    return std::unexpected(fmt::format("Task join error: {}", what));
}
inline CommandResult ok_null() { return std::string(kJsonNull); }
inline CommandResult ok_text(std::string_view text) { return json_string(text); }

inline constexpr std::string_view kNotConnected = "Not connected";
inline constexpr std::string_view kNoConfig = "No config loaded. Press Escape to configure.";

// Lock `handle` and take a second reference (null when there is no session).
boost::asio::awaitable<std::shared_ptr<BrokerHandle>> take_handle(ShellContext& ctx);

// ---- the simpler commands --------------------------------------------------
Awaitable cmd_get_state(ShellContext& ctx);
Awaitable cmd_close_window(std::shared_ptr<WindowControl> window);
Awaitable cmd_get_config(ShellContext& ctx);
Awaitable cmd_save_config(ShellContext& ctx, ConfigPayload payload);
Awaitable cmd_save_theme(ShellContext& ctx, std::string theme);
Awaitable cmd_get_hotkeys(ShellContext& ctx);
// {"allow_delayed_quotes": bool} from the configuration's [trading] table.
Awaitable cmd_get_trading_options(ShellContext& ctx);
Awaitable cmd_get_short_locate_destinations(ShellContext& ctx);
Awaitable cmd_cancel_order(ShellContext& ctx, std::string order_chain_id);
Awaitable cmd_close_position(ShellContext& ctx, std::string position_code, std::string symbol);
Awaitable cmd_subscribe_quotes(ShellContext& ctx, std::vector<std::string> symbols);
// Moves the session's depth and print subscriptions to `symbol` (none: only
// the old one is ended). The pump forwards market data of that symbol only.
Awaitable cmd_subscribe_market_data(ShellContext& ctx, std::optional<std::string> symbol);
Awaitable cmd_request_short_locate(ShellContext& ctx, std::string symbol, std::int64_t quantity,
                                   std::string destination);
Awaitable cmd_accept_short_locate(ShellContext& ctx, std::string locate_id);
Awaitable cmd_decline_short_locate(ShellContext& ctx, std::string locate_id);

// ---- session and order commands ---------------------------------------------
Awaitable cmd_connect(ShellContext& ctx);
Awaitable cmd_disconnect(ShellContext& ctx);
Awaitable cmd_switch_account(ShellContext& ctx, std::string account_id);

struct PlaceOrderArgs {
    std::string symbol;
    std::string side;
    std::string order_type;
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_price;
    std::string tif;
    std::optional<std::string> account;  // the account it was prepared for
};
Awaitable cmd_place_order(ShellContext& ctx, PlaceOrderArgs args);
Awaitable cmd_close_symbol_position(ShellContext& ctx, std::string symbol, double fraction,
                                    std::optional<double> price, std::optional<std::string> account);
// Cancels the working orders of `symbols` (none: every open position's),
// closes what is left and follows each close to its end; answers the report.
Awaitable cmd_flatten_positions(ShellContext& ctx, std::optional<std::vector<std::string>> symbols,
                                std::optional<std::string> account);
// Changes a working order of the state (by chain id): quantity, limit price,
// stop price. A replacement that left the old order cancelled and no new one
// also sends "order-alert" {"kind":"not_replaced","symbol","orderChainId","text"}.
struct ModifyOrderArgs {
    std::string order_chain_id;
    OrderChange change;
    std::optional<std::string> account;  // the account it was prepared for
};
Awaitable cmd_modify_order(ShellContext& ctx, ModifyOrderArgs args);
// "XYZ stop not replaced: <reason>; position unprotected" (any other type:
// "XYZ order not replaced: <reason>").
std::string not_replaced_text(const Order& working, std::string_view reason);
Awaitable cmd_search_symbol(ShellContext& ctx, std::string query);
// The day's risk figures (the "risk-update" payload).
Awaitable cmd_get_risk(ShellContext& ctx);
// The kill switch: locks opening orders for the rest of the trading day and
// cancels and flattens everything, as the daily loss limit does.
Awaitable cmd_lock_trading_today(ShellContext& ctx);
Awaitable cmd_refresh(ShellContext& ctx);

}  // namespace velmora::gui
