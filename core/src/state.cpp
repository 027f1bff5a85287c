/*
 * Folds broker events into the state, one branch per event type, and writes that state as JSON.
 * `apply` first settles which account an event belongs to: metrics are cached per account, while
 * order and position lists wait in buffers as long as no account is current. A branch that alters
 * a written list or price also tells `json_`, which keeps ready-made text for them, and the result
 * says whether the page should get the new state. The write functions at the end produce the full
 * text from scratch, in a fixed member order.
 */
#include "state.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "debug.hpp"
#include "json_writer.hpp"

namespace velmora {

namespace {

std::string debug_text_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(", ");
        out.append(quote_text(items[i]));
    }
    out.push_back(']');
    return out;
}

// {"key": value, ...} with each value rendered by `render`.
template <class V, class Render>
std::string debug_map(const std::map<std::string, V>& m, Render render) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out.append(", ");
        first = false;
        out.append(quote_text(k));
        out.append(": ");
        out.append(render(v));
    }
    out.push_back('}');
    return out;
}

std::string debug_text_map(const std::map<std::string, std::string>& m) {
    return debug_map(m, [](const std::string& v) { return quote_text(v); });
}

std::string debug_routes(const std::map<std::string, std::map<std::string, std::string>>& m) {
    return debug_map(m, debug_text_map);
}

// Symbol filling: a position without symbol takes the symbol of the first
// instrument whose id equals its position key's instrumentId.
void fill_symbols(std::vector<Position>& positions, const std::vector<Instrument>& instruments) {
    for (auto& p : positions) {
        if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
        const auto& id = *p.positionKey->instrumentId;
        for (const auto& inst : instruments) {
            if (inst.id && *inst.id == id) {
                p.symbol = inst.symbol;
                break;
            }
        }
    }
}

