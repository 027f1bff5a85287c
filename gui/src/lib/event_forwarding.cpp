#include "lib/event_forwarding.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include "debug.hpp"
#include "lib/connection_loss.hpp"
#include "lib/diagnostics.hpp"
#include "lib/payloads.hpp"
#include "lib/quote_symbols.hpp"
#include "lib/runtime.hpp"
#include "lib/shell.hpp"

namespace velmora::gui {

namespace {

constexpr std::size_t kEventRenderChars = 200;
constexpr std::chrono::milliseconds kFallbackDayLength = std::chrono::hours(18);

bool stop_requested(GuiState& st, std::uint64_t session) {
    return *st.stop_requested.lock() || *st.session.lock() != session;
}

std::string bool_text(bool v) { return v ? "true" : "false"; }

// Whether market data of `symbol` is for the page: only the symbol the page
// asked for; late data of an earlier one is dropped. Gives the subscription's
// change count when it is.
std::optional<std::uint64_t> market_data_change(GuiState& st, const std::string& symbol) {
    auto g = st.market_data.lock();
    if (g->symbol != symbol) return std::nullopt;
    return g->change;
}

// A refusal of the page's market-data symbol: noted, so that choosing the
// symbol again subscribes it again. True when it is for the page.
bool market_data_refused(GuiState& st, const std::string& symbol) {
    auto g = st.market_data.lock();
    if (g->symbol != symbol) return false;
    g->refused = true;
    return true;
}

// The best bid and ask of the latest depth picture sent to the page, and the
// subscription (change count) it belonged to, which also fixes its symbol. A
// broker that streams no quotes (TWS) still has its prints placed against
// the market of their moment.
struct BookInside {
    std::uint64_t change = 0;
    std::optional<double> bid, ask;
};

}  // namespace

void run_event_pump(std::shared_ptr<GuiState> st, std::shared_ptr<EventSink> sink,
                    std::unique_ptr<BrokerStreamer> streamer, std::chrono::milliseconds receive_timeout,
                    std::uint64_t session) {
    auto started = streamer->start();
    if (!started) return;
    EventReceiver rx = std::move(*started);

    BrokerEvent event;
    std::optional<BookInside> inside;
    for (;;) {
        auto status = rx.recv_for(receive_timeout, event);
        if (status == RecvStatus::Closed) {
            if (report_stream_end(*st, *sink, session, streamer->end_reason())) {
                // Nothing keeps the quotes current any more; the page shows them as old.
                std::optional<StateJson> stale;
                {
                    auto g = st->state.lock();
                    if (*g && mark_quotes_stale(**g)) stale = (*g)->json();
                }
                if (stale) emit_state_update(*sink, std::move(*stale));
            }
            break;
        }
        if (status == RecvStatus::Timeout) {
            if (stop_requested(*st, session)) break;
            continue;
        }
        if (stop_requested(*st, session)) break;  // the event is dropped unprocessed

        // The journal keeps every order report, whichever account it is for.
        if (auto* orders = std::get_if<event::Orders>(&event)) {
            auto g = st->order_logger.lock();
            if (*g) (*g)->log_orders(orders->account_id, orders->orders);
        }
        if (auto* update = std::get_if<event::ShortLocateUpdate>(&event)) {
            emit_event(*sink, kShortLocateUpdateEvent, to_json_string(update->request));
        } else if (auto* dests = std::get_if<event::ShortLocateDestinations>(&event)) {
            emit_event(*sink, kShortLocateDestinationsEvent, to_json(dests->destinations));
        } else if (auto* refused = std::get_if<event::MarketDataError>(&event)) {
            if (market_data_refused(*st, refused->symbol)) {
                emit_event(*sink, kMarketDataErrorEvent, market_data_error_json(*refused));
            }
        } else if (auto* depth = std::get_if<event::DepthUpdate>(&event)) {
            if (auto change = market_data_change(*st, depth->symbol)) {
                emit_depth_update(*sink, depth->symbol, depth_update_json(*depth));
                inside = BookInside{*change, std::nullopt, std::nullopt};
                if (!depth->bids.empty()) inside->bid = depth->bids.front().price;
                if (!depth->asks.empty()) inside->ask = depth->asks.front().price;
            }
        }
        // A print goes out with the quote it traded against, read below under
        // the state's lock; without one, with the book's inside.
        const auto* trade = std::get_if<event::Trade>(&event);
        const BookInside* trade_inside = nullptr;
        if (trade) {
            auto change = market_data_change(*st, trade->symbol);
            if (!change) {
                trade = nullptr;
            } else if (inside && inside->change == *change) {
                trade_inside = &*inside;
            }
        }
        std::string print;

        const bool debug = debug_enabled();
        std::string rendered = debug ? cut_chars(render_event(event), kEventRenderChars) : std::string();

        bool changed = false;
        std::optional<std::string> before, after;
        std::optional<StateJson> emitted;
        std::size_t positions = 0, orders = 0;
        bool metrics = false;
        bool book_changed = false;
        std::optional<std::vector<Order>> reported_orders;
        {
            auto g = st->state.lock();
            if (!*g) {
                g.unlock();
                if (debug) debug_line(fmt::format("[gui-ws] event={} — no state to apply to", rendered));
                continue;
            }
            // Checked again under the lock: a connect may have replaced the
            // session (and its state) since the check above.
            if (*st->session.lock() != session) break;
            AppState& state = **g;
            if (trade) {
                std::optional<double> bid, ask;
                if (auto q = state.prices.find(trade->symbol); q != state.prices.end()) {
                    bid = q->second.bid;
                    ask = q->second.ask;
                }
                if (!bid && !ask && trade_inside) {
                    bid = trade_inside->bid;
                    ask = trade_inside->ask;
                }
                print = print_json(*trade, bid, ask);
            }
            before = state.current_account_id();
            // Positions, orders and the account decide which symbols are quoted.
            const auto kind = event.index();
            book_changed = kind == 0 || kind == 1 || kind == 3 || kind == 4;
            changed = state.apply(std::move(event));
            after = state.current_account_id();
            if (changed && kind == 3) reported_orders = state.orders;
            if (changed) {
                st->gate.observe(state);  // a close the position now shows ends its hold
                // The page gets the state as it is now. Only the pieces that
                // this event changed are written here; the text is put together
                // off this lock, so commands waiting for it never wait on that.
                emitted = state.json();
                metrics = state.metrics.has_value();
                positions = state.positions.size();
                orders = state.orders.size();
            }
        }
        if (!print.empty()) emit_print(*sink, std::move(print));
        if (debug) {
            debug_line(fmt::format("[gui-ws] event={} applied={} account_before={} account_after={}", rendered,
                                   bool_text(changed), debug_opt(before), debug_opt(after)));
        }
        if (!changed) continue;
        if (debug) {
            debug_line(fmt::format("[gui-ws] emitting state-update: account={} metrics={} positions={} orders={}",
                                   debug_opt(after), bool_text(metrics), positions, orders));
        }
        emit_state_update(*sink, std::move(*emitted));
        // Brackets follow their legs' reports (and act on them off this thread).
        if (reported_orders) supervise_brackets(*st);
        if (book_changed) {
            // The broker may report orders one at a time: each is noted as it comes.
            if (reported_orders) note_orders(*st->quotes.lock(), after, *reported_orders);
            std::shared_ptr<BrokerHandle> handle = *st->handle.lock();
            if (auto r = update_quotes(*st, handle, before != after); !r) {
                log_line(fmt::format("[gui-ws] quote subscription failed: {}", r.error().to_string()));
            }
        }
    }
    // The receiver and the streamer are dropped here; the feeding thread is not joined.
}

namespace {

struct Fetched {
    std::optional<std::vector<Position>> positions;
    std::optional<std::vector<Order>> orders;
};

}  // namespace

boost::asio::awaitable<void> do_refresh(ShellContext& ctx) {
    std::shared_ptr<BrokerHandle> handle;
    {
        auto g = co_await ctx.state->handle.async_lock();
        handle = *g;
    }
    if (!handle) co_return;

    // The account the answers belong to is the one current when they were
    // asked for: a switch while the calls run must not file them under the
    // new account (a close would then be sized from the old one).
    std::optional<std::string> asked_for;
    {
        auto g = co_await ctx.state->state.async_lock();
        if (*g) asked_for = (*g)->current_account_id();
    }

    auto clock = ctx.options.now;
    auto task = [handle, clock] {
        Fetched f;
        if (auto p = handle->get_positions()) {
            f.positions = std::move(*p);
        } else {
            log_line(fmt::format("[refresh] get_positions failed: {}", p.error().to_string()));
        }
        if (auto o = handle->get_orders()) {
            f.orders = std::move(*o);
        } else {
            log_line(fmt::format("[refresh] get_orders failed: {}", o.error().to_string()));
        }
        auto window = order_history_window(clock ? clock() : std::chrono::system_clock::now());
        if (auto h = handle->request_order_history(window.from_ms, window.to_ms); !h) {
            log_line(fmt::format("[refresh] request_order_history failed: {}", h.error().to_string()));
        }
        return f;
    };
    auto joined = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!joined) {
        log_line(fmt::format("[refresh] task join error: {}", joined.error()));
        co_return;
    }
    Fetched& fetched = *joined;

