#include "ibkr/ibkr.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include "debug.hpp"
#include "ibkr/tws/wire.hpp"
#include "ibkr/types.hpp"
#include "state.hpp"

namespace velmora::ibkr {

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string connect_hint(const std::string& text) {
    if (contains(text, "fill whole buffer") || contains(text, "connection reset")) {
        return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
               "Check that TWS is running and API connections are enabled.";
    }
    if (contains(text, "Connection refused") || contains(text, "No connection")) {
        return " \u2014 is TWS/Gateway running and accepting API connections?";
    }
    return {};
}

// "host:port" (the host may be a bracketed IPv6 address).
std::optional<std::pair<std::string, std::uint16_t>> split_address(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto port = tws::parse_int(address.substr(colon + 1));
    if (!port || *port <= 0 || *port > 65535) return std::nullopt;
    return std::pair{host, static_cast<std::uint16_t>(*port)};
}

// Keeps a count of a streamer's running threads.
struct ThreadMark {
    explicit ThreadMark(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
    ~ThreadMark() { count->fetch_sub(1); }
    std::shared_ptr<std::atomic<int>> count;
};

AccountMetrics pnl_metrics(const std::optional<AccountMetrics>& summary, const tws::PnL& update) {
    AccountMetrics m = summary.value_or(AccountMetrics{});
    m.openPl = update.unrealized_pnl;
    m.dayClosedPl = update.realized_pnl.value_or(0.0);
    m.dayNetPl = update.daily_pnl;
    m.settledFunds.reset();
    m.dayOpenPl.reset();
    return m;
}

}  // namespace

// ---- account data ----

std::vector<Position> positions_of(const std::vector<tws::Position>& reports, const std::string& account) {
    // A contract reported twice (a list and a streamed change crossing) is
    // listed once, with its latest size, where it first came.
    std::vector<Position> out;
    std::map<std::int32_t, std::size_t> at;
    for (const auto& p : reports) {
        if (p.account != account) continue;
        auto [it, fresh] = at.try_emplace(p.contract.con_id, out.size());
        if (fresh) {
            out.push_back(position_from_ibkr(p));
        } else {
            out[it->second] = position_from_ibkr(p);
        }
    }
    std::erase_if(out, [](const Position& p) { return p.quantity == 0.0; });
    return out;
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account,
                                                    std::chrono::milliseconds timeout) {
    auto rows = client.account_summary(kSummaryGroup, kSummaryTags, timeout);
    if (!rows) return std::nullopt;
    std::map<std::string, double> values;
    for (const auto& r : *rows) {
        if (r.account != account) continue;
        // Currencies are not told apart: a later row of the same tag wins.
        if (auto v = tws::parse_double(r.value)) values[r.tag] = *v;
    }
    if (values.empty()) return std::nullopt;
    return metrics_from_summary(values);
}

Result<std::vector<Position>> try_fetch_positions(tws::Client& client, const std::string& account,
                                                  std::chrono::milliseconds timeout) {
    auto reports = client.positions(timeout);
    if (!reports) {
        log_line("[ibkr] failed to fetch positions: " + reports.error().text);
        return std::unexpected(Error::config("Failed to fetch positions: " + reports.error().text));
    }
    return positions_of(*reports, account);
}

std::vector<Position> fetch_positions(tws::Client& client, const std::string& account,
                                      std::chrono::milliseconds timeout) {
    return try_fetch_positions(client, account, timeout).value_or(std::vector<Position>{});
}

namespace {
// The account an order report is filed under: its own, or `otherwise` when TWS left it empty.
std::string filed_account(const Order& o, const std::string& otherwise) {
    return o.account && !o.account->empty() ? *o.account : otherwise;
}

// TWS lists the open orders of every account of the login; the state and the
// journal file a list under one account, so only that account's orders go in.
std::vector<Order> orders_of(std::vector<Order> orders, const std::string& account) {
    std::erase_if(orders, [&](const Order& o) { return filed_account(o, account) != account; });
    return orders;
}
}  // namespace

std::vector<Order> fetch_open_orders(tws::Client& client, std::chrono::milliseconds timeout) {
    return try_fetch_open_orders(client, timeout).value_or(std::vector<Order>{});
}

Result<std::vector<Order>> try_fetch_open_orders(tws::Client& client, std::chrono::milliseconds timeout) {
    auto reports = client.all_open_orders(timeout);
    if (!reports) {
        log_line("[ibkr] failed to fetch open orders: " + reports.error().text);
        return std::unexpected(Error::config("Failed to fetch open orders: " + reports.error().text));
    }
    // Keyed by chain id: the listing holds the orders of every client, whose
    // order ids repeat. An order may be reported more than once (updates of a
    // recent placement interleave with the answer); it is listed once, built
    // from its latest reports. TWS sends an order's status after its
    // open-order report, so a later status also updates the listed order.
    std::map<std::string, tws::OrderStatus> statuses;
    std::map<std::string, std::pair<std::size_t, tws::OpenOrder>> listed;
    std::vector<Order> out;
    for (const auto& r : *reports) {
        if (auto* s = std::get_if<tws::OrderStatus>(&r)) {
            const auto k = order_chain_id(s->client_id, s->order_id, s->perm_id);
            statuses[k] = *s;
            if (auto at = listed.find(k); at != listed.end()) {
                out[at->second.first] = order_from_ibkr(at->second.second, *s);
            }
        } else {
            const auto& o = std::get<tws::OpenOrder>(r);
            const auto k = order_chain_id(o.client_id, o.order_id, o.perm_id);
            auto st = statuses.find(k);
            Order order = order_from_ibkr(o, st == statuses.end() ? std::nullopt : std::optional(st->second));
            if (auto at = listed.find(k); at != listed.end()) {
                out[at->second.first] = std::move(order);
                at->second.second = o;
            } else {
                listed.emplace(k, std::pair{out.size(), o});
                out.push_back(std::move(order));
            }
        }
    }
    return out;
}

// ---- connect ----

Result<BrokerSession> connect(const Config& config) { return connect_with(config, Timings{}); }

Result<BrokerSession> connect_with(const Config& config, const Timings& timings) {
    const std::string address = config.broker.gateway_address.value_or(kDefaultGatewayAddress);
    // TWS keys order ids by client id and lets a client cancel only its own
    // orders: the same client id on every connect (and after a restart) keeps
    // the orders placed earlier cancellable. The next id is taken only while
    // another connection holds this one.
    std::int32_t client_id = config.broker.client_id.value_or(kDefaultClientId);
    auto fail_connect = [&](const std::string& text) {
        return std::unexpected(Error::config("Failed to connect to TWS/Gateway at " + address +
                                             " (client_id=" + std::to_string(client_id) + "): " + text +
                                             connect_hint(text)));
    };
    auto target = split_address(address);
    std::shared_ptr<tws::Client> client;
    for (int attempt = 1;; ++attempt) {
        log_line("[ibkr] connecting to " + address + " with client_id=" + std::to_string(client_id));
        if (!target) return fail_connect("invalid address, expected HOST:PORT");
        auto connected = tws::Client::connect(target->first, target->second, client_id, timings.connect_timeout);
        if (connected) {
            client = std::move(*connected);
            break;
        }
        if (connected.error().code != 326 || attempt >= kClientIdTries || client_id == INT32_MAX) {
            return fail_connect(connected.error().text);
        }
        log_line("[ibkr] client_id=" + std::to_string(client_id) + " is in use by another connection");
        ++client_id;
    }
    log_line("[ibkr] connected successfully (server_version=" + std::to_string(client->server_version()) + ")");

    // Every failure below drops `client`, which closes the connection.
    auto accounts = client->managed_accounts(timings.request_timeout);
    if (!accounts) return std::unexpected(Error::config("Failed to get managed accounts: " + accounts.error().text));
    if (accounts->empty()) return std::unexpected(Error::config("No managed accounts returned by TWS"));

    std::string chosen = accounts->front();
    if (config.account.id) {
        for (const auto& a : *accounts) {
            if (a == *config.account.id) chosen = a;
        }
    }

    AppState state;
    event::Accounts acc;
    for (const auto& a : *accounts) acc.available_accounts.push_back(account_from_ibkr(a));
    acc.current_account = account_from_ibkr(chosen);
    state.apply(acc);

    if (!config.account.allow_live && acc.current_account->paperMoney != true) {
        return std::unexpected(Error::live_account_guard(chosen, acc.current_account->paperMoney));
    }

    // Listening before the open orders are fetched: a report that comes
    // between the fetch and the stream's start is kept for the stream.
    auto order_updates = client->subscribe_order_updates();
    auto market_data = client->subscribe_market_data();
    auto positions = fetch_positions(*client, chosen, timings.request_timeout);
    if (!positions.empty()) state.apply(event::Positions{chosen, std::move(positions)});
    auto orders = orders_of(fetch_open_orders(*client, timings.request_timeout), chosen);
    if (!orders.empty()) state.apply(event::Orders{chosen, std::move(orders)});
    if (auto metrics = fetch_account_summary(*client, chosen, timings.request_timeout)) {
        state.apply(event::AccountMetrics{chosen, *metrics});
    }

    if (!client->is_connected()) {
        return std::unexpected(Error::config("Failed to start order update stream: connection to TWS is closed"));
    }
    auto pnl = client->subscribe_pnl(chosen);
    if (!pnl) return std::unexpected(Error::config("Failed to start P&L stream: " + pnl.error().text));

    auto handle = std::make_shared<IbkrHandle>(client, chosen, timings, std::move(*pnl));
    BrokerSession session;
    session.initial_state = std::move(state);
    session.streamer =
        std::make_unique<IbkrStreamer>(handle, std::move(order_updates), std::move(market_data));
    session.handle = std::move(handle);
    return session;
}

// ---- handle ----

IbkrHandle::IbkrHandle(std::shared_ptr<tws::Client> client, std::string account, Timings timings,
                       std::shared_ptr<tws::PnlSubscription> pnl)
    : client_(std::move(client)), account_(std::move(account)), pnl_(std::move(pnl)), timings_(timings) {
    client_id_ = client_ ? client_->client_id() : 0;
}

std::pair<std::shared_ptr<tws::PnlSubscription>, std::string> IbkrHandle::pnl() const {
    std::shared_lock lock(account_mu_);
    return {pnl_, account_};
}

std::optional<Order> IbkrHandle::placed_order(std::int32_t order_id) const {
    std::lock_guard lock(placed_mu_);
    auto it = placed_.find(order_id);
    if (it == placed_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::vector<Position>> IbkrHandle::streamed_positions(const std::string& account) const {
    std::lock_guard lock(streamed_mu_);
    if (!streamed_) return std::nullopt;
    return positions_of(*streamed_, account);
}

void IbkrHandle::keep_streamed_positions(std::vector<tws::Position> all_accounts) {
    std::lock_guard lock(streamed_mu_);
    streamed_ = std::move(all_accounts);
}

std::optional<std::string> IbkrHandle::lost_reason() const {
    std::lock_guard lock(streamed_mu_);
    return lost_reason_;
}

void IbkrHandle::set_lost_reason(std::string why) {
    std::lock_guard lock(streamed_mu_);
    lost_reason_ = std::move(why);
}

void IbkrHandle::note_oca_group(std::int32_t order_id, std::string group, std::int32_t type) {
    std::lock_guard lock(placed_mu_);
    if (group.empty()) {
        oca_groups_.erase(order_id);
    } else {
        oca_groups_[order_id] = {std::move(group), type};
    }
}

std::optional<std::pair<std::string, std::int32_t>> IbkrHandle::oca_group_of(std::int32_t order_id) const {
    std::lock_guard lock(placed_mu_);
    auto it = oca_groups_.find(order_id);
    if (it == oca_groups_.end()) return std::nullopt;
    return it->second;
}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
    std::lock_guard lock(client_mu_);
    if (!client_) return std::unexpected(Error::config("IBKR client disconnected"));
    return client_;
}

std::string IbkrHandle::current_account() const {
    std::shared_lock lock(account_mu_);
    return account_;
}

Result<void> IbkrHandle::switch_account(const std::string& account_id) {
    std::shared_ptr<tws::PnlSubscription> replaced;  // cancelled once the lock is let go
    std::unique_lock lock(account_mu_);
    // The P&L subscription moves with the account, so the metrics shown (and
    // the buying power orders are sized from) are the new account's.
    if (account_id != account_ && pnl_) {
        auto c = client();
        if (!c) return std::unexpected(c.error());
        auto sub = (*c)->subscribe_pnl(account_id);
        if (!sub) return std::unexpected(Error::config("Failed to start P&L stream: " + sub.error().text));
        replaced = std::exchange(pnl_, std::move(*sub));
    }
    account_ = account_id;
    // Sent under the lock: a position poll that reads the new account queues
    // its positions behind this event, so they land in the new account's view.
    if (events_) (void)events_->send(event::AccountSwitched{account_id});
    return {};
}

void IbkrHandle::attach_events(EventSender events, const std::string& shown_account) {
    std::unique_lock lock(account_mu_);
    events_ = std::move(events);
    if (account_ != shown_account) (void)events_->send(event::AccountSwitched{account_});
}

void IbkrHandle::detach_events() {
    std::unique_lock lock(account_mu_);
    events_.reset();
}

Result<void> IbkrHandle::subscribe_depth(const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove) {
    return change_market_data(MarketDataKind::depth, add, remove);
}

Result<void> IbkrHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove) {
    return change_market_data(MarketDataKind::trades, add, remove);
}

Result<void> IbkrHandle::change_market_data(MarketDataKind kind,
                                            const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) {
    std::lock_guard serial(market_data_changes_);
    auto c = client();
    if (!c) return std::unexpected(c.error());
    tws::Client& client = **c;
    const bool depth = kind == MarketDataKind::depth;
    std::optional<Error> failed;
    auto note = [&](const tws::Error& e, const std::string& what) {
        if (!failed) failed = Error::config(what + ": " + e.text);
    };
    for (const auto& symbol : remove) {
        std::optional<std::int32_t> id;
        {
            std::lock_guard lock(market_data_mu_);
            id = market_data_.id_of(symbol, kind);
            if (id) market_data_.remove(*id);
        }
        if (!id) continue;
        auto r = depth ? client.cancel_market_depth(*id, true) : client.cancel_tick_by_tick(*id);
        if (!r) note(r.error(), (depth ? "cancelMktDepth " : "cancelTickByTickData ") + symbol);
    }
    for (const auto& symbol : add) {
        const std::int32_t id = client.next_request_id();
        {
            std::lock_guard lock(market_data_mu_);
            if (market_data_.id_of(symbol, kind)) continue;
            // Known before the request goes out: the first rows may come at once.
            market_data_.add(id, symbol, kind);
        }
        const auto contract = tws::Contract::stock(symbol);
        auto r = depth ? client.request_market_depth(id, contract, kDepthRows, true)
                       : client.request_tick_by_tick(id, contract, "AllLast");
        if (!r) {
            std::lock_guard lock(market_data_mu_);
            market_data_.remove(id);
            note(r.error(), (depth ? "reqMktDepth " : "reqTickByTickData ") + symbol);
        }
    }
    if (failed) return std::unexpected(*failed);
    return {};
}

Result<void> IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    std::lock_guard serial(quote_changes_);
    auto c = client();
    if (!c) return std::unexpected(c.error());
    QuotePlan plan;
    {
        std::lock_guard lock(market_data_mu_);
        plan = quotes_.want(symbols);
    }
    return send_quote_plan(**c, plan);
}

