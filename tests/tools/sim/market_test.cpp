// The simulator's market engine on its own: determinism, order handling,
// positions and P&L, locates and event delivery.

#include "sim/market.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

using namespace velmora::sim;
using namespace std::chrono_literals;

namespace {

// Base options for most tests here. quote_rate is left alone, and with its default the market does
// not tick by itself, so prices change only through set_price, step or the tape. Seeded positions
// are paid for out of the starting cash: 100 shares at 180.00 leave 82000 of the 100000.
MarketOptions still(std::vector<SeedPosition> positions = {}) {
    MarketOptions o;
    o.accounts = {{"P1", true, 100000}, {"P2", true, 100000}, {"L1", false, 100000}};
    o.positions = std::move(positions);
    o.metrics_interval = 3600s;  // only fills produce account events here
    return o;
}

// The order type follows from the limit: none given means a market order. Tests that need another
// type overwrite r.type afterwards, and the limit price, or its absence, stays as it was set here.
OrderRequest buy(const std::string& symbol, double qty,
                 std::optional<double> limit = std::nullopt) {
    OrderRequest r;
    r.account = "P1";
    r.symbol = symbol;
    r.side = Side::Buy;
    r.type = limit ? OrderType::Limit : OrderType::Market;
    r.quantity = qty;
    r.limit_price = limit;
    return r;
}

// Reuses buy and flips the side, so the account is P1 here too unless the caller changes it.
OrderRequest sell(const std::string& symbol, double qty,
                  std::optional<double> limit = std::nullopt) {
    OrderRequest r = buy(symbol, qty, limit);
    r.side = Side::Sell;
    return r;
}

// Polls f every 5 ms until it returns true or the limit passes. f may run many times, so it must
// not have side effects that add up. The steady clock keeps the wait correct when the system time
// is changed.
template <class F>
bool eventually(F&& f, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last try after the deadline, so a condition that became true during the final sleep, or
    // while the thread was held up, still counts.
    return f();
}

// Returns a default Position when the symbol is not listed. A test that must tell a closed
// position from one that never existed has to look at m.positions itself.
Position position(const Market& m, const std::string& account, const std::string& symbol) {
    for (const auto& p : m.positions(account)) {
        if (p.symbol == symbol) return p;
    }
    return {};
}

// Every quote and print a market delivers, in order, as text.
struct Recorder {
    // Guards seen: events arrive on the market's dispatcher thread while the test reads the list
    // from its own.
    std::mutex mu;
    std::vector<std::string> seen;
    void operator()(const MarketEvent& e) {
        std::lock_guard lock(mu);
        if (const auto* q = std::get_if<QuoteEvent>(&e)) {
            // The ask size is not part of the text, so two runs that differ only there give the
            // same quote line.
            seen.push_back("Q " + q->quote.symbol + " " + std::to_string(q->quote.bid) + "/" +
                           std::to_string(q->quote.ask) + " " + std::to_string(q->quote.bid_size));
        } else if (const auto* d = std::get_if<DepthEvent>(&e)) {
            std::string s = "D " + d->depth.symbol;
            // Only the ask side is recorded, as size and first maker per level, without prices.
            // front() needs at least one maker on each level.
            for (const auto& l : d->depth.asks)
                s += " " + std::to_string(l.size) + "@" + l.makers.front().name;
            seen.push_back(s);
        } else if (const auto* p = std::get_if<PrintEvent>(&e)) {
            seen.push_back("T " + p->print.symbol + " " + std::to_string(p->print.price) + "x" +
                           std::to_string(p->print.size));
        }
    }
};

// Plays a market for a fixed number of ticks and returns what it delivered as text, so that two
// runs can be compared with a plain ==. The ticks are driven by step and not by a clock, which
// keeps timing out of the result.
std::vector<std::string> run(std::uint64_t seed, int symbols, int ticks) {
    MarketOptions o = still();
    o.seed = seed;
    o.symbols = symbols;
    Market m(o);
    Recorder r;
    // Must be declared after r: locals are destroyed in reverse order, so the subscription ends
    // before the recorder its callback refers to.
    auto sub = m.subscribe([&r](const MarketEvent& e) { r(e); });
    m.step(ticks);
    // Delivery is asynchronous. Without the flush the list could be read before the last events
    // have arrived, and its length would vary from run to run.
    m.flush();
    std::lock_guard lock(r.mu);
    return r.seen;
}

}  // namespace

TEST(Market, SameSeedSameMarketAndGeneratedSymbols) {
    const auto a = run(42, 60, 3000);
    const auto b = run(42, 60, 3000);
    // 3000 ticks with two events each make 6000, so a larger count means prints were recorded too.
    // It also keeps the comparison below from passing on two empty lists.
    ASSERT_GT(a.size(), 6000u);  // a quote and a ladder per tick, and prints
    EXPECT_EQ(a, b);
    // A different seed must give a different market; otherwise the equality above could hold
    // simply because the seed is ignored.
    EXPECT_NE(a, run(43, 60, 3000));

    MarketOptions many;
    many.symbols = 500;
    Market big(many);
    const auto all = big.instruments();
    ASSERT_EQ(all.size(), 500u);
    std::set<std::string> symbols;
    int htb = 0, xy = 0;
    for (const auto& i : all) {
        symbols.insert(i.symbol);
        // Adds a bool, so this counts the symbols that are hard to borrow.
        htb += i.hard_to_borrow;
        // rfind with position 0 can match only at the start, which makes it a prefix test. The ||
        // is evaluated before the +=, so an instrument that matches by symbol and by description
        // counts once.
        xy += i.symbol.rfind("XY", 0) == 0 || i.description.find("XY") != std::string::npos;
    }
    // A set drops duplicates, so 500 entries prove that every generated symbol is unique.
    EXPECT_EQ(symbols.size(), 500u);
    EXPECT_GT(htb, 3);
    EXPECT_EQ(xy, 2);  // XYZ and XYZW only, whatever the count
    EXPECT_EQ(all[0].symbol, "XYZ");
    EXPECT_EQ(all[0].id, 1001);
    auto depth = big.depth("XYZ");
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->bids.size(), 10u);
    EXPECT_EQ(depth->asks.size(), 10u);
    // The best level comes first on both sides: asks rise and bids fall with the index.
    EXPECT_GT(depth->asks[1].price, depth->asks[0].price);
    EXPECT_LT(depth->bids[1].price, depth->bids[0].price);
}