    if (fetched.positions || fetched.orders) {
        const std::string account = asked_for.value_or("");
        auto g = co_await ctx.state->state.async_lock();
        if (*g && (*g)->current_account_id() != asked_for) {
            log_line(fmt::format("[refresh] account changed from {} to {} during the refresh; its results are dropped",
                                 debug_optional_text(asked_for), debug_optional_text((*g)->current_account_id())));
        } else if (*g) {
            if (fetched.positions) {
                (void)(*g)->apply(event::Positions{account, std::move(*fetched.positions)});
            }
            if (fetched.orders) {
                {
                    // The only place two fields nest: state, then order_logger.
                    auto lg = co_await ctx.state->order_logger.async_lock();
                    if (*lg) (*lg)->log_orders(account, *fetched.orders);
                }
                (void)(*g)->apply(event::Orders{account, std::move(*fetched.orders)});
            }
            ctx.state->gate.observe(**g);
        }
    }
    if (fetched.orders) supervise_brackets(*ctx.state);

    std::optional<StateJson> emitted;
    {
        auto g = co_await ctx.state->state.async_lock();
        if (*g) emitted = (*g)->json();
    }
    if (emitted) emit_state_update(*ctx.sink, std::move(*emitted));
}

HistoryWindow order_history_window(std::chrono::system_clock::time_point now, const date::time_zone& zone) {
    using namespace std::chrono;
    auto now_ms = time_point_cast<milliseconds>(now);
    HistoryWindow w;
    w.to_ms = now_ms.time_since_epoch().count();
    auto local_midnight = date::floor<date::days>(zone.to_local(now_ms));
    auto info = zone.get_info(local_midnight);
    switch (info.result) {
        case date::local_info::unique:
        case date::local_info::ambiguous:  // the earliest instant carrying that local time
            w.from_ms = duration_cast<milliseconds>(local_midnight.time_since_epoch() - info.first.offset).count();
            break;
        case date::local_info::nonexistent:
            w.from_ms = (now_ms - kFallbackDayLength).time_since_epoch().count();
            break;
    }
    return w;
}

HistoryWindow order_history_window(std::chrono::system_clock::time_point now) {
    static const date::time_zone* zone = []() -> const date::time_zone* {
        try {
            return date::locate_zone("America/New_York");
        } catch (const std::exception& e) {
            log_line(fmt::format("[refresh] time zone America/New_York unavailable: {}", e.what()));
            return nullptr;
        }
    }();
    if (zone) return order_history_window(now, *zone);
    using namespace std::chrono;
    auto now_ms = time_point_cast<milliseconds>(now);
    return {(now_ms - kFallbackDayLength).time_since_epoch().count(), now_ms.time_since_epoch().count()};
}

}  // namespace velmora::gui
