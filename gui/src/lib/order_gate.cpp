/*
 * Checks order fields, finds sent orders again in the broker state, and keeps a record per symbol
 * of closes that the shown position may not reflect yet. A closer asks closing_in_flight how much
 * is already spoken for, takes fills_of before sending, and calls hold after a successful send.
 * Later calls to closing_in_flight and observe compare fills with the position's movement and drop
 * the record once the two agree. The records and the current account share one mutex, but asking,
 * sending and holding are separate steps, so the caller must serialise closes around them.
 */
#include "lib/order_gate.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::gui {

namespace {

// Quantities are shares (or units) in doubles; anything below this is none.
constexpr double kNone = 1e-9;

// NaN and infinity fail too; a plain comparison with zero would let infinity through.
bool positive(double v) { return std::isfinite(v) && v > 0; }

// Ids may arrive as text or as whole numbers, and 123 and "123" give the same result. Anything
// else gives an empty string, which callers read as no id.
std::string id_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    return {};
}

// Takes the most direct figure present: the filled quantity, then total less remaining (100 with
// 30 left gives 70), then the full size if the status says filled. With none of these the order
// counts as unfilled.
double filled_of(const Order& o) {
    if (o.filledQuantity) return std::fabs(*o.filledQuantity);
    if (o.quantity && o.remainingQuantity) return std::max(0.0, std::fabs(*o.quantity) - std::fabs(*o.remainingQuantity));
    if (o.quantity && (o.status == "FILLED" || o.status == "COMPLETED")) return std::fabs(*o.quantity);
    return 0;
}

}  // namespace

// Returns the first problem found, or nothing when the ticket passes. The type is checked last, so
// a STOP_LIMIT lacking both prices is told about the limit price first.
std::optional<std::string> order_field_error(const OrderTicket& t) {
    // Covers the empty string as well as one made only of blanks.
    if (t.symbol.find_first_not_of(" \t\r\n") == std::string::npos) return "Order refused: no symbol given";
    if (t.side != "BUY" && t.side != "SELL")
        return fmt::format("Order refused: side must be BUY or SELL, not \"{}\"", t.side);
    if (!positive(t.quantity)) return fmt::format("Order refused: quantity must be above 0, not {}", t.quantity);
    if (t.price && !positive(*t.price)) return fmt::format("Order refused: price must be above 0, not {}", *t.price);
    if (t.stop_price && !positive(*t.stop_price))
        return fmt::format("Order refused: stop price must be above 0, not {}", *t.stop_price);
    if ((t.order_type == "LIMIT" || t.order_type == "STOP_LIMIT") && !t.price)
        return fmt::format("Order refused: a {} order needs a price", t.order_type);
    return order_type_error(t);
}

// Also true for plain STOP, which order_type_error does not accept on a ticket.
bool is_stop_type(std::string_view order_type) {
    return order_type == "STOP_MARKET" || order_type == "STOP_LIMIT" || order_type == "STOP";
}

std::optional<std::string> order_type_error(const OrderTicket& t) {
    static constexpr std::string_view kTypes[] = {"MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT"};
    if (std::find(std::begin(kTypes), std::end(kTypes), t.order_type) == std::end(kTypes))
        return fmt::format("Order refused: order type must be MARKET, LIMIT, STOP_MARKET or STOP_LIMIT, not \"{}\"",
                           t.order_type);
    const bool stop = is_stop_type(t.order_type);
    if (stop && !t.stop_price) return fmt::format("Order refused: a {} order needs a stop price", t.order_type);
    // A stop price the broker would ignore (or read as a stop) on another type.
    if (!stop && t.stop_price) return fmt::format("Order refused: a {} order takes no stop price", t.order_type);
    return std::nullopt;
}

std::string account_changed_text(std::string_view now_on, std::string_view prepared_for) {
    return fmt::format("Account changed to {} while this order was prepared for {}; nothing was sent", now_on,
                       prepared_for);
}

std::string close_working_text(std::string_view symbol, double quantity) {
    return fmt::format("Close already working for {}: {} shares", symbol, quantity);
}

