/*
 * Simulates a small stock market in memory: generated order books, accounts, order matching,
 * short-sale locates, and an event stream for listeners. A clock thread and callers of the public
 * methods change state under one engine lock. Events raised by a change collect in a pending list
 * and are queued before that lock is released, so queue order follows the order of the changes. A
 * dispatcher thread takes the queue in batches and calls listeners without holding the engine
 * lock, so a listener may call back into the market. An order is first recorded by add_order, then
 * matched by start_order, and matched again whenever its symbol's book moves.
 */
#include "sim/market.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace velmora::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time for the timestamps on records and events. The clock thread paces itself with the
// steady clock instead, so a change of system time does not alter the tick rate.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Tolerance for share and money comparisons. Proportional cuts of child and group orders leave
// binary residue, so a remainder at or below this counts as nothing.
constexpr double kEps = 1e-9;

// Whether `price` is a whole number of ticks (to within binary rounding).
bool on_tick_grid(double price, double tick) {
    // A zero, negative or NaN tick size accepts any price. Otherwise the distance to the nearest
    // whole tick decides: with a tick of 0.05, 10.10 is 202 ticks and passes, while 10.12 is 202.4
    // ticks and fails.
    if (!(tick > 0)) return true;
    const double n = price / tick;
    return std::fabs(n - std::round(n)) < 1e-6;
}

// splitmix64: a stateless mix for the generated symbols, which must not depend
// on the seed.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct DozenEntry {
    const char* symbol;
    const char* exchange;
    const char* trading_class;
    const char* name;
    const char* sector;
    const char* industry;
    double price;
    // Copied to hard_to_borrow on the instrument, which makes short sales of the symbol depend on
    // accepted locates.
    bool htb;
};

// The fixed dozen. Names and symbols avoid each other's prefixes so that a
// search for "XY" finds XYZ and XYZW only.
constexpr DozenEntry kDozen[] = {
    {"XYZ", "NASDAQ", "NMS", "XYZ CORP", "Technology", "Computers", 187.52, false},
    {"XYZW", "ARCA", "XYZW", "XYZ WIDGETS INC", "Industrial", "Machinery", 12.40, false},
    {"ABC", "NYSE", "ABC", "ABC HOLDINGS", "Financial", "Banks", 55.10, false},
    {"QRS", "NASDAQ", "NMS", "QRS THERAPEUTICS", "Consumer, Non-cyclical", "Biotechnology", 8.75,
     true},
    {"LMNP", "NYSE", "LMNP", "LMNP ENERGY PARTNERS", "Energy", "Oil&Gas", 41.30, false},
    {"DEFG", "NASDAQ", "NMS", "DEFG SEMICONDUCTOR", "Technology", "Semiconductors", 312.80, false},
    {"HJK", "NYSE", "HJK", "HJK RETAIL GROUP", "Consumer, Cyclical", "Retail", 23.15, false},
    {"TUVB", "NASDAQ", "NMS", "TUVB SOLAR", "Energy", "Energy-Alternate Sources", 4.62, true},
    {"MNOQ", "NYSE", "MNOQ", "MNOQ PHARMA", "Consumer, Non-cyclical", "Pharmaceuticals", 67.40,
     false},
    {"RSTU", "ARCA", "RSTU", "RSTU MINING", "Basic Materials", "Mining", 2.18, true},
    {"WVMD", "NASDAQ", "NMS", "WVMD MEDIA", "Communications", "Media", 96.05, false},
    {"BCDF", "NYSE", "BCDF", "BCDF INSURANCE", "Financial", "Insurance", 128.70, false},
};

// Each ladder level takes up to three neighbours from this list, starting anywhere and wrapping at
// the end, so a level never names one maker twice.
constexpr const char* kMakers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "NYSE", "IEX",
                                   "MEMX", "CDRG", "VIRT", "GSCO", "MSCO", "UBSS"};
constexpr std::size_t kMakerCount = std::size(kMakers);
// Venues for the random prints made by tick(). Prints caused by simulated orders carry "SIM"
// instead, which tells the two apart.
constexpr const char* kTapes[] = {"NSDQ", "ARCA", "EDGX", "BATS", "NYSE", "IEX"};

// One symbol's market. Prices are held as whole ticks, so comparisons with stops and limits are
// exact integer tests, and are turned into doubles only on the way out. The code that moves prices
// keeps bid_t at 1 or more and ask_t above bid_t.
struct Book {
    Instrument inst;
    std::int64_t ticks_per_unit = 100;
    std::int64_t bid_t = 0, ask_t = 0, last_t = 0;
    // Upper bound, in ticks, of the spread drawn on each move. It must be at least 1, because it
    // is used as a modulus.
    std::int64_t max_spread = 1;
    double last_size = 0;
    std::int64_t volume = 0;
    std::int64_t time_ms = 0;
    // Best price first on both sides, so the front level is the touch that orders trade against.
    std::vector<DepthLevel> bids, asks;
    // Newest at the back, with the oldest dropped once there are more than 200.
    std::deque<Print> prints;

    double px(std::int64_t t) const {
        return static_cast<double>(t) / static_cast<double>(ticks_per_unit);
    }
    double bid() const { return px(bid_t); }
    double ask() const { return px(ask_t); }
    double last() const { return px(last_t); }
    double bid_size() const { return bids.empty() ? 0 : bids.front().size; }
    double ask_size() const { return asks.empty() ? 0 : asks.front().size; }
    // Rounds to the nearest tick, so binary error just below a whole number cannot lose a tick. A
    // price of 8.75 gives 875, and 10.004 gives 1000.
    std::int64_t to_ticks(double price) const {
        return std::llround(price * static_cast<double>(ticks_per_unit));
    }

    Quote quote() const {
        return Quote{inst.symbol, bid(),     ask(),  bid_size(), ask_size(),
                     last(),      last_size, volume, time_ms};
    }
    Depth depth() const { return Depth{inst.symbol, bids, asks, time_ms}; }
};

// One account's holding in one symbol. The entry stays in the map after the position goes flat, so
// its realized result is kept for the rest of the run.
struct PositionState {
    // Negative for a short position. It is set to exactly 0 when a fill closes the position, so
    // tests against 0 work.
    double quantity = 0;
    // Average fill price without commission; avg_cost below also takes in the commission of
    // opening fills and is the one profit is measured from.
    double avg_price = 0;
    double avg_cost = 0;
    double realized = 0;
    std::int64_t opened_ms = 0;
    std::int64_t modified_ms = 0;
};

struct AccountState {
    Account account;
    double cash = 0;
    // Sum of closing results, less the fees of accepted locates.
    double realized = 0;
    double commissions = 0;
    // Equity once the seeded positions are in place; the day's net result is measured against it.
    double start_equity = 0;
    std::map<std::string, PositionState> positions;  // by symbol
    std::map<std::string, double> located;           // accepted locate shares by symbol
};

// An order plus the bookkeeping that is not part of what callers see.
struct OrderState_ {
    Order order;
    double reserve_per_share = 0;  // buying power held per remaining share of the opening part
    double base_quantity = 0;      // as placed or modified; a group's reductions leave it
};

}  // namespace

// Shared by the subscriber's handle and the dispatcher's copies of the listener list, so it
// outlives a reset that happens while a delivery is under way.
struct Market::Subscription::State {
    // Held for the length of each call to the listener. It is recursive because a listener may
    // reset its own subscription from inside the call.
    std::recursive_mutex call_mu;
    // Read and written under call_mu. The dispatcher may still hold a copied pointer after the
    // listener has left the registry, and this flag stops that late call.
    bool active = true;
    Listener fn;
};

namespace {

// Kept apart from the engine and owned through a shared pointer, so a subscription can notice that
// the market is gone instead of touching freed memory.
struct Registry {
    std::mutex mu;
    std::vector<std::shared_ptr<Market::Subscription::State>> listeners;
};

}  // namespace

// All state and both threads. The lock order is mu first, then q_mu. The clock thread lets go of
// clock_mu before it takes mu, and the dispatcher holds neither mu nor q_mu while listeners run.
struct Market::Impl {
    explicit Impl(MarketOptions o);