// Empty when no metrics have come in for the account yet, which leaves `metrics` empty rather than
// holding another account's figures.
std::optional<AccountMetrics> cached_metrics(const std::map<std::string, AccountMetrics>& cache,
                                             const std::string& id) {
    auto it = cache.find(id);
    if (it == cache.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<std::string> AppState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

bool AppState::is_current_account(std::string_view account_id) const {
    // With no current account each id matches, so metrics show before an account is known. The
    // order and position branches test for that case first, to buffer instead.
    if (!current_account) return true;
    return account_id == current_account->id;
}

bool AppState::has_user_route() const {
    if (!current_account) return false;
    // For account id A1 the key looked up is "DEFAULT_ORDER_ROUTE_A1 STOCK", with a space before
    // the last word. Whether the key exists decides; its value is not read.
    return user_settings.contains(fmt::format("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

// The event is taken by value so that a branch can move its lists into the state. Within a branch,
// anything that reads the payload, such as the `json_` calls, has to come before that move. True
// means the page should be sent the state, not that a value differs: an accounts event returns
// true even if it repeats the last one.
bool AppState::apply(BrokerEvent ev) {
    const bool dbg = debug_enabled();
    return std::visit(
        [&](auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;

            // Exactly one arm is compiled for each event type, so an arm may use members that only
            // its own type has.
            if constexpr (std::is_same_v<E, event::Accounts>) {
                const auto old_id = current_account_id();
                std::optional<std::string> new_id;
                if (e.current_account) new_id = e.current_account->id;
                if (dbg)
                    log_line(fmt::format("[state] ACCOUNTS: old_current={} new_current={} available={}",
                                         debug_optional_text(old_id), debug_optional_text(new_id),
                                         e.available_accounts.size()));
                // Two empty ids compare equal, so a repeated event without an account clears
                // nothing. On a real change the lists go, because they belong to the old account,
                // and the metrics come from the cache or become empty.
                if (old_id != new_id) {
                    metrics = new_id ? cached_metrics(metrics_cache, *new_id) : std::nullopt;
                    positions.clear();
                    orders.clear();
                    json_.positions.cleared();
                    json_.orders.cleared();
                    if (dbg)
                        log_line(fmt::format("[state] Account changed \u2014 metrics_cached={}",
                                             metrics.has_value()));
                }
                current_account = std::move(e.current_account);
                accounts = std::move(e.available_accounts);
                // Lists that came in before an account was known were buffered by id; those of the
                // account now current are applied here, and others stay in the buffer.
                if (current_account) {
                    const std::string id = current_account->id;
                    if (auto it = buffered_positions.find(id); it != buffered_positions.end()) {
                        // The list is moved out before the erase destroys its node. Erasing
                        // matters: a list left behind would be applied again at the next accounts
                        // event and overwrite newer data.
                        auto list = std::move(it->second);
                        buffered_positions.erase(it);
                        if (dbg)
                            log_line(fmt::format("[state] Applying {} buffered positions for account {}",
                                                 list.size(), id));
                        // Symbols are filled before `replaced` so that the text kept for each
                        // position includes them.
                        fill_symbols(list, instruments);
                        // `replaced` compares the old list with the new one, so it runs while both
                        // are intact, before the assignment.
                        json_.positions.replaced(positions, list);
                        positions = std::move(list);
                    }
                    if (auto it = buffered_orders.find(id); it != buffered_orders.end()) {
                        auto list = std::move(it->second);
                        buffered_orders.erase(it);
                        if (dbg)
                            log_line(fmt::format("[state] Applying {} buffered orders for account {}",
                                                 list.size(), id));
                        json_.orders.replaced(orders, list);
                        orders = std::move(list);
                    }
                }
                return true;

            } else if constexpr (std::is_same_v<E, event::AccountSwitched>) {
                const auto old_id = current_account_id();
                if (dbg)
                    log_line(fmt::format("[state] ACCOUNT_SWITCHED: old={} new={}",
                                         debug_optional_text(old_id), e.account_id));
                const Account* found = nullptr;
                for (const auto& a : accounts)
                    if (a.id == e.account_id) {
                        found = &a;
                        break;
                    }
                // An id not in the list leaves the whole state as it was, and the page is not sent
                // anything.
                if (!found) {
                    if (dbg)
                        log_line(fmt::format("[state] ACCOUNT_SWITCHED: account {} not found in accounts list",
                                             e.account_id));
                    return false;
                }
                // A confirmation of the account already shown keeps its lists and only refreshes
                // the account record and metrics; without this test positions and orders would
                // vanish until new lists came in.
                const bool same = old_id && *old_id == e.account_id;
                current_account = *found;
                metrics = cached_metrics(metrics_cache, e.account_id);
                if (!same) {
                    positions.clear();
                    orders.clear();
                    json_.positions.cleared();
                    json_.orders.cleared();
                }
                if (dbg)
                    log_line(fmt::format("[state] Switched to account {}, same={}, metrics_cached={}",
                                         e.account_id, same, metrics.has_value()));
                return true;

            } else if constexpr (std::is_same_v<E, event::AccountMetrics>) {
                const bool matches = is_current_account(e.account_id);
                if (dbg)
                    log_line(fmt::format("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
                                         e.account_id, debug_optional_text(current_account_id()),
                                         matches));
                // Kept for every account with an id, shown or not, so that a switch can show
                // figures at once. The copy comes before the move further down, which would leave
                // nothing to cache.
                if (!e.account_id.empty()) metrics_cache[e.account_id] = e.metrics;
                if (matches) {
                    if (dbg)
                        log_line(fmt::format("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                                             debug_optional_number(e.metrics.equity),
                                             debug_optional_number(e.metrics.stockBuyingPower),
                                             debug_optional_number(e.metrics.openPl),
                                             debug_optional_number(e.metrics.dayClosedPl)));
                    metrics = std::move(e.metrics);
                }
                return matches;

            } else if constexpr (std::is_same_v<E, event::Orders>) {
                // Until an account is current, only the latest list per account is held, and the
                // page is not told. A list without an id can't be filed, so it falls through and
                // is shown directly.
                if (!current_account && !e.account_id.empty()) {
                    buffered_orders[e.account_id] = std::move(e.orders);
                    return false;
                }
                if (is_current_account(e.account_id)) {
                    json_.orders.replaced(orders, e.orders);
                    orders = std::move(e.orders);
                    return true;
                }
                return false;

            } else if constexpr (std::is_same_v<E, event::Positions>) {
                if (!current_account && !e.account_id.empty()) {
                    buffered_positions[e.account_id] = std::move(e.positions);
                    return false;
                }
                if (is_current_account(e.account_id)) {
                    // The same order as for buffered positions: fill, compare, then move.
                    fill_symbols(e.positions, instruments);
                    json_.positions.replaced(positions, e.positions);
                    positions = std::move(e.positions);
                    return true;
                }
                return false;

            } else if constexpr (std::is_same_v<E, event::Instruments>) {
                // Instruments are merged by symbol and taken one at a time: one not named in the
                // event stays, and a symbol that occurs twice in the event ends with its last
                // record.
                for (auto& inst : e.instruments) {
                    if (dbg) {
                        std::string fields = "None";
                        if (inst.additionalFields)
                            fields = "Some(" + debug_text_map(*inst.additionalFields) + ")";
                        log_line(fmt::format("[state] INSTRUMENT sym={} additionalFields={}",
                                             debug_optional_text(inst.symbol), fields));
                    }
                    bool replaced = false;
                    for (std::size_t i = 0; i < instruments.size(); ++i) {
                        if (instruments[i].symbol == inst.symbol) {
                            // The text is written from `inst`, so this precedes the move. An
                            // instrument has the same index here and among the kept texts.
                            json_.instruments.changed(i, inst);
                            instruments[i] = std::move(inst);
                            replaced = true;
                            break;
                        }
                    }
                    if (!replaced) {
                        json_.instruments.appended(inst);
                        instruments.push_back(std::move(inst));
                    }
                }
                return true;

            } else if constexpr (std::is_same_v<E, event::PriceUpdate>) {
                auto& q = e.quote;
                if (dbg)
                    log_line(fmt::format("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol,
                                         debug_optional_number(q.bid), debug_optional_number(q.ask),
                                         debug_optional_number(q.last)));
                auto it = prices.find(q.symbol);
                if (it == prices.end()) {
                    PriceQuote fresh;
                    fresh.symbol = q.symbol;
                    it = prices.emplace(q.symbol, std::move(fresh)).first;
                }
                auto& entry = it->second;
                // A field the update leaves out keeps its old value: after bid 10.00 and ask
                // 10.02, an update with last 10.01 alone leaves all three set.
                if (q.bid) entry.bid = q.bid;
                if (q.ask) entry.ask = q.ask;
                if (q.last) entry.last = q.last;
                if (q.timestamp) entry.timestamp = q.timestamp;
                if (q.volume) entry.volume = q.volume;
                if (q.bidSize) entry.bidSize = q.bidSize;
                if (q.askSize) entry.askSize = q.askSize;
                if (q.lastSize) entry.lastSize = q.lastSize;
                if (q.delayed) entry.delayed = q.delayed;
                // A fresh price ends a quote's staleness; only an explicit mark sets it.
                if (q.stale) {
                    // An explicit mark counts even when prices come with it, while an update of
                    // only volume or sizes leaves the mark as it was.
                    entry.stale = q.stale;
                } else if (q.bid || q.ask || q.last) {
                    entry.stale.reset();
                }
                // The merged entry is passed, not the partial quote, since its text replaces the
                // symbol's whole object.
                json_.price_changed(entry);
                return true;

            } else if constexpr (std::is_same_v<E, event::ShortLocateDestinations>) {
                if (dbg)
                    log_line(fmt::format("[state] SHORT_LOCATE_DESTINATIONS: {}",
                                         debug_text_list(e.destinations)));
                short_locate_destinations = std::move(e.destinations);
                return false;

            } else if constexpr (std::is_same_v<E, event::ShortLocateUpdate>) {
                auto& r = e.request;
                if (dbg)
                    log_line(fmt::format("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id,
                                         r.symbol, short_locate_status_name(r.status)));
                for (std::size_t i = 0; i < short_locate_requests.size(); ++i) {
                    if (short_locate_requests[i].id == r.id) {
                        // A known id is updated in place and keeps its position in the list; an
                        // unknown one goes to the end.
                        json_.locates.changed(i, r);
                        short_locate_requests[i] = std::move(r);
                        return true;
                    }
                }
                json_.locates.appended(r);
                short_locate_requests.push_back(std::move(r));
                return true;

            } else if constexpr (std::is_same_v<E, event::OrderRejection>) {
                if (dbg)
                    log_line(fmt::format("[state] ORDER_REJECTION: code={} symbol={} reason={}",
                                         e.order_code, e.symbol, e.reason));
                bool changed = false;
                for (std::size_t i = 0; i < orders.size(); ++i) {
                    auto& o = orders[i];
                    // The code may match either of an order's two ids, whatever its status. The
                    // symbol matches only orders already marked REJECTED, so that another order in
                    // the same symbol gets no reason on the symbol alone. Empty codes and symbols
                    // match nothing.
                    const bool by_code = !e.order_code.empty() &&
                                         (o.orderCode == e.order_code || o.orderId == e.order_code);
                    const bool by_symbol = !e.symbol.empty() && o.instrument == e.symbol &&
                                           o.status == std::optional<std::string>("REJECTED");
                    if (by_code || by_symbol) {
                        o.rejectReason = e.reason;
                        json_.orders.changed(i, o);
                        // No break follows: a symbol can match several rejected orders, and each
                        // gets the reason.
                        changed = true;
                    }
                }
                return changed;

            } else if constexpr (std::is_same_v<E, event::DefaultRoutes>) {
                if (dbg) log_line(fmt::format("[state] DEFAULT_ROUTES: {}", debug_routes(e.routes)));
                default_routes = std::move(e.routes);
                return false;

            } else if constexpr (std::is_same_v<E, event::UserSettings>) {
                if (dbg) log_line(fmt::format("[state] USER_SETTINGS: {} keys", e.settings.size()));
                // Replaces the whole map, so a key missing from the new settings is gone, and
                // `has_user_route` sees that at once.
                user_settings = std::move(e.settings);
                return false;

            } else {
                // DepthUpdate, Trade, Heartbeat, MarketDataError: the state keeps none of them.
                return false;
            }
        },
        ev);
}

// Shared by the full write and by the snapshot, which keeps the two texts alike. A missing account
// or missing metrics are written as null, so the keys are present either way.
void write_state_head(JsonWriter& w, const AppState& s) {
    w.literal_key("current_account");
    if (s.current_account)
        write_json(w, *s.current_account);
    else
        w.null();
    w.literal_key("accounts");
    w.begin_array();
    for (const auto& a : s.accounts) write_json(w, a);
    w.end_array();
    w.literal_key("metrics");
    if (s.metrics)
        write_json(w, *s.metrics);
    else
        w.null();
}

// The names and order here must match `StateJson::append_to`, which assembles the same text from
// kept pieces; a member added to one has to be added to the other.
void write_json(JsonWriter& w, const AppState& s) {
    w.begin_object();
    write_state_head(w, s);
    w.literal_key("positions");
    w.begin_array();
    for (const auto& p : s.positions) write_json(w, p);
    w.end_array();
    w.literal_key("orders");
    w.begin_array();
    for (const auto& o : s.orders) write_json(w, o);
    w.end_array();
    w.literal_key("instruments");
    w.begin_array();
    for (const auto& i : s.instruments) write_json(w, i);
    w.end_array();
    w.literal_key("prices");
    w.begin_object();
    for (const auto& [symbol, q] : s.prices) {
        // A symbol is data, so it goes through the escaping `key` rather than `literal_key`.
        w.key(symbol);
        write_json(w, q);
    }
    w.end_object();
    w.literal_key("connected");
    w.boolean(s.connected);
    w.literal_key("status");
    w.string(s.status);
    w.literal_key("short_locate_requests");
    w.begin_array();
    for (const auto& r : s.short_locate_requests) write_json(w, r);
    w.end_array();
    w.end_object();
}

std::string to_json_string(const AppState& s) {
    // Ten orders and 20 instruments alone reserve 4096 + 6000 + 8000 = 18096 bytes. It is only a
    // starting size; a longer text makes the string grow.
    std::string out;
    // The state is large and written often: start near its usual size.
    out.reserve(4096 + 600 * s.orders.size() + 400 * s.instruments.size() + 150 * s.prices.size() +
                400 * s.positions.size());
    JsonWriter w(out);
    write_json(w, s);
    return out;
}

}  // namespace velmora
