#pragma once

// The simulated market both protocol fronts of velmora-sim trade on: one
// engine, no protocol in it.
//
// What it holds: instruments (a default dozen, or more generated from the
// seed), one quote, a depth ladder and time-and-sales prints per instrument,
// accounts (paper or live) with cash, positions (average cost), realised,
// unrealised and day P&L, the day's orders with their fills, and short-locate
// requests for hard-to-borrow symbols.
//
// Threading. Every public member is safe from any thread. State sits behind
// one engine lock that is never held while user code runs. The engine owns
// two threads: a clock that ticks the market at `quote_rate` price updates per
// second (none at 0: a still market) and runs the timed work (locate quotes and
// expiries, periodic account figures), and a dispatcher that delivers events
// to listeners one at a time, in the order the changes happened. A listener
// therefore runs on the dispatcher thread, outside the engine lock: it may call
// back into the engine (queries, orders, even dropping its own Subscription),
// but it should be quick; a front running on an I/O loop posts the event onto
// that loop and returns. `flush()` waits until every event queued so far has
// been delivered; it must not be called from a listener.
//
// Determinism. All randomness comes from one generator seeded with `seed` and
// advanced only by ticks, so the n-th tick makes the same change on every run
// with the same options. Orders, fills and locates never draw from it. Wall
// time appears only in time stamps.
//
// How a front uses it: read `instruments()`, `accounts()`, `quote()`,
// `depth()`, `positions()`, `orders()`... for snapshots when a client asks;
// `subscribe()` once and forward the events a client has asked for; call
// `place_order()`, `cancel_order()`, `request_locate()`... for client
// commands. The engine assigns order and locate ids; a front keeps its own
// wire ids next to them (an order carries the front's `client_ref` back in
// every event, so a front can recognise its orders).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::sim {

using OrderId = std::int64_t;
using LocateId = std::int64_t;

struct Instrument {
    std::int64_t id = 0;  // stable: 1001, 1002, ... in the order of `instruments()`
    std::string symbol;
    std::string description;  // company name
    std::string exchange;     // primary listing exchange, e.g. NASDAQ
    std::string trading_class;
    std::string sector;
    std::string industry;
    bool hard_to_borrow = false;  // a short sale needs an accepted locate
    double tick_size = 0.01;
    double prev_close = 0;  // the price the day started at
};

struct Quote {
    std::string symbol;
    double bid = 0;
    double ask = 0;
    double bid_size = 0;
    double ask_size = 0;
    double last = 0;  // last trade price; also the mark for P&L
    double last_size = 0;
    std::int64_t volume = 0;   // shares traded today
    std::int64_t time_ms = 0;  // Unix epoch milliseconds of the change
};

struct MarketMakerSize {
    std::string name;  // market maker or exchange code
    double size = 0;
};

struct DepthLevel {
    double price = 0;
    double size = 0;  // sum of the makers' sizes
    std::vector<MarketMakerSize> makers;
};

struct Depth {
    std::string symbol;
    std::vector<DepthLevel> bids;  // best first
    std::vector<DepthLevel> asks;  // best first
    std::int64_t time_ms = 0;
};

// One time-and-sales print: a market trade, or a fill of one of our orders.
struct Print {
    std::string symbol;
    std::int64_t time_ms = 0;
    double price = 0;
    double size = 0;
    std::string exchange;
    bool buyer_initiated = true;  // traded at the ask (true) or at the bid
};

struct AccountSpec {
    std::string id;
    bool paper = true;
    double cash = 100000;
};

// A position to start the day with; the cost comes out of the account's cash.
struct SeedPosition {
    std::string account;
    std::string symbol;
    double quantity = 0;
    double avg_cost = 0;
};

struct Account {
    std::string id;
    bool paper = true;
};