    MarketOptions opts;

    mutable std::mutex mu;  // the engine lock
    std::mt19937_64 rng;
    std::uint64_t ticks = 0;
    // Set by ticks and by set_price, and cleared by the periodic metrics pass. Fills need not set
    // it, since they emit their own position and account events.
    bool moved_since_metrics = false;
    // Not resized after construction, so the indices in by_symbol and pointers to a Book stay
    // valid.
    std::vector<Book> books;
    std::map<std::string, std::size_t> by_symbol;
    std::vector<AccountState> accounts;
    std::vector<OrderState_> orders;  // all of the day, by id - first_order_id
    std::vector<Fill> fill_log;
    std::vector<Locate> locate_list;
    OrderId first_order_id = 1;
    std::int64_t next_fill_id = 1;
    LocateId next_locate_id = 5001;

    // Event queue.
    std::mutex q_mu;
    std::condition_variable q_cv;
    std::deque<MarketEvent> queue;
    // Running totals under q_mu. flush() compares them to learn when what was queued before it has
    // been handed out.
    std::uint64_t enqueued = 0;
    std::uint64_t delivered = 0;
    bool stopping = false;
    std::thread::id dispatcher_id;
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();

    // Clock.
    std::mutex clock_mu;
    std::condition_variable clock_cv;
    bool clock_stop = false;

    std::thread dispatcher;
    std::thread clock;

    // Events collected under `mu` and queued together before it is released.
    std::vector<MarketEvent> pending;

    void emit(MarketEvent e) { pending.push_back(std::move(e)); }
    // Must run with mu held, after the last emit of an operation; otherwise events stay in pending
    // until some later operation publishes them. Wakes all waiters because q_cv serves both the
    // dispatcher and threads blocked in flush().
    void publish() {
        if (pending.empty()) return;
        {
            std::lock_guard lock(q_mu);
            for (auto& e : pending) queue.push_back(std::move(e));
            enqueued += pending.size();
        }
        pending.clear();
        q_cv.notify_all();
    }

    Book* book(const std::string& symbol) {
        auto it = by_symbol.find(symbol);
        return it == by_symbol.end() ? nullptr : &books[it->second];
    }
    const Book* book(const std::string& symbol) const {
        auto it = by_symbol.find(symbol);
        return it == by_symbol.end() ? nullptr : &books[it->second];
    }
    AccountState* account(const std::string& id) {
        for (auto& a : accounts) {
            if (a.account.id == id) return &a;
        }
        return nullptr;
    }
    const AccountState* account(const std::string& id) const {
        return const_cast<Impl*>(this)->account(id);
    }
    // Ids are dense, as rejected orders are stored too, so the id minus the first id is the index.
    // Unknown ids, 0 among them, give null. The pointer is good only until the next add_order,
    // which may move the vector.
    OrderState_* order_state(OrderId id) {
        const auto i = id - first_order_id;
        if (i < 0 || i >= static_cast<OrderId>(orders.size())) return nullptr;
        return &orders[static_cast<std::size_t>(i)];
    }

    // A value from 0 to n - 1; n must not be 0. Only ticks and ladder building draw, so placing
    // orders or setting a price does not shift the seeded sequence.
    std::uint64_t draw(std::uint64_t n) { return rng() % n; }
    void build_ladder(Book& b);
    void tick();
    void trade_print(Book& b, double price, double size, bool buyer, std::int64_t t);
    void emit_book(const Book& b) {
        emit(QuoteEvent{b.quote()});
        emit(DepthEvent{b.depth()});
    }
    void match(Book& b);
    bool try_fill(OrderState_& os, Book& b);
    void apply_fill(OrderState_& os, Book& b, double qty, double price);
    // What of a child's remaining quantity waits for its parent's unfilled part.
    double held_back(const OrderState_& os) const;
    // Children follow their parent: released by its first fill, cancelled
    // when it ends with nothing filled, cut to the filled part when it is
    // cancelled after a part filled.
    void settle_children(const OrderState_& parent);
    // The other members of a one-cancels-all group after `qty` of `os` filled.
    void apply_oca(const OrderState_& os, double qty, double remaining_before);
    void end_order(OrderState_& os, OrderState state);
    // Records an order (accepted or rejected) without matching it yet.
    OrderId add_order(const OrderRequest& req);
    // Its first match against the book, and the end of an IOC order.
    void start_order(OrderId id);
    AccountMetrics metrics_of(const AccountState& a) const;
    Position position_of(const AccountState& a, const std::string& symbol,
                         const PositionState& p) const;
    double held_buying_power(const AccountState& a) const;
    void emit_account(const AccountState& a) { emit(AccountEvent{metrics_of(a)}); }
    void timed_work();

    void run_dispatcher();
    void run_clock();
};

// ---------------------------------------------------------------------------
// Set-up

Market::Impl::Impl(MarketOptions o) : opts(std::move(o)), rng(opts.seed) {
    // At least one symbol, because tick() picks a book with a modulus of the book count.
    const int n = std::clamp(opts.symbols, 1, 500);
    std::set<std::string> taken;
    for (int i = 0; i < n; ++i) {
        Instrument inst;
        // Consecutive ids from 1001 in book order. The lookup by id relies on this and computes
        // the index by subtraction.
        inst.id = 1001 + i;
        double price = 0;
        if (i < static_cast<int>(std::size(kDozen))) {
            const DozenEntry& d = kDozen[i];
            inst.symbol = d.symbol;
            inst.description = d.name;
            inst.exchange = d.exchange;
            inst.trading_class = d.trading_class;
            inst.sector = d.sector;
            inst.industry = d.industry;
            inst.hard_to_borrow = d.htb;
            price = d.price;
        } else {
            // Made-up symbols: 3-4 letters without X (so they never meet the
            // XY... names), the same on every run whatever the seed.
            static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWYZ";
            std::uint64_t h = mix(static_cast<std::uint64_t>(i));
            // Rehashes until the symbol is new. NOPE is kept out as well, so it is never a listed
            // symbol and can stand for an unknown one.
            do {
                h = mix(h);
                std::string s;
                const int len = 3 + static_cast<int>(h % 2);
                std::uint64_t k = h >> 8;
                for (int c = 0; c < len; ++c, k /= 25) s += kLetters[k % 25];
                inst.symbol = s;
            } while (taken.count(inst.symbol) || inst.symbol == "NOPE");
            static constexpr const char* kSuffix[] = {"HOLDINGS", "INDUSTRIES", "CORP",
                                                      "GROUP",    "SYSTEMS",    "LABS"};
            static constexpr const char* kSector[][2] = {
                {"Technology", "Software"},  {"Financial", "Banks"},
                {"Industrial", "Machinery"}, {"Consumer, Cyclical", "Retail"},
                {"Energy", "Oil&Gas"},       {"Consumer, Non-cyclical", "Biotechnology"}};
            // Name, sector, exchange and price are read from different bits of the same hash, so
            // they depend on the index alone, like the symbol.
            inst.description = inst.symbol + " " + kSuffix[(h >> 40) % std::size(kSuffix)];
            const auto& sec = kSector[(h >> 44) % std::size(kSector)];
            inst.sector = sec[0];
            inst.industry = sec[1];
            static constexpr const char* kExchanges[] = {"NASDAQ", "NYSE", "ARCA"};
            inst.exchange = kExchanges[(h >> 48) % 3];
            inst.trading_class = inst.exchange == std::string("NASDAQ") ? "NMS" : inst.symbol;
            inst.hard_to_borrow = i % 5 == 0;
            // Gives prices from 1.00 to 400.99 in whole cents.
            price = 1.0 + static_cast<double>((h >> 20) % 40000) / 100.0;
        }
        taken.insert(inst.symbol);
        Book b;
        b.inst = inst;
        b.last_t = b.to_ticks(price);
        b.ask_t = b.last_t;  // the last trade took the offer
        b.bid_t = std::max<std::int64_t>(1, b.ask_t - 1);
        // Needed when the start price is a single tick: the bid is floored at 1, equal to the ask,
        // so the ask moves up to 2.
        if (b.ask_t <= b.bid_t) b.ask_t = b.bid_t + 1;
        // Dearer symbols may show wider spreads: 1 tick below 10, up to 2 below 100, up to 4 from
        // there on.
        b.max_spread = price < 10 ? 1 : price < 100 ? 2 : 4;
        // Also the anchor for the pull-back in tick(), which divides by it, so it must not be 0.
        b.inst.prev_close = b.last();
        b.time_ms = now_ms();
        build_ladder(b);
        by_symbol[b.inst.symbol] = books.size();
        books.push_back(std::move(b));
    }

    for (const auto& spec : opts.accounts) {
        AccountState a;
        a.account = {spec.id, spec.paper};
        a.cash = spec.cash;
        accounts.push_back(std::move(a));
    }
    const std::int64_t t = now_ms();
    for (const auto& seed : opts.positions) {
        AccountState* a = account(seed.account);
        // Seeds that name an unknown account or symbol are skipped without an error.
        if (!a || !book(seed.symbol)) continue;
        PositionState& p = a->positions[seed.symbol];
        p.quantity = seed.quantity;
        p.avg_price = p.avg_cost = seed.avg_cost;
        p.opened_ms = p.modified_ms = t;
        // The configured cash is the amount before the seeded positions were bought. With 100000
        // cash and 100 shares at 50, the account starts with 95000; a short seed raises cash
        // instead.
        a->cash -= seed.quantity * seed.avg_cost;
    }
    // Must come after the positions are seeded, so that the day's net result starts at 0 even when
    // a seed's cost differs from the current price.
    for (auto& a : accounts) a.start_equity = metrics_of(a).equity;
}