Result<void> IbkrHandle::send_quote_plan(tws::Client& client, const QuotePlan& plan) {
    std::optional<Error> failed;
    auto note = [&](const tws::Error& e, const std::string& what) {
        if (!failed) failed = Error::config(what + ": " + e.text);
    };
    for (const auto id : plan.cancel) {
        if (auto r = client.cancel_market_data(id); !r) note(r.error(), "cancelMktData");
    }
    if (plan.switch_to_delayed) {
        // Per connection: later requests get live data where the account has
        // it, and delayed data instead of a refusal where it has not.
        if (auto r = client.request_market_data_type(tws::market_data_type::delayed); !r) {
            note(r.error(), "reqMarketDataType");
        }
    }
    for (const auto& symbol : plan.request) {
        const std::int32_t id = client.next_request_id();
        {
            // Known before the request goes out: the first ticks may come at once.
            std::lock_guard lock(market_data_mu_);
            quotes_.opened(id, symbol);
        }
        if (auto r = client.request_market_data(id, tws::Contract::stock(symbol)); !r) {
            std::lock_guard lock(market_data_mu_);
            quotes_.closed(id);
            note(r.error(), "reqMktData " + symbol);
        }
    }
    if (failed) return std::unexpected(*failed);
    return {};
}

bool IbkrHandle::on_quote_data(const tws::MarketData& m, const EventSender& events) {
    if (const auto* e = std::get_if<tws::ErrorMessage>(&m)) {
        std::lock_guard serial(quote_changes_);
        QuoteRefusal r;
        {
            std::lock_guard lock(market_data_mu_);
            if (!quotes_.owns(e->id)) return false;
            r = quotes_.on_error(*e);
        }
        if (!r.log.empty()) log_line(r.log);
        if (r.update) (void)events.send(event::PriceUpdate{std::move(*r.update)});
        if (!r.plan.empty()) {
            if (auto c = client()) {
                if (auto sent = send_quote_plan(**c, r.plan); !sent) log_line("[ibkr] quotes: " + sent.error().to_string());
            }
        }
        return true;
    }
    std::optional<PriceQuote> q;
    {
        std::lock_guard lock(market_data_mu_);
        const std::int32_t id = std::visit(
            [](const auto& x) {
                if constexpr (requires { x.req_id; }) {
                    return x.req_id;
                } else {
                    return x.id;
                }
            },
            m);
        // A tick of a line just cancelled is dropped here: ticks are never depth data.
        if (!quotes_.owns(id)) return !std::holds_alternative<tws::MarketDepth>(m) &&
                                      !std::holds_alternative<tws::TickByTick>(m);
        q = quotes_.on_tick(m);
    }
    if (q) (void)events.send(event::PriceUpdate{std::move(*q)});
    return true;
}