TEST(Market, StillMarketDoesNotMoveAndMovingMarketTicksOnItsOwn) {
    Market still_market(still());
    const auto q = still_market.quote("XYZ");
    ASSERT_TRUE(q);
    // These opening prices are the base for the literals in later tests: last and ask at 187.52,
    // the bid one cent below.
    EXPECT_EQ(q->last, 187.52);
    EXPECT_EQ(q->ask, 187.52);
    EXPECT_EQ(q->bid, 187.51);
    // Gives a market that wrongly ticks by itself the time to do so; without the pause the zero
    // count below would prove little.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(still_market.tick_count(), 0u);

    MarketOptions o = still();
    o.quote_rate = 500;
    Market moving(o);
    // Asks for 100 ticks at some point within 20 seconds and not for an exact rate, so a slow
    // machine does not fail it.
    EXPECT_TRUE(eventually([&] { return moving.tick_count() >= 100; }));
}

TEST(Market, MarketOrderFillsAtTheTouchAndPartlyWhenLargerThanIt) {
    Market m(still());
    // A copy taken before any order, so the checks below compare with the touch as it was at the
    // start.
    const Quote q = *m.quote("ABC");
    const Order small = m.place_order(buy("ABC", 10));
    EXPECT_EQ(small.state, OrderState::Filled);
    EXPECT_EQ(small.avg_fill_price, q.ask);

    const Order big = m.place_order(buy("ABC", q.ask_size + 50));
    EXPECT_EQ(big.state, OrderState::PartiallyFilled);
    // The full touch size is filled although the order before took 10 shares at the same price: a
    // fill does not use up the displayed size while the market stands still.
    EXPECT_EQ(big.filled, q.ask_size);
    EXPECT_EQ(big.avg_fill_price, q.ask);

    // The rest takes the touch when the market next moves.
    ASSERT_TRUE(m.set_price("ABC", q.ask + 0.10));
    const Order done = *m.order(big.id);
    EXPECT_EQ(done.state, OrderState::Filled);
    EXPECT_EQ(done.filled, q.ask_size + 50);
    // Average weighted by shares over both fills. With 100 shares at 10.00 and 50 at 10.10 it
    // would be (1000 + 505) / 150, about 10.0333.
    EXPECT_NEAR(done.avg_fill_price, (q.ask * q.ask_size + (q.ask + 0.10) * 50) / (q.ask_size + 50),
                1e-9);
    // One fill for the small order and two for the big one.
    EXPECT_EQ(m.fills("P1").size(), 3u);

    const Order sold = m.place_order(sell("ABC", 10));
    EXPECT_EQ(sold.state, OrderState::Filled);
    EXPECT_EQ(sold.avg_fill_price, m.quote("ABC")->bid);
}

TEST(Market, LimitOrderRestsUntilTheMarketCrossesIt) {
    Market m(still());
    // The buy limit lies below the ask and the sell limit above the bid, so neither can fill at
    // placement.
    const Order resting = m.place_order(buy("XYZ", 100, 185.00));
    EXPECT_EQ(resting.state, OrderState::Working);
    const Order offer = m.place_order(sell("XYZ", 50, 190.00));
    EXPECT_EQ(offer.state, OrderState::Working);

    // set_price sets the ask to the given price, and 185.50 is still above the buy limit of
    // 185.00.
    m.set_price("XYZ", 185.50);  // not yet
    EXPECT_EQ(m.order(resting.id)->state, OrderState::Working);
    m.set_price("XYZ", 184.90);  // the offer comes down through the bid
    const Order bought = *m.order(resting.id);
    EXPECT_EQ(bought.state, OrderState::Filled);
    EXPECT_EQ(bought.avg_fill_price, 184.90);  // at the touch, not worse than the limit
    EXPECT_EQ(m.order(offer.id)->state, OrderState::Working);

    m.set_price("XYZ", 190.02);  // bid 190.01 crosses the sell limit
    EXPECT_EQ(m.order(offer.id)->state, OrderState::Filled);
    EXPECT_EQ(m.order(offer.id)->avg_fill_price, 190.01);

    // A marketable limit fills at once, at the touch.
    const Order marketable = m.place_order(buy("XYZ", 10, 200.00));
    EXPECT_EQ(marketable.state, OrderState::Filled);
    EXPECT_EQ(marketable.avg_fill_price, 190.02);

    // IOC: what does not fill at once is cancelled.
    OrderRequest ioc = buy("XYZ", 10, 150.00);
    // The limit of 150.00 is far below the ask of 190.02, so nothing fills and the whole order is
    // already cancelled when place_order returns.
    ioc.tif = TimeInForce::Ioc;
    EXPECT_EQ(m.place_order(ioc).state, OrderState::Cancelled);
}

