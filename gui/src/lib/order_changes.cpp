// modify_order: a change of a working order (its quantity, limit price or stop
// price), checked by the same field rules as a new order. A broker that
// replaces instead of modifying may cancel the old order and then fail to
// place the new one; the trader is then told at once, and it stays on screen.

#include <chrono>
#include <cmath>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "debug.hpp"
#include "lib/commands.hpp"
#include "lib/diagnostics.hpp"

namespace velmora::gui {

namespace {

constexpr std::string_view kReplacedPrefix = "Replaced: new order ";
constexpr std::string_view kOrderAlertEvent = "order-alert";

std::string normal_type(const std::optional<std::string>& type) {
    const std::string t = to_upper(type.value_or(""));
    return t == "STOP" ? "STOP_MARKET" : t;
}

// The order as it would be after `change`, or the refusal.
std::expected<OrderTicket, std::string> changed_ticket(const Order& o, const OrderChange& change) {
    if (!change.quantity && !change.price && !change.stop_price) return std::unexpected("Order refused: nothing to change");
    OrderTicket t;
    t.symbol = o.instrument.value_or("");
    t.side = to_upper(o.side.value_or(""));
    t.order_type = normal_type(o.type);
    const bool limit = t.order_type == "LIMIT" || t.order_type == "STOP_LIMIT";
    if (change.price && !limit)
        return std::unexpected(fmt::format("Order refused: a {} order has no limit price", t.order_type));
    t.quantity = change.quantity ? *change.quantity : std::fabs(o.quantity.value_or(0));
    if (limit) t.price = change.price ? change.price : o.limitPrice;
    if (is_stop_type(t.order_type)) t.stop_price = change.stop_price ? change.stop_price : o.stopPrice;
    else if (change.stop_price) t.stop_price = change.stop_price;  // refused below, with the type named
    if (auto bad = order_field_error(t)) return std::unexpected(std::move(*bad));
    // Less than is filled would ask the broker for a negative rest.
    const double filled = o.filledQuantity ? std::fabs(*o.filledQuantity) : 0.0;
    if (change.quantity && filled > 0 && *change.quantity <= filled)
        return std::unexpected(
            fmt::format("Order refused: quantity {} is not above the {} already filled", *change.quantity, filled));
    return t;
}

struct Working {
    Order order;
    std::optional<std::string> account;
};

void raise_not_replaced(EventSink& sink, const Order& old, const std::string& old_chain, std::string_view reason) {
    std::string text = not_replaced_text(old, reason);
    log_line(fmt::format("[order] NOT REPLACED: {}", text));
    nlohmann::json alert = {
        {"kind", "not_replaced"}, {"symbol", old.instrument.value_or("")}, {"orderChainId", old_chain}, {"text", text}};
    emit_event(sink, kOrderAlertEvent, alert.dump());
}

// A platform may take the new order and reject it a moment later (a stop off
// its tick grid): then nothing works in the old one's place either. The new
// order is followed until it is final or the follow time is up.
void follow_replacement(const std::shared_ptr<GuiState>& st, const std::shared_ptr<EventSink>& sink,
                        const SentOrderRef& ref, const Order& old, const std::string& old_chain, GateTimings t) {
    const auto deadline = std::chrono::steady_clock::now() + t.follow;
    std::optional<std::chrono::steady_clock::time_point> reason_deadline;
    for (;;) {
        if (*st->stop_requested.lock()) return;
        std::optional<std::string> rejected;
        {
            auto g = st->state.lock();
            if (!*g) return;
            const Order* o = find_sent_order(**g, ref);
            if (o && order_is_final(*o)) {
                if (o->status != "REJECTED") return;
                // The reason may come a moment after the status (a message of its own).
                const auto now = std::chrono::steady_clock::now();
                if (!reason_deadline) reason_deadline = now + std::chrono::seconds(1);
                if (o->rejectReason || now >= *reason_deadline) rejected = o->rejectReason.value_or("rejected by the broker");
            }
        }
        if (rejected) {
            raise_not_replaced(*sink, old, old_chain, *rejected);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(t.poll);
    }
}

}  // namespace

std::string not_replaced_text(const Order& working, std::string_view reason) {
    const std::string symbol = working.instrument.value_or("?");
    if (is_stop_type(normal_type(working.type)))
        return fmt::format("{} stop not replaced: {}; position unprotected", symbol, reason);
    return fmt::format("{} order not replaced: {}", symbol, reason);
}

Awaitable cmd_modify_order(ShellContext& ctx, ModifyOrderArgs a) {
    debug_line(fmt::format("[order] modify_order: chain={} qty={} price={} stop={}", a.order_chain_id,
                           debug_opt(a.change.quantity), debug_opt(a.change.price), debug_opt(a.change.stop_price)));
    auto handle = co_await take_handle(ctx);
    if (!handle) co_return fail(std::string(kNotConnected));
    std::optional<Working> found;
    {
        auto g = co_await ctx.state->state.async_lock();
        if (!*g) co_return fail(std::string(kNotConnected));
        for (const auto& o : (*g)->orders) {
            if (o.orderChainId == a.order_chain_id && !order_is_final(o)) {
                found = Working{o, (*g)->current_account_id()};
                break;
            }
        }
    }
    if (!found) {
        // A broker that reports orders one message at a time leaves in the
        // state only the last it reported; the latest report of every order
        // is kept beside it.
        std::optional<std::string> account;
        {
            auto g = co_await ctx.state->state.async_lock();
            if (*g) account = (*g)->current_account_id();
        }
        std::lock_guard lk(ctx.state->brackets.mutex());
        if (auto it = ctx.state->brackets.recent.find(a.order_chain_id);
            it != ctx.state->brackets.recent.end() && it->second.orderChainId == a.order_chain_id &&
            !order_is_final(it->second) && (!account || !it->second.account || *it->second.account == *account))
            found = Working{it->second, account};
    }
    if (!found) co_return fail(fmt::format("No working order {}", a.order_chain_id));
    auto ticket = changed_ticket(found->order, a.change);
    if (!ticket) {
        log_line(fmt::format("[order] REFUSED: {}", ticket.error()));
        co_return fail(std::move(ticket.error()));
    }
    // The account refusal is the outer error; the broker's answer the inner result.
    auto task = [handle, a, working = found->order, ticket = *ticket,
                 st = ctx.state]() -> std::expected<Result<std::string>, std::string> {
        std::shared_lock switching(st->gate.switching());
        if (auto refused = st->gate.account_error(a.account)) return std::unexpected(std::move(*refused));
        // A change that only makes the order smaller adds no risk; any other
        // passes the trader's limits as a new order would.
        const bool only_smaller = a.change.quantity && !a.change.price && !a.change.stop_price &&
                                  working.quantity && *a.change.quantity <= *working.quantity;
        if (!only_smaller) {
            if (auto refused = risk_error(*st, RiskOrder{ticket, working.orderChainId}, "modify_order"))
                return std::unexpected(std::move(*refused));
        }
        // A bracket's leg follows the order that takes its place.
        const std::string chain = a.order_chain_id;
        brackets_replacing(*st, chain);
        auto changed = handle->modify_order(working, a.change);
        if (changed) {
            std::string now_chain = chain;
            if (changed->starts_with(kReplacedPrefix)) {
                const SentOrderRef ref = sent_order_ref(std::string_view(*changed).substr(kReplacedPrefix.size()));
                if (ref.chain_id || ref.order_id) now_chain = ref.chain_id ? *ref.chain_id : *ref.order_id;
            }
            brackets_replaced(*st, chain, now_chain);
        } else {
            const bool gone = changed.error().kind() == Error::Kind::NotReplaced;
            brackets_replace_failed(*st, chain, gone ? changed.error().detail() : changed.error().to_string(), gone);
        }
        return changed;
    };
    auto r = co_await run_blocking(*ctx.blocking, std::move(task));
    if (!r) co_return join_error(r.error());
    if (!*r) co_return fail(std::move(r->error()));
    const Result<std::string>& sent = **r;
    if (!sent) {
        const Error& e = sent.error();
        if (e.kind() != Error::Kind::NotReplaced) {
            log_line(fmt::format("[order] modify FAILED: {}", e.to_string()));
            co_return fail(e.to_string());
        }
        raise_not_replaced(*ctx.sink, found->order, a.order_chain_id, e.detail());
        co_return fail(not_replaced_text(found->order, e.detail()));
    }
    const std::string& answer = *sent;
    debug_line(fmt::format("[order] modified: {}", answer));
    if (answer.starts_with(kReplacedPrefix)) {
        const SentOrderRef ref = sent_order_ref(std::string_view(answer).substr(kReplacedPrefix.size()));
        if (ref.known()) {
            {
                auto g = co_await ctx.state->order_logger.async_lock();
                if (*g) (*g)->log_replacement(found->account.value_or(""), a.order_chain_id, ref.chain_id, ref.order_id);
            }
            auto follow = [st = ctx.state, sink = ctx.sink, ref, old = found->order, chain = a.order_chain_id,
                           t = ctx.options.gate] { follow_replacement(st, sink, ref, old, chain, t); };
            try {
                ctx.blocking->submit(std::move(follow));
            } catch (const std::system_error& e) {
                log_line(fmt::format("[order] replacement not followed: {}", e.what()));
            }
        }
    }
    co_return ok_text(answer);
}

}  // namespace velmora::gui