std::vector<std::string> IbkrHandle::quoted_symbols() const {
    std::lock_guard lock(market_data_mu_);
    return quotes_.quoted();
}

std::optional<BrokerEvent> IbkrHandle::on_market_data(const tws::MarketData& m) {
    std::lock_guard lock(market_data_mu_);
    if (auto* d = std::get_if<tws::MarketDepth>(&m)) return market_data_.on_depth(*d);
    if (auto* t = std::get_if<tws::TickByTick>(&m)) return market_data_.on_tick(*t);
    const auto& e = std::get<tws::ErrorMessage>(m);
    const auto what = market_data_.describe(e.id);
    if (!what) return std::nullopt;
    log_line("[ibkr] market data " + *what + ": TWS " +
             (tws::is_warning(e.code) ? "message " : "error ") + std::to_string(e.code) + ": " +
             e.message);
    return market_data_.on_error(e);
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
    auto c = client();
    if (!c) return std::unexpected(c.error());
    // The open subscription is as current as TWS: no request needed.
    if (auto kept = streamed_positions(current_account())) return std::move(*kept);
    return try_fetch_positions(**c, current_account(), timings_.request_timeout);
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
    auto c = client();
    if (!c) return std::unexpected(c.error());
    auto orders = try_fetch_open_orders(**c, timings_.request_timeout);
    if (!orders) return std::unexpected(orders.error());
    return orders_of(std::move(*orders), current_account());
}

