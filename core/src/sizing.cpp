/*
 * Works out how many shares an order may have, where its default stop and target go, and the texts
 * that report it. `size` checks the side, the entry and the stop before it divides by anything,
 * takes a fixed quantity or derives one from the risk, then lowers it to the caps. Input it can't
 * use comes back as a refusal text. The helpers absorb float noise before a floor or a tick
 * decision, and nothing is kept between calls.
 */
#include "sizing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::sizing {

namespace {

// False for an empty, zero, negative, infinite or NaN value. `size` refuses an entry, risk or
// given quantity that fails this, but just leaves out a cap or a target.
bool positive(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

// "$100", "$99.90", "$1,250.50": whole dollars without cents, as a trader says a risk.
std::string dollars(double v) {
    std::string num = grouped(v, 2);
    if (num.ends_with(".00")) num.resize(num.size() - 3);
    return (v < 0 ? "-$" : "$") + num;
}

std::string number_text(double v) { return fmt::format("{}", v); }

// The distance between two prices without the float's noise (183.8 from
// 184.2 is 0.3999999999999773), so that 100 ÷ 0.40 sizes 250, not 249.
double distance(double a, double b) { return std::round(std::fabs(a - b) * 1e8) / 1e8; }

// Whole shares that fit `amount` at `per_share`, with the same care.
double whole(double amount, double per_share) { return std::floor(amount / per_share + 1e-9); }

}  // namespace

std::string grouped(double v, int decimals) {
    // Rounding comes before grouping, so 999.999 with 2 decimals is already "1000.00" here and
    // ends as "1,000.00".
    const std::string digits = fmt::format("{:.{}f}", std::fabs(v), decimals);
    const auto dot = digits.find('.');
    const std::string whole = digits.substr(0, dot);
    std::string out;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes in where the count of digits left is a multiple of three: in "1250" at i =
        // 1, with 3 left. The i > 0 test keeps "100" from starting with one.
        if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
        out += whole[i];
    }
    // With 0 decimals there is no dot, and substr(npos) would throw.
    if (dot != std::string::npos) out += digits.substr(dot);
    return out;
}

double round_to_tick(double v, std::optional<double> tick) {
    const double t = positive(tick) ? *tick : 0.01;
    // Twelve significant digits hide division noise: a quotient of 100.49999999999999 reads as
    // 100.5 and rounds up to 101 steps instead of down to 100.
    const double steps = std::round(std::stod(fmt::format("{:.12g}", v / t)));
    const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(t) - 1e-9)), 0, 10);
    return std::stod(fmt::format("{:.{}f}", steps * t, decimals));
}

std::string price_text(double v) {
    if (std::fabs(v * 100 - std::round(v * 100)) < 1e-6) return fmt::format("{:.2f}", v);
    std::string s = fmt::format("{:.4f}", v);
    while (s.ends_with('0')) s.pop_back();
    return s;
}

std::optional<double> default_stop(const std::string& side, double entry,
                                   std::optional<double> offset,
                                   std::optional<double> offset_percent,
                                   std::optional<double> tick) {
    double off = 0;
    // A dollar offset wins when both offsets are given.
    if (offset)
        off = *offset;
    else if (offset_percent)
        off = entry * *offset_percent / 100.0;
    else
        return std::nullopt;
    return round_to_tick(side == "BUY" ? entry - off : entry + off, tick);
}

