#pragma once
// Risk-sized entries: how many shares a trade may have so that a stop-out
// loses no more than the risk the trader set, where its stop and target go,
// and the one line that says what went out. Pure: no state, no broker.

#include <expected>
#include <optional>
#include <string>

#include "bracket.hpp"

namespace velmora::sizing {

// Where a stop goes when the trader set none: `offset` dollars, or
// `offset_percent` of the entry, on the losing side of it (below a buy's
// entry, above a sell's), on the tick. Neither given: none.
std::optional<double> default_stop(const std::string& side, double entry,
                                   std::optional<double> offset,
                                   std::optional<double> offset_percent,
                                   std::optional<double> tick);

struct Request {
    std::string symbol;
    std::string side;             // "BUY" or "SELL"
    std::optional<double> entry;  // the limit, or the quote's side a market entry takes
    std::optional<double> stop;
    std::optional<double> risk;      // $ lost at the stop; sizes the trade
    std::optional<double> quantity;  // a fixed size instead (the risk follows from it)
    std::optional<double> target_r;  // the target as a multiple of the risk; none: no target
    // Caps on the size; each is left out when unknown or not configured.
    std::optional<double> buying_power;
    std::optional<double> max_shares;
    std::optional<double> max_notional;
    std::optional<double> tick;  // the instrument's price increment, when known
};

struct Sized {
    double quantity = 0;  // whole shares
    double entry = 0;
    double stop = 0;
    double risk = 0;  // quantity × |entry − stop|: what a stop-out loses
    std::optional<double> target;
};

// Size = floor(risk ÷ |entry − stop|), then no more than the caps allow.
// Refused, with the text the page shows as it is, when there is no price, no
// stop, no risk and no quantity, the stop is on the wrong side of the entry,
// or the size comes out at 0. A refusal is the trader's input, not a fault,
// so it is a plain text rather than an Error with a kind's prefix.
std::expected<Sized, std::string> size(const Request& r);

// Rounds `v` to the nearest multiple of `tick` (cents when none is known).
double round_to_tick(double v, std::optional<double> tick);

// "184.20"; a price between cents keeps its digits ("0.1234").
std::string price_text(double v);

// |v| with `decimals` decimals and its whole part grouped by thousands:
// grouped(1250.5, 2) is "1,250.50". The risk figures' texts use it too.
std::string grouped(double v, int decimals);

// What went out, as the status line shows it:
// "BUY 250 XYZ @ 184.20 · stop 183.80 · risk $100 · target 185.00 (2R)";
// a market entry "@ MKT ~184.20" at the price it was sized from; no target:
// the text ends after the risk.
std::string entry_text(const bracket::Plan& plan, double sized_from);

}  // namespace velmora::sizing