void IbkrHandle::disconnect() {
    log_line("[ibkr] disconnect: setting shutdown flag");
    shutdown_->store(true);
    std::shared_ptr<tws::PnlSubscription> pnl;
    {
        std::unique_lock lock(account_mu_);
        events_.reset();  // the stream ends once its threads let go of theirs
        pnl.swap(pnl_);
    }
    std::shared_ptr<tws::Client> dropped;
    {
        std::lock_guard lock(client_mu_);
        dropped.swap(client_);
    }
    if (dropped) {
        log_line("[ibkr] disconnect: client dropped, subscriptions will unblock");
    } else {
        log_line("[ibkr] disconnect: client already gone");
    }
    // `dropped` goes here; the connection closes when no call still holds it.
}

namespace {

// The TWS order type and prices of one of our order types; the errors say
// what is missing before anything is sent.
Result<void> set_order_type(tws::OrderRequest& o, const std::string& order_type, std::optional<double> price,
                            std::optional<double> stop_price) {
    auto given = [](std::optional<double> p) { return p && std::isfinite(*p) && *p > 0; };
    if (order_type == "MARKET") {
        o.order_type = "MKT";
    } else if (order_type == "LIMIT") {
        if (!price) return std::unexpected(Error::config("Limit price required for LIMIT orders"));
        o.order_type = "LMT";
        o.limit_price = *price;
    } else if (order_type == "STOP_MARKET") {
        if (!given(stop_price)) return std::unexpected(Error::config("Stop price required for STOP_MARKET orders"));
        o.order_type = "STP";
        o.aux_price = *stop_price;
    } else if (order_type == "STOP_LIMIT") {
        if (!given(stop_price)) return std::unexpected(Error::config("Stop price required for STOP_LIMIT orders"));
        if (!price) return std::unexpected(Error::config("Limit price required for STOP_LIMIT orders"));
        o.order_type = "STP LMT";
        o.limit_price = *price;
        o.aux_price = *stop_price;
    } else {
        return std::unexpected(Error::config("Unsupported order type: " + order_type));
    }
    return {};
}

std::string tws_tif(const std::string& tif) { return tif == "GTC" ? "GTC" : tif == "IOC" ? "IOC" : "DAY"; }

}  // namespace

Result<std::string> IbkrHandle::place_order(const std::string& symbol, const std::string& side,
                                            const std::string& order_type, double quantity,
                                            std::optional<double> price, std::optional<double> stop_price,
                                            const std::string& time_in_force, std::optional<std::string>,
                                            std::optional<std::string>) {
    tws::OrderRequest o;
    o.action = side == "BUY" ? "BUY" : "SELL";
    if (auto t = set_order_type(o, order_type, price, stop_price); !t) return std::unexpected(t.error());
    o.total_quantity = quantity;
    o.tif = tws_tif(time_in_force);
    o.account = current_account();

    auto c = client();
    if (!c) return std::unexpected(c.error());
    std::lock_guard placing(placing_mu_);
    const std::int32_t id = (*c)->next_order_id();
    {
        // Kept before sending: TWS may refuse the order (an error, no status)
        // at once, and the order stream needs the order to report it rejected.
        Order asked;
        asked.account = o.account;
        asked.orderId = std::to_string(id);
        asked.orderChainId = order_chain_id((*c)->client_id(), id, 0);
        asked.type = order_type_from_ibkr(o.order_type);
        asked.instrument = symbol;
        asked.side = side_from_ibkr(o.action);
        asked.tif = tif_from_ibkr(o.tif);
        asked.timeInForce = asked.tif;
        asked.quantity = quantity;
        asked.limitPrice = o.limit_price;
        asked.stopPrice = o.aux_price;
        std::lock_guard lock(placed_mu_);
        placed_[id] = std::move(asked);
    }
    if (auto r = (*c)->place_order(id, tws::Contract::stock(symbol), o); !r) {
        std::lock_guard lock(placed_mu_);
        placed_.erase(id);
        return std::unexpected(Error::config("Failed to place order: " + r.error().text));
    }
    return "Order " + std::to_string(id) + " submitted";
}

namespace {

std::string price_text(double p) { return tws::format_double(p); }

// A plan whose prices are on the wrong sides would make the exits fire at
// once or never protect: refused before anything goes out.
std::optional<std::string> bracket_fault(const bracket::Plan& p) {
    auto positive = [](std::optional<double> v) { return v && std::isfinite(*v) && *v > 0; };
    if (p.side != "BUY" && p.side != "SELL") return "Bracket side must be BUY or SELL";
    if (!std::isfinite(p.quantity) || p.quantity <= 0) return "Bracket quantity must be above 0";
    if (p.entry_type != "MARKET" && p.entry_type != "LIMIT") return "Bracket entry must be MARKET or LIMIT";
    if (p.entry_type == "LIMIT" && !positive(p.entry_price)) return "Limit price required for a LIMIT entry";
    if (!positive(p.stop_price)) return "Bracket stop price must be above 0";
    if (p.target_price && !positive(p.target_price)) return "Bracket target price must be above 0";
    const bool buy = p.side == "BUY";
    const char* under = buy ? "below" : "above";
    const char* over = buy ? "above" : "below";
    auto beyond = [&](double a, double b) { return buy ? a < b : a > b; };  // a on the stop's side of b
    if (p.entry_type == "LIMIT" && !beyond(p.stop_price, *p.entry_price)) {
        return "Bracket stop " + price_text(p.stop_price) + " must be " + under + " the " + p.side + " entry " +
               price_text(*p.entry_price);
    }
    if (p.target_price) {
        const double from = p.entry_type == "LIMIT" ? *p.entry_price : p.stop_price;
        if (!beyond(from, *p.target_price)) {
            return "Bracket target " + price_text(*p.target_price) + " must be " + over + " the " + p.side + " " +
                   (p.entry_type == "LIMIT" ? "entry " : "stop ") + price_text(from);
        }
    }
    return std::nullopt;
}

// Reads order updates until TWS has reported each of `ids` (an openOrder of
// ours) or refused one of them (its error, returned), or the time runs out.
std::expected<std::optional<tws::ErrorMessage>, tws::Error> await_reports(tws::OrderUpdates& updates,
                                                                          std::vector<std::int32_t> ids,
                                                                          std::int32_t own_client,
                                                                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ids.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto u = updates.next(std::max(left, 0ms));
        if (!u) return std::unexpected(u.error());
        if (!*u) return std::unexpected(tws::Error::make(tws::Error::Kind::disconnected, "order updates ended"));
        if (const auto* o = std::get_if<tws::OpenOrder>(&**u)) {
            if (o->client_id == own_client) std::erase(ids, o->order_id);
        } else if (const auto* e = std::get_if<tws::ErrorMessage>(&**u)) {
            if (std::ranges::find(ids, e->id) != ids.end() && !tws::is_warning(e->code) && !tws::is_notice(e->code)) {
                return *e;
            }
        }
    }
    return std::nullopt;
}

