/*
 * Works out which symbols need quotes and keeps the broker's subscription in line with them.
 * update_quotes copies positions and orders out of the state, note_orders folds the orders into
 * the remembered working ones, and quote_symbols builds the list that is compared with the one
 * last sent. The last two functions deal with quotes that are no longer live.
 */
#include "lib/quote_symbols.hpp"

#include <algorithm>

namespace velmora::gui {

namespace {

// A true finalStatus settles it; otherwise the status text decides, and an order without one
// counts as working.
bool is_working(const Order& o) {
    if (o.finalStatus == true) return false;
    if (!o.status) return true;
    static constexpr const char* kFinal[] = {"FILLED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"};
    return std::none_of(std::begin(kFinal), std::end(kFinal), [&](const char* s) { return *o.status == s; });
}

void add_once(std::vector<std::string>& out, const std::string& s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
}

}  // namespace

// Merges instead of rebuilding: an order absent from `orders` stays noted until it is reported
// final or the account changes.
void note_orders(QuoteSymbols& q, const std::optional<std::string>& account, const std::vector<Order>& orders) {
    if (q.account != account) {
        q.working.clear();
        q.account = account;
    }
    for (const auto& o : orders) {
        const auto key = o.orderChainId ? o.orderChainId : o.orderId;
        if (!key || !o.instrument) continue;
        if (is_working(o)) {
            q.working[*key] = *o.instrument;
        } else {
            q.working.erase(*key);
        }
    }
}

// Keeps first-seen order, and update_quotes compares lists in order, so a mere reordering counts
// as a change.
std::vector<std::string> quote_symbols(const QuoteSymbols& q, const std::vector<Position>& positions) {
    std::vector<std::string> out;
    for (const auto& s : q.page) add_once(out, s);
    for (const auto& p : positions) {
        if (p.symbol && p.quantity.value_or(0) != 0) add_once(out, *p.symbol);
    }
    for (const auto& [id, symbol] : q.working) add_once(out, symbol);
    return out;
}

Result<void> update_quotes(GuiState& st, const std::shared_ptr<BrokerHandle>& handle, bool force) {
    if (!handle) return {};
    // Held to the end, broker call included, so two runs cannot send their lists in the wrong
    // order. The state and quotes locks are released before that call.
    std::lock_guard serial(st.quote_changes);
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::optional<std::string> account;
    {
        auto g = st.state.lock();
        if (*g) {
            positions = (*g)->positions;
            orders = (*g)->orders;
            account = (*g)->current_account_id();
        }
    }
    std::vector<std::string> wanted;
    {
        auto q = st.quotes.lock();
        note_orders(*q, account, orders);
        wanted = quote_symbols(*q, positions);
        // A new handle has none of the old one's subscriptions, so an equal list is still sent to
        // it.
        const bool same_session = q->handle.lock() == handle;
        if (same_session && q->sent == wanted && !force) return {};
        if (wanted.empty() && (!same_session || q->sent.empty())) {
            // Nothing wanted and nothing subscribed: nothing to ask for.
            q->handle = handle;
            q->sent.clear();
            return {};
        }
    }
    auto r = handle->subscribe_quotes(wanted);
    auto q = st.quotes.lock();
    q->handle = handle;
    // After a failure the next change asks again in full.
    q->sent = r ? std::move(wanted) : std::vector<std::string>{};
    return r;
}

bool mark_quotes_stale(AppState& state) {
    bool any = false;
    for (const auto& [symbol, quote] : state.prices) {
        // Skipped quotes do not count, so the result tells whether there was anything to mark.
        if (quote.stale == true) continue;
        PriceQuote mark;
        mark.symbol = symbol;
        mark.stale = true;
        (void)state.apply(event::PriceUpdate{std::move(mark)});
        any = true;
    }
    return any;
}

void carry_stale_quotes(const AppState& old_state, AppState& state) {
    for (const auto& [symbol, quote] : old_state.prices) {
        // A quote the new state already has wins over the old one.
        if (state.prices.contains(symbol)) continue;
        PriceQuote kept = quote;
        kept.stale = true;
        (void)state.apply(event::PriceUpdate{std::move(kept)});
    }
}

}  // namespace velmora::gui
