// connect, disconnect, switch_account, place_order, search_symbol and refresh.

#include <cmath>
#include <shared_mutex>

#include "debug.hpp"
#include "lib/commands.hpp"
#include "lib/diagnostics.hpp"
#include "lib/event_forwarding.hpp"
#include "lib/quote_symbols.hpp"

namespace velmora::gui {

namespace {

// Takes the first exact match, so callers pass the symbol in upper case as cmd_place_order does.
// No match gives nullopt, which goes on to the broker call as it is.
std::optional<std::string> instrument_id_for(const AppState& state, const std::string& symbol) {
    for (const auto& inst : state.instruments) {
        if (inst.symbol == symbol) return inst.id;
    }
    return std::nullopt;
}

// "CLOSING" when the order reduces the first position held in `symbol`.
std::optional<std::string> position_effect_for(const AppState& state, const std::string& symbol,
                                               const std::string& side) {
    // The first position in the symbol settles the answer, and later ones are not looked at. With
    // +100 held, SELL gives CLOSING and BUY gives nullopt; with -100 it is the other way round. A
    // quantity that is absent or zero gives nullopt. The order's size plays no part here.
    for (const auto& pos : state.positions) {
        if (pos.symbol != symbol) continue;
        if (pos.quantity && ((*pos.quantity > 0 && side == "SELL") || (*pos.quantity < 0 && side == "BUY"))) {
            return std::string("CLOSING");
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// A missing symbol or description becomes an empty string. The borrow status is worked out from
// additionalFields, which is why a hit from the broker's suggestions, built without them, does not
// come through here.
SymbolInfo info_from(const Instrument& inst) {
    return SymbolInfo{inst.symbol.value_or(""), inst.description.value_or(""),
                      borrow_status_from(inst.additionalFields)};
}

// Text for the debug lines of the search. Absent fields read None, an empty map reads Some({}),
// and entries follow the map's key order.
std::string fields_text(const std::optional<std::map<std::string, std::string>>& fields) {
    if (!fields) return "None";
    std::string out = "Some({";
    bool first = true;
    for (const auto& [k, v] : *fields) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(k) + ": " + quote_text(v);
    }
    return out + "})";
}

}  // namespace

// Answers null once do_refresh is done; nothing of its outcome is passed to the page.
Awaitable cmd_refresh(ShellContext& ctx) {
    co_await do_refresh(ctx);
    co_return ok_null();
}

// Opens the broker session first and touches the shared state after that has worked, so a failed
// connection leaves an earlier session as it was. Then the handle, state, session number and flags
// are replaced in turn, each under its own lock, the page is told, and the order log, refresh,
// brackets, quotes, risk monitor and event pump follow.
Awaitable cmd_connect(ShellContext& ctx) {
    std::optional<Config> config;
    {
        // Copied out, so that the configuration is not locked for as long as the broker takes to
        // connect.
        auto g = co_await ctx.state->config.async_lock();
        config = *g;
    }
    if (!config) co_return fail(std::string(kNoConfig));

    auto found = ctx.options.connectors.connectors.find(config->broker.broker_type);
    // A connector may also be listed with an empty function; calling that would throw, so it
    // counts as not available.
    if (found == ctx.options.connectors.connectors.end() || !found->second) {
        co_return fail(fmt::format("Connection failed: {} connector not available in this build",
                                   broker_display_name(config->broker.broker_type)));
    }
    auto task = [fn = found->second, cfg = *config] { return fn(cfg); };
    auto opened = co_await run_blocking(*ctx.blocking, std::move(task));
    // Two layers of failure: the outer one means the task ended by an exception, the inner one is
    // the connector's own error. The other blocking calls with a result are unpacked in the same
    // order.
    if (!opened) co_return join_error(opened.error());
    if (!*opened) co_return fail(fmt::format("Connection failed: {}", opened->error().to_string()));
    BrokerSession session = std::move(**opened);

    // Both are read before initial_state is moved into the shared state further down; afterwards
    // it must not be read.
    std::optional<std::string> account = session.initial_state.current_account_id();
    StateJson first_state = session.initial_state.json();
    {
        // The gate learns the account while the handle's lock is still held, so whoever takes that
        // lock next finds handle and account matching. cmd_disconnect clears the two in the same
        // way.
        auto g = co_await ctx.state->handle.async_lock();
        *g = session.handle;  // an earlier handle is dropped without a disconnect
        // Orders are checked against the account this handle is on.
        ctx.state->gate.set_account(account);
    }
    {
        auto g = co_await ctx.state->market_data.async_lock();
        *g = MarketDataSymbol{};
    }
    {
        auto g = co_await ctx.state->state.async_lock();
        // Quotes of the last session stay in sight, marked stale, until fresh ones come.
        if (*g && !(*g)->prices.empty()) {
            carry_stale_quotes(**g, session.initial_state);
            // Written again because the carried quotes were added after the first snapshot;
            // without this the page would get a state that lacks them.
            first_state = session.initial_state.json();
        }
        *g = std::move(session.initial_state);
    }
    std::uint64_t session_number = 0;
    {
        // Gives this connect a number of its own. The risk monitor and the event pump are handed
        // it, so that they can be told apart from those of an earlier session.
        auto g = co_await ctx.state->session.async_lock();
        session_number = ++*g;
    }
    {
        // Set after the session moves on, so that the end of the previous
        // session's stream cannot clear the flag of this one.
        auto g = co_await ctx.state->connected.async_lock();
        *g = true;
    }
    {
        // cmd_disconnect leaves this flag true, so it has to be cleared before the new session's
        // event pump is submitted.
        auto g = co_await ctx.state->stop_requested.async_lock();
        *g = false;
    }
    emit_event(*ctx.sink, kConnectionStatusEvent,
               to_json(ConnectionStatusPayload{true, account, "Connected"}));
    // Sent before the slower steps below, so that the page has something to show while they run.
    emit_state_update(*ctx.sink, std::move(first_state));

    auto config_path = default_config_path();
    if (!config_path) {
        co_return fail(fmt::format("Failed to determine DB path: {}", config_path.error().to_string()));
    }
    // replace_filename changes config_path in place and keeps its directory: a configuration at
    // /a/b.toml gives /a/orders.db. The risk governor uses the same file unless it was given
    // another path.
    auto logger = OrderLogger::start(config_path->replace_filename("orders.db"));
    if (!logger) co_return fail(fmt::format("Failed to start order logger: {}", logger.error()));
    {
        auto g = co_await ctx.state->order_logger.async_lock();
        *g = std::move(*logger);  // an earlier logger's queue closes and its thread ends
    }

    co_await do_refresh(ctx);
    {
        // Brackets of an earlier run are picked up from the journal and
        // sized against the working orders just fetched.
        auto resume = [st = ctx.state] {
            // run_blocking takes no task returning void, hence the true. Its result is dropped, so
            // an exception in here does not fail the connect.
            resume_brackets(*st);
            return true;
        };
        (void)co_await run_blocking(*ctx.blocking, std::move(resume));
    }

    {
        // The symbols quoted before (the page's) are quoted again on this session.
        auto requote = [st = ctx.state, handle = session.handle] {
            // Uses the handle this connect opened, not whatever the shared slot holds by then. A
            // failed subscription is logged and the connect goes on.
            if (auto r = update_quotes(*st, handle, true); !r) {
                log_line(fmt::format("[gui-ws] quote subscription failed: {}", r.error().to_string()));
            }
            return true;
        };
        (void)co_await run_blocking(*ctx.blocking, std::move(requote));
    }

    // Submitted and not awaited: the monitor lasts as long as the session and keeps a pool thread
    // for that time. submit throws when no thread can be created, which is logged here and leaves
    // the connect to finish.
    try {
        ctx.blocking->submit([st = ctx.state, sink = ctx.sink, session_number, period = ctx.options.risk_poll,
                              gate = ctx.options.gate] { run_risk_monitor(st, sink, session_number, period, gate); });
    } catch (const std::exception& e) {
        log_line(fmt::format("[risk] could not start the risk monitor: {}", e.what()));
    }

    // A session may come without a streamer, and then no pump is started. The streamer is moved
    // into the task, which therefore has to be mutable to hand it on. The pump starts last, once
    // the state and the quotes are set up.
    if (session.streamer) {
        try {
            ctx.blocking->submit([st = ctx.state, sink = ctx.sink, streamer = std::move(session.streamer),
                                  timeout = ctx.options.pump_timeout, session_number]() mutable {
                run_event_pump(std::move(st), std::move(sink), std::move(streamer), timeout, session_number);
            });
        } catch (const std::exception& e) {
            log_line(fmt::format("[gui-ws] could not start the event pump: {}", e.what()));
        }
    }
    co_return ok_null();
}

// Sets the flags before it takes the connection down, so that whoever watches them learns of the
// end first. The state itself is left in place: its quotes are what the next cmd_connect carries
// over as stale. Without a handle the remaining steps still run and the answer is null.
Awaitable cmd_disconnect(ShellContext& ctx) {
    {
        auto g = co_await ctx.state->stop_requested.async_lock();
        *g = true;
    }
    {
        auto g = co_await ctx.state->connected.async_lock();
        *g = false;
    }
    auto handle = co_await take_handle(ctx);
    if (handle) {
        // The outcome, an abnormal end included, does not matter here.
        auto task = [handle] {
            // May wait on the network, so it runs on the blocking pool and not on a command
            // worker.
            handle->disconnect();
            return true;
        };
        (void)co_await run_blocking(*ctx.blocking, std::move(task));
    }
    {
        auto g = co_await ctx.state->handle.async_lock();
        g->reset();
        ctx.state->gate.set_account(std::nullopt);
    }
    {
        auto g = co_await ctx.state->market_data.async_lock();
        *g = MarketDataSymbol{};
    }
    std::optional<OrderLogger> logger;
    {
        auto g = co_await ctx.state->order_logger.async_lock();
        logger = std::move(*g);
        // Moving out of an optional leaves it holding a moved-from value; the reset is what makes
        // it empty.
        g->reset();
    }
    if (logger) {
        // Called after the order_logger lock is released, so that others asking for the logger
        // meanwhile find none instead of waiting.
        logger->shutdown();
        auto g = co_await ctx.state->retired_logger.async_lock();
        *g = std::move(logger);  // an exit soon after still waits for its queue
    }
    emit_event(*ctx.sink, kConnectionStatusEvent,
               to_json(ConnectionStatusPayload{false, std::nullopt, "Disconnected"}));
    co_return ok_null();
}

Awaitable cmd_switch_account(ShellContext& ctx, std::string account_id) {
    debug_line(fmt::format("[gui-switch] switch_account called: target={}", account_id));
    // Stays false without a configuration, so live accounts are then blocked too.
    bool allow_live = false;
    {
        auto g = co_await ctx.state->config.async_lock();
        if (*g) allow_live = (*g)->account.allow_live;
    }
    if (!allow_live) {
        bool paper = false;
        {
            auto g = co_await ctx.state->state.async_lock();
            if (*g) {
                for (const auto& acc : (*g)->accounts) {
                    if (acc.id == account_id) {
                        // An account passes as paper when it is in the list and marked so. An id
                        // that is not listed, or no state at all, leaves paper false and is
                        // refused like a live account.
                        paper = acc.paperMoney == true;
                        break;
                    }
                }
            }
        }
        if (!paper) {
            co_return fail(fmt::format("Blocked: {} is a live account (enable Allow Live Accounts in config)",
                                       account_id));
        }
    }
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    debug_line("[gui-switch] calling handle.switch_account...");
    // No order is checked or sent while the handle changes account, and the
    // gate learns the new one before any order sent after the switch.
    auto task = [handle, account_id, st = ctx.state] {
        // Exclusive, where cmd_place_order holds the same mutex shared: this waits for orders
        // under way and keeps new ones out. It is locked and released within the task, on one pool
        // thread, as the mutex requires.
        std::unique_lock switching(st->gate.switching());
        auto done = handle->switch_account(account_id);
        // After a failed switch the gate keeps the account it had.
        if (done) st->gate.set_account(account_id);
        return done;
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    if (!*r) {
        debug_line(fmt::format("[gui-switch] switch failed: {}", r->error().to_string()));
        co_return fail(fmt::format("Switch failed: {}", r->error().to_string()));
    }
    debug_line("[gui-switch] switch succeeded");
    debug_line(fmt::format("[gui-switch] emitting connection-status for account={}", account_id));
    emit_event(*ctx.sink, kConnectionStatusEvent, to_json(ConnectionStatusPayload{true, account_id, "Connected"}));
    co_return ok_null();
}

// Looks up what the broker wants to know of the symbol, checks the fields, then on the blocking
// pool runs the account, stop and risk checks before the broker call. Each refusal returns before
// that call, so a refused order is not sent.
Awaitable cmd_place_order(ShellContext& ctx, PlaceOrderArgs a) {
    debug_line(fmt::format("[order] place_order: symbol={} side={} type={} qty={} price={} stop={} tif={}",
                           a.symbol, a.side, a.order_type, fmt::format("{}", a.quantity), debug_opt(a.price),
                           debug_opt(a.stop_price), a.tif));
    std::optional<std::string> instrument_id, position_effect;
    {
        // The upper-case copy serves the two lookups; the checks and the broker call get a.symbol
        // as it came in.
        const std::string symbol = to_upper(a.symbol);
        auto g = co_await ctx.state->state.async_lock();
        if (*g) {
            instrument_id = instrument_id_for(**g, symbol);
            position_effect = position_effect_for(**g, symbol, a.side);
        }
    }
    debug_line(fmt::format("[order] instrument_id={} position_effect={}", debug_opt(instrument_id),
                           debug_opt(position_effect)));
    // Checked before the handle is taken, so a malformed order gets the same refusal whether
    // connected or not.
    if (auto refused = order_field_error({a.symbol, a.side, a.order_type, a.quantity, a.price, a.stop_price})) {
        log_line(fmt::format("[order] REFUSED: {}", *refused));
        co_return fail(std::move(*refused));
    }
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    auto task = [handle, a, position_effect, instrument_id, st = ctx.state]() -> CommandResult {
        // Held from the account check to the end of the broker call. Were it released between
        // them, an account switch could slip in and the order would go to an account it was not
        // checked against. Being shared, it lets several orders run at once.
        std::shared_lock switching(st->gate.switching());
        if (auto refused = st->gate.account_error(a.account)) return std::unexpected(std::move(*refused));
        if (auto refused = require_stop_error(*st, {a.symbol, a.side, a.order_type, a.quantity, a.price, a.stop_price},
                                              "place_order"))
            return std::unexpected(std::move(*refused));
        // The empty second member says that this order replaces no working one, so nothing is left
        // out when the governor counts what is already working.
        if (auto refused = risk_error(*st, {{a.symbol, a.side, a.order_type, a.quantity, a.price, a.stop_price}, {}},
                                      "place_order"))
            return std::unexpected(std::move(*refused));
        auto placed = handle->place_order(a.symbol, a.side, a.order_type, a.quantity, a.price, a.stop_price,
                                          a.tif, position_effect, instrument_id);
        if (!placed) return std::unexpected(placed.error().to_string());
        return std::move(*placed);
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    // Refusals from the checks and errors from the broker arrive here as the same kind of text and
    // are logged alike.
    if (!*r) {
        log_line(fmt::format("[order] FAILED: {}", r->error()));
        co_return fail(r->error());
    }
    debug_line(fmt::format("[order] success: {}", **r));
    co_return ok_text(**r);
}

// Tries the cheapest source first: the instruments in the state, then the broker's suggestions,
// then its instrument lookup. The first two prefer an exact symbol over a looser match.
Awaitable cmd_search_symbol(ShellContext& ctx, std::string query) {
    const std::string wanted = to_upper(query);
    {
        auto g = co_await ctx.state->state.async_lock();
        if (*g) {
            const auto& instruments = (*g)->instruments;
            debug_line(fmt::format("[search] looking for '{}' in {} local instruments", wanted, instruments.size()));
            // Points into the shared state, so the answer has to be built before the lock is
            // released. The lock is gone by the time the broker is asked.
            const Instrument* hit = nullptr;
            for (const auto& inst : instruments) {
                if (inst.symbol == wanted) {
                    hit = &inst;
                    break;
                }
            }
            // A second pass, so that an exact symbol wins wherever it stands: with ABC listed
            // before AB, a search for AB finds AB, where a single prefix pass would stop at ABC.
            // An empty query is a prefix of everything, so here it takes the first instrument that
            // has a symbol.
            if (!hit) {
                for (const auto& inst : instruments) {
                    if (inst.symbol && to_upper(*inst.symbol).starts_with(wanted)) {
                        hit = &inst;
                        break;
                    }
                }
            }
            if (hit) {
                debug_line(fmt::format("[search] found locally: {} additionalFields={}", hit->symbol.value_or(""),
                                       fields_text(hit->additionalFields)));
                co_return to_json(info_from(*hit));
            }
            debug_line("[search] not found locally, falling back to REST");
        }
    }

    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    auto suggest = [handle, wanted] { return handle->search_symbol(wanted); };
    auto suggested = co_await run_blocking(*ctx.blocking, std::move(suggest));
    if (!suggested) co_return join_error(suggested.error());
    if (*suggested && !(*suggested)->empty()) {
        const auto& list = **suggested;
        // The broker's first suggestion stands unless one matches the wanted symbol exactly.
        const SymbolSuggest* pick = &list.front();
        for (const auto& s : list) {
            if (s.symbol == wanted) {
                pick = &s;
                break;
            }
        }
        debug_line(fmt::format("[search] /api/suggest found: {}", pick->symbol.value_or("")));
        co_return to_json(SymbolInfo{pick->symbol.value_or(""), pick->description.value_or(""), std::nullopt});
    }
    // An empty list and a failed call differ in the debug line alone; both go on to the instrument
    // lookup.
    if (*suggested) {
        debug_line(fmt::format("[search] /api/suggest returned empty for '{}'", wanted));
    } else {
        debug_line(fmt::format("[search] /api/suggest failed: {}, trying /api/instruments/info",
                               suggested->error().to_string()));
    }

    auto lookup = [handle, wanted] { return handle->get_instrument_info(wanted); };
    auto info = co_await run_blocking(*ctx.blocking, std::move(lookup));
    if (!info) co_return join_error(info.error());
    if (!*info) {
        debug_line(fmt::format("[search] REST get_instrument_info failed: {}", info->error().to_string()));
        // A failed last lookup is answered as a null result, not as an error, so the page can tell
        // it from a missing connection.
        co_return std::string(kJsonNull);
    }
    debug_line(fmt::format("[search] REST instruments/info found: {} additionalFields={}",
                           (*info)->symbol.value_or(""), fields_text((*info)->additionalFields)));
    co_return to_json(info_from(**info));
}

}  // namespace velmora::gui