// TWS lets a connection change or cancel only the orders its own client id placed.
Error other_client_error(std::int32_t id, std::int32_t owner, std::int32_t own, const std::string& verb) {
    return Error::config("Order " + std::to_string(id) + " belongs to API client " + std::to_string(owner) +
                         ", and TWS lets velmora (client " + std::to_string(own) + ") " + verb +
                         " only its own orders; " + verb + " it in TWS");
}

}  // namespace

Result<bracket::Sent> IbkrHandle::place_bracket(const bracket::Plan& plan, std::optional<std::string>) {
    if (auto fault = bracket_fault(plan)) return std::unexpected(Error::config(*fault));
    struct Leg {
        const char* name;
        std::string order_type;
        std::optional<double> price, stop;
        tws::OrderRequest request;
        std::int32_t id = 0;
    };
    const std::string exit_side = plan.side == "BUY" ? "SELL" : "BUY";
    std::vector<Leg> legs;
    legs.push_back({"entry", plan.entry_type, plan.entry_price, std::nullopt, {}, 0});
    legs.push_back({"stop", "STOP_MARKET", std::nullopt, plan.stop_price, {}, 0});
    if (plan.target_price) legs.push_back({"target", "LIMIT", plan.target_price, std::nullopt, {}, 0});
    const std::string account = current_account();
    for (std::size_t i = 0; i < legs.size(); ++i) {
        Leg& leg = legs[i];
        tws::OrderRequest& o = leg.request;
        o.action = i == 0 ? plan.side : exit_side;
        if (auto t = set_order_type(o, leg.order_type, leg.price, leg.stop); !t) return std::unexpected(t.error());
        o.total_quantity = plan.quantity;
        // The entry is for today; the exits stay as long as the position does.
        o.tif = i == 0 ? "DAY" : "GTC";
        o.account = account;
        o.transmit = i + 1 == legs.size();  // TWS sends the chain when its last order comes
    }

    auto c = client();
    if (!c) return std::unexpected(c.error());
    tws::Client& client = **c;
    const auto contract = tws::Contract::stock(plan.symbol);
    // Listening before the first order goes out, so no answer slips past.
    const auto updates = client.subscribe_order_updates();
    std::vector<std::int32_t> sent;
    std::optional<tws::Error> send_failed;
    {
        std::lock_guard placing(placing_mu_);
        for (auto& leg : legs) leg.id = client.next_order_id();
        const std::int32_t parent = legs.front().id;
        const std::string group = "velmora-" + std::to_string(client.client_id()) + "-" + std::to_string(parent) +
                                  "-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                           .count());
        for (std::size_t i = 1; i < legs.size(); ++i) {
            legs[i].request.parent_id = parent;
            legs[i].request.oca_group = group;
            legs[i].request.oca_type = kBracketOcaType;
            note_oca_group(legs[i].id, group, kBracketOcaType);
        }
        for (const auto& leg : legs) {
            // Kept before sending, so the order stream can report a leg TWS refuses.
            Order asked;
            asked.account = account;
            asked.orderId = std::to_string(leg.id);
            asked.orderChainId = order_chain_id(client.client_id(), leg.id, 0);
            asked.type = order_type_from_ibkr(leg.request.order_type);
            asked.instrument = plan.symbol;
            asked.side = side_from_ibkr(leg.request.action);
            asked.tif = tif_from_ibkr(leg.request.tif);
            asked.timeInForce = asked.tif;
            asked.quantity = plan.quantity;
            asked.limitPrice = leg.request.limit_price;
            asked.stopPrice = leg.request.aux_price;
            std::lock_guard lock(placed_mu_);
            placed_[leg.id] = std::move(asked);
        }
        for (const auto& leg : legs) {
            if (auto r = client.place_order(leg.id, contract, leg.request); !r) {
                send_failed = r.error();
                break;
            }
            sent.push_back(leg.id);
        }
    }
    const std::int32_t parent = legs.front().id;
    auto id_list = [](const std::vector<std::int32_t>& ids) {
        std::string out;
        for (const auto id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
        return out;
    };
    // Whatever went out of a bracket that failed is cancelled, so no entry
    // works without its stop. Cancelling the parent takes its children with
    // it at TWS; each child is named as well in case the parent is gone.
    auto cancel_sent = [&](std::optional<std::int32_t> refused) {
        std::vector<std::int32_t> cancelled;
        for (const auto id : sent) {
            if (id == refused) continue;
            if (client.cancel_order(id)) cancelled.push_back(id);
        }
        if (cancelled.empty()) return std::string();
        return "; cancel sent for order" + std::string(cancelled.size() > 1 ? "s " : " ") + id_list(cancelled);
    };
    if (send_failed) {
        if (sent.empty()) {
            std::lock_guard lock(placed_mu_);
            for (const auto& leg : legs) placed_.erase(leg.id);
        }
        const std::string cancelled = cancel_sent(std::nullopt);
        return std::unexpected(Error::config("Failed to place bracket: " + send_failed->text + cancelled));
    }

    std::vector<std::int32_t> ids;
    for (const auto& leg : legs) ids.push_back(leg.id);
    auto answer = await_reports(*updates, ids, client.client_id(), timings_.request_timeout);
    if (!answer) {
        const std::string cancelled = cancel_sent(std::nullopt);
        if (answer.error().kind == tws::Error::Kind::timeout) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timings_.request_timeout).count();
            return std::unexpected(Error::config("Bracket " + std::to_string(parent) +
                                                 " was sent, but TWS did not confirm it within " +
                                                 std::to_string(secs == 0 ? 1 : secs) + " s" + cancelled));
        }
        return std::unexpected(Error::config("Failed to place bracket: " + answer.error().text + cancelled));
    }
    if (*answer) {
        const tws::ErrorMessage& e = **answer;
        const auto leg = std::ranges::find(legs, e.id, &Leg::id);
        const std::string cancelled = cancel_sent(e.id);
        return std::unexpected(Error::config("Bracket not placed: TWS refused the " + std::string(leg->name) +
                                             " (order " + std::to_string(e.id) + "): " + e.message + cancelled));
    }
    bracket::Sent out;
    out.entry_order_id = std::to_string(parent);
    out.stop_order_id = std::to_string(legs[1].id);
    out.text = "Bracket " + out.entry_order_id + " submitted: stop " + out.stop_order_id;
    if (legs.size() > 2) {
        out.target_order_id = std::to_string(legs[2].id);
        out.text += ", target " + *out.target_order_id;
    }
    return out;
}

