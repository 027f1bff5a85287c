#include "lib/risk_entry.hpp"

#include <cmath>

#include "debug.hpp"
#include "lib/brackets.hpp"
#include "lib/diagnostics.hpp"
#include "sizing.hpp"

namespace velmora::gui {

namespace {

bool usable(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

// What sizing needs from the state, taken in one look under its lock.
struct Market {
    std::optional<double> entry;
    std::optional<double> buying_power;
    std::optional<double> tick;
    // The touch a protective stop triggers on: the bid for a buy's stop, the ask for a sell's.
    std::optional<double> stop_touch;
};

Market market_of(const AppState& s, const RiskEntryArgs& a, const std::string& symbol) {
    Market m;
    if (auto q = s.prices.find(symbol); q != s.prices.end()) {
        const auto& touch = a.side == "BUY" ? q->second.bid : q->second.ask;
        if (usable(touch)) m.stop_touch = touch;
    }
    if (a.order_type == "LIMIT") {
        m.entry = a.price;
    } else if (auto q = s.prices.find(symbol); q != s.prices.end()) {
        // A market buy takes the ask, a sell the bid; the last trade when that side is missing.
        const auto& side = a.side == "BUY" ? q->second.ask : q->second.bid;
        m.entry = usable(side) ? side : usable(q->second.last) ? q->second.last : std::nullopt;
    }
    if (s.metrics && usable(s.metrics->stockBuyingPower))
        m.buying_power = s.metrics->stockBuyingPower;
    for (const auto& inst : s.instruments) {
        if (inst.symbol == symbol && usable(inst.priceIncrement)) m.tick = inst.priceIncrement;
    }
    return m;
}

}  // namespace

Awaitable cmd_risk_entry(ShellContext& ctx, RiskEntryArgs a) {
    const std::string symbol = to_upper(a.symbol);
    if (a.order_type != "LIMIT" && a.order_type != "MARKET")
        co_return fail(
            fmt::format("Order refused: a risk entry is LIMIT or MARKET, not {}", a.order_type));
    if (a.order_type == "LIMIT" && !usable(a.price))
        co_return fail(fmt::format("No price for {}; nothing was sent", symbol));
    RiskEntryConfig cfg;
    {
        auto g = co_await ctx.state->config.async_lock();
        if (*g) cfg = (*g)->risk_entry;
    }
    Market m;
    {
        auto g = co_await ctx.state->state.async_lock();
        if (!*g) co_return fail(std::string(kNotConnected));
        m = market_of(**g, a, symbol);
    }

    sizing::Request req;
    req.symbol = symbol;
    req.side = a.side;
    req.entry = m.entry;
    req.stop = a.stop_price;
    if (!req.stop && m.entry)
        req.stop = sizing::default_stop(a.side, *m.entry, cfg.stop_offset, cfg.stop_offset_percent,
                                        m.tick);
    // A stop already through the market fires the moment the entry fills: a
    // loss taken at once, which nobody sizing a risk wants.
    // (A stop on the wrong side of the entry is sizing's to refuse.)
    const bool buy = a.side == "BUY";
    if (req.stop && m.stop_touch && m.entry && (buy ? *req.stop < *m.entry : *req.stop > *m.entry) &&
        (buy ? *req.stop >= *m.stop_touch : *req.stop <= *m.stop_touch)) {
        auto text = fmt::format(
            "Stop {:.2f} is at or {} the {} {:.2f}: it would trigger as soon as the entry fills; nothing was sent",
            *req.stop, buy ? "above" : "below", buy ? "bid" : "ask", *m.stop_touch);
        log_line(fmt::format("[order] risk_entry REFUSED: {}", text));
        co_return fail(std::move(text));
    }
    req.risk = a.risk ? a.risk : cfg.risk_per_trade;
    req.quantity = a.quantity;
    req.target_r = cfg.target_r;
    req.buying_power = m.buying_power;
    req.max_shares = cfg.max_shares;
    req.max_notional = cfg.max_notional;
    req.tick = m.tick;
    auto sized = sizing::size(req);
    if (!sized) {
        log_line(fmt::format("[order] risk_entry REFUSED: {}", sized.error()));
        co_return fail(std::move(sized.error()));
    }

    bracket::Plan plan;
    plan.symbol = symbol;
    plan.side = a.side;
    plan.quantity = sized->quantity;
    plan.entry_type = a.order_type;
    if (a.order_type == "LIMIT") plan.entry_price = sized->entry;
    plan.stop_price = sized->stop;
    plan.target_price = sized->target;
    plan.risk = sized->risk;
    if (sized->target) plan.target_r = cfg.target_r;
    const std::string text = sizing::entry_text(plan, sized->entry);
    debug_line(fmt::format("[order] risk_entry: {}", text));

    PlaceBracketArgs bracket{std::move(plan), std::move(a.account)};
    auto sent = co_await cmd_place_bracket(ctx, std::move(bracket));
    if (!sent) co_return sent;
    co_return ok_text(text);
}

}  // namespace velmora::gui