// Replaces both sides with fresh random makers and sizes around the current bid_t and ask_t, which
// must be set first.
void Market::Impl::build_ladder(Book& b) {
    b.bids.clear();
    b.asks.clear();
    const int levels = std::max(1, opts.depth_levels);
    // One to three makers with 100 to 900 shares each; the level's size is their sum.
    auto level = [&](std::int64_t t) {
        DepthLevel l;
        l.price = b.px(t);
        const std::size_t makers = 1 + draw(3);
        const std::size_t first = draw(kMakerCount);
        for (std::size_t m = 0; m < makers; ++m) {
            const double size = static_cast<double>(1 + draw(9)) * 100;
            l.makers.push_back({kMakers[(first + m) % kMakerCount], size});
            l.size += size;
        }
        return l;
    };
    for (int i = 0; i < levels; ++i) {
        // Bids stop at one tick, so the bid side can be shorter than the ask side. With bid_t at 3
        // and five levels there are three bids, at 3, 2 and 1 ticks. The best bid is always there
        // because bid_t is at least 1.
        if (b.bid_t - i >= 1) b.bids.push_back(level(b.bid_t - i));
        b.asks.push_back(level(b.ask_t + i));
    }
}

// ---------------------------------------------------------------------------
// Market moves

void Market::Impl::tick() {
    ++ticks;
    moved_since_metrics = true;
    Book& b = books[draw(books.size())];
    const std::uint64_t r = draw(10);
    // Draws 0 to 3 step down, 4 to 7 step up, and 8 and 9 leave the bid where it is.
    std::int64_t step = r < 4 ? -1 : r < 8 ? 1 : 0;
    // A gentle pull back towards the day's start keeps long runs in range.
    const double drift = b.last() / b.inst.prev_close;
    // More than 20 percent away from the start price, a step further out is turned round; steps
    // back and flat moves are left alone.
    if (drift > 1.2 && step > 0) step = -1;
    if (drift < 0.8 && step < 0) step = 1;
    const std::int64_t spread =
        1 + static_cast<std::int64_t>(draw(static_cast<std::uint64_t>(b.max_spread)));
    b.bid_t = std::max<std::int64_t>(1, b.bid_t + step);
    b.ask_t = b.bid_t + spread;
    b.time_ms = now_ms();
    build_ladder(b);
    // Six ticks in ten also trade. A buyer lifts the ask and a seller hits the bid, so the last
    // price lands on one side of the new spread.
    if (draw(10) < 6) {
        const bool buyer = draw(2) == 0;
        // 100 to 500 shares, less 50 one time in four, which leaves some odd sizes.
        const double size = static_cast<double>(1 + draw(5)) * 100 - (draw(4) == 0 ? 50 : 0);
        const char* tape = kTapes[draw(std::size(kTapes))];
        b.last_t = buyer ? b.ask_t : b.bid_t;
        b.last_size = size;
        b.volume += static_cast<std::int64_t>(size);
        Print p{b.inst.symbol, b.time_ms, b.last(), size, tape, buyer};
        b.prints.push_back(p);
        if (b.prints.size() > 200) b.prints.pop_front();
        emit_book(b);
        emit(PrintEvent{std::move(p)});
    } else {
        emit_book(b);
    }
    // Comes after the book events, so listeners see the quote before any fill it causes.
    match(b);
}

// Records a fill of a simulated order as a public trade. This moves the last price, so stops that
// watch it can trigger later in the same matching pass. The ladder is not touched, hence a quote
// event but no depth event.
void Market::Impl::trade_print(Book& b, double price, double size, bool buyer, std::int64_t t) {
    b.last_t = b.to_ticks(price);
    b.last_size = size;
    b.volume += static_cast<std::int64_t>(std::llround(size));
    b.time_ms = t;
    Print p{b.inst.symbol, t, price, size, "SIM", buyer};
    b.prints.push_back(p);
    if (b.prints.size() > 200) b.prints.pop_front();
    emit(QuoteEvent{b.quote()});
    emit(PrintEvent{std::move(p)});
}

// Goes through the orders in id order. A parent always has a lower id than its children, so a
// child released by the parent's fill can trade in the same pass. The loop relies on no order
// being added while it runs; orders ended by an earlier fill are caught by the is_final test.
void Market::Impl::match(Book& b) {
    for (auto& os : orders) {
        if (os.order.symbol != b.inst.symbol || is_final(os.order.state)) continue;
        try_fill(os, b);
    }
}

// Fills what crosses the touch now, up to the touch size. Returns whether
// anything filled.
bool Market::Impl::try_fill(OrderState_& os, Book& b) {
    Order& o = os.order;
    const bool buy = o.side == Side::Buy;
    if (o.held) return false;
    // A child may work only for the part of its parent that has filled, so a partly filled parent
    // gives a partly fillable child.
    const double fillable = o.remaining() - held_back(os);
    if (fillable <= kEps) return false;
    if (is_stop(o.type) && !o.triggered) {
        if (!o.stop_price) return false;
        const std::int64_t stop = b.to_ticks(*o.stop_price);
        // Without the Last trigger, the watched price is the side the order would trade at: the
        // ask for a buy, the bid for a sell.
        const std::int64_t watched = o.trigger == StopTrigger::Last ? b.last_t : buy ? b.ask_t : b.bid_t;
        // A sell stop at 9.95 is 995 ticks and triggers once the watched price is 995 or lower; a
        // buy stop triggers at or above its price.
        if (buy ? watched < stop : watched > stop) return false;
        // Triggering lasts. A stop-limit whose limit does not cross yet stays triggered and waits
        // like a plain limit order, so the change gets its own event even when nothing fills.
        o.triggered = true;
        o.modified_ms = now_ms();
        ++o.version;
        emit(OrderEvent{o, std::nullopt});
    }
    const double touch = buy ? b.ask() : b.bid();
    const double size = buy ? b.ask_size() : b.bid_size();
    if (size <= 0) return false;
    if (has_limit(o.type) && o.limit_price) {
        const std::int64_t lim = b.to_ticks(*o.limit_price);
        // A limit at the touch counts as crossing. The fill then happens at the touch price, which
        // may be better than the limit.
        if (buy ? b.ask_t > lim : b.bid_t < lim) return false;
    }
    const double qty = std::min(fillable, size);
    if (qty <= kEps) return false;
    apply_fill(os, b, qty, touch);
    return true;
}

