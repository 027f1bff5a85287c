#pragma once
// The one shared application object: created at start-up, shared by the
// command handlers, the event pump and the connect command's background work.
// Each field has its own lock, held only for a copy, a swap or a short scan.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker.hpp"
#include "config.hpp"
#include "lib/brackets.hpp"
#include "lib/guarded.hpp"
#include "lib/order_gate.hpp"
#include "lib/risk.hpp"
#include "order_logger/order_logger.hpp"
#include "state.hpp"

namespace velmora::gui {

// The session's market-data symbol: the one whose depth and prints the page
// is sent. `handle` is the session it was subscribed on; `subscribed` is false
// while the broker has not taken the last change, and `refused` true once the
// broker refused a subscription of it: either way asking again retries it.
struct MarketDataSymbol {
    std::optional<std::string> symbol;
    std::weak_ptr<BrokerHandle> handle;
    bool subscribed = true;
    // Counts changes of symbol, so data kept from an earlier subscription of
    // the same symbol is told apart from the current one's.
    std::uint64_t change = 0;
    bool refused = false;
};

// Which symbols the broker is asked to quote: the page's (its order-bar
// symbol), every open position's and every working order's. `working` keeps
// the orders seen working in `account`, since a broker may report them one at
// a time; `handle` and `sent` are the session last asked and what it was asked for.
struct QuoteSymbols {
    std::vector<std::string> page;
    std::optional<std::string> account;
    std::map<std::string, std::string> working;  // order chain id -> symbol
    std::weak_ptr<BrokerHandle> handle;
    std::vector<std::string> sent;
};

struct GuiState {
    explicit GuiState(std::optional<Config> loaded = std::nullopt) : config(std::move(loaded)) {}

    Guarded<bool> connected{false};
    Guarded<bool> stop_requested{false};
    // Counts connects; a pump of an earlier session stops when it moves on, so
    // a quick reconnect cannot leave an old stream folding into the new state.
    Guarded<std::uint64_t> session{0};
    Guarded<std::optional<AppState>> state;
    Guarded<std::optional<Config>> config;
    Guarded<std::shared_ptr<BrokerHandle>> handle;  // null when absent
    Guarded<std::optional<OrderLogger>> order_logger;
    // The logger a disconnect shut down; it may still be writing its queue,
    // and the exit drain waits for it too.
    Guarded<std::optional<OrderLogger>> retired_logger;
    Guarded<MarketDataSymbol> market_data;
    // Held by the blocking task of one subscription change at a time, so the
    // broker sees the changes in the order they were made.
    std::mutex market_data_changes;
    Guarded<QuoteSymbols> quotes;
    // Held while the broker is asked for a new set of quotes, so the sets arrive in order.
    std::mutex quote_changes;
    // What every order-sending command passes before the broker sees it.
    OrderGate gate;
    // The trader's daily limits and the day's lock.
    RiskGovernor risk;
    // The session's brackets: supervised for a broker that keeps none, followed otherwise.
    BracketBook brackets;
};

}  // namespace velmora::gui
