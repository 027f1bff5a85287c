// get_risk and lock_trading_today: the page's view of the risk governor and
// its kill switch.

#include "lib/commands.hpp"
#include "lib/risk.hpp"

namespace velmora::gui {

Awaitable cmd_get_risk(ShellContext& ctx) {
    auto task = [st = ctx.state] {
        RiskFigures f = risk_figures(*st);
        auto [seq, trip] = st->risk.trip_report();
        return risk_json(f, seq, trip);
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    co_return std::move(*r);
}

Awaitable cmd_lock_trading_today(ShellContext& ctx) {
    auto handle = co_await take_handle(ctx);
    auto task = [st = ctx.state, handle, t = ctx.options.gate, sink = ctx.sink] {
        auto r = lock_and_flatten(
            *st, handle, "manual",
            "Trading locked for today (kill switch); trading locked until 04:00 ET", std::nullopt,
            t);
        // The page sees the lock at once, not at the monitor's next look.
        RiskFigures f = risk_figures(*st);
        auto [seq, trip] = st->risk.trip_report();
        emit_event(*sink, kRiskUpdateEvent, risk_json(f, seq, trip));
        return r;
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    if (!*r) co_return fail(std::move(r->error()));
    co_return std::move(**r);
}

}  // namespace velmora::gui