// Books one fill in full: position, cash, order, fill log, events, then linked orders. It needs a
// known account, which holds because orders for unknown accounts are rejected and so never
// matched.
void Market::Impl::apply_fill(OrderState_& os, Book& b, double qty, double price) {
    Order& o = os.order;
    AccountState& a = *account(o.account);
    const std::int64_t t = now_ms();
    const double commission = opts.commission_per_fill;
    const double signed_qty = o.side == Side::Buy ? qty : -qty;

    PositionState& p = a.positions[o.symbol];
    std::optional<double> realized;
    const double before = p.quantity;
    // The fill opens a position or adds to one on the same side. Buying 100 at 10.00 from flat
    // with a commission of 1 gives an average price of 10.00 and an average cost of 10.01.
    if (std::fabs(before) < kEps || (before > 0) == (signed_qty > 0)) {
        const double total = before + signed_qty;
        p.avg_price = (std::fabs(before) * p.avg_price + qty * price) / std::fabs(total);
        p.avg_cost = (std::fabs(before) * p.avg_cost + qty * price + commission) / std::fabs(total);
        p.quantity = total;
        if (std::fabs(before) < kEps) p.opened_ms = t;
    } else {
        // The fill reduces the position, and perhaps crosses through zero. Long 100 and selling
        // 150 closes 100 and leaves 50 to open a short. The result covers the closed shares only,
        // less this fill's whole commission.
        const double closing = std::min(std::fabs(before), qty);
        const double per_share = before > 0 ? price - p.avg_cost : p.avg_cost - price;
        const double pnl = per_share * closing - commission;
        realized = pnl;
        p.realized += pnl;
        a.realized += pnl;
        const double total = before + signed_qty;
        if (qty - closing > kEps) {
            p.avg_price = p.avg_cost = price;  // flipped: the rest opens at the fill price
            p.opened_ms = t;
        }
        // Snaps binary residue to an exact 0, which the checks for flat positions depend on.
        p.quantity = std::fabs(total) < kEps ? 0 : total;
        if (p.quantity == 0) p.avg_price = p.avg_cost = 0;
    }
    p.modified_ms = t;
    // A buy lowers cash and a sell raises it; commission is paid either way.
    a.cash -= signed_qty * price + commission;
    a.commissions += commission;

    // Taken before the fill is booked, because apply_oca needs the fraction of the open quantity
    // that this fill used up.
    const double remaining_before = o.remaining();
    o.avg_fill_price = (o.avg_fill_price * o.filled + price * qty) / (o.filled + qty);
    o.filled += qty;
    // Absorbs a tiny rounding remainder, so the order ends as filled instead of working on for a
    // sliver.
    if (o.quantity - o.filled < kEps) o.filled = o.quantity;
    o.last_fill_price = price;
    o.last_fill_quantity = qty;
    o.commission += commission;
    o.state = o.filled >= o.quantity ? OrderState::Filled : OrderState::PartiallyFilled;
    o.modified_ms = t;
    ++o.version;

    Fill f{next_fill_id++, o.id, o.account, o.symbol, o.side, qty, price, commission, realized, t};
    fill_log.push_back(f);
    // The order's own event comes first, then the trade, position and account, and last the orders
    // this fill changes, so listeners see the cause before its effects.
    emit(OrderEvent{o, f});
    trade_print(b, price, qty, o.side == Side::Buy, t);
    emit(PositionEvent{position_of(a, o.symbol, p)});
    emit_account(a);
    apply_oca(os, qty, remaining_before);
    settle_children(os);
}

double Market::Impl::held_back(const OrderState_& os) const {
    const Order& o = os.order;
    if (o.parent_id == 0) return 0;
    const auto i = o.parent_id - first_order_id;
    if (i < 0 || i >= static_cast<OrderId>(orders.size())) return 0;
    const Order& parent = orders[static_cast<std::size_t>(i)].order;
    if (is_final(parent.state) || !(parent.quantity > 0)) return 0;
    // The child's share of the parent's open part. For a parent of 200 with 50 filled and a child
    // of 200, 200 * 150 / 200 = 150 shares wait. It uses base_quantity, since a group's cuts to
    // the child's quantity must not change the proportion.
    return os.base_quantity * parent.remaining() / parent.quantity;
}

// The state is set before the children are settled, because settle_children reads it from the
// parent. The two call each other, so ending an order also reaches its children's children.
void Market::Impl::end_order(OrderState_& os, OrderState state) {
    os.order.state = state;
    os.order.modified_ms = now_ms();
    ++os.order.version;
    emit(OrderEvent{os.order, std::nullopt});
    settle_children(os);
}

void Market::Impl::settle_children(const OrderState_& parent_state) {
    const Order& parent = parent_state.order;
    // Orders already final are skipped. Together with end_order setting the state first, this ends
    // the recursion.
    for (auto& os : orders) {
        Order& c = os.order;
        if (c.parent_id != parent.id || is_final(c.state)) continue;
        if (is_final(parent.state) && parent.filled <= kEps) {
            end_order(os, OrderState::Cancelled);
            continue;
        }
        bool changed = false;
        if (c.held && parent.filled > kEps) {
            c.held = false;
            changed = true;
        }
        if (parent.state == OrderState::Cancelled) {
            // What was held back for the part that will now never fill goes.
            const double keep = c.remaining() - os.base_quantity * (parent.quantity - parent.filled) / parent.quantity;
            if (keep <= kEps) {
                // Done with what it had filled, or never to work at all.
                if (c.filled > kEps) c.quantity = c.filled;
                end_order(os, c.filled > kEps ? OrderState::Filled : OrderState::Cancelled);
                continue;
            }
            if (keep < c.remaining() - kEps) {
                // The filled part stays in the quantity; only the open part shrinks to what is
                // kept.
                c.quantity = c.filled + keep;
                changed = true;
            }
        }
        if (changed) {
            c.modified_ms = now_ms();
            ++c.version;
            emit(OrderEvent{c, std::nullopt});
        }
    }
}

void Market::Impl::apply_oca(const OrderState_& filled, double qty, double remaining_before) {
    const Order& f = filled.order;
    // An empty group name means the order belongs to no group.
    if (f.oca_group.empty() || !(remaining_before > 0)) return;
    for (auto& os : orders) {
        Order& x = os.order;
        // Members are matched by account and group name, not by symbol, so one group may span
        // several symbols.
        if (&os == &filled || x.account != f.account || x.oca_group != f.oca_group || is_final(x.state)) continue;
        if (f.oca_type == OcaType::CancelWithBlock) {
            end_order(os, OrderState::Cancelled);
            continue;
        }
        // The others shrink by the same fraction. If 40 of an order's open 100 fill, a member with
        // 50 open keeps 30; if the fill completes the order, they keep nothing and are cancelled.
        double left = x.remaining() * (1 - qty / remaining_before);
        // Whole shares stay whole.
        if (std::fabs(x.remaining() - std::round(x.remaining())) < kEps && std::fabs(qty - std::round(qty)) < kEps) {
            left = std::round(left);
        }
        if (left <= kEps) {
            end_order(os, OrderState::Cancelled);
            continue;
        }
        x.quantity = x.filled + left;
        x.modified_ms = now_ms();
        ++x.version;
        emit(OrderEvent{x, std::nullopt});
    }
}

// ---------------------------------------------------------------------------
// Figures

Position Market::Impl::position_of(const AccountState& a, const std::string& symbol,
                                   const PositionState& p) const {
    Position r;
    r.account = a.account.id;
    r.symbol = symbol;
    const Book* b = book(symbol);
    r.instrument_id = b ? b->inst.id : 0;
    r.quantity = p.quantity;
    r.avg_price = p.avg_price;
    r.avg_cost = p.avg_cost;
    r.last = b ? b->last() : 0;
    r.unrealized_pnl = p.quantity * (r.last - p.avg_cost);
    r.realized_pnl = p.realized;
    r.opened_ms = p.opened_ms;
    r.modified_ms = p.modified_ms;
    return r;
}

