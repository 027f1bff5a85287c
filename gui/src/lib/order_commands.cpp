// The closing commands: close_symbol_position, close_position and
// flatten_positions. Each close is sized and sent under the gate's close lock,
// so two closes of one symbol never both size from the same position.

#include <algorithm>
#include <cmath>
#include <set>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/commands.hpp"
#include "lib/diagnostics.hpp"
#include "lib/risk.hpp"

namespace velmora::gui {

namespace {

// Tolerance for share counts held in doubles. What is left after subtracting closes in flight
// counts as nothing at or below this, so rounding residue does not become an order.
constexpr double kNone = 1e-9;

// The symbol must match exactly. Finding none is not an error: close_locked then places the order
// without an instrument id.
std::optional<std::string> instrument_id_for(const AppState& state, const std::string& symbol) {
    for (const auto& inst : state.instruments) {
        if (inst.symbol == symbol) return inst.id;
    }
    return std::nullopt;
}

// Matches either the symbol or the position code, exactly and case-sensitively, and the first
// match wins. The pointer leads into the state, so it may be used only while the state lock is
// held; close_locked copies out what it needs before letting go.
const Position* position_for(const AppState& state, const std::string& upper) {
    for (const auto& pos : state.positions) {
        if (pos.symbol == upper || (pos.positionKey && pos.positionKey->positionCode == upper)) return &pos;
    }
    return nullptr;
}

// What one close asks for. With a position code the close takes the whole position, so the
// fraction then has no effect on the size sent.
struct CloseRequest {
    std::string symbol;  // as given
    // A share of what is still available, not of what is held. Values of 1 or more take all of it.
    double fraction = 1;
    // Its presence turns the close into a LIMIT order; without it the close goes out as MARKET.
    std::optional<double> price;
    std::optional<std::string> account;  // the account it was prepared for
    // Close by position code with the broker's own close (the whole position).
    std::optional<std::string> position_code;
};

// Refused means nothing was sent, Failed means the broker call returned an error, and Sent means
// the call succeeded, not that the order filled.
struct CloseResult {
    enum class Kind { Sent, Refused, Failed };
    Kind kind = Kind::Refused;
    std::string symbol;  // the position's symbol (upper case)
    std::string side;
    double quantity = 0;  // sent, or tried
    std::string text;     // the broker's answer, the refusal or the failure
    // Stays empty unless a sized close was sent. flatten uses it to find the order in later
    // states.
    SentOrderRef ref;
};

// The kind is not set here because Refused is the default of CloseResult.
CloseResult refused(std::string symbol, std::string text) {
    CloseResult r;
    r.symbol = std::move(symbol);
    r.text = std::move(text);
    return r;
}

// One close through the gate. The caller holds the gate's close lock and its
// switching lock (shared).
CloseResult close_locked(GuiState& st, BrokerHandle& handle, const CloseRequest& req, const GateTimings& t) {
    const std::string upper = to_upper(req.symbol);
    // A request that names no account passes this check, as flatten's do: it checks the account
    // once before its loop, under the same locks.
    if (auto e = st.gate.account_error(req.account)) return refused(upper, *e);

    // Starts as the requested text and becomes the position's own symbol once one is found. The
    // in-flight lookup, the fills and the hold must all use this same key, or a later close would
    // miss the hold.
    std::string key = upper;
    double held = 0, in_flight = 0;
    std::optional<std::string> account, instrument_id;
    bool pass_through = false;
    OrderGate::Fills fills;
    {
        // The state lock covers only this block, so the broker call below does not keep state
        // updates waiting. Position, account, in-flight amount and fills are read under one lock
        // and so describe the same moment.
        auto g = st.state.lock();
        if (!*g) return refused(upper, std::string(kNotConnected));
        const AppState& state = **g;
        // The position is sized from the state's account: it must be the one
        // the handle sends to.
        account = state.current_account_id();
        // Compared only when both sides know an account; an unknown one on either side does not
        // stop the close.
        if (auto on = st.gate.account(); on && account && *on != *account)
            return refused(upper, account_changed_text(*on, *account));
        const Position* found = position_for(state, upper);
        if (!found && req.position_code) found = position_for(state, *req.position_code);
        if (!found && !req.position_code) return refused(upper, fmt::format("No position found for {}", req.symbol));
        // A position the state does not show: the broker's close finds it or says why.
        pass_through = !found;
        if (found) {
            held = found->quantity.value_or(0.0);
            // The sign of the quantity decides the side, so a flat position gives nothing to send.
            if (held == 0) return refused(upper, fmt::format("Position for {} has zero quantity", req.symbol));
            if (found->symbol && !found->symbol->empty()) key = *found->symbol;
            instrument_id = instrument_id_for(state, upper);
            // This call may also drop a hold that has settled or gone stale. The fills are taken
            // right after it and before the send, so that whatever the new order fills counts as
            // having happened since.
            in_flight = st.gate.closing_in_flight(state, key, held, OrderGate::Clock::now(), t.hold_idle);
            fills = OrderGate::fills_of(state, key);
        }
    }
    // Reached only with a position code. With no known quantity there is no side or size to report
    // and no hold to record, so the broker's answer is passed on as it is.
    if (pass_through) {
        auto sent = handle.close_position(*req.position_code, req.symbol);
        CloseResult r = refused(upper, sent ? *sent : sent.error().to_string());
        r.kind = sent ? CloseResult::Kind::Sent : CloseResult::Kind::Failed;
        return r;
    }

    CloseResult r;
    r.symbol = key;
    // A positive quantity is long and closes with a sell; a negative one is short and closes with
    // a buy.
    r.side = held > 0 ? "SELL" : "BUY";
    const double available = std::fabs(held) - in_flight;
    // The broker's own close takes the whole position, whatever is working.
    if (available <= kNone || (req.position_code && in_flight > kNone)) {
        r.text = close_working_text(key, in_flight);
        return r;
    }
    double quantity = available;
    // Rounds up to whole shares, at least 1, but not beyond what is available. Half of 25 gives
    // 13. Half of 0.4 rounds up to 1 and is then capped at 0.4.
    if (req.fraction < 1) quantity = std::min(std::max(std::ceil(req.fraction * available), 1.0), available);
    if (req.position_code) quantity = std::fabs(held);
    const std::string type = req.price ? "LIMIT" : "MARKET";
    // Last check before sending; it stops, for example, a limit price of zero or below. The result
    // keeps quantity 0 here because nothing was tried.
    if (auto bad = order_field_error({upper, r.side, type, quantity, req.price, std::nullopt})) {
        r.text = *bad;
        return r;
    }
    r.quantity = quantity;

    // The instrument id and the CLOSING marker go only with the sized order. The close by code
    // passes neither a size nor a price.
    auto sent = req.position_code
                    ? handle.close_position(*req.position_code, req.symbol)
                    : handle.place_order(upper, r.side, type, quantity, req.price, std::nullopt, "DAY",
                                         std::string("CLOSING"), instrument_id);
    // A failed send records no hold, so the next close can again use the full available quantity.
    // The tried quantity stays in the result.
    if (!sent) {
        r.kind = CloseResult::Kind::Failed;
        r.text = sent.error().to_string();
        return r;
    }
    r.kind = CloseResult::Kind::Sent;
    r.text = std::move(*sent);
    r.ref = sent_order_ref(r.text);
    // Must run before the caller releases the close lock. Until the state shows this order, the
    // hold is what tells the next close that these shares are taken. It gets the position and
    // fills from before the send, as the baseline to measure from.
    st.gate.hold(key, account, held, std::move(fills), quantity, r.ref);
    return r;
}

// Waits until `done` holds for the state, or the deadline passes.
template <class Done>
void wait_on_state(GuiState& st, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll,
                   Done done) {
    // The state is tested at least once, even if the deadline has already passed. The lock is
    // released before each sleep so that updates can arrive. Losing the connection also ends the
    // wait, and the caller is not told which of the reasons ended it.
    for (;;) {
        {
            auto g = st.state.lock();
            if (!*g || done(**g)) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(poll);
    }
}

// Waits until the orders `ids` show ended, at most the cancel-confirm time.
void wait_ended(GuiState& st, const std::vector<std::string>& ids, const GateTimings& t) {
    if (ids.empty()) return;
    wait_on_state(st, std::chrono::steady_clock::now() + t.cancel_confirm, t.poll, [&](const AppState& s) {
        // An order that is no longer in the state counts as ended, because only a listed order
        // that is not final keeps the wait going.
        for (const auto& o : s.orders) {
            if (order_is_final(o)) continue;
            // The ids may be chain ids or order ids, so both fields are compared.
            if ((o.orderChainId && std::find(ids.begin(), ids.end(), *o.orderChainId) != ids.end()) ||
                (o.orderId && std::find(ids.begin(), ids.end(), *o.orderId) != ids.end()))
                return false;
        }
        return true;
    });
}

// The wait for the brackets runs before the close lock is taken, so closes of other symbols are
// not held up by it. If it times out, legs still working on the closing side simply reduce what
// close_locked finds available.
CloseResult close_now(GuiState& st, BrokerHandle& handle, const CloseRequest& req, const GateTimings& t) {
    // The symbol's brackets step aside first: their exits would count as a
    // close already working, and one left working could fill after the close.
    wait_ended(st, release_brackets(st, handle, {req.symbol}).asked, t);
    // flatten takes these two locks in the same order; keep it so wherever both are needed.
    std::lock_guard closes(st.gate.closes());
    std::shared_lock switching(st.gate.switching());
    return close_locked(st, handle, req, t);
}

// Shared tail of the two single-close commands. The close sleeps and waits for the broker, so it
// runs through run_blocking instead of in the coroutine itself.
Awaitable run_close(ShellContext& ctx, CloseRequest req) {
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    // Captured by value, so the task does not depend on the coroutine's locals while it runs.
    auto task = [handle, req = std::move(req), st = ctx.state, t = ctx.options.gate] {
        return close_now(*st, *handle, req, t);
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    // This error concerns the task itself. A refusal or broker failure arrives as a normal result
    // and becomes a failed command on the next line.
    if (!r) co_return join_error(r.error());
    if (r->kind != CloseResult::Kind::Sent) co_return fail(std::move(r->text));
    co_return ok_text(r->text);
}

// ---- flatten ----------------------------------------------------------------

struct CancelFailure {
    std::string chain_id;
    std::string reason;
};

// One row of the flatten report. Skipped and failed are settled at once; working is the starting
// point for a sent close and is updated while flatten follows it.
struct FlattenClose {
    CloseResult close;
    std::string outcome;  // filled / rejected / cancelled / working / failed / skipped
    std::optional<std::string> reason;
    // May be empty at first if the broker's answer held only an order id; it is filled in once the
    // order shows up with a chain id.
    std::optional<std::string> chain_id;
};

// Meant for final orders only: anything neither filled nor rejected, an expired order included, is
// reported as cancelled.
std::string outcome_of(const Order& o) {
    if (o.status == "FILLED" || o.status == "COMPLETED") return "filled";
    if (o.status == "REJECTED") return "rejected";
    return "cancelled";
}

std::string report_json(int cancelled, const std::vector<CancelFailure>& failures,
                        const std::vector<FlattenClose>& closes) {
    // Missing values are written as null, so each close in the report has the same set of keys.
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    nlohmann::json j;
    j["cancelled"] = cancelled;
    j["cancelFailures"] = nlohmann::json::array();
    for (const auto& f : failures) j["cancelFailures"].push_back({{"orderChainId", f.chain_id}, {"reason", f.reason}});
    j["closes"] = nlohmann::json::array();
    for (const auto& c : closes) {
        j["closes"].push_back({{"symbol", c.close.symbol},
                               {"side", c.close.side},
                               {"quantity", c.close.quantity},
                               {"orderChainId", text_or_null(c.chain_id)},
                               {"outcome", c.outcome},
                               {"reason", text_or_null(c.reason)}});
    }
    return j.dump();
}

// Works in stages: collect symbols, cancel their orders, wait for the cancels, send the closes,
// then follow them. An error is returned only before anything has been sent; from the first cancel
// on, problems go into the report.
CommandResult flatten(GuiState& st, BrokerHandle& handle, const std::optional<std::vector<std::string>>& wanted,
                      const std::optional<std::string>& prepared, const GateTimings& t) {
    int cancelled = 0;
    std::vector<CancelFailure> failures;
    std::vector<FlattenClose> closes;
    {
        // Held from the first cancel to the last close, including the wait between them, so no
        // other close can be sized halfway through.
        std::lock_guard closing(st.gate.closes());
        std::shared_lock switching(st.gate.switching());
        if (auto e = st.gate.account_error(prepared)) return std::unexpected(*e);

        std::vector<std::string> symbols;
        std::vector<std::string> to_cancel;
        std::vector<std::string> bracket_symbols;
        std::string account;
        {
            auto g = st.state.lock();
            if (!*g) return std::unexpected(std::string(kNotConnected));
            const AppState& state = **g;
            // Needed for the cancel calls below; it is empty when the state has no current
            // account.
            account = state.current_account_id().value_or("");
            if (auto on = st.gate.account(); on && state.current_account_id() && *on != account)
                return std::unexpected(account_changed_text(*on, account));
            std::set<std::string> seen;
            // Drops empty names and duplicates but keeps the order of first appearance, which is
            // the order the closes are sent in.
            auto add = [&](std::string s) {
                if (!s.empty() && seen.insert(s).second) symbols.push_back(std::move(s));
            };
            // An empty list is not the same as no list: it adds no symbols, while no list means
            // every position with a quantity other than zero.
            if (wanted) {
                for (const auto& s : *wanted) add(to_upper(s));
            } else {
                for (const auto& p : state.positions) {
                    if (!p.quantity || *p.quantity == 0) continue;
                    add(p.symbol && !p.symbol->empty() ? *p.symbol
                                                       : (p.positionKey ? p.positionKey->positionCode.value_or("") : ""));
                }
            }
            // Resting orders go first: a take-profit left working would open
            // the opposite position once the close has made the account flat.
            std::set<std::string> keys(symbols.begin(), symbols.end());
            // A wanted entry may be a position code, while orders carry the instrument's symbol.
            // Adding the position's own symbol lets its orders be found too.
            for (const auto& s : symbols) {
                if (const Position* p = position_for(state, s); p && p->symbol) keys.insert(*p->symbol);
            }
            bracket_symbols.assign(keys.begin(), keys.end());
            for (const auto& o : state.orders) {
                if (!o.instrument || !keys.contains(*o.instrument) || order_is_final(o)) continue;
                if (o.orderChainId && !o.orderChainId->empty()) to_cancel.push_back(*o.orderChainId);
            }
        }

        // Ids whose cancel request was accepted. Only these are waited for; a failed request gives
        // no reason to expect the order to end.
        std::vector<std::string> asked;
        // Their brackets are released first, so none places or grows an exit
        // while the close goes out; the legs they cancel are not asked twice.
        const Released released = release_brackets(st, handle, bracket_symbols);
        for (const auto& id : released.asked) {
            // Counts accepted requests, not confirmed cancellations.
            ++cancelled;
            asked.push_back(id);
        }
        for (const auto& [id, reason] : released.failures) failures.push_back({id, reason});
        // Legs whose release failed are dropped as well, so the same order does not appear twice
        // among the failures.
        std::erase_if(to_cancel, [&](const std::string& id) {
            return std::find(released.asked.begin(), released.asked.end(), id) != released.asked.end() ||
                   std::any_of(released.failures.begin(), released.failures.end(),
                               [&](const auto& f) { return f.first == id; });
        });
        for (const auto& id : to_cancel) {
            // One failed cancel does not stop the others or the closes.
            auto r = handle.cancel_order(account, id);
            if (r) {
                ++cancelled;
                asked.push_back(id);
            } else {
                failures.push_back({id, r.error().to_string()});
            }
        }
        // Closes are sized after the cancels show: an order the broker has not
        // confirmed cancelled still counts as closing, and its share is left out.
        if (!asked.empty()) {
            wait_on_state(st, std::chrono::steady_clock::now() + t.cancel_confirm, t.poll, [&](const AppState& s) {
                for (const auto& o : s.orders) {
                    if (o.orderChainId && !order_is_final(o) &&
                        std::find(asked.begin(), asked.end(), *o.orderChainId) != asked.end())
                        return false;
                }
                return true;
            });
        }

        // Each symbol is read afresh from the state, after the cancels, and one refused or failed
        // close does not stop the next. close_locked is called directly because this thread
        // already holds both locks.
        for (const auto& s : symbols) {
            FlattenClose c;
            c.close = close_locked(st, handle, CloseRequest{s, 1.0, std::nullopt, std::nullopt, std::nullopt}, t);
            switch (c.close.kind) {
                case CloseResult::Kind::Refused:
                    c.outcome = "skipped";
                    c.reason = c.close.text;
                    c.close.quantity = 0;
                    break;
                case CloseResult::Kind::Failed:
                    c.outcome = "failed";
                    c.reason = c.close.text;
                    break;
                case CloseResult::Kind::Sent:
                    c.outcome = "working";
                    c.chain_id = c.close.ref.chain_id;
                    break;
            }
            closes.push_back(std::move(c));
        }
    }

    // Each close is followed until the broker has settled it. A rejection's
    // reason may come a moment after its status (a separate message).
    const auto deadline = std::chrono::steady_clock::now() + t.follow;
    // Shared by all the closes and started by the first rejection seen without a reason. If that
    // happens 0.2 seconds into the wait, missing reasons are waited for until 1.2 seconds, or
    // until the overall deadline if that comes sooner.
    std::optional<std::chrono::steady_clock::time_point> reason_deadline;
    // Besides testing for the end, each pass updates the rows, so the last pass before the
    // deadline decides what the report says.
    wait_on_state(st, deadline, t.poll, [&](const AppState& s) {
        bool open = false;
        for (auto& c : closes) {
            if (c.close.kind != CloseResult::Kind::Sent) continue;
            const Order* o = find_sent_order(s, c.close.ref);
            // Not in the state yet, so the row keeps its last outcome and the wait goes on.
            if (!o) {
                open = true;
                continue;
            }
            if (o->orderChainId) c.chain_id = *o->orderChainId;
            if (!order_is_final(*o)) {
                c.outcome = "working";
                open = true;
                continue;
            }
            c.outcome = outcome_of(*o);
            if (c.outcome == "rejected") {
                // Read again on each pass, which is how a reason that arrives late gets into the
                // report.
                c.reason = o->rejectReason;
                if (!c.reason) {
                    const auto now = std::chrono::steady_clock::now();
                    if (!reason_deadline) reason_deadline = now + std::chrono::seconds(1);
                    if (now < *reason_deadline) open = true;
                }
            }
        }
        return !open;
    });
    for (auto& c : closes) {
        if (c.outcome == "rejected" && !c.reason) c.reason = "rejected by the broker";
    }
    return report_json(cancelled, failures, closes);
}

}  // namespace

Awaitable cmd_close_symbol_position(ShellContext& ctx, std::string symbol, double fraction,
                                    std::optional<double> price, std::optional<std::string> account) {
    // Named: g++ 12 destroys a temporary written inside co_await twice.
    CloseRequest req{std::move(symbol), fraction, price, std::move(account), std::nullopt};
    co_return co_await run_close(ctx, std::move(req));
}

Awaitable cmd_close_position(ShellContext& ctx, std::string position_code, std::string symbol) {
    // The code is copied, not moved, because the next line may still need it as the symbol.
    CloseRequest req{std::move(symbol), 1.0, std::nullopt, std::nullopt, position_code};
    // The symbol is used for the bracket release, the first position lookup and the messages, so
    // it must not stay empty.
    if (req.symbol.empty()) req.symbol = position_code;
    co_return co_await run_close(ctx, std::move(req));
}

// Closes that were skipped, rejected or failed still give a successful command; the caller has to
// read each outcome in the returned JSON. The command fails only without a connection, on an
// account mismatch or if the task itself fails.
Awaitable cmd_flatten_positions(ShellContext& ctx, std::optional<std::vector<std::string>> symbols,
                                std::optional<std::string> account) {
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    auto task = [handle, symbols = std::move(symbols), account = std::move(account), st = ctx.state,
                 t = ctx.options.gate] { return flatten(*st, *handle, symbols, account, t); };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    if (!*r) co_return fail(std::move(r->error()));
    co_return std::move(**r);
}

}  // namespace velmora::gui

namespace velmora::gui {

// Blocks for the whole flatten, including the follow time, so call it where waiting is acceptable
// and without holding the state lock or the gate's locks.
std::expected<std::string, std::string> cancel_all_and_flatten(GuiState& st, BrokerHandle& handle,
                                                                const GateTimings& t) {
    // Every symbol with a position or a working order: flatten cancels each
    // one's working orders, then closes what is held.
    std::vector<std::string> symbols;
    {
        // This lock must be gone before flatten is called, since flatten takes it again itself.
        auto g = st.state.lock();
        if (!*g) return std::unexpected(std::string(kNotConnected));
        std::set<std::string> seen;
        auto add = [&](const std::optional<std::string>& s) {
            if (s && !s->empty() && seen.insert(*s).second) symbols.push_back(*s);
        };
        for (const auto& p : (*g)->positions)
            if (p.quantity && *p.quantity != 0) add(p.symbol);
        // A symbol with orders but no position has its orders cancelled, and its close is then
        // reported as skipped.
        for (const auto& o : (*g)->orders)
            if (!order_is_final(o)) add(o.instrument);
    }
    return flatten(st, handle, symbols, std::nullopt, t);
}

}  // namespace velmora::gui