// Money figures of one account, valued at each instrument's last price.
// Buying power is 4 x (equity - initial margin), margins 25 % of the gross
// position value (a day-trading margin account).
struct AccountMetrics {
    std::string account;
    double cash = 0;
    double market_value = 0;          // signed sum of quantity x last
    double gross_position_value = 0;  // sum of |quantity| x last
    double equity = 0;                // cash + market value (net liquidation)
    double initial_margin = 0;
    double maintenance_margin = 0;
    double available_funds = 0;   // equity - initial margin
    double excess_liquidity = 0;  // equity - maintenance margin
    double buying_power = 0;
    double unrealized_pnl = 0;  // open P&L of the positions against their average cost
    double realized_pnl = 0;    // closed today, after commissions
    double day_net_pnl = 0;     // equity now - equity at the start of the day
    double day_closed_pnl = 0;  // = realized_pnl (the simulated day is the whole run)
    double day_open_pnl = 0;    // day_net_pnl - day_closed_pnl
    double commissions = 0;     // paid today
};

// Average cost: buys and sells that add to a position move the average; a
// reducing trade realises (price - avg_cost) x closed quantity; a flip opens
// the rest at the trade price. Closed positions stay in the list at 0.
struct Position {
    std::string account;
    std::string symbol;
    std::int64_t instrument_id = 0;
    double quantity = 0;   // signed: negative is short
    double avg_price = 0;  // average trade price of the open quantity
    double avg_cost = 0;   // the same with the opening commissions in it (what TWS shows)
    double last = 0;       // mark used for the P&L
    double unrealized_pnl = 0;
    double realized_pnl = 0;  // today, after commissions
    std::int64_t opened_ms = 0;
    std::int64_t modified_ms = 0;
};

enum class Side { Buy, Sell };
enum class OrderType { Market, Limit, StopMarket, StopLimit };
// What a stop watches: the touch on its own side (a buy stop the ask, a sell
// stop the bid), or the last trade.
enum class StopTrigger { Touch, Last };
enum class TimeInForce { Day, Gtc, Ioc };
enum class OrderState { Working, PartiallyFilled, Filled, Cancelled, Rejected };
// What a fill of one order of a one-cancels-all group does to the others
// (the numbers are the ones the TWS API uses). Fills here happen one at a
// time, so the overfill the blocking kinds guard against cannot occur
// either way.
enum class OcaType { CancelWithBlock = 1, ReduceWithBlock = 2, ReduceWithoutBlock = 3 };

const char* to_string(Side);
const char* to_string(OrderType);
const char* to_string(TimeInForce);
const char* to_string(OrderState);
bool is_final(OrderState);
bool is_stop(OrderType);
bool has_limit(OrderType);  // LIMIT and STOP_LIMIT

struct OrderRequest {
    std::string account;
    std::string symbol;
    Side side = Side::Buy;
    OrderType type = OrderType::Market;
    double quantity = 0;                // > 0
    std::optional<double> limit_price;  // LIMIT and STOP_LIMIT
    std::optional<double> stop_price;   // STOP_MARKET and STOP_LIMIT; on the tick grid
    StopTrigger trigger = StopTrigger::Touch;
    TimeInForce tif = TimeInForce::Day;
    std::string client_ref;  // the front's own id of the order, echoed back
    // A child order (a bracket's exit): held until its parent, a working
    // order of the same account and symbol, fills, and then working only for
    // its share of what the parent has filled. A parent that ends with
    // nothing filled cancels its children; one cancelled after a part filled
    // leaves them working for that part.
    OrderId parent_id = 0;
    // Orders of one account naming the same group: a fill of one cancels the
    // others (CancelWithBlock) or reduces their remaining quantities in the
    // same proportion (the Reduce kinds); a member reduced to nothing is cancelled.
    std::string oca_group;
    OcaType oca_type = OcaType::ReduceWithoutBlock;
};

// Reasons an order is rejected; texts from `reject_text`.
enum class RejectReason {
    UnknownSymbol,
    UnknownAccount,
    InvalidQuantity,
    InvalidPrice,
    InsufficientBuyingPower,
    NoLocate,
    InvalidStopPrice,
    StopPriceOffTick,
    NoParent  // the parent is not a working order of the same account and symbol
};
const char* reject_text(RejectReason);