// Computes everything afresh from cash, positions and last prices, so there are no stored totals
// to keep in step.
AccountMetrics Market::Impl::metrics_of(const AccountState& a) const {
    AccountMetrics m;
    m.account = a.account.id;
    m.cash = a.cash;
    for (const auto& [symbol, p] : a.positions) {
        const Book* b = book(symbol);
        if (!b) continue;
        m.market_value += p.quantity * b->last();
        m.gross_position_value += std::fabs(p.quantity) * b->last();
        m.unrealized_pnl += p.quantity * (b->last() - p.avg_cost);
    }
    m.equity = m.cash + m.market_value;
    // A flat 25 percent of gross value, longs and shorts added up. With equity of 100000 and
    // positions of 40000, margin is 10000, available funds are 90000 and buying power is 360000.
    m.initial_margin = 0.25 * m.gross_position_value;
    m.maintenance_margin = 0.25 * m.gross_position_value;
    m.available_funds = m.equity - m.initial_margin;
    m.excess_liquidity = m.equity - m.maintenance_margin;
    m.buying_power = std::max(0.0, 4 * m.available_funds);
    m.realized_pnl = a.realized;
    m.day_closed_pnl = a.realized;
    m.day_net_pnl = m.equity - a.start_equity;
    // What the closed result does not explain. A locate fee lowers both the net and the closed
    // figure, so it leaves this one unchanged.
    m.day_open_pnl = m.day_net_pnl - m.day_closed_pnl;
    m.commissions = a.commissions;
    return m;
}

// Sums the reserve of each order still working. It shrinks by itself as orders fill, and goes away
// when they end.
double Market::Impl::held_buying_power(const AccountState& a) const {
    double held = 0;
    for (const auto& os : orders) {
        if (os.order.account == a.account.id && !is_final(os.order.state)) {
            held += os.reserve_per_share * os.order.remaining();
        }
    }
    return held;
}

// ---------------------------------------------------------------------------
// Timed work and threads

void Market::Impl::timed_work() {
    const std::int64_t t = now_ms();
    for (auto& l : locate_list) {
        if (l.state == LocateState::Pending &&
            t >= l.created_ms + opts.locate_quote_delay.count()) {
            const Book* b = book(l.symbol);
            // The desk offers up to 10,000 shares at a fee that grows with the price.
            l.offered = std::min(l.requested, 10000.0);
            // 0.4 percent of the last price in whole cents, but at least one cent. At 4.62 that is
            // 1.848 cents, rounded to 0.02; at 1.00 it would round to 0 and is raised to 0.01.
            const double fee = std::max(0.01, std::round(b->last() * 0.4) / 100.0);
            l.price_per_share = fee;
            l.total_price = std::round(l.offered * fee * 100) / 100;
            // The lifetime starts when the offer is made, not when it was requested.
            l.expires_ms = t + opts.locate_offer_ttl.count();
            l.state = LocateState::Offered;
            l.modified_ms = t;
            emit(LocateEvent{l});
        } else if (l.state == LocateState::Offered && t >= l.expires_ms) {
            l.state = LocateState::Expired;
            l.modified_ms = t;
            emit(LocateEvent{l});
        }
    }
}

void Market::Impl::run_clock() {
    const auto start = Clock::now();
    std::uint64_t clock_ticks = 0;  // ticks this clock has made (step() adds its own)
    auto last_metrics = start;
    std::unique_lock lock(clock_mu);
    while (!clock_stop) {
        // The wait only sets how often the thread looks. The number of ticks comes from elapsed
        // time, so late wake-ups do not slow the rate.
        const auto wake = Clock::now() + std::chrono::milliseconds(opts.quote_rate > 0 ? 5 : 20);
        clock_cv.wait_until(lock, wake, [&] { return clock_stop; });
        if (clock_stop) break;
        // Released during the work, so a stop request can be made at any time and does not wait
        // for the engine.
        lock.unlock();
        const auto now = Clock::now();
        {
            std::lock_guard g(mu);
            if (opts.quote_rate > 0) {
                const double secs = std::chrono::duration<double>(now - start).count();
                const auto due = static_cast<std::uint64_t>(secs * opts.quote_rate);
                // After a stall, catch up by at most a second's worth.
                const auto cap = static_cast<std::uint64_t>(std::max(1.0, opts.quote_rate));
                // At a rate of 200 with 1000 ticks made and 5000 due, the counter jumps to 4800
                // and 200 ticks run; the others are dropped.
                if (due > clock_ticks + cap) clock_ticks = due - cap;
                while (clock_ticks < due) {
                    tick();
                    ++clock_ticks;
                }
            }
            timed_work();
            if (now - last_metrics >= opts.metrics_interval) {
                last_metrics = now;
                // Quiet periods send no figures. The flag is cleared here, so one move leads to
                // one round of updates.
                if (moved_since_metrics) {
                    moved_since_metrics = false;
                    for (const auto& a : accounts) {
                        for (const auto& [symbol, p] : a.positions) {
                            if (p.quantity != 0) emit(PositionEvent{position_of(a, symbol, p)});
                        }
                        emit_account(a);
                    }
                }
            }
            publish();
        }
        lock.lock();
    }
}

// Delivers events in queue order, one listener after another. A slow listener therefore delays all
// those behind it, but not the engine.
void Market::Impl::run_dispatcher() {
    std::unique_lock lock(q_mu);
    while (true) {
        q_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        // Stopping wins over pending work: events still queued at shutdown are not delivered.
        if (stopping) return;
        std::deque<MarketEvent> batch;
        batch.swap(queue);
        lock.unlock();
        for (const auto& e : batch) {
            std::vector<std::shared_ptr<Subscription::State>> ls;
            {
                std::lock_guard g(registry->mu);
                // Copied for each event, so registry->mu is free while listeners run and they may
                // subscribe or reset without a deadlock.
                ls = registry->listeners;
            }
            for (const auto& l : ls) {
                std::lock_guard call(l->call_mu);
                if (!l->active) continue;
                // An exception is logged and dropped. If it left the thread's function, it would
                // end the whole process.
                try {
                    l->fn(e);
                } catch (const std::exception& ex) {
                    std::fprintf(stderr, "[market] listener failed: %s\n", ex.what());
                } catch (...) {
                    std::fprintf(stderr, "[market] listener failed\n");
                }
            }
        }
        lock.lock();
        // Counted only after the whole batch has been handed out, so flush() cannot return while a
        // listener is still working on one of its events.
        delivered += batch.size();
        q_cv.notify_all();
    }
}

// ---------------------------------------------------------------------------
// Public interface

Market::Market(MarketOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->dispatcher = std::thread([this] { impl_->run_dispatcher(); });
    impl_->dispatcher_id = impl_->dispatcher.get_id();
    impl_->clock = std::thread([this] { impl_->run_clock(); });
}

// The clock stops first because it produces events, then the dispatcher. Each flag is set under
// the mutex of its condition variable, so a thread about to wait cannot miss it. Must not run
// inside a listener, as the dispatcher thread would then have to join itself.
Market::~Market() {
    {
        std::lock_guard lock(impl_->clock_mu);
        impl_->clock_stop = true;
    }
    impl_->clock_cv.notify_all();
    impl_->clock.join();
    {
        std::lock_guard lock(impl_->q_mu);
        impl_->stopping = true;
    }
    impl_->q_cv.notify_all();
    impl_->dispatcher.join();
}

// Takes no lock: the options do not change after construction.
const MarketOptions& Market::options() const { return impl_->opts; }

std::vector<Instrument> Market::instruments() const {
    std::lock_guard lock(impl_->mu);
    std::vector<Instrument> r;
    r.reserve(impl_->books.size());
    for (const auto& b : impl_->books) r.push_back(b.inst);
    return r;
}

std::optional<Instrument> Market::instrument(const std::string& symbol) const {
    std::lock_guard lock(impl_->mu);
    const Book* b = impl_->book(symbol);
    if (!b) return std::nullopt;
    return b->inst;
}