Result<std::string> IbkrHandle::modify_order(const Order& working, const OrderChange& change) {
    const std::string chain = working.orderChainId.value_or(working.orderId.value_or(""));
    const auto ref = parse_order_chain_id(chain);
    if (!ref) return std::unexpected(Error::config("Invalid order ID: " + chain));
    // TWS changes an order only on the connection of the client that placed it.
    if (ref->perm_id != 0 || ref->order_id <= 0) {
        return std::unexpected(
            Error::config("Order " + chain + " was placed in TWS, not through velmora; change it in TWS"));
    }
    const std::int32_t id = ref->order_id;
    const std::string type = working.type.value_or("");
    const bool has_limit = type == "LIMIT" || type == "STOP_LIMIT";
    const bool has_stop = type == "STOP_MARKET" || type == "STOP_LIMIT";
    if (change.price && !has_limit) {
        return std::unexpected(Error::config("Order " + std::to_string(id) + " is a " + type + " order without a limit price"));
    }
    if (change.stop_price && !has_stop) {
        return std::unexpected(Error::config("Order " + std::to_string(id) + " is a " + type + " order without a stop price"));
    }
    const double quantity = change.quantity.value_or(working.quantity.value_or(0));
    if (!std::isfinite(quantity) || quantity <= 0) {
        return std::unexpected(Error::config("Quantity must be above 0 to change order " + std::to_string(id)));
    }
    if (!working.instrument || working.instrument->empty()) {
        return std::unexpected(Error::config("Order " + std::to_string(id) + " has no symbol"));
    }

    tws::OrderRequest o;
    o.action = working.side.value_or("") == "BUY" ? "BUY" : "SELL";
    if (auto t = set_order_type(o, type, change.price ? change.price : working.limitPrice,
                                change.stop_price ? change.stop_price : working.stopPrice);
        !t) {
        return std::unexpected(t.error());
    }
    o.total_quantity = quantity;
    o.tif = tws_tif(working.tif.value_or(working.timeInForce.value_or("DAY")));
    o.account = working.account && !working.account->empty() ? *working.account : current_account();
    if (auto group = oca_group_of(id)) {
        o.oca_group = group->first;
        o.oca_type = group->second;
    }

    auto c = client();
    if (!c) return std::unexpected(c.error());
    const std::int32_t own = (*c)->client_id();
    if (ref->client_id && *ref->client_id != own) {
        return std::unexpected(other_client_error(id, *ref->client_id, own, "change"));
    }
    auto r = (*c)->modify_order_and_wait(id, tws::Contract::stock(*working.instrument), o, timings_.request_timeout);
    if (!r) {
        if (r.error().kind == tws::Error::Kind::timeout) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timings_.request_timeout).count();
            return std::unexpected(Error::config("Change of order " + std::to_string(id) +
                                                 " was sent, but TWS did not confirm it within " +
                                                 std::to_string(secs == 0 ? 1 : secs) + " s"));
        }
        return std::unexpected(Error::config("Failed to modify order: " + r.error().text));
    }
    // TWS leaves the order as it was when it refuses the change.
    if (*r) return std::unexpected(Error::config("Failed to modify order " + std::to_string(id) + ": " + (*r)->message));
    {
        std::lock_guard lock(placed_mu_);
        if (auto it = placed_.find(id); it != placed_.end()) {
            it->second.quantity = quantity;
            it->second.limitPrice = o.limit_price;
            it->second.stopPrice = o.aux_price;
        }
    }
    return "Order " + std::to_string(id) + " modified";
}

Result<std::string> IbkrHandle::cancel_order(const std::string&, const std::string& order_chain_id) {
    const auto ref = parse_order_chain_id(order_chain_id);
    if (!ref) return std::unexpected(Error::config("Invalid order ID: " + order_chain_id));
    // TWS cancels by order id among the connection's own orders only, so an
    // order of another client must be refused here: its id may well name one
    // of ours.
    if (ref->perm_id != 0 || ref->order_id <= 0) {
        return std::unexpected(Error::config("Order " + order_chain_id +
                                             " was placed in TWS, not through velmora; cancel it in TWS"));
    }
    const std::int32_t id = ref->order_id;
    auto c = client();
    if (!c) return std::unexpected(c.error());
    const std::int32_t own = (*c)->client_id();
    if (ref->client_id && *ref->client_id != own) {
        return std::unexpected(other_client_error(id, *ref->client_id, own, "cancel"));
    }
    auto r = (*c)->cancel_order_and_wait(id, timings_.cancel_timeout);
    if (!r) {
        if (r.error().kind == tws::Error::Kind::timeout) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timings_.cancel_timeout).count();
            return std::unexpected(Error::config("Cancel request for order " + std::to_string(id) +
                                                 " was sent, but TWS did not confirm it within " +
                                                 std::to_string(secs == 0 ? 1 : secs) +
                                                 " s; the order may still be working"));
        }
        return std::unexpected(Error::config("Failed to cancel order: " + r.error().text));
    }
    // 202 is TWS's own "Order Canceled" confirmation; any other error means the
    // order was not cancelled (e.g. 10147 not found, 10148 already final).
    if (r->error && r->error->code != 202) {
        return std::unexpected(Error::config("Failed to cancel order: " + r->error->message));
    }
    return "Order " + std::to_string(id) + " cancelled";
}