TEST(Market, CancelAndModify) {
    Market m(still());
    const Order o = m.place_order(buy("XYZ", 100, 180.00));
    // Modifying keeps the id and raises the version, which starts at 1 and is therefore 2 after
    // this call.
    auto modified = m.modify_order(o.id, 200, OrderType::Limit, 181.00);
    ASSERT_TRUE(modified);
    EXPECT_EQ(modified->quantity, 200);
    EXPECT_EQ(modified->version, 2);
    auto c = m.cancel_order(o.id);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state, OrderState::Cancelled);
    // Cancelling twice is an error, not a silent success, and its text differs from that for an id
    // the market has never given out. Modifying a finished order gives the same text as cancelling
    // it.
    EXPECT_EQ(m.cancel_order(o.id).error(), "order is not working");
    EXPECT_EQ(m.cancel_order(999999).error(), "unknown order");
    EXPECT_EQ(m.modify_order(o.id, 10, OrderType::Market, std::nullopt).error(),
              "order is not working");

    // A cancelled order no longer fills.
    m.set_price("XYZ", 170);
    // 170 is below both the old limit of 180.00 and the new one of 181.00, so the order would have
    // filled at either if it were still working.
    EXPECT_EQ(m.order(o.id)->filled, 0);
    // The cancelled order stays listed, and the modification did not add a second entry.
    EXPECT_EQ(m.orders("P1").size(), 1u);
}

TEST(Market, Rejections) {
    // The 100 shares are there for the accepted sale further down; they also count towards the
    // buying power that the 5000-share case must exceed.
    Market m(still({{"P1", "XYZ", 100, 180.00}}));
    OrderRequest unknown_account = buy("XYZ", 1);
    unknown_account.account = "NOPE1";
    // Each request breaks one rule. For the buying power case, 5000 shares at 187.52 cost 937600,
    // while the account has 4 * (100752 - 0.25 * 18752) = 384256, by the formula checked in the
    // profit test.
    struct Case {
        const char* what;
        OrderRequest request;
        RejectReason reason;
    } cases[] = {
        {"unknown symbol", buy("NOPE", 1), RejectReason::UnknownSymbol},
        {"unknown account", unknown_account, RejectReason::UnknownAccount},
        {"zero quantity", buy("XYZ", 0), RejectReason::InvalidQuantity},
        {"limit without a price",
         [] {
             // buy without a limit leaves the price empty, so changing only the type gives a limit
             // order that lacks its price.
             auto r = buy("XYZ", 1);
             r.type = OrderType::Limit;
             return r;
         }(),
         RejectReason::InvalidPrice},
        {"more than the buying power", buy("XYZ", 5000), RejectReason::InsufficientBuyingPower},
        {"short sale of a hard-to-borrow symbol", sell("QRS", 100), RejectReason::NoLocate},
    };
    for (const auto& c : cases) {
        const Order o = m.place_order(c.request);
        EXPECT_EQ(o.state, OrderState::Rejected) << c.what;
        EXPECT_EQ(o.reject_reason, c.reason) << c.what;
        EXPECT_EQ(o.reject_text, reject_text(c.reason)) << c.what;
    }
    // The order for the unknown account is not in P1's list, hence one less than the number of
    // cases. This has to run before the accepted orders below, which add to the list.
    EXPECT_EQ(m.orders("P1").size(), std::size(cases) - 1);  // the day's history keeps them

    // Not rejected: selling what the account holds, and a short sale of an
    // easy-to-borrow symbol.
    EXPECT_EQ(m.place_order(sell("XYZ", 100)).state, OrderState::Filled);
    EXPECT_EQ(m.place_order(sell("ABC", 100)).state, OrderState::Filled);
    // Working orders hold buying power: two that fit one by one, not together.
    const double bp = m.metrics("P2")->buying_power;
    // P2 has no positions, so its buying power is 4 * 100000 = 400000. 60% of it buys floor(240000
    // / 180) = 1333 shares for 239940; two such orders need 479880, which is too much. The limit
    // of 180.00 lies below the market, so the first order rests and keeps its share reserved.
    OrderRequest half = buy("XYZ", std::floor(bp * 0.6 / 180.0), 180.00);
    half.account = "P2";
    EXPECT_EQ(m.place_order(half).state, OrderState::Working);
    EXPECT_EQ(m.place_order(half).reject_reason, RejectReason::InsufficientBuyingPower);
}