struct Fill {
    std::int64_t id = 0;  // execution id, increasing
    OrderId order_id = 0;
    std::string account;
    std::string symbol;
    Side side = Side::Buy;
    double quantity = 0;
    double price = 0;
    double commission = 0;
    std::optional<double>
        realized_pnl;  // set when the fill reduced a position (after its commission)
    std::int64_t time_ms = 0;
};

struct Order {
    OrderId id = 0;
    std::string account;
    std::string symbol;
    Side side = Side::Buy;
    OrderType type = OrderType::Market;
    double quantity = 0;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    StopTrigger trigger = StopTrigger::Touch;
    bool triggered = false;  // a stop that has fired and now works as a market or limit order
    TimeInForce tif = TimeInForce::Day;
    std::string client_ref;
    OrderId parent_id = 0;
    std::string oca_group;
    OcaType oca_type = OcaType::ReduceWithoutBlock;
    bool held = false;  // a child whose parent has not filled yet
    OrderState state = OrderState::Working;
    std::optional<RejectReason> reject_reason;
    std::string reject_text;  // empty unless rejected
    double filled = 0;
    double avg_fill_price = 0;
    double last_fill_price = 0;
    double last_fill_quantity = 0;
    double commission = 0;  // total of the fills
    std::int64_t created_ms = 0;
    std::int64_t modified_ms = 0;
    std::int64_t version = 1;  // +1 on every change

    double remaining() const { return quantity - filled; }
};

enum class LocateState { Pending, Offered, Accepted, Declined, Expired, Failed };
const char* to_string(LocateState);

struct Locate {
    LocateId id = 0;
    std::string account;
    std::string symbol;
    double requested = 0;
    std::string destination;
    LocateState state = LocateState::Pending;
    // The offer, once the desk has priced it.
    double offered = 0;          // shares offered (may be fewer than requested)
    double price_per_share = 0;  // borrow fee per share
    double total_price = 0;
    std::int64_t expires_ms = 0;  // offer expiry, Unix epoch milliseconds
    std::string reason;           // why it failed, when Failed
    std::int64_t created_ms = 0;
    std::int64_t modified_ms = 0;
};

// Events, one per change, delivered in order.
struct QuoteEvent {
    Quote quote;
};
struct DepthEvent {
    Depth depth;
};
struct PrintEvent {
    Print print;
};
// Every change of an order: accepted, filled (with `fill`), modified,
// cancelled, rejected. `order` is the state after the change.
struct OrderEvent {
    Order order;
    std::optional<Fill> fill;
};
struct PositionEvent {
    Position position;
};
// After fills, and every `metrics_interval` while prices move.
struct AccountEvent {
    AccountMetrics metrics;
};
struct LocateEvent {
    Locate locate;
};
using MarketEvent = std::variant<QuoteEvent, DepthEvent, PrintEvent, OrderEvent, PositionEvent,
                                 AccountEvent, LocateEvent>;
using Listener = std::function<void(const MarketEvent&)>;

struct MarketOptions {
    std::uint64_t seed = 1;
    int symbols = 12;       // 1..500; the first twelve are the fixed dozen
    double quote_rate = 0;  // price updates per second across the market; 0: still
    std::vector<AccountSpec> accounts = {{"DU1234567", true, 100000}, {"DU7654321", true, 100000}};
    std::vector<SeedPosition> positions;
    double commission_per_fill = 1.0;
    int depth_levels = 10;  // per side
    std::vector<std::string> locate_destinations = {"LOCATE_DESK_A", "LOCATE_DESK_B"};
    std::chrono::milliseconds locate_quote_delay{300};  // request -> offer
    std::chrono::milliseconds locate_offer_ttl{30000};  // offer -> expiry
    std::chrono::milliseconds metrics_interval{1000};
};

class Market {
  public:
    explicit Market(MarketOptions options = {});
    ~Market();  // stops the clock and the dispatcher; queued events are dropped
    Market(const Market&) = delete;
    Market& operator=(const Market&) = delete;

    const MarketOptions& options() const;