Result<std::string> IbkrHandle::close_position(const std::string&, const std::string& symbol) {
    return std::unexpected(Error::config("Use close_symbol_position for " + symbol + " instead"));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& query) {
    auto c = client();
    if (!c) return std::unexpected(c.error());
    auto samples = (*c)->matching_symbols(query, timings_.request_timeout);
    if (!samples) return std::unexpected(Error::config("Symbol search failed: " + samples.error().text));
    std::vector<SymbolSuggest> out;
    for (const auto& s : *samples) out.push_back(suggest_from_ibkr(s));
    return out;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
    auto c = client();
    if (!c) return std::unexpected(c.error());
    auto details = (*c)->contract_details(tws::Contract::stock(symbol), timings_.request_timeout);
    if (!details) return std::unexpected(Error::config("Contract details failed: " + details.error().text));
    if (details->empty()) return std::unexpected(Error::config("No contract found for " + symbol));
    return instrument_from_ibkr(details->front());
}

// ---- streaming ----

namespace {
// TWS errors about an order that leave it unplaced. Warnings, the cancel
// confirmation (202) and the answers to a cancel request (order not found,
// not cancellable) say nothing about whether the order was accepted.
bool refuses_order(int code) {
    if (tws::is_warning(code) || tws::is_notice(code)) return false;
    switch (code) {
        case 161:    // cancel attempted when the order is not cancellable
        case 202:    // order cancelled
        case 10147:  // order to cancel not found
        case 10148:  // order to cancel cannot be cancelled
        case 10149:  // invalid order id to cancel
            return false;
        default:
            return true;
    }
}
}  // namespace

void stream_order_updates(const std::shared_ptr<IbkrHandle>& handle, tws::OrderUpdates& updates,
                          const EventSender& events) {
    // Keyed by chain id: open-order listings bring other clients' orders,
    // whose order ids repeat ours.
    std::map<std::string, tws::OpenOrder> open_orders;
    std::map<std::string, tws::OrderStatus> statuses;
    std::map<std::string, std::string> refusals;  // the TWS text that refused an order
    const auto& shutdown = *handle->shutdown_flag();
    auto send = [&](Order order) {
        // A report belongs to the order's own account: after a switch, reports
        // of orders left working in the earlier account must not join the new one.
        std::string account = filed_account(order, handle->current_account());
        return events.send(event::Orders{std::move(account), {std::move(order)}});
    };
    auto build = [&](const std::string& key, const tws::OpenOrder& o) {
        auto s = statuses.find(key);
        Order order = order_from_ibkr(o, s == statuses.end() ? std::nullopt : std::optional(s->second));
        if (auto r = refusals.find(key); r != refusals.end() && order.status == "REJECTED") {
            order.rejectReason = r->second;
        }
        return order;
    };
    auto emit = [&](const std::string& key, const tws::OpenOrder& o) { return send(build(key, o)); };
    while (!shutdown.load()) {
        // Waiting at most one poll period keeps the shutdown flag seen within it.
        auto next = updates.next(handle->timings().order_poll);
        if (!next) {
            if (next.error().kind == tws::Error::Kind::timeout) continue;
            return;  // the connection is gone; nothing more can arrive
        }
        if (!*next) return;
        const tws::OrderUpdate& u = **next;
        if (auto* s = std::get_if<tws::OrderStatus>(&u)) {
            const auto key = order_chain_id(s->client_id, s->order_id, s->perm_id);
            statuses[key] = *s;
            if (auto o = open_orders.find(key); o != open_orders.end()) {
                if (!emit(key, o->second)) return;
            }
        } else if (auto* o = std::get_if<tws::OpenOrder>(&u)) {
            const auto key = order_chain_id(o->client_id, o->order_id, o->perm_id);
            if (o->client_id == handle->client_id() && o->order_id > 0 && !o->oca_group.empty()) {
                handle->note_oca_group(o->order_id, o->oca_group, o->oca_type);
            }
            open_orders[key] = *o;
            if (!emit(key, *o)) return;
        } else if (auto* e = std::get_if<tws::ErrorMessage>(&u)) {
            // TWS addresses errors to the order's own client: the id is ours.
            const auto placed = handle->placed_order(e->id);
            log_line("[ibkr] order " + std::to_string(e->id) + (placed ? " " + placed->instrument.value_or("") : "") +
                     ": TWS " + (refuses_order(e->code) ? "error " : "message ") + std::to_string(e->code) + ": " +
                     e->message);
            if (!refuses_order(e->code)) continue;
            const auto key = order_chain_id(handle->client_id(), e->id, 0);
            refusals[key] = e->message;
            if (auto o = open_orders.find(key); o != open_orders.end()) {
                // Reported already: a rejection it showed now gets its reason.
                Order known = build(key, o->second);
                if (known.status == "REJECTED" && !send(std::move(known))) return;
            } else if (auto st = statuses.find(key);
                       placed && (st == statuses.end() || normalize_order_status(st->second.status) == "REJECTED")) {
                // No open-order report, so nothing else would ever show the
                // order: it is reported rejected as it was asked for.
                Order rejected = *placed;
                rejected.status = "REJECTED";
                rejected.rejectReason = e->message;
                rejected.filledQuantity = 0;
                rejected.remainingQuantity = 0;
                if (!send(std::move(rejected))) return;
            }
        }
        // Executions and commissions produce no event.
    }
}

void stream_market_data(const std::shared_ptr<IbkrHandle>& handle, tws::MarketDataUpdates& updates,
                        const EventSender& events) {
    const auto& shutdown = *handle->shutdown_flag();
    while (!shutdown.load()) {
        // Waiting at most one poll period keeps the shutdown flag seen within it.
        auto next = updates.next(handle->timings().order_poll);
        if (!next) {
            if (next.error().kind == tws::Error::Kind::timeout) continue;
            return;  // the connection is gone
        }
        if (!*next) return;
        if (handle->on_quote_data(**next, events)) continue;
        if (auto ev = handle->on_market_data(**next)) {
            if (!events.send(std::move(*ev))) return;
        }
    }
}