SentOrderRef sent_order_ref(std::string_view answer) {
    SentOrderRef ref;
    // Parsing without exceptions: text that is not JSON gives a discarded value, which is no
    // object and falls through to the plain-text form.
    const auto j = nlohmann::json::parse(answer, nullptr, false);
    if (j.is_object()) {
        if (auto it = j.find("orderChainId"); it != j.end()) {
            if (auto id = id_text(*it); !id.empty()) ref.chain_id = std::move(id);
        }
        // Only a fallback: a chain id, when present, is the one id kept.
        if (auto it = j.find("orderId"); it != j.end() && !ref.chain_id) {
            if (auto id = id_text(*it); !id.empty()) ref.order_id = std::move(id);
        }
        return ref;
    }
    constexpr std::string_view prefix = "Order ";
    if (answer.starts_with(prefix)) {
        const auto rest = answer.substr(prefix.size());
        const auto end = rest.find(' ');
        const auto id = rest.substr(0, end);
        const bool digits = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '-';
        });
        // The id must be digits or dashes followed by a space. "Order 123 accepted" gives 123;
        // "Order refused" gives nothing, and neither does "Order 123" with nothing after it.
        if (digits && end != std::string_view::npos) ref.order_id = std::string(id);
    }
    return ref;
}

// The result points into the state and is valid only as long as the state is locked and unchanged.
const Order* find_sent_order(const AppState& state, const SentOrderRef& ref) {
    if (!ref.known()) return nullptr;
    for (const auto& o : state.orders) {
        // Testing the reference first matters: two empty optionals compare equal, so an order
        // without the id would otherwise match a reference without it.
        if (ref.chain_id && o.orderChainId == ref.chain_id) return &o;
        if (ref.order_id && o.orderId == ref.order_id) return &o;
    }
    return nullptr;
}

// Either the flag or the status is enough. An order with neither counts as still working, so its
// remaining quantity is kept out of new closes.
bool order_is_final(const Order& o) {
    if (o.finalStatus == true) return true;
    static const char* const kFinal[] = {"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"};
    return o.status && std::any_of(std::begin(kFinal), std::end(kFinal), [&](const char* s) { return *o.status == s; });
}

double order_remaining(const Order& o) {
    if (o.remainingQuantity) return std::fabs(*o.remainingQuantity);
    if (!o.quantity) return 0;
    return std::max(0.0, std::fabs(*o.quantity) - (o.filledQuantity ? std::fabs(*o.filledQuantity) : 0.0));
}

void OrderGate::set_account(std::optional<std::string> account) {
    std::lock_guard lk(mu_);
    // Holds describe positions of the old account. Compare before assigning, or a change would not
    // be noticed.
    if (account_ != account) holds_.clear();
    account_ = std::move(account);
}

std::optional<std::string> OrderGate::account() const {
    std::lock_guard lk(mu_);
    return account_;
}

std::optional<std::string> OrderGate::account_error(const std::optional<std::string>& prepared) const {
    std::lock_guard lk(mu_);
    // If either account is unknown there is nothing to compare, and the order passes.
    if (!prepared || !account_ || *prepared == *account_) return std::nullopt;
    return account_changed_text(*account_, *prepared);
}

// No value means no such position is listed; zero means it is listed without a quantity or flat.
std::optional<double> OrderGate::position_of(const AppState& state, const std::string& symbol) {
    for (const auto& p : state.positions) {
        if (p.symbol == symbol || (p.positionKey && p.positionKey->positionCode == symbol)) return p.quantity.value_or(0);
    }
    return std::nullopt;
}

namespace {
// fills_of stores under this key and read looks up by it, so both must use the same rule.
std::string order_key(const Order& o) { return o.orderChainId.value_or(o.orderId.value_or("")); }
}  // namespace

OrderGate::Fills OrderGate::fills_of(const AppState& state, const std::string& symbol) {
    Fills out;
    for (const auto& o : state.orders) {
        if (o.instrument == symbol) out[order_key(o)] = filled_of(o);
    }
    return out;
}

