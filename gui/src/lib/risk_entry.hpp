#pragma once
// The command risk_entry: an entry sized from the trader's risk and the
// distance to its stop, sent with its stop and target as one bracket.

#include <optional>
#include <string>

#include "lib/commands.hpp"

namespace velmora::gui {

struct RiskEntryArgs {
    std::string symbol;
    std::string side;                    // the entry's: "BUY" or "SELL"
    std::string order_type = "LIMIT";    // or "MARKET"
    std::optional<double> price;         // a LIMIT entry's limit
    std::optional<double> stop_price;    // none: [risk_entry]'s offset from the entry
    std::optional<double> risk;          // none: risk_per_trade
    std::optional<double> quantity;      // a fixed size instead of one sized from the risk
    std::optional<std::string> account;  // the account it was prepared for
};

// Entry price: the limit, or for a market entry the ask (buy) / bid (sell)
// of the state's quote. Sized by sizing::size against buying power and the
// [risk_entry] caps, then sent through cmd_place_bracket. Answers the line
// the status bar shows ("BUY 250 XYZ @ 184.20 · stop 183.80 · risk $100 ·
// target 185.00 (2R)") or the refusal.
Awaitable cmd_risk_entry(ShellContext& ctx, RiskEntryArgs args);

}  // namespace velmora::gui