void stream_positions(const std::shared_ptr<IbkrHandle>& handle, const EventSender& events) {
    using Clock = std::chrono::steady_clock;
    const Timings t = handle->timings();
    const auto& shutdown = *handle->shutdown_flag();
    std::shared_ptr<tws::PositionUpdates> updates;
    {
        auto c = handle->client();
        if (!c) return;
        auto u = (*c)->subscribe_positions();
        if (!u) {
            log_line("[ibkr] failed to subscribe to positions: " + u.error().text);
            return;
        }
        updates = std::move(*u);
    }
    // Keyed by account and contract: TWS streams every account of the login.
    using Book = std::map<std::pair<std::string, std::int32_t>, tws::Position>;
    auto keep = [](Book& book, const tws::Position& p) { book[{p.account, p.contract.con_id}] = p; };
    auto flat = [](const Book& book) {
        std::vector<tws::Position> out;
        out.reserve(book.size());
        for (const auto& [key, p] : book) out.push_back(p);
        return out;
    };
    // Each answer to a reqPositions is a whole list ending in positionEnd, so
    // what came since the previous end replaces the book at the next one; a
    // contract missing from it has been closed.
    Book answer;
    std::optional<Book> book;  // none until the first whole list
    std::string shown_account;
    std::vector<Position> shown;
    auto publish = [&](bool always) {
        std::string account = handle->current_account();
        auto list = positions_of(flat(*book), account);
        if (!always && account == shown_account && list == shown) return true;
        shown_account = account;
        shown = list;
        return events.send(event::Positions{std::move(account), std::move(list)});
    };

    const auto renew_every = t.position_step * t.position_rounds;
    auto next_renew = Clock::now() + renew_every;
    auto next_ping = Clock::now();
    // The oldest reqCurrentTime not answered; `kNoneAsked` while none is. (A
    // plain time point: g++ 12 warns falsely about an optional one here.)
    constexpr Clock::time_point kNoneAsked = Clock::time_point::max();
    Clock::time_point asked_since = kNoneAsked;
    for (;;) {
        if (shutdown.load()) break;
        const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - Clock::now()),
                                     std::chrono::milliseconds(0), t.position_step);
        auto m = updates->next(wait);
        if (!m) {
            if (m.error().kind != tws::Error::Kind::timeout) break;  // the connection is gone
        } else if (!*m) {
            break;
        } else if (const auto* p = std::get_if<tws::Position>(&**m)) {
            keep(answer, *p);
            if (book) {
                keep(*book, *p);
                handle->keep_streamed_positions(flat(*book));
                if (!publish(false)) break;
            }
        } else {
            book = std::move(answer);
            answer.clear();
            handle->keep_streamed_positions(flat(*book));
            if (!publish(true)) break;
        }

        const auto now = Clock::now();
        auto c = handle->client();
        if (!c || !(*c)->is_connected()) break;
        if (asked_since != kNoneAsked && (*c)->last_current_time() >= asked_since) asked_since = kNoneAsked;
        if (asked_since != kNoneAsked && now - asked_since >= t.liveness_limit) {
            const auto ms = t.liveness_limit.count();
            log_line("[ibkr] TWS stopped answering: no answer to reqCurrentTime for " +
                     (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                     "; closing the connection");
            // Set before the queue can close, so the shell reads it with the end.
            handle->set_lost_reason("TWS stopped answering");
            (*c)->disconnect("TWS stopped answering");
            break;
        }
        if (now >= next_ping) {
            if (asked_since == kNoneAsked) asked_since = now;
            (void)(*c)->request_current_time();
            next_ping = now + t.liveness_interval;
        }
        if (now >= next_renew) {
            (void)(*c)->renew_positions();
            next_renew = now + renew_every;
        }
        c->reset();  // hold the connection no longer than this round
        // After a switch the new account's positions go out at once.
        if (book && !publish(false)) break;
    }
}

IbkrStreamer::IbkrStreamer(std::shared_ptr<IbkrHandle> handle,
                           std::shared_ptr<tws::OrderUpdates> orders,
                           std::shared_ptr<tws::MarketDataUpdates> market_data)
    : handle_(std::move(handle)),
      shown_account_(handle_->current_account()),
      orders_(std::move(orders)),
      market_data_(std::move(market_data)),
      shutdown_(handle_->shutdown_flag()) {}

Result<EventReceiver> IbkrStreamer::start() {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    handle_->attach_events(sender, shown_account_);
    running_->fetch_add(market_data_ ? 4 : 3);
    std::thread([handle = handle_, orders = orders_, market_data = market_data_,
                 shown = shown_account_, shutdown = shutdown_, running = running_,
                 events = std::move(sender)]() mutable {
        ThreadMark mark(running);
        std::thread([handle, orders, events, running] {
            ThreadMark m(running);
            stream_order_updates(handle, *orders, events);
            log_line("[ibkr] order stream thread exited");
        }).detach();
        if (market_data) {
            std::thread([handle, market_data, events, running] {
                ThreadMark m(running);
                stream_market_data(handle, *market_data, events);
                log_line("[ibkr] market data thread exited");
            }).detach();
        }
        std::thread([handle, shown, shutdown, events, running] {
            ThreadMark m(running);
            // The figures of the account shown; a switch moves the subscription,
            // and the new account's summary is streamed at once.
            std::string account = shown;
            while (!shutdown->load()) {
                auto [pnl, current] = handle->pnl();
                if (!pnl) break;  // disconnected
                if (current != account) {
                    account = current;
                    auto c = handle->client();
                    if (!c) break;
                    auto summary = fetch_account_summary(**c, account, handle->timings().request_timeout);
                    c->reset();
                    if (summary && !events.send(event::AccountMetrics{account, *summary})) break;
                }
                auto update = pnl->next(1s);
                if (!update) {
                    if (update.error().kind == tws::Error::Kind::timeout) continue;
                    // A subscription a switch replaced ends quietly; the new one goes on.
                    if (handle->pnl().first != pnl) continue;
                    break;  // the subscription ended with the connection
                }
                auto c = handle->client();
                if (!c) break;
                auto summary = fetch_account_summary(**c, account, handle->timings().request_timeout);
                c->reset();  // hold the connection no longer than the request
                if (!events.send(event::AccountMetrics{account, pnl_metrics(summary, *update)})) break;
            }
            log_line("[ibkr] P&L stream thread exited");
        }).detach();

        stream_positions(handle, events);
        log_line("[ibkr] position polling thread exited");
        // The handle's copy of the sender would keep the queue open after the
        // connection is gone; the other two threads drop theirs as they end.
        events = EventSender{};
        handle->detach_events();
    }).detach();
    return std::move(receiver);
}

}  // namespace velmora::ibkr
