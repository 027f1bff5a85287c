/*
 * Checks trade sizing, the default stop and the status line against fixed inputs, comparing the
 * exact numbers and wording that come back. The sizing cases form one table: a row builds a
 * Request through buy, sell or req, adjusts it with with(), and states either the sized trade or a
 * piece of the refusal. A single loop passes the requests to size() and picks the branch to check
 * from the row's quantity. default_stop() and entry_text() are called directly and share no data
 * with the table.
 */
#include "sizing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::sizing {
namespace {

using ::testing::HasSubstr;

// A quantity of 0 selects the refusal branch, where only `refusal` is compared and risk and target
// are ignored. Another quantity selects the sized branch, where `refusal` is ignored.
struct Case {
    const char* name;
    Request in;
    double quantity;  // 0: refused
    double risk;      // of the sized trade
    std::optional<double> target;
    const char* refusal = "";  // a piece of the refusal's text
};

// Entry and stop are optional here so that a row can leave one out, as the no-price and no-stop
// rows do; buy and sell serve the rows that give both.
Request req(const char* side, std::optional<double> entry, std::optional<double> stop) {
    Request r;
    r.symbol = "XYZ";
    r.side = side;
    r.entry = entry;
    r.stop = stop;
    return r;
}
Request buy(double entry, double stop) { return req("BUY", entry, stop); }
Request sell(double entry, double stop) { return req("SELL", entry, stop); }
// Takes the request by value, lets f change that copy and returns it, so a row can set further
// members inside the table's initializer.
template <class F>
Request with(Request r, F f) {
    f(r);
    return r;
}

TEST(Sizing, SizesCapsRoundsAndRefuses) {
    const Case cases[] = {
        {"risk over distance, target at 2R",
         with(buy(184.20, 183.80),
              [](Request& r) {
                  // The distance is 184.20 - 183.80 = 0.40, so a risk of 100 gives 100 / 0.40 =
                  // 250 shares, and 2R puts the target 0.80 above the entry.
                  r.risk = 100;
                  r.target_r = 2;
              }),
         250, 100, 185.00},
        {"a sell's stop above, target 1.5R on the cent",
         with(sell(50.00, 50.25),
              [](Request& r) {
                  r.risk = 100;
                  r.target_r = 1.5;
              }),
         400, 100, 49.63},
        {"target on the instrument's tick",
         with(sell(50.00, 50.25),
              [](Request& r) {
                  r.risk = 100;
                  // 1.5 times the distance of 0.25 below 50.00 is 49.625, halfway between 49.60
                  // and 49.65 on this tick. The upper one is expected, just as 49.63 is on the
                  // cent.
                  r.target_r = 1.5;
                  r.tick = 0.05;
              }),
         400, 100, 49.65},
        {"rounds down, the risk follows the size",
         with(buy(10.30, 10.00), [](Request& r) { r.risk = 100; }), 333, 99.90, std::nullopt},
        {"capped by buying power",
         with(buy(184.20, 183.80),
              [](Request& r) {
                  r.risk = 100;
                  // 10000 / 184.20 is 54.29, cut to 54 shares, and the reported risk falls to 54 *
                  // 0.40 = 21.60.
                  r.buying_power = 10000;
              }),
         54, 21.60, std::nullopt},
        {"capped by max shares",
         with(buy(184.20, 183.80),
              [](Request& r) {
                  r.risk = 100;
                  r.max_shares = 100;
              }),
         100, 40, std::nullopt},
        {"capped by max notional",
         with(buy(184.20, 183.80),
              [](Request& r) {
                  r.risk = 100;
                  r.max_notional = 5000;
              }),
         27, 10.80, std::nullopt},
        {"the smallest cap wins",
         with(buy(184.20, 183.80),
              [](Request& r) {
                  r.risk = 100;
                  r.max_shares = 60;
                  // The risk allows 250 shares, max_shares 60, buying power 5428 and this notional
                  // 9300 / 184.20 = 50.49, so 50 is left.
                  r.max_notional = 9300;
                  r.buying_power = 1e6;
              }),
         50, 20, std::nullopt},
        {"a fixed size carries its own risk",
         with(buy(184.20, 183.80),
              [](Request& r) {
                  r.quantity = 100;
                  // With a quantity given this amount does not drive the size: the expected risk
                  // is 100 * 0.40 = 40.
                  r.risk = 1000;
                  r.target_r = 1;
              }),
         100, 40, 184.60},
        {"a fixed size is capped too",
         with(buy(184.20, 183.80),
              [](Request& r) {
                  r.quantity = 500;
                  r.max_shares = 200;
              }),
         200, 80, std::nullopt},
        {"size 0 from the risk", with(buy(184.20, 164.20), [](Request& r) { r.risk = 10; }), 0, 0,
         std::nullopt, "Size comes out at 0: risk $10"},
        {"size 0 from a cap",
         with(buy(184.20, 183.80),
              [](Request& r) {
                  r.risk = 100;
                  // The risk alone would give 250 shares, but 150 does not pay for one at 184.20,
                  // so the refusal has to name the cap.
                  r.buying_power = 150;
              }),
         0, 0, std::nullopt, "buying power $150 allows no share of XYZ at 184.20"},
        {"a buy's stop above the entry",
         with(buy(184.20, 184.50), [](Request& r) { r.risk = 100; }), 0, 0, std::nullopt,
         "Stop 184.50 is on the wrong side of the entry 184.20: a buy's stop goes below it"},
        {"a sell's stop below the entry",
         with(sell(184.20, 183.80), [](Request& r) { r.risk = 100; }), 0, 0, std::nullopt,
         "a sell's stop goes above it"},
        {"a stop at the entry", with(buy(184.20, 184.20), [](Request& r) { r.risk = 100; }), 0, 0,
         std::nullopt, "wrong side"},
        {"no price", with(req("BUY", std::nullopt, 183.80), [](Request& r) { r.risk = 100; }), 0, 0,
         std::nullopt, "No price for XYZ"},
        {"no stop", with(req("BUY", 184.20, std::nullopt), [](Request& r) { r.risk = 100; }), 0, 0,
         std::nullopt, "No stop for XYZ"},
        {"no risk and no size", buy(184.20, 183.80), 0, 0, std::nullopt, "No risk set"},
        {"a stop at or below 0", with(buy(0.50, -0.10), [](Request& r) { r.risk = 100; }), 0, 0,
         std::nullopt, "not above 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = size(c.in);
        if (c.quantity == 0) {
            // ASSERT leaves the test on failure, so error() below is not read from a result that
            // holds a sized trade.
            ASSERT_FALSE(got) << "sized " << got->quantity;
            EXPECT_THAT(got.error(), HasSubstr(c.refusal));
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->quantity, c.quantity);
        // Risk is a product of doubles and gets a tolerance; the target is compared exactly, so
        // its rounding must land on the same double as the literal.
        EXPECT_NEAR(got->risk, c.risk, 1e-9);
        EXPECT_EQ(got->target, c.target);
    }
}

TEST(Sizing, DefaultStopIsOnTheLosingSideOnTheTick) {
    // The third argument is a distance in price and the fourth a percentage: 1.0 of 50.00 is 0.50,
    // added for a sell and subtracted for a buy.
    EXPECT_EQ(default_stop("BUY", 184.20, 0.40, std::nullopt, std::nullopt), 183.80);
    EXPECT_EQ(default_stop("SELL", 50.00, std::nullopt, 1.0, std::nullopt), 50.50);
    EXPECT_EQ(default_stop("BUY", 33.33, std::nullopt, 1.0, 0.05),
              33.00);  // 32.9967 to the 0.05 tick
    EXPECT_EQ(default_stop("BUY", 184.20, std::nullopt, std::nullopt, std::nullopt), std::nullopt);
}

TEST(Sizing, TheStatusLineSaysWhatWentOut) {
    bracket::Plan p{"XYZ", "BUY", 250, "LIMIT", 184.20, 183.80, 185.00, 100, 2};
    EXPECT_EQ(entry_text(p, 184.20),
              "BUY 250 XYZ @ 184.20 \u00b7 stop 183.80 \u00b7 risk $100 \u00b7 target 185.00 (2R)");
    // A market plan has no limit price, so the text shows the price passed in, marked with ~. The
    // risk is the plan's own figure: 1333 * 0.5005 would be about 667, not 1,999.50. Without a
    // target that part is left out.
    bracket::Plan m{"ABC",   "SELL",       1333,    "MARKET",    std::nullopt,
                    10.0755, std::nullopt, 1999.50, std::nullopt};
    EXPECT_EQ(entry_text(m, 9.575),
              "SELL 1333 ABC @ MKT ~9.575 \u00b7 stop 10.0755 \u00b7 risk $1,999.50");
}

}  // namespace
}  // namespace velmora::sizing