std::optional<Instrument> Market::instrument(std::int64_t id) const {
    std::lock_guard lock(impl_->mu);
    const auto i = id - 1001;
    if (i < 0 || i >= static_cast<std::int64_t>(impl_->books.size())) return std::nullopt;
    return impl_->books[static_cast<std::size_t>(i)].inst;
}

std::optional<Quote> Market::quote(const std::string& symbol) const {
    std::lock_guard lock(impl_->mu);
    const Book* b = impl_->book(symbol);
    if (!b) return std::nullopt;
    return b->quote();
}

std::optional<Depth> Market::depth(const std::string& symbol) const {
    std::lock_guard lock(impl_->mu);
    const Book* b = impl_->book(symbol);
    if (!b) return std::nullopt;
    return b->depth();
}

// The latest trades, oldest first. A max above what is kept returns all that is there.
std::vector<Print> Market::prints(const std::string& symbol, std::size_t max) const {
    std::lock_guard lock(impl_->mu);
    const Book* b = impl_->book(symbol);
    if (!b) return {};
    const std::size_t n = std::min(max, b->prints.size());
    return {b->prints.end() - static_cast<std::ptrdiff_t>(n), b->prints.end()};
}

std::vector<Account> Market::accounts() const {
    std::lock_guard lock(impl_->mu);
    std::vector<Account> r;
    for (const auto& a : impl_->accounts) r.push_back(a.account);
    return r;
}

std::optional<AccountMetrics> Market::metrics(const std::string& account) const {
    std::lock_guard lock(impl_->mu);
    const AccountState* a = impl_->account(account);
    if (!a) return std::nullopt;
    return impl_->metrics_of(*a);
}

std::vector<Position> Market::positions(const std::string& account) const {
    std::lock_guard lock(impl_->mu);
    std::vector<Position> r;
    if (const AccountState* a = impl_->account(account)) {
        // Includes positions that have gone flat, with quantity 0, so their realized result stays
        // visible.
        for (const auto& [symbol, p] : a->positions) r.push_back(impl_->position_of(*a, symbol, p));
    }
    std::sort(r.begin(), r.end(),
              [](const auto& x, const auto& y) { return x.instrument_id < y.instrument_id; });
    return r;
}

std::vector<Order> Market::orders(const std::string& account) const {
    std::lock_guard lock(impl_->mu);
    std::vector<Order> r;
    for (const auto& os : impl_->orders) {
        if (os.order.account == account) r.push_back(os.order);
    }
    return r;
}

std::optional<Order> Market::order(OrderId id) const {
    std::lock_guard lock(impl_->mu);
    if (auto* os = impl_->order_state(id)) return os->order;
    return std::nullopt;
}

std::vector<Fill> Market::fills(const std::string& account) const {
    std::lock_guard lock(impl_->mu);
    std::vector<Fill> r;
    for (const auto& f : impl_->fill_log) {
        if (f.account == account) r.push_back(f);
    }
    return r;
}

std::vector<Locate> Market::locates(const std::string& account) const {
    std::lock_guard lock(impl_->mu);
    std::vector<Locate> r;
    for (const auto& l : impl_->locate_list) {
        if (l.account == account) r.push_back(l);
    }
    return r;
}

std::vector<std::string> Market::locate_destinations() const {
    return impl_->opts.locate_destinations;
}

// No value means the symbol is unknown or needs no locate. Zero means it needs one and the account
// has none, which is also the answer for an unknown account.
std::optional<double> Market::located_shares(const std::string& account,
                                             const std::string& symbol) const {
    std::lock_guard lock(impl_->mu);
    const Book* b = impl_->book(symbol);
    if (!b || !b->inst.hard_to_borrow) return std::nullopt;
    const AccountState* a = impl_->account(account);
    if (!a) return 0.0;
    auto it = a->located.find(symbol);
    return it == a->located.end() ? 0.0 : it->second;
}

// A refused order is not an error here: it comes back in the rejected state with a reason, and has
// an id like any other.
Order Market::place_order(const OrderRequest& req) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    const OrderId id = m.add_order(req);
    m.start_order(id);
    m.publish();
    return m.order_state(id)->order;
}

std::vector<Order> Market::place_chain(const OrderRequest& parent, std::vector<OrderRequest> children) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    // All orders are recorded before any is matched. If the parent were started at once, it could
    // fill completely, and its children would be rejected for lack of a working parent.
    std::vector<OrderId> ids{m.add_order(parent)};
    for (auto& c : children) {
        c.parent_id = ids.front();
        ids.push_back(m.add_order(c));
    }
    std::vector<Order> out;
    for (const OrderId id : ids) m.start_order(id);
    // Read back in a second pass, because starting one order can change others in the chain.
    for (const OrderId id : ids) out.push_back(m.order_state(id)->order);
    m.publish();
    return out;
}

// The reference stays valid through matching, since matching adds no orders. An IOC order gets
// this single attempt, and whatever is left open is cancelled.
void Market::Impl::start_order(OrderId id) {
    OrderState_& placed = *order_state(id);
    if (is_final(placed.order.state)) return;
    try_fill(placed, *book(placed.order.symbol));
    if (placed.order.tif == TimeInForce::Ioc && !is_final(placed.order.state)) {
        end_order(placed, OrderState::Cancelled);
    }
}