    // Snapshots.
    std::vector<Instrument> instruments() const;
    std::optional<Instrument> instrument(const std::string& symbol) const;
    std::optional<Instrument> instrument(std::int64_t id) const;
    std::optional<Quote> quote(const std::string& symbol) const;
    std::optional<Depth> depth(const std::string& symbol) const;
    std::vector<Print> prints(const std::string& symbol,
                              std::size_t max = 50) const;  // oldest first
    std::vector<Account> accounts() const;
    std::optional<AccountMetrics> metrics(const std::string& account) const;
    std::vector<Position> positions(const std::string& account) const;  // by instrument id
    std::vector<Order> orders(const std::string& account) const;  // the day's orders, oldest first
    std::optional<Order> order(OrderId id) const;
    std::vector<Fill> fills(const std::string& account) const;
    std::vector<Locate> locates(const std::string& account) const;
    std::vector<std::string> locate_destinations() const;
    // Shares the account may sell short in `symbol` (accepted locates), or
    // nullopt when the symbol needs no locate.
    std::optional<double> located_shares(const std::string& account,
                                         const std::string& symbol) const;

    // Orders. A refused order is still recorded (state Rejected, with its
    // reason) and returned; the caller reads `state`. A MARKET order fills at
    // the touch up to the touch size, the rest on later ticks; a LIMIT order
    // fills at once where it crosses and otherwise rests until the market
    // crosses it. A stop waits until its trigger price reaches the stop (at
    // once when it already has: a stop through the market is taken, as a
    // crossing limit is) and then works as a MARKET or LIMIT order; the
    // trigger is an order change of its own (`triggered`). A stop price off
    // the instrument's tick grid is refused. IOC cancels what did not fill at once.
    Order place_order(const OrderRequest& request);
    // A parent and its children (their parent_id is set to the parent's id)
    // recorded together before the parent can trade, the way a gateway
    // sends a bracket once its last order has come. Returns them in order.
    std::vector<Order> place_chain(const OrderRequest& parent, std::vector<OrderRequest> children);
    // Errors: "unknown order", "order is not working".
    std::expected<Order, std::string> cancel_order(OrderId id);
    // New quantity (not below what has filled), limit and stop price; the
    // type may change. Errors also: "invalid quantity", "invalid price",
    // "invalid stop price", "stop price off the tick grid".
    // `oca_group`, when given, puts the order in that group with `oca_type`
    // (an empty name takes it out of its group).
    std::expected<Order, std::string> modify_order(OrderId id, double quantity, OrderType type,
                                                   std::optional<double> limit_price,
                                                   std::optional<double> stop_price = std::nullopt,
                                                   std::optional<std::string> oca_group = std::nullopt,
                                                   OcaType oca_type = OcaType::ReduceWithoutBlock);

    // Short locates. The desk answers after `locate_quote_delay` with an offer
    // that expires after `locate_offer_ttl`. A symbol that is not hard to
    // borrow, an unknown symbol or account, or a zero quantity fails at once
    // (the locate is returned in state Failed with a reason).
    Locate request_locate(const std::string& account, const std::string& symbol, double quantity,
                          const std::string& destination);
    // Errors: "unknown locate", "locate is not offered" (also after expiry).
    std::expected<Locate, std::string> accept_locate(LocateId id);
    std::expected<Locate, std::string> decline_locate(LocateId id);

    // Listeners. Events stop when the Subscription is dropped; after its
    // destructor returns the listener is not running and will not run again.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept;
        Subscription& operator=(Subscription&&) noexcept;
        ~Subscription();
        void reset();
        struct State;

      private:
        friend class Market;
        std::shared_ptr<State> state_;
        std::weak_ptr<void> registry_;
    };
    [[nodiscard]] Subscription subscribe(Listener listener);
    // Blocks until every event queued before the call has been delivered.
    void flush();

    // Control, for tests and tools.
    // Runs n ticks now, on the calling thread (also in a still market).
    void step(int n = 1);
    std::uint64_t tick_count() const;
    // Moves a symbol's book so that the last trade and the ask are `price`
    // (the bid one spread below); stops that are reached trigger, working
    // orders that now cross fill.
    // Returns false for an unknown symbol.
    bool set_price(const std::string& symbol, double price);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::sim
