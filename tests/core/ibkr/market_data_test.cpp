// The depth book kept from TWS's row operations, and what reaches the stream.

#include "ibkr/market_data.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::ibkr;
namespace depth = velmora::ibkr::tws::depth;

namespace {

// Builds a depth message under request id 7, the id the subscription test registers for depth, so
// its rows find their subscription there. Callers that only care about position and price can
// leave out size and market maker.
tws::MarketDepth row(std::int32_t op, std::int32_t side, std::int32_t pos, double price,
                     double size = 100, std::string mm = {}) {
    tws::MarketDepth m;
    m.req_id = 7;
    m.operation = op;
    m.side = side;
    m.position = pos;
    m.price = price;
    m.size = size;
    m.market_maker = std::move(mm);
    // Reads the member rather than the parameter, because mm has just been moved from. A row with
    // "NSDQ" gets l2 true; one with no name gets false.
    m.l2 = !m.market_maker.empty();
    return m;
}

// Keeps the row order, so comparing the result with a list checks each row's position as well as
// its price.
std::vector<double> prices(const std::vector<DepthRow>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r.price);
    return out;
}

TEST(DepthBook, RowOperationsWorkByPositionPerSide) {
    // changed is the expected return of apply, and bids is the whole bid side expected afterwards,
    // so a row that was wrongly moved, kept or dropped shows up too.
    struct Case {
        const char* what;
        tws::MarketDepth op;
        bool changed;
        std::vector<double> bids;
    };
    // Each case starts from bids 10.03, 10.02, 10.01 (and one ask).
    const std::vector<Case> cases = {
        {"insert in the middle shifts the rest down",
         row(depth::insert, depth::bid, 1, 10.025),
         true,
         {10.03, 10.025, 10.02, 10.01}},
        {"insert past the end appends",
         row(depth::insert, depth::bid, 9, 10.0),
         true,
         {10.03, 10.02, 10.01, 10.0}},
        {"update replaces its row",
         row(depth::update, depth::bid, 2, 10.005),
         true,
         {10.03, 10.02, 10.005}},
        {"update of the next row adds it",
         row(depth::update, depth::bid, 3, 10.0),
         true,
         {10.03, 10.02, 10.01, 10.0}},
        {"update far past the end changes nothing",
         row(depth::update, depth::bid, 5, 9.0),
         false,
         {10.03, 10.02, 10.01}},
        {"delete shifts the rest up", row(depth::remove, depth::bid, 0, 0), true, {10.02, 10.01}},
        {"delete of a missing row changes nothing",
         row(depth::remove, depth::bid, 3, 0),
         false,
         {10.03, 10.02, 10.01}},
        {"unknown side", row(depth::insert, 2, 0, 1.0), false, {10.03, 10.02, 10.01}},
        {"unknown operation", row(3, depth::bid, 0, 1.0), false, {10.03, 10.02, 10.01}},
        {"negative position",
         row(depth::insert, depth::bid, -1, 1.0),
         false,
         {10.03, 10.02, 10.01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new book for each case keeps one operation's effect from leaking into the next.
        DepthBook b;
        // Position 9 is past the end each time, so these inserts append in list order: 10.03 lands
        // at 0, 10.02 at 1 and 10.01 at 2. ASSERT stops the test here, since results from a wrong
        // starting book would mean nothing.
        for (double p : {10.03, 10.02, 10.01})
            ASSERT_TRUE(b.apply(row(depth::insert, depth::bid, 9, p)));
        ASSERT_TRUE(b.apply(row(depth::insert, depth::ask, 0, 10.04)));
        EXPECT_EQ(b.apply(c.op), c.changed);
        EXPECT_EQ(prices(b.bids), c.bids);
        // Exact comparison of doubles works because the expected prices are the same literals that
        // were put in, with no arithmetic between.
        EXPECT_EQ(prices(b.asks), std::vector<double>{10.04});  // the other side is untouched
    }
}

// One subs object runs through the whole test, so the steps depend on their order: later checks
// rely on the rows and subscriptions left by earlier ones.
TEST(MarketDataSubscriptions, TurnsAnswersIntoPicturesAndTradesOfTheirSymbol) {
    MarketDataSubscriptions subs;
    // The same symbol is held twice under different ids; the kind tells the two apart in id_of,
    // and the id routes each incoming message.
    subs.add(7, "XYZ", MarketDataKind::depth);
    subs.add(8, "XYZ", MarketDataKind::trades);
    EXPECT_EQ(subs.id_of("XYZ", MarketDataKind::depth), 7);
    EXPECT_EQ(subs.id_of("XYZ", MarketDataKind::trades), 8);
    EXPECT_FALSE(subs.id_of("ABC", MarketDataKind::depth));

    // Smart depth names the exchange of each row; plain depth names none.
    ASSERT_TRUE(subs.on_depth(row(depth::insert, depth::bid, 0, 10.01, 300, "NSDQ")));
    // The event carries the whole book, not just the changed row: this ask insert also brings back
    // the bid placed just before. The size 99.6 is there to come out as 100 below.
    auto ev = subs.on_depth(row(depth::insert, depth::ask, 0, 10.02, 99.6));
    ASSERT_TRUE(ev);
    // d refers into ev, so ev must stay alive while d is used.
    const auto& d = std::get<event::DepthUpdate>(*ev);
    EXPECT_EQ(d.symbol, "XYZ");
    ASSERT_EQ(d.bids.size(), 1u);
    EXPECT_EQ(d.bids[0].price, 10.01);
    EXPECT_EQ(d.bids[0].size, 300);
    ASSERT_EQ(d.bids[0].market_makers.size(), 1u);
    EXPECT_EQ(d.bids[0].market_makers[0].market_maker, "NSDQ");
    EXPECT_EQ(d.bids[0].market_makers[0].size, 300);
    ASSERT_EQ(d.asks.size(), 1u);
    EXPECT_EQ(d.asks[0].size, 100);  // fractional sizes round
    EXPECT_TRUE(d.asks[0].market_makers.empty());
    // A row operation that changes nothing sends no picture.
    EXPECT_FALSE(subs.on_depth(row(depth::remove, depth::ask, 4, 0)));

    tws::TickByTick t;
    t.req_id = 8;
    t.tick_type = 2;
    t.time = 1765800000;
    t.price = 10.02;
    t.size = 150;
    t.exchange = "ARCA";
    auto trade = subs.on_tick(t);
    ASSERT_TRUE(trade);
    const auto& tr = std::get<event::Trade>(*trade);
    EXPECT_EQ(tr.symbol, "XYZ");
    // Tick times come in seconds and leave in milliseconds: 1765800000 * 1000 = 1765800000000.
    EXPECT_EQ(tr.time_ms, 1765800000000);
    EXPECT_EQ(tr.price, 10.02);
    EXPECT_EQ(tr.size, 150);
    EXPECT_EQ(tr.exchange, "ARCA");
    t.tick_type = 3;  // a quote tick is no print
    EXPECT_FALSE(subs.on_tick(t));
    // A time whose milliseconds would not fit (or before 1970) is a broken
    // stream: the tick is dropped, the subscription stays.
    t.tick_type = 2;
    // INT64_MAX / 1000 is 9223372036854775, so the first value is the smallest whose product with
    // 1000 overflows. The list needs a single element type, hence the explicit std::int64_t around
    // the literals.
    for (const std::int64_t bad : {std::int64_t{9'223'372'036'854'776}, INT64_MAX, std::int64_t{-1},
                                   kMaxTickTime + 1}) {
        t.time = bad;
        EXPECT_FALSE(subs.on_tick(t)) << bad;
    }
    // The limit itself is still accepted, and this also shows that the dropped ticks left
    // subscription 8 working.
    t.time = kMaxTickTime;
    EXPECT_TRUE(subs.on_tick(t));

    // After 317 the book starts again, and the page sees it empty at once.
    tws::ErrorMessage reset{7, 317, "Market depth data has been RESET. Please empty deep book contents before "
                                    "applying any new entries.", ""};
    auto emptied = subs.on_error(reset);
    ASSERT_TRUE(emptied);
    ASSERT_TRUE(std::holds_alternative<event::DepthUpdate>(*emptied));
    EXPECT_EQ(std::get<event::DepthUpdate>(*emptied).symbol, "XYZ");
    EXPECT_TRUE(std::get<event::DepthUpdate>(*emptied).bids.empty());
    EXPECT_TRUE(std::get<event::DepthUpdate>(*emptied).asks.empty());
    // The book held one bid and one ask before the reset. Had the old rows survived, this insert
    // would give two bids and the ask would still be there.
    auto fresh = subs.on_depth(row(depth::insert, depth::bid, 0, 10.0));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(std::get<event::DepthUpdate>(*fresh).bids.size(), 1u);
    EXPECT_TRUE(std::get<event::DepthUpdate>(*fresh).asks.empty());
    // Removal goes by id, so dropping the depth request leaves the trades request for the same
    // symbol in place.
    subs.remove(7);
    EXPECT_FALSE(subs.on_depth(row(depth::insert, depth::bid, 0, 10.0)));
    EXPECT_EQ(subs.describe(8), "trades XYZ");
    EXPECT_FALSE(subs.describe(7));
}

TEST(MarketDataSubscriptions, ARefusedRequestIsReportedOnceAndForgotten) {
    struct Case {
        int code;
        MarketDataKind kind;
        const char* message;
        std::optional<std::string> says;  // none: the request goes on
    };
    // Codes 354 and 10167 are worded as missing permission, the other refusals as "refused". Code
    // 317 yields nothing for trades, whereas for a depth subscription it empties the book.
    const std::vector<Case> cases = {
        {354, MarketDataKind::depth, "Requested market data is not subscribed.",
         "no market data permission for XYZ (TWS 354: Requested market data is not subscribed.)"},
        {10167, MarketDataKind::trades, "Requested market data is not subscribed. Displaying delayed market data.",
         "no market data permission for XYZ (TWS 10167: Requested market data is not subscribed. Displaying "
         "delayed market data.)"},
        {309, MarketDataKind::depth, "Max number (3) of market depth requests has been reached",
         "market data refused for XYZ (TWS 309: Max number (3) of market depth requests has been reached)"},
        {200, MarketDataKind::trades, "No security definition has been found for the request",
         "market data refused for XYZ (TWS 200: No security definition has been found for the request)"},
        {10189, MarketDataKind::trades, "Failed to request tick-by-tick data.",
         "market data refused for XYZ (TWS 10189: Failed to request tick-by-tick data.)"},
        {2152, MarketDataKind::depth, "Exchanges - Depth: ARCA; Top: BEX", std::nullopt},
        {317, MarketDataKind::trades, "Market depth data has been RESET.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        MarketDataSubscriptions subs;
        subs.add(7, "XYZ", c.kind);
        auto ev = subs.on_error(tws::ErrorMessage{7, c.code, c.message, ""});
        // A code that does not end the request must give no event and also leave the id
        // registered.
        if (!c.says) {
            EXPECT_FALSE(ev);
            EXPECT_EQ(subs.id_of("XYZ", c.kind), 7);
            // Skips the checks below, which dereference both ev and c.says; both are empty here.
            continue;
        }
        ASSERT_TRUE(ev);
        ASSERT_TRUE(std::holds_alternative<event::MarketDataError>(*ev));
        const auto& e = std::get<event::MarketDataError>(*ev);
        EXPECT_EQ(e.symbol, "XYZ");
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, *c.says);
        // Forgotten: asking for the symbol again sends a new request, and a
        // second error about the old id says nothing more.
        EXPECT_FALSE(subs.id_of("XYZ", c.kind));
        EXPECT_FALSE(subs.on_error(tws::ErrorMessage{7, c.code, c.message, ""}));
    }
}

}  // namespace