OrderId Market::Impl::add_order(const OrderRequest& req) {
    Impl& m = *this;
    const std::int64_t t = now_ms();
    OrderState_ os;
    Order& o = os.order;
    // The id fixes the order's index, so every path below must end by storing it, rejected or not.
    o.id = m.first_order_id + static_cast<OrderId>(m.orders.size());
    o.account = req.account;
    o.symbol = req.symbol;
    o.side = req.side;
    o.type = req.type;
    o.quantity = req.quantity;
    // Prices that the order type does not use are dropped, so a stray value in the request cannot
    // affect matching.
    o.limit_price = has_limit(req.type) ? req.limit_price : std::nullopt;
    o.stop_price = is_stop(req.type) ? req.stop_price : std::nullopt;
    o.trigger = req.trigger;
    o.tif = req.tif;
    o.client_ref = req.client_ref;
    o.parent_id = req.parent_id;
    o.oca_group = req.oca_group;
    o.oca_type = req.oca_type;
    o.created_ms = o.modified_ms = t;
    os.base_quantity = req.quantity;

    AccountState* a = m.account(req.account);
    Book* b = m.book(req.symbol);
    std::optional<RejectReason> why;
    // The order of the checks matters: later ones use the account and the book, so both must be
    // known by then. Writing !(x > 0) also catches NaN, and isfinite catches infinity.
    if (!a) {
        why = RejectReason::UnknownAccount;
    } else if (!b) {
        why = RejectReason::UnknownSymbol;
    } else if (!(req.quantity > 0) || !std::isfinite(req.quantity)) {
        why = RejectReason::InvalidQuantity;
    } else if (has_limit(req.type) &&
               (!req.limit_price || !(*req.limit_price > 0) || !std::isfinite(*req.limit_price))) {
        why = RejectReason::InvalidPrice;
    } else if (is_stop(req.type) &&
               (!req.stop_price || !(*req.stop_price > 0) || !std::isfinite(*req.stop_price))) {
        why = RejectReason::InvalidStopPrice;
    } else if (is_stop(req.type) && !on_tick_grid(*req.stop_price, b->inst.tick_size)) {
        why = RejectReason::StopPriceOffTick;
    }
    const OrderState_* parent = req.parent_id ? m.order_state(req.parent_id) : nullptr;
    if (!why && req.parent_id &&
        (!parent || is_final(parent->order.state) || parent->order.account != req.account ||
         parent->order.symbol != req.symbol)) {
        why = RejectReason::NoParent;
    }
    // A child of a parent that already has fills starts released.
    if (parent && !why) o.held = parent->order.filled <= kEps;
    // A child on the other side of its parent only closes what the parent
    // opens: it needs no buying power and no locate of its own.
    const bool closes_parent = parent && !why && parent->order.side != req.side &&
                               req.quantity <= parent->order.quantity + kEps;
    if (!why && !closes_parent) {
        // What the position would be once every working order of the symbol and this one filled.
        double pos = 0;
        if (auto it = a->positions.find(req.symbol); it != a->positions.end())
            pos = it->second.quantity;
        double working_sells = 0, working_buys = 0;
        // A group's members reduce each other: the largest counts, not the sum.
        std::map<std::pair<std::string, bool>, double> groups;
        for (const auto& w : m.orders) {
            if (w.order.account != a->account.id || w.order.symbol != req.symbol ||
                is_final(w.order.state))
                continue;
            const bool buy = w.order.side == Side::Buy;
            // Shares still waiting for a parent's fill are left out, since they cannot trade yet.
            const double open = std::max(0.0, w.order.remaining() - m.held_back(w));
            if (!w.order.oca_group.empty()) {
                double& g = groups[{w.order.oca_group, buy}];
                g = std::max(g, open);
            } else {
                (buy ? working_buys : working_sells) += open;
            }
        }
        for (const auto& [key, open] : groups) (key.second ? working_buys : working_sells) += open;
        if (req.side == Side::Sell && b->inst.hard_to_borrow) {
            // With 100 held, 50 in working sells and a new sell of 200, the account could end 150
            // short and needs 150 located. Locates are not used up: the whole possible short is
            // compared with the whole located amount.
            const double short_after = std::max(0.0, -(pos - working_sells - req.quantity));
            auto it = a->located.find(req.symbol);
            const double located = it == a->located.end() ? 0 : it->second;
            if (short_after > located + kEps) why = RejectReason::NoLocate;
        }
        if (!why) {
            // Only the part that opens or adds to a position needs buying power.
            const double against = req.side == Side::Buy ? std::max(0.0, -(pos + working_buys))
                                                         : std::max(0.0, pos - working_sells);
            const double opening = std::max(0.0, req.quantity - against);
            // Valued where it would trade: the touch, or the limit when that is the worse price.
            double ref = req.side == Side::Buy ? b->ask() : b->bid();
            if (is_stop(req.type)) {
                // A buy stop trades only once the price has risen to it, so it is valued at the
                // stop if that is above the ask; a sell stop mirrors this.
                ref = req.side == Side::Buy ? std::max(ref, *req.stop_price)
                                            : std::min(ref, *req.stop_price);
            }
            if (has_limit(req.type)) {
                ref = req.side == Side::Buy ? std::min(ref, *req.limit_price)
                                            : std::max(ref, *req.limit_price);
            }
            const double need = opening * ref;
            const double free = m.metrics_of(*a).buying_power - m.held_buying_power(*a);
            if (need > free + kEps) why = RejectReason::InsufficientBuyingPower;
            // Spread over the whole quantity, so the reserve falls evenly with each fill. Opening
            // 300 of 500 at 10 needs 3000 and holds 6 a share.
            os.reserve_per_share = opening > 0 ? need / req.quantity : 0;
        }
    }
    if (why) {
        o.state = OrderState::Rejected;
        o.reject_reason = why;
        o.reject_text = reject_text(*why);
    }
    // This may move the vector and leave parent and other order pointers dangling, so nothing
    // below uses them, and callers get an id rather than a reference.
    m.orders.push_back(os);
    m.emit(OrderEvent{o, std::nullopt});
    return o.id;
}

std::expected<Order, std::string> Market::cancel_order(OrderId id) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    OrderState_* os = m.order_state(id);
    if (!os) return std::unexpected("unknown order");
    if (is_final(os->order.state)) return std::unexpected("order is not working");
    // Shares already filled stay booked. The children are cut or cancelled in the same step,
    // before the events are published.
    m.end_order(*os, OrderState::Cancelled);
    m.publish();
    return os->order;
}

// Checks everything before changing anything, so a refused change leaves the order as it was. The
// order keeps its id and its fills.
std::expected<Order, std::string> Market::modify_order(OrderId id, double quantity, OrderType type,
                                                       std::optional<double> limit_price,
                                                       std::optional<double> stop_price,
                                                       std::optional<std::string> oca_group, OcaType oca_type) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    OrderState_* os = m.order_state(id);
    if (!os) return std::unexpected("unknown order");
    Order& o = os->order;
    if (is_final(o.state)) return std::unexpected("order is not working");
    // The new total may equal what has filled, which ends the order, but may not be below it.
    if (!(quantity > 0) || !std::isfinite(quantity) || quantity + kEps < o.filled) {
        return std::unexpected("invalid quantity");
    }
    if (has_limit(type) && (!limit_price || !(*limit_price > 0) || !std::isfinite(*limit_price)))
        return std::unexpected("invalid price");
    if (is_stop(type) && (!stop_price || !(*stop_price > 0) || !std::isfinite(*stop_price)))
        return std::unexpected("invalid stop price");
    if (is_stop(type) && !on_tick_grid(*stop_price, m.book(o.symbol)->inst.tick_size))
        return std::unexpected("stop price off the tick grid");
    const double scale = o.remaining() > 0 ? os->reserve_per_share : 0;
    // A triggered stop stays triggered only if it remains the same kind of stop; any other change
    // of type makes it wait for its trigger afresh.
    if (!is_stop(type) || o.type != type) o.triggered = false;
    o.quantity = quantity;
    o.type = type;
    o.limit_price = has_limit(type) ? limit_price : std::nullopt;
    o.stop_price = is_stop(type) ? stop_price : std::nullopt;
    os->reserve_per_share = scale;
    // The new size becomes the basis for the child's share of its parent, replacing the one from
    // placement.
    os->base_quantity = quantity;
    // Without a value the group membership and its type stay as they are; an empty string takes
    // the order out of its group.
    if (oca_group) {
        o.oca_group = std::move(*oca_group);
        o.oca_type = oca_type;
    }
    o.modified_ms = now_ms();
    ++o.version;
    if (o.filled >= o.quantity) o.state = OrderState::Filled;
    m.emit(OrderEvent{o, std::nullopt});
    if (o.state == OrderState::Filled) m.settle_children(*os);
    // The new price may cross the book already, so the order is tried at once instead of at the
    // symbol's next move.
    if (!is_final(o.state)) m.try_fill(*os, *m.book(o.symbol));
    m.publish();
    return o;
}

Locate Market::request_locate(const std::string& account, const std::string& symbol,
                              double quantity, const std::string& destination) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    Locate l;
    l.id = m.next_locate_id++;
    l.account = account;
    l.symbol = symbol;
    l.requested = quantity;
    l.destination = destination;
    l.created_ms = l.modified_ms = now_ms();
    const Book* b = m.book(symbol);
    if (!m.account(account)) {
        l.reason = "unknown account";
    } else if (!b) {
        l.reason = "unknown symbol";
    } else if (!b->inst.hard_to_borrow) {
        l.reason = "symbol is easy to borrow";
    } else if (!(quantity > 0) || !std::isfinite(quantity)) {
        l.reason = "invalid quantity";
    }
    // A refused request is still stored and announced, with its reason, so it shows up in the
    // account's list.
    if (!l.reason.empty()) l.state = LocateState::Failed;
    m.locate_list.push_back(l);
    m.emit(LocateEvent{l});
    // With no quote delay the offer is made before returning, instead of at the clock's next pass.
    if (l.state == LocateState::Pending && m.opts.locate_quote_delay.count() <= 0) m.timed_work();
    m.publish();
    // Returns the stored entry and not the local copy, because timed_work may just have turned it
    // into an offer.
    return m.locate_list.back();
}

namespace {

Locate* find_locate(std::vector<Locate>& list, LocateId id) {
    for (auto& l : list) {
        if (l.id == id) return &l;
    }
    return nullptr;
}

}  // namespace

