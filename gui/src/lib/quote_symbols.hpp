#pragma once
// Which symbols the broker quotes, decided here rather than by the page: the
// page's own list (its order-bar symbol) first, then every open position's
// and every working order's symbol. The broker is asked again whenever that
// set changes, on every new session, and after an account switch.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker.hpp"
#include "lib/gui_state.hpp"

namespace velmora::gui {

// Keeps the working orders among `orders` of `account` in `q.working` and
// drops those that finished; another account than the one noted forgets the
// earlier account's orders.
void note_orders(QuoteSymbols& q, const std::optional<std::string>& account, const std::vector<Order>& orders);

// The page's symbols, then the open positions', then the working orders', each once.
std::vector<std::string> quote_symbols(const QuoteSymbols& q, const std::vector<Position>& positions);

// Asks `handle` for the quotes wanted now, unless it was already asked for
// exactly these (`force` asks anyway). Blocks on the broker: call it on a
// worker thread or the event pump.
Result<void> update_quotes(GuiState& st, const std::shared_ptr<BrokerHandle>& handle, bool force = false);

// Marks every quote of `state` stale: the stream that kept them current has
// ended. True when there was any.
bool mark_quotes_stale(AppState& state);

// Keeps the quotes of `old_state` that `state` lacks, marked stale, so the
// trader still sees them until the new session's fresh ones arrive.
void carry_stale_quotes(const AppState& old_state, AppState& state);

}  // namespace velmora::gui