TEST(Market, PositionsCashAndProfitFollowFillsAtAverageCost) {
    Market m(still({{"P1", "XYZ", 100, 180.00}}));
    // A copy from before any trade; the day's profit further down is measured against its equity.
    const AccountMetrics start = *m.metrics("P1");
    EXPECT_DOUBLE_EQ(start.cash, 100000 - 18000);
    EXPECT_NEAR(start.unrealized_pnl, 100 * (187.52 - 180.00), 1e-6);
    // The day starts at the current price and not at the purchase price, so the 752 already gained
    // on the seeded shares does not count as today's profit.
    EXPECT_NEAR(start.day_net_pnl, 0, 1e-9);

    m.set_price("XYZ", 190.00);
    m.place_order(buy("XYZ", 100));  // at 190.00, commission 1
    Position p = position(m, "P1", "XYZ");
    EXPECT_EQ(p.quantity, 200);
    // The average price leaves the commission out, the average cost includes it: 37000 / 200 =
    // 185.00 against 37001 / 200 = 185.005. Profit is computed from the cost.
    EXPECT_NEAR(p.avg_price, 185.00, 1e-9);
    EXPECT_NEAR(p.avg_cost, (18000 + 19000 + 1) / 200.0, 1e-9);

    m.set_price("XYZ", 195.00);  // bid 194.99
    const Order s = m.place_order(sell("XYZ", 50));
    EXPECT_EQ(s.avg_fill_price, 194.99);
    const auto fills = m.fills("P1");
    ASSERT_TRUE(fills.back().realized_pnl);
    // (194.99 - 185.005) * 50 - 1 = 498.25: the sale's own commission is taken off as well. p is
    // still the position from before the sale, which is right because selling leaves the average
    // cost unchanged.
    const double realized = (194.99 - p.avg_cost) * 50 - 1;
    EXPECT_NEAR(*fills.back().realized_pnl, realized, 1e-6);

    const AccountMetrics a = *m.metrics("P1");
    // Read after the sale, because the remaining shares are valued at the last trade: 194.99 now,
    // no longer the 195.00 that was set.
    const double last = m.quote("XYZ")->last;
    EXPECT_EQ(last, 194.99);  // our sale printed on the tape
    p = position(m, "P1", "XYZ");
    EXPECT_EQ(p.quantity, 150);
    EXPECT_NEAR(a.realized_pnl, realized, 1e-6);
    EXPECT_NEAR(a.unrealized_pnl, 150 * (last - p.avg_cost), 1e-6);
    // Comes to 72747.50. With 150 shares at 194.99 the equity is 101996, and against 100752 at the
    // start the day's profit is 1244.
    EXPECT_NEAR(a.cash, 100000 - 18000 - 19000 - 1 + 50 * 194.99 - 1, 1e-6);
    EXPECT_NEAR(a.equity, a.cash + 150 * last, 1e-6);
    EXPECT_NEAR(a.day_net_pnl, a.equity - start.equity, 1e-6);
    EXPECT_NEAR(a.day_open_pnl + a.day_closed_pnl, a.day_net_pnl, 1e-6);
    // A quarter of the position's value is held back and the rest counts four times: 4 * (101996 -
    // 7312.125) = 378735.50.
    EXPECT_NEAR(a.buying_power, 4 * (a.equity - 0.25 * 150 * last), 1e-6);

    // Selling through zero opens a short at the fill price.
    m.place_order(sell("XYZ", 200));
    p = position(m, "P1", "XYZ");
    // 150 held less 200 sold. The part beyond zero is a new position, so its average price starts
    // afresh and does not mix with the old 185.00.
    EXPECT_EQ(p.quantity, -50);
    EXPECT_EQ(p.avg_price, 194.99);
    // And covering it closes the position; it stays listed at zero.
    m.place_order(buy("XYZ", 50));
    p = position(m, "P1", "XYZ");
    EXPECT_EQ(p.quantity, 0);
    EXPECT_EQ(m.positions("P1").size(), 1u);
    EXPECT_TRUE(m.positions("P2").empty());
}

TEST(Market, LocateOfferAcceptDeclineExpire) {
    MarketOptions o = still();
    // With no delay the offer is already there when request_locate returns, so the test can check
    // Offered straight away.
    o.locate_quote_delay = 0ms;
    // A compromise: long enough to accept or decline an offer before it lapses, short enough to
    // wait for one to expire.
    o.locate_offer_ttl = 1000ms;
    Market m(o);
    EXPECT_EQ(m.locate_destinations().size(), 2u);
    // No value means the symbol needs no locate at all, which is different from having located
    // zero shares. Asking for one anyway fails.
    EXPECT_EQ(m.located_shares("P1", "XYZ"), std::nullopt);  // easy to borrow
    EXPECT_EQ(m.request_locate("P1", "XYZ", 100, "LOCATE_DESK_A").state, LocateState::Failed);

    const Locate offered = m.request_locate("P1", "QRS", 300, "LOCATE_DESK_A");
    ASSERT_EQ(offered.state, LocateState::Offered);
    EXPECT_EQ(offered.offered, 300);
    EXPECT_GT(offered.price_per_share, 0);
    // The tolerance is half a cent, so the total may be rounded to whole cents.
    EXPECT_NEAR(offered.total_price, 300 * offered.price_per_share, 0.005);
    EXPECT_GT(offered.expires_ms, offered.created_ms);

    // Read before accepting, as the price is charged on acceptance. The short sale comes later and
    // would change the cash too.
    const double cash = m.metrics("P1")->cash;
    auto accepted = m.accept_locate(offered.id);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->state, LocateState::Accepted);
    EXPECT_EQ(m.located_shares("P1", "QRS"), 300);
    EXPECT_NEAR(m.metrics("P1")->cash, cash - offered.total_price, 1e-9);
    EXPECT_EQ(m.accept_locate(offered.id).error(), "locate is not offered");
    // Now the short sale goes through, up to the located shares.
    EXPECT_NE(m.place_order(sell("QRS", 300)).state, OrderState::Rejected);
    // The 300 shares are used up by the order above, even if only part of it has filled, so one
    // more share is refused.
    EXPECT_EQ(m.place_order(sell("QRS", 1)).reject_reason, RejectReason::NoLocate);

    const Locate second = m.request_locate("P1", "QRS", 100, "LOCATE_DESK_B");
    EXPECT_EQ(m.decline_locate(second.id)->state, LocateState::Declined);

    const Locate third = m.request_locate("P1", "QRS", 100, "LOCATE_DESK_B");
    // back() is the newest locate, the third one. It is left unanswered until its time runs out,
    // after which it can no longer be accepted.
    EXPECT_TRUE(eventually([&] { return m.locates("P1").back().state == LocateState::Expired; }));
    EXPECT_EQ(m.accept_locate(third.id).error(), "locate is not offered");
    EXPECT_EQ(m.decline_locate(12345).error(), "unknown locate");
    // Still the 300 from the first locate: the declined and the expired one add nothing, and the
    // shares already sold short are not subtracted.
    EXPECT_EQ(m.located_shares("P1", "QRS"), 300);
}