// How far the shown position is behind the fills: every fill of the symbol
// since the hold began (closing side adds, opening side takes away), plus
// closes not reported yet at their full size, less what the position has
// moved. A position that went back to its old size by a new buy is so told
// from one that never showed the close.
OrderGate::Reading OrderGate::read(const Hold& h, const AppState& state, const std::string& symbol,
                                   double position) {
    Reading r;
    const std::string closing = h.basis > 0 ? "SELL" : "BUY";
    double filled = 0;
    for (const auto& o : state.orders) {
        if (o.instrument != symbol) continue;
        // An order missing from the baseline appeared after the hold began, so all of its fill
        // counts.
        const auto before = h.fills.find(order_key(o));
        const double since = filled_of(o) - (before == h.fills.end() ? 0.0 : before->second);
        if (since <= kNone) continue;
        filled += o.side == closing ? since : -since;
    }
    for (const auto& s : h.sent) {
        const Order* o = find_sent_order(state, s.ref);
        if (!o) {
            // Not reported yet: it may fill in full before anything shows.
            filled += s.quantity;
            r.unsettled_orders = true;
        } else if (!order_is_final(*o)) {
            r.unsettled_orders = true;  // its rest counts as working
        }
    }
    // Written so that a shrinking position gives a positive number, long or short. From 100, with
    // 40 sold and the position still at 100, 40 is pending; once it shows 60, nothing is. If 40
    // were also bought back, fills net to 0 and 100 is correct.
    const double shown = h.basis > 0 ? h.basis - position : position - h.basis;
    const double pending = filled - shown;
    r.settled = !r.unsettled_orders && pending <= kNone;
    // The position can be updated before the fills are; that must not lower the amount in flight.
    r.pending = std::max(0.0, pending);
    return r;
}

// Adds what closing orders still have to fill and what has filled but is not yet visible in the
// position. With 100 shown and a close of 60 that has filled 20, that is 40 working plus 20
// pending, so 60.
double OrderGate::closing_in_flight(const AppState& state, const std::string& symbol, double position,
                                    Clock::time_point now, std::chrono::milliseconds hold_idle) {
    const std::string side = position > 0 ? "SELL" : "BUY";
    double working = 0;
    bool any_working = false;
    for (const auto& o : state.orders) {
        if (o.instrument != symbol || order_is_final(o)) continue;
        any_working = true;
        if (o.side == side) working += order_remaining(o);
    }
    std::lock_guard lk(mu_);
    auto it = holds_.find(symbol);
    if (it == holds_.end()) return working;
    Hold& h = it->second;
    // A flat or reversed position makes the product zero or negative, and the hold then says
    // nothing about the present position.
    if (h.account != state.current_account_id() || h.basis * position <= 0) {
        holds_.erase(it);
        return working;
    }
    const Reading r = read(h, state, symbol, position);
    if (r.settled) {
        holds_.erase(it);
        return working;
    }
    if (any_working) {
        h.idle_since.reset();
    } else {
        // The idle clock starts at the first call that finds no working order for the symbol, not
        // at the send. When it runs out the hold is dropped, so a close that never gets reported
        // cannot block the symbol for good.
        if (!h.idle_since) h.idle_since = now;
        if (now - *h.idle_since >= hold_idle) {
            holds_.erase(it);
            return working;
        }
    }
    return working + r.pending;
}

void OrderGate::hold(const std::string& symbol, const std::optional<std::string>& account, double position,
                     Fills fills, double quantity, SentOrderRef ref) {
    std::lock_guard lk(mu_);
    auto [it, fresh] = holds_.try_emplace(symbol);
    Hold& h = it->second;
    // A later close for the same account joins the existing hold and keeps its first baseline.
    // Closes of 30 and then 20 from 100 are both measured from 100; a new baseline would lose
    // track of the first one.
    if (fresh || h.account != account) h = Hold{account, position, std::move(fills), {}, std::nullopt};
    h.sent.push_back({std::move(ref), quantity});
    h.idle_since.reset();
}

// Clears finished holds as the state changes, without waiting for another close. It leaves the
// idle clock alone; only closing_in_flight lets a hold expire.
void OrderGate::observe(const AppState& state) {
    std::lock_guard lk(mu_);
    if (holds_.empty()) return;
    const auto account = state.current_account_id();
    std::erase_if(holds_, [&](const auto& entry) {
        const Hold& h = entry.second;
        if (h.account != account) return true;
        const auto position = position_of(state, entry.first);
        // Gone, flat or turned: nothing of the old position is left to close.
        if (!position || *position * h.basis <= 0) return true;
        return read(h, state, entry.first, *position).settled;
    });
}

void OrderGate::clear_holds() {
    std::lock_guard lk(mu_);
    holds_.clear();
}

bool OrderGate::held(const std::string& symbol) const {
    std::lock_guard lk(mu_);
    return holds_.contains(symbol);
}

}  // namespace velmora::gui