std::expected<Locate, std::string> Market::accept_locate(LocateId id) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    m.timed_work();  // an offer past its expiry is expired before it can be accepted
    Locate* l = find_locate(m.locate_list, id);
    if (!l) {
        // Published even on failure, since timed_work may have emitted changes to other locates.
        m.publish();
        return std::unexpected("unknown locate");
    }
    if (l->state != LocateState::Offered) {
        m.publish();
        return std::unexpected("locate is not offered");
    }
    l->state = LocateState::Accepted;
    l->modified_ms = now_ms();
    AccountState& a = *m.account(l->account);
    // Adds to earlier locates of the symbol. What counts is the offered amount, which can be less
    // than was requested.
    a.located[l->symbol] += l->offered;
    // The borrow fee is a cost of the day.
    a.cash -= l->total_price;
    a.realized -= l->total_price;
    m.emit(LocateEvent{*l});
    m.emit_account(a);
    m.publish();
    return *l;
}

std::expected<Locate, std::string> Market::decline_locate(LocateId id) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    // Runs first for the same reason as in accept_locate: an offer past its time must show as
    // expired, not declined.
    m.timed_work();
    Locate* l = find_locate(m.locate_list, id);
    if (!l) {
        m.publish();
        return std::unexpected("unknown locate");
    }
    if (l->state != LocateState::Offered) {
        m.publish();
        return std::unexpected("locate is not offered");
    }
    l->state = LocateState::Declined;
    l->modified_ms = now_ms();
    m.emit(LocateEvent{*l});
    m.publish();
    return *l;
}

// Listeners are looked up at delivery, so a new one may also receive events that were queued
// before it subscribed. It runs on the dispatcher thread.
Market::Subscription Market::subscribe(Listener listener) {
    auto st = std::make_shared<Subscription::State>();
    st->fn = std::move(listener);
    {
        std::lock_guard lock(impl_->registry->mu);
        impl_->registry->listeners.push_back(st);
    }
    Subscription s;
    s.state_ = st;
    s.registry_ = impl_->registry;
    return s;
}

// Waits until the events queued before this call have been delivered; later ones do not prolong
// the wait. Called from a listener it returns at once, because the dispatcher would otherwise wait
// for itself.
void Market::flush() {
    Impl& m = *impl_;
    std::unique_lock lock(m.q_mu);
    if (std::this_thread::get_id() == m.dispatcher_id) return;
    const std::uint64_t target = m.enqueued;
    m.q_cv.wait(lock, [&] { return m.stopping || m.delivered >= target; });
}

// Runs its ticks on the calling thread, in addition to the clock's. All their events are queued
// together at the end; call flush() to wait for delivery.
void Market::step(int n) {
    std::lock_guard lock(impl_->mu);
    for (int i = 0; i < n; ++i) impl_->tick();
    impl_->publish();
}

std::uint64_t Market::tick_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ticks;
}

// Puts the ask and the last price at the given price and keeps the spread. With a spread of 2
// ticks, 10.00 gives an ask of 1000 and a bid of 998. It records no trade, but stops and limits of
// the symbol are matched at once.
bool Market::set_price(const std::string& symbol, double price) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    Book* b = m.book(symbol);
    if (!b || !(price > 0)) return false;
    const std::int64_t spread = std::max<std::int64_t>(1, b->ask_t - b->bid_t);
    // At least 2 ticks, so a bid of 1 still fits below the ask.
    b->last_t = b->ask_t = std::max<std::int64_t>(2, b->to_ticks(price));
    b->bid_t = std::max<std::int64_t>(1, b->ask_t - spread);
    b->time_ms = now_ms();
    // Keep the makers and their sizes; only the prices move.
    for (std::size_t i = 0; i < b->bids.size(); ++i)
        b->bids[i].price = b->px(b->bid_t - static_cast<std::int64_t>(i));
    for (std::size_t i = 0; i < b->asks.size(); ++i)
        b->asks[i].price = b->px(b->ask_t + static_cast<std::int64_t>(i));
    m.moved_since_metrics = true;
    m.emit_book(*b);
    m.match(*b);
    m.publish();
    return true;
}

// ---------------------------------------------------------------------------
// Subscription

Market::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), registry_(std::move(o.registry_)) {}

Market::Subscription& Market::Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        // The current subscription is ended first; otherwise its listener would stay registered
        // with no handle left to remove it.
        reset();
        state_ = std::move(o.state_);
        registry_ = std::move(o.registry_);
    }
    return *this;
}

Market::Subscription::~Subscription() { reset(); }

void Market::Subscription::reset() {
    // Empty after a move or an earlier reset, so repeated calls do nothing.
    if (!state_) return;
    {
        // Waits for a delivery in progress on another thread; from inside the
        // listener itself the recursive lock lets it through.
        std::lock_guard call(state_->call_mu);
        // Once the lock is released, no new call to the listener can start, even from a list the
        // dispatcher copied earlier.
        state_->active = false;
    }
    // If the market is already gone, the registry went with it and there is nothing to remove.
    if (auto reg = std::static_pointer_cast<Registry>(registry_.lock())) {
        std::lock_guard lock(reg->mu);
        std::erase(reg->listeners, state_);
    }
    state_.reset();
    registry_.reset();
}

// ---------------------------------------------------------------------------
// Texts

const char* to_string(Side s) { return s == Side::Buy ? "BUY" : "SELL"; }

const char* to_string(OrderType t) {
    switch (t) {
        case OrderType::Market:
            return "MARKET";
        case OrderType::Limit:
            return "LIMIT";
        case OrderType::StopMarket:
            return "STOP_MARKET";
        case OrderType::StopLimit:
            return "STOP_LIMIT";
    }
    // Reached only for a value outside the enumerators; the other text functions end with a
    // fallback in the same way.
    return "MARKET";
}

// A stop-limit order is both a stop and a limit order, so it passes both tests and needs both
// prices.
bool is_stop(OrderType t) { return t == OrderType::StopMarket || t == OrderType::StopLimit; }
bool has_limit(OrderType t) { return t == OrderType::Limit || t == OrderType::StopLimit; }

const char* to_string(TimeInForce t) {
    switch (t) {
        case TimeInForce::Day:
            return "DAY";
        case TimeInForce::Gtc:
            return "GTC";
        case TimeInForce::Ioc:
            return "IOC";
    }
    return "DAY";
}

const char* to_string(OrderState s) {
    switch (s) {
        case OrderState::Working:
            return "WORKING";
        case OrderState::PartiallyFilled:
            return "PARTIALLY_FILLED";
        case OrderState::Filled:
            return "FILLED";
        case OrderState::Cancelled:
            return "CANCELLED";
        case OrderState::Rejected:
            return "REJECTED";
    }
    return "WORKING";
}

// Final orders are skipped by matching and refuse changes. A new final state must be added here,
// or orders in it would go on trading and holding buying power.
bool is_final(OrderState s) {
    return s == OrderState::Filled || s == OrderState::Cancelled || s == OrderState::Rejected;
}

const char* reject_text(RejectReason r) {
    switch (r) {
        case RejectReason::UnknownSymbol:
            return "Unknown symbol";
        case RejectReason::UnknownAccount:
            return "Unknown account";
        case RejectReason::InvalidQuantity:
            return "Invalid quantity";
        case RejectReason::InvalidPrice:
            return "Invalid limit price";
        case RejectReason::InsufficientBuyingPower:
            return "Insufficient buying power";
        case RejectReason::InvalidStopPrice:
            return "Invalid stop price";
        case RejectReason::StopPriceOffTick:
            return "Stop price is not a multiple of the tick size";
        case RejectReason::NoLocate:
            return "Short sale of a hard-to-borrow symbol needs an accepted locate";
        case RejectReason::NoParent:
            return "Parent order is not a working order of this account and symbol";
    }
    return "Rejected";
}

const char* to_string(LocateState s) {
    switch (s) {
        case LocateState::Pending:
            return "PENDING";
        case LocateState::Offered:
            return "OFFERED";
        case LocateState::Accepted:
            return "ACCEPTED";
        case LocateState::Declined:
            return "DECLINED";
        case LocateState::Expired:
            return "EXPIRED";
        case LocateState::Failed:
            return "FAILED";
    }
    return "PENDING";
}

}  // namespace velmora::sim