TEST(Market, LocateIsQuotedAfterTheDesksDelay) {
    MarketOptions o = still();
    o.locate_quote_delay = 50ms;
    Market m(o);
    // Protects states, which the dispatcher thread writes and the test thread reads. Both are
    // declared before the subscription, so they outlive its callback.
    std::mutex mu;
    std::vector<LocateState> states;
    auto sub = m.subscribe([&](const MarketEvent& e) {
        if (const auto* l = std::get_if<LocateEvent>(&e)) {
            std::lock_guard lock(mu);
            states.push_back(l->locate.state);
        }
    });
    // With a delay the call returns at once with a pending locate; the offer then arrives only as
    // an event.
    EXPECT_EQ(m.request_locate("P2", "RSTU", 500, "LOCATE_DESK_A").state, LocateState::Pending);
    EXPECT_TRUE(eventually([&] {
        // Locked anew for each poll. Holding the mutex through the whole wait would block the
        // callback, and the second state could never be added.
        std::lock_guard lock(mu);
        return states.size() == 2;
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(states, (std::vector{LocateState::Pending, LocateState::Offered}));
}

TEST(Market, EventsArriveInOrderOutsideTheLockAndStopWithTheSubscription) {
    Market m(still());
    std::vector<std::string> seen;  // dispatcher thread only until flush()
    // Declared empty first because the callback captures it by reference to drop it from inside.
    Market::Subscription sub;
    sub = m.subscribe([&](const MarketEvent& e) {
        // One order event can report a change of state, a fill or both; the suffix shows which of
        // them carried a fill.
        if (const auto* o = std::get_if<OrderEvent>(&e)) {
            seen.push_back(std::string(to_string(o->order.state)) + (o->fill ? " fill" : ""));
            // Calling back into the engine from a listener is allowed.
            EXPECT_TRUE(m.order(o->order.id));
        } else if (std::holds_alternative<PositionEvent>(e)) {
            seen.push_back("position");
        } else if (std::holds_alternative<AccountEvent>(e)) {
            seen.push_back("account");
            sub.reset();  // dropping its own subscription from inside does not deadlock
        }
    });
    m.place_order(buy("XYZ", 10));
    // After the flush the dispatcher has delivered everything, so seen can be read without a
    // mutex.
    m.flush();
    // Even an order that fills at once is reported as working first. Position and account follow
    // the fill they result from.
    EXPECT_EQ(seen, (std::vector<std::string>{"WORKING", "FILLED fill", "position", "account"}));
    m.place_order(buy("XYZ", 10));
    m.flush();
    // The second order adds nothing, because the subscription ended with the first account event.
    EXPECT_EQ(seen.size(), 4u);
}

// Stops: each case moves the market along a path (the touch on the stop's own
// side, or the last trade for a stop that watches it) and checks when the stop
// fired and where it filled.
TEST(Market, StopsTriggerOnTheirPriceAndThenWorkAsMarketOrLimitOrders) {
    // One row describes a stop, the prices it sees and the expected result. When fill is empty but
    // end is Filled, the fill price is checked against the bid instead.
    struct Case {
        const char* what;
        Side side;
        OrderType type;
        StopTrigger trigger;
        double stop;
        std::optional<double> limit;
        std::vector<double> path;  // the watched price, step by step
        // 99 lies beyond the end of any path here and so means that the stop never fires.
        int fires_at;              // index into path; -1: already at placement
        OrderState end;
        std::optional<double> fill;  // touch price of the fill (nullopt: none)
    };
    // The rows that watch the last trade show the difference in trigger: at 184.01 the bid is
    // already at the stop of 184.00, but the last trade is not, so the stop must wait.
    const std::vector<Case> cases = {
        {"sell stop, bid walks down to it", Side::Sell, OrderType::StopMarket, StopTrigger::Touch, 184.00, {},
         {184.50, 184.01, 184.00}, 2, OrderState::Filled, 184.00},
        {"sell stop, bid gaps through it", Side::Sell, OrderType::StopMarket, StopTrigger::Touch, 184.00, {},
         {184.50, 183.50}, 1, OrderState::Filled, 183.50},
        {"sell stop limit, bid gaps below the limit", Side::Sell, OrderType::StopLimit, StopTrigger::Touch, 184.00,
         183.80, {183.50}, 0, OrderState::Working, std::nullopt},
        {"sell stop limit, then back within the limit", Side::Sell, OrderType::StopLimit, StopTrigger::Touch,
         184.00, 183.80, {183.50, 183.90}, 0, OrderState::Filled, 183.90},
        {"buy stop, ask climbs to it", Side::Buy, OrderType::StopMarket, StopTrigger::Touch, 186.00, {},
         {185.50, 186.00}, 1, OrderState::Filled, 186.00},
        {"buy stop limit, ask jumps over the limit, then comes back", Side::Buy, OrderType::StopLimit,
         StopTrigger::Touch, 186.00, 186.20, {186.50, 186.10}, 0, OrderState::Filled, 186.10},
        {"buy stop below the ask fires at once", Side::Buy, OrderType::StopMarket, StopTrigger::Touch, 180.00, {},
         {}, -1, OrderState::Filled, 185.00},
        {"sell stop on the last trade: not yet at 184.01", Side::Sell, OrderType::StopMarket, StopTrigger::Last,
         184.00, {}, {184.01}, 99, OrderState::Working, std::nullopt},
        {"sell stop on the last trade fires at 184.00", Side::Sell, OrderType::StopMarket, StopTrigger::Last,
         184.00, {}, {184.01, 184.00}, 1, OrderState::Filled, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new market for each row, so no fill carries over. The 1000 shares make the sell stops
        // sales of held stock, not short sales.
        Market m(still({{"P1", "XYZ", 1000, 180.00}}));
        ASSERT_TRUE(m.set_price("XYZ", 185.00));
        const Quote q0 = *m.quote("XYZ");
        const double spread = q0.ask - q0.bid;
        // set_price puts the ask and the last trade at its price, the bid one spread below.
        auto move = [&](double watched) {
            // A sell stop on the touch watches the bid, which lies one spread below the price that
            // is set. For a bid of 184.00 with a spread of 0.01 the price has to be 184.01.
            const bool bid = c.side == Side::Sell && c.trigger == StopTrigger::Touch;
            // ASSERT_TRUE returns only from this lambda, so after a failed move the loop still
            // goes on to its checks.
            ASSERT_TRUE(m.set_price("XYZ", bid ? watched + spread : watched));
        };
        OrderRequest r = c.side == Side::Buy ? buy("XYZ", 100, c.limit) : sell("XYZ", 100, c.limit);
        // Replaces the plain market or limit type chosen by the helper; the limit price it stored
        // remains and serves the stop limit rows.
        r.type = c.type;
        r.stop_price = c.stop;
        r.trigger = c.trigger;
        const Order placed = m.place_order(r);
        ASSERT_NE(placed.state, OrderState::Rejected) << placed.reject_text;
        // True only for the row with -1: a buy stop at 180.00 with the ask at 185.00 is already
        // past its level when it is placed.
        EXPECT_EQ(placed.triggered, c.fires_at < 0);
        for (std::size_t i = 0; i < c.path.size(); ++i) {
            move(c.path[i]);
            // Once fired, a stop stays triggered, even when the price moves back. The stop limit
            // that gaps to 183.50 fires at step 0 and fills at 183.90 in step 1 without firing
            // again.
            EXPECT_EQ(m.order(placed.id)->triggered, static_cast<int>(i) >= c.fires_at) << "step " << i;
            if (static_cast<int>(i) < c.fires_at) {
                EXPECT_EQ(m.order(placed.id)->filled, 0) << "step " << i;
            }
        }
        const Order done = *m.order(placed.id);
        EXPECT_EQ(done.state, c.end);
        EXPECT_EQ(done.stop_price, c.stop);
        if (c.fill) {
            EXPECT_NEAR(done.avg_fill_price, *c.fill, 1e-9);
        }
        // For the row that fires on the last trade at 184.00: the bid is then one spread lower, at
        // 183.99, and a sale fills there.
        if (!c.fill && c.end == OrderState::Filled) {
            EXPECT_NEAR(done.avg_fill_price, m.quote("XYZ")->bid, 1e-9);  // the last trade fired it; the bid filled it
        }
        // Covers two situations: a stop that has not fired, and one that has but whose limit is
        // out of the market's reach.
        if (c.end == OrderState::Working) {
            EXPECT_EQ(done.filled, 0);
        }
    }
}

TEST(Market, TriggeredStopFillsBeyondTheTouchLikeAMarketOrderAndStopsAreCheckedAndMoved) {
    Market m(still({{"P1", "XYZ", 1000, 180.00}}));
    ASSERT_TRUE(m.set_price("XYZ", 185.00));
    const double spread = m.quote("XYZ")->ask - m.quote("XYZ")->bid;
    // The quantity of 0 is only a placeholder; the real one depends on the displayed bid size and
    // is set below.
    OrderRequest big = sell("XYZ", 0);
    big.type = OrderType::StopMarket;
    big.stop_price = 184.00;
    // 50 more than the bid shows, so that the stop cannot fill completely when it fires.
    big.quantity = m.quote("XYZ")->bid_size + 50;
    const Order placed = m.place_order(big);
    ASSERT_EQ(placed.state, OrderState::Working);
    ASSERT_TRUE(m.set_price("XYZ", 184.00 + spread));  // bid at the stop
    // Read again after the move, since the size at the new price need not be the one the order was
    // based on.
    const double touch_size = m.quote("XYZ")->bid_size;
    EXPECT_EQ(m.order(placed.id)->state, OrderState::PartiallyFilled);
    EXPECT_EQ(m.order(placed.id)->filled, std::min(touch_size, big.quantity));
    ASSERT_TRUE(m.set_price("XYZ", 183.90 + spread));  // the rest at the next touch
    EXPECT_EQ(m.order(placed.id)->state, OrderState::Filled);

    // Refused: a stop off the tick grid, a stop without its price, a stop limit without its limit.
    OrderRequest off = sell("XYZ", 10);
    off.type = OrderType::StopMarket;
    // Half a cent, between two valid prices. The same request is then changed step by step, so
    // each refusal has just one cause.
    off.stop_price = 183.005;
    EXPECT_EQ(m.place_order(off).reject_reason, RejectReason::StopPriceOffTick);
    off.stop_price.reset();
    EXPECT_EQ(m.place_order(off).reject_reason, RejectReason::InvalidStopPrice);
    // sell was called without a limit, so the request now has a valid stop price but lacks the
    // limit that a stop limit needs.
    off.type = OrderType::StopLimit;
    off.stop_price = 183.00;
    EXPECT_EQ(m.place_order(off).reject_reason, RejectReason::InvalidPrice);

    // Moving a stop: the old level no longer fires it, the new one does.
    OrderRequest guard = sell("XYZ", 10);
    guard.type = OrderType::StopMarket;
    guard.stop_price = 180.00;
    const Order g = m.place_order(guard);
    ASSERT_EQ(g.state, OrderState::Working);
    // The arguments are quantity, type, limit and stop. A refused change leaves the order working,
    // as the successful move below shows.
    EXPECT_EQ(m.modify_order(g.id, 10, OrderType::StopMarket, std::nullopt, 181.005).error(),
              "stop price off the tick grid");
    EXPECT_EQ(m.modify_order(g.id, 10, OrderType::StopMarket, std::nullopt, std::nullopt).error(),
              "invalid stop price");
    auto moved = m.modify_order(g.id, 10, OrderType::StopMarket, std::nullopt, 178.00);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->stop_price, 178.00);
    // The bid is now 179.00, below the old stop of 180.00 but above the new one of 178.00. If the
    // old level still counted, the order would fill here.
    ASSERT_TRUE(m.set_price("XYZ", 179.00 + spread));
    EXPECT_EQ(m.order(g.id)->state, OrderState::Working);
    ASSERT_TRUE(m.set_price("XYZ", 178.00 + spread));
    EXPECT_EQ(m.order(g.id)->state, OrderState::Filled);
    EXPECT_NEAR(m.order(g.id)->avg_fill_price, 178.00, 1e-9);
}

// A bracket: an entry with a stop and a target that reduce (or cancel) each
// other. Every step of every case keeps the exits within what the entry has
// filled, and the position equal to the entry's fills less the exits'.
TEST(Market, BracketChildrenFollowTheirParentAndTheirOneCancelsAllGroup) {
    // Either a price move or the cancelling of the entry. When cancel_parent is set, the price is
    // not looked at.
    struct Step {
        std::optional<double> price;  // set_price
        bool cancel_parent = false;
    };
    struct Case {
        const char* what;
        std::string symbol;
        double quantity;
        std::optional<double> entry_limit;  // none: a market entry
        // Both exits sell: the stop lies below the entry and the target above it.
        double stop, target;
        // Decides what a partial fill of one exit does to the other: with the reduce types it
        // shrinks, with CancelWithBlock it is cancelled.
        OcaType oca;
        std::vector<Step> steps;
        OrderState parent_end, stop_end, target_end;
        // The position at the end: exact, or (-1) whatever the entry filled
        // less what the target filled (the book's sizes decide it).
        double position;
    };
    // In the first row 186.50 is reached before the entry has filled. The bid of 186.49 is above
    // the target of 186.00, yet nothing may be sold. Only after the entry fills at 184.00 does the
    // second rise fill the target. In the third row a single move to 182.50 fills the entry and
    // then the stop.
    const std::vector<Case> cases = {
        {"held until the entry fills; the market runs to the target; the stop goes", "XYZ", 100, 184.00, 183.00,
         186.00, OcaType::ReduceWithBlock, {{186.50}, {184.00}, {186.50}}, OrderState::Filled, OrderState::Cancelled,
         OrderState::Filled, 0},
        {"the market falls to the stop; the target goes", "XYZ", 100, 184.00, 183.00, 186.00,
         OcaType::ReduceWithBlock, {{184.00}, {182.50}}, OrderState::Filled, OrderState::Filled, OrderState::Cancelled,
         0},
        {"a stop reached before the entry filled waits for it", "XYZ", 100, 184.00, 183.00, 186.00,
         OcaType::ReduceWithoutBlock, {{182.50}}, OrderState::Filled, OrderState::Filled, OrderState::Cancelled, 0},
        {"an entry cancelled unfilled cancels its exits", "XYZ", 100, 180.00, 179.00, 186.00,
         OcaType::ReduceWithBlock, {{std::nullopt, true}, {178.00}, {187.00}}, OrderState::Cancelled,
         OrderState::Cancelled, OrderState::Cancelled, 0},
        {"a partly filled entry: the exits work for the filled part, cut to it when the rest is cancelled", "ABC",
         5000, std::nullopt, 50.00, 60.00, OcaType::ReduceWithBlock,
         {{std::nullopt, true}, {61.00}, {61.00}, {61.00}}, OrderState::Cancelled, OrderState::Cancelled,
         OrderState::Filled, 0},
        {"a partial target fill reduces the stop", "ABC", 5000, std::nullopt, 50.00, 60.00,
         OcaType::ReduceWithBlock, {{55.10}, {55.10}, {55.10}, {55.10}, {55.10}, {55.10}, {55.10}, {61.00}}, OrderState::Filled,
         OrderState::Working, OrderState::PartiallyFilled, -1},
        {"with cancel-with-block a partial target fill cancels the stop", "ABC", 5000, std::nullopt, 50.00, 60.00,
         OcaType::CancelWithBlock, {{55.10}, {55.10}, {55.10}, {55.10}, {55.10}, {55.10}, {55.10}, {61.00}}, OrderState::Filled,
         OrderState::Cancelled, OrderState::PartiallyFilled, -1},
        {"the exits of a long in a hard-to-borrow symbol need no locate", "QRS", 100, std::nullopt, 8.00, 9.50,
         OcaType::ReduceWithBlock, {{9.60}}, OrderState::Filled, OrderState::Cancelled, OrderState::Filled, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Market m(still());
        const Quote q0 = *m.quote(c.symbol);
        // Sets the symbol's own last price again, so every row starts with the ask at the last
        // trade, in the way set_price leaves it.
        ASSERT_TRUE(m.set_price(c.symbol, q0.last));
        OrderRequest stop = sell(c.symbol, c.quantity);
        stop.type = OrderType::StopMarket;
        stop.stop_price = c.stop;
        OrderRequest target = sell(c.symbol, c.quantity, c.target);
        // The same group name and type on both requests are what tie the two exits together.
        for (OrderRequest* r : {&stop, &target}) {
            r->oca_group = "bracket-1";
            r->oca_type = c.oca;
            r->tif = TimeInForce::Gtc;
        }
        // Returns the entry first and then the children in the order given; the indexes below rely
        // on this.
        const auto placed = m.place_chain(buy(c.symbol, c.quantity, c.entry_limit), {stop, target});
        ASSERT_EQ(placed.size(), 3u);
        // These are snapshots from the moment of placing. Later states have to be fetched by id,
        // and parent.filled means what the entry filled at once.
        const Order &parent = placed[0], &s0 = placed[1], &t0 = placed[2];
        ASSERT_NE(parent.state, OrderState::Rejected) << parent.reject_text;
        EXPECT_EQ(s0.parent_id, parent.id);
        ASSERT_NE(s0.state, OrderState::Rejected) << s0.reject_text;
        ASSERT_NE(t0.state, OrderState::Rejected) << t0.reject_text;
        // The exits are held exactly as long as the entry has filled nothing; the first partial
        // fill releases them.
        EXPECT_EQ(s0.held, parent.filled == 0);
        EXPECT_EQ(t0.held, parent.filled == 0);

        // The rules that must hold after every step, whatever the row. The market starts without
        // positions, so the position must equal the entry's fills less the exits'.
        auto check = [&](const std::string& when) {
            SCOPED_TRACE(when);
            const Order p = *m.order(parent.id), s = *m.order(s0.id), t = *m.order(t0.id);
            const double exits = s.filled + t.filled;
            EXPECT_LE(exits, p.filled + 1e-9);
            EXPECT_NEAR(position(m, "P1", c.symbol).quantity, p.filled - exits, 1e-9);
            // A finished stop is left out: whether it still counts as held no longer matters.
            if (!is_final(s.state)) {
                EXPECT_EQ(s.held, p.filled == 0);
            }
            // With CancelWithBlock a partial fill ends the other exit and does not shrink it, so
            // this sum is checked only for the reduce types.
            if (c.oca != OcaType::CancelWithBlock) {
                // Each working exit covers what is left of the bracket: the
                // entry (its filled part once it has ended) less what the exits took.
                const double entry = is_final(p.state) ? p.filled : p.quantity;
                for (const Order* x : {&s, &t}) {
                    if (!is_final(x->state)) {
                        // With an entry for 5000 still working and 300 already sold, each exit has
                        // 4700 left. Had the entry been cancelled after filling 1200, 900 would
                        // remain.
                        EXPECT_NEAR(x->remaining(), entry - exits, 1e-9) << x->id;
                    }
                }
            }
        };
        // Checked before the first step as well, since a market entry may already have filled in
        // part.
        check("placed");
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            if (st.cancel_parent) {
                ASSERT_TRUE(m.cancel_order(parent.id));
            } else {
                ASSERT_TRUE(m.set_price(c.symbol, *st.price));
            }
            // Here parent.filled is the fill at placement. For an entry cancelled without any fill
            // the exits are cancelled too, so there is nothing to compare.
            if (st.cancel_parent && parent.filled > 0) {
                // Cut to the filled part, the exits stay working.
                const Order p = *m.order(parent.id);
                EXPECT_NEAR(m.order(s0.id)->quantity, p.filled, 1e-9);
                EXPECT_NEAR(m.order(t0.id)->quantity, p.filled, 1e-9);
            }
            check("step " + std::to_string(i));
        }
        EXPECT_EQ(m.order(parent.id)->state, c.parent_end);
        EXPECT_EQ(m.order(s0.id)->state, c.stop_end);
        EXPECT_EQ(m.order(t0.id)->state, c.target_end);
        // A negative value marks the rows whose result depends on the sizes in the book; they are
        // checked against the actual fills.
        if (c.position >= 0) {
            EXPECT_NEAR(position(m, "P1", c.symbol).quantity, c.position, 1e-9);
        } else {
            EXPECT_NEAR(position(m, "P1", c.symbol).quantity,
                        m.order(parent.id)->filled - m.order(t0.id)->filled, 1e-9);
            // Without this the row would also pass if the target had never filled, and the effect
            // on the stop would go untested.
            EXPECT_GT(m.order(t0.id)->filled, 0);
        }
    }
}

TEST(Market, AChildNeedsAWorkingParentOfItsAccountAndSymbol) {
    Market m(still());
    ASSERT_TRUE(m.set_price("XYZ", 185.00));
    // The limit of 180.00 is below the ask of 185.00, so the parent keeps working and each refusal
    // below must come from the link to it.
    const Order parent = m.place_order(buy("XYZ", 100, 180.00));
    struct Case {
        const char* what;
        std::string account, symbol;
        OrderId parent_id;
    };
    // Each row gets one thing wrong and leaves the rest matching the parent. Adding 100 to the id
    // gives one that no order here has.
    const std::vector<Case> cases = {
        {"unknown parent", "P1", "XYZ", parent.id + 100},
        {"parent of another symbol", "P1", "ABC", parent.id},
        {"parent of another account", "P2", "XYZ", parent.id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OrderRequest r = sell(c.symbol, 100, 190.00);
        r.account = c.account;
        r.parent_id = c.parent_id;
        const Order o = m.place_order(r);
        EXPECT_EQ(o.state, OrderState::Rejected);
        EXPECT_EQ(o.reject_reason, RejectReason::NoParent);
    }
    // The parent still exists in the account's history after this, so the last check shows that
    // being known is not enough: it must still be working.
    ASSERT_TRUE(m.cancel_order(parent.id));
    OrderRequest late = sell("XYZ", 100, 190.00);
    late.parent_id = parent.id;
    EXPECT_EQ(m.place_order(late).reject_reason, RejectReason::NoParent);  // a parent that has ended
}