std::expected<Sized, std::string> size(const Request& r) {
    auto refuse = [](std::string text) { return std::unexpected(std::move(text)); };
    const bool buy = r.side == "BUY";
    if (!buy && r.side != "SELL")
        return refuse(fmt::format("Side must be BUY or SELL, not \"{}\"", r.side));
    if (!positive(r.entry))
        return refuse(fmt::format("No price for {}; nothing was sent", r.symbol));
    if (!r.stop || !std::isfinite(*r.stop))
        return refuse(
            fmt::format("No stop for {}: set one or configure risk_entry.stop_offset", r.symbol));
    const double entry = *r.entry;
    const double stop = *r.stop;
    if (stop <= 0)
        return refuse(fmt::format("Stop {} is not above 0; nothing was sent", price_text(stop)));
    // An equal stop is refused as well: its distance of 0 would leave the risk nothing to be
    // divided by.
    if (buy ? stop >= entry : stop <= entry)
        return refuse(fmt::format(
            "Stop {} is on the wrong side of the entry {}: a {}'s stop goes {} it",
            price_text(stop), price_text(entry), buy ? "buy" : "sell", buy ? "below" : "above"));
    const double dist = distance(entry, stop);

    double qty = 0;
    // A given quantity takes precedence and the risk is not read; a bad one is refused rather than
    // replaced by a size from the risk.
    if (r.quantity) {
        if (!positive(r.quantity)) return refuse("Quantity must be above 0; nothing was sent");
        qty = *r.quantity;
    } else {
        if (!positive(r.risk))
            return refuse("No risk set: fill Risk $ or configure risk_entry.risk_per_trade");
        qty = whole(*r.risk, dist);
        if (qty < 1)
            return refuse(fmt::format(
                "Size comes out at 0: risk {} with the stop {} away is less than one share",
                dollars(*r.risk), price_text(dist)));
    }

    // Caps, each as whole shares; the smallest wins.
    struct Cap {
        double shares;
        std::string what;
    };
    std::vector<Cap> caps;
    if (positive(r.buying_power))
        caps.push_back({whole(*r.buying_power, entry), "buying power " + dollars(*r.buying_power)});
    if (positive(r.max_shares))
        caps.push_back({std::floor(*r.max_shares + 1e-9),
                        "risk_entry.max_shares " + number_text(*r.max_shares)});
    if (positive(r.max_notional))
        caps.push_back(
            {whole(*r.max_notional, entry), "risk_entry.max_notional " + dollars(*r.max_notional)});
    // Each cap below the current size lowers it, so the order of the caps matters only for which
    // one a refusal names. Buying power of 10000 at 184.20 allows 54 shares and cuts 250 to 54.
    for (const Cap& c : caps) {
        if (c.shares >= qty) continue;
        if (c.shares < 1)
            return refuse(fmt::format("Size comes out at 0: {} allows no share of {} at {}", c.what,
                                      r.symbol, price_text(entry)));
        qty = c.shares;
    }

    Sized out;
    out.quantity = qty;
    out.entry = entry;
    out.stop = stop;
    // Taken from the final size, so a cap lowers it too: 54 shares at 0.40 risk 21.60, not the 100
    // asked for.
    out.risk = std::round(qty * dist * 100) / 100;
    if (positive(r.target_r))
        out.target =
            round_to_tick(buy ? entry + *r.target_r * dist : entry - *r.target_r * dist, r.tick);
    return out;
}

std::string entry_text(const bracket::Plan& plan, double sized_from) {
    const std::string at = plan.entry_type == "MARKET"
                               ? "MKT ~" + price_text(sized_from)
                               : price_text(plan.entry_price.value_or(sized_from));
    std::string text =
        fmt::format("{} {} {} @ {} \u00b7 stop {}", plan.side, number_text(plan.quantity),
                    plan.symbol, at, price_text(plan.stop_price));
    // Without a risk in the plan, it is worked out from the price the size was based on, since the
    // plan's entry price may be empty.
    const double risk =
        plan.risk ? *plan.risk : plan.quantity * distance(sized_from, plan.stop_price);
    text += " \u00b7 risk " + dollars(risk);
    if (plan.target_price) {
        text += " \u00b7 target " + price_text(*plan.target_price);
        if (plan.target_r) text += fmt::format(" ({}R)", number_text(*plan.target_r));
    }
    return text;
}

}  // namespace velmora::sizing
