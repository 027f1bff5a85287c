// risk_entry: sized from the state's quote, buying power and [risk_entry],
// refused before anything is sent; and place_order under require_stop.

#include "../support/shell_harness.hpp"

namespace velmora::gui::testing {
namespace {

// Sends risk_entry and place_order through a shell with a known quote for XYZ (bid 184.10, ask
// 184.20) and compares the answer text with the orders that reached the broker. Each test picks a
// RiskEntryConfig and passes it to connect_with, which builds the shell, connects and then plants
// a long position of 300 in LONG. The sizing and refusal tests start from usual(), while the
// require_stop test sets just that flag.
class RiskEntry : public ShellTest {
  protected:
    // The default buying power is far above the largest order here, 250 x 184.20 = 46,050, so the
    // risk decides the size and not the account.
    void connect_with(RiskEntryConfig re, double buying_power = 1e6) {
        Config c = test_config();
        c.risk_entry = re;
        make_shell(c);
        AppState s = state_with_account();
        PriceQuote q;
        q.symbol = "XYZ";
        q.bid = 184.10;
        q.ask = 184.20;
        q.last = 184.15;
        s.prices["XYZ"] = q;
        AccountMetrics m;
        m.stockBuyingPower = buying_power;
        s.metrics = m;
        connect(std::move(s));
        // After the connect's own refresh, which asks the broker for its (no) positions.
        auto g = shell->gui_state()->state.lock();
        (*g)->positions = {position("LONG", 300)};
    }
    // A risk of 100 over a stop distance of 0.40 makes 250 shares, and a target of 2R lies 0.80
    // from the entry.
    static RiskEntryConfig usual() {
        RiskEntryConfig re;
        re.risk_per_trade = 100;
        re.stop_offset = 0.40;
        re.target_r = 2;
        return re;
    }
};

TEST_F(RiskEntry, SizesFromTheConfigurationAndAnswersWhatWentOut) {
    connect_with(usual());
    // The stop is 184.20 - 0.40 = 183.80 and the target 184.20 + 0.80 = 185.00. The symbol typed
    // in lower case goes out in upper case.
    EXPECT_EQ(
        call("risk_entry", R"({"symbol":"xyz","side":"BUY","price":184.20,"account":"A1"})")
            .value(),
        "\"BUY 250 XYZ @ 184.20 \u00b7 stop 183.80 \u00b7 risk $100 \u00b7 target 185.00 (2R)\"");
    // A market sell takes the bid; the trader's stop and risk win over the configured ones.
    EXPECT_EQ(
        call("risk_entry",
             R"({"symbol":"XYZ","side":"SELL","orderType":"MARKET","stopPrice":184.60,"risk":50})")
            .value(),
        "\"SELL 100 XYZ @ MKT ~184.10 \u00b7 stop 184.60 \u00b7 risk $50 \u00b7 target 183.10 "
        "(2R)\"");
    // A fixed size carries its own risk.
    EXPECT_EQ(
        call("risk_entry", R"({"symbol":"XYZ","side":"BUY","price":184.20,"quantity":10})").value(),
        "\"BUY 10 XYZ @ 184.20 \u00b7 stop 183.80 \u00b7 risk $4 \u00b7 target 185.00 (2R)\"");
    auto placed = script.broker->placed();
    // The third order has a fixed size, so its risk follows from it: 10 x 0.40 = $4.
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[0].quantity, 250);
    // The request named no order type; LIMIT is the default.
    EXPECT_EQ(placed[0].order_type, "LIMIT");
    EXPECT_EQ(placed[0].price, 184.20);
    // From the bid 184.10 to the stop 184.60 is 0.50, and 50 / 0.50 = 100 shares. The target lies
    // twice that distance below, at 183.10.
    EXPECT_EQ(placed[1].quantity, 100);
    EXPECT_EQ(placed[1].order_type, "MARKET");
}

TEST_F(RiskEntry, RefusalsSendNothing) {
    RiskEntryConfig re = usual();
    // Less than one share at 184.20, so a request that passes the other checks ends at size 0. The
    // stop, price and order type refusals below still show their own texts, so they come before
    // the size check.
    re.max_notional = 100;
    connect_with(re);
    // A stop equal to the bid (buy) or the ask (sell) is already refused, even when it is on the
    // right side of the entry. A limit entry without a price is refused although XYZ has a quote:
    // the quote does not stand in for a limit price.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"symbol":"XYZ","side":"BUY","price":184.20,"stopPrice":184.50})",
         "Stop 184.50 is on the wrong side of the entry 184.20: a buy's stop goes below it"},
        // A stop at the bid would fire the moment the entry fills.
        {R"({"symbol":"XYZ","side":"BUY","price":184.30,"stopPrice":184.10})",
         "Stop 184.10 is at or above the bid 184.10: it would trigger as soon as the entry fills; "
         "nothing was sent"},
        {R"({"symbol":"XYZ","side":"SELL","price":184.00,"stopPrice":184.20})",
         "Stop 184.20 is at or below the ask 184.20: it would trigger as soon as the entry fills; "
         "nothing was sent"},
        {R"({"symbol":"QQQ","side":"BUY","orderType":"MARKET"})",
         "No price for QQQ; nothing was sent"},
        {R"({"symbol":"XYZ","side":"BUY"})", "No price for XYZ; nothing was sent"},
        {R"({"symbol":"XYZ","side":"BUY","price":184.20})",
         "Size comes out at 0: risk_entry.max_notional $100 allows no share of XYZ at 184.20"},
        {R"({"symbol":"XYZ","side":"BUY","orderType":"STOP_MARKET","price":184.20})",
         "Order refused: a risk entry is LIMIT or MARKET, not STOP_MARKET"},
    };
    for (const auto& [args, text] : cases) {
        auto r = call("risk_entry", args);
        ASSERT_FALSE(r) << args;
        EXPECT_EQ(r.error(), text);
    }
    // An error text alone would not prove that no order went out.
    EXPECT_TRUE(script.broker->placed().empty());
}

TEST_F(RiskEntry, RequireStopRefusesOnlyOpeningOrdersWithoutAStop) {
    RiskEntryConfig re;
    re.require_stop = true;
    connect_with(re);
    auto place = [&](const char* json) { return call("place_order", json); };
    auto opening = place(
        R"({"symbol":"XYZ","side":"BUY","orderType":"LIMIT","quantity":5,"price":184.2,"tif":"DAY"})");
    ASSERT_FALSE(opening);
    EXPECT_EQ(opening.error(),
              "Refused: entries without a stop are turned off (risk_entry.require_stop); use a "
              "risk key or set a stop");
    // Adding to a long is opening too; reducing it, or a stop, goes.
    EXPECT_FALSE(
        place(R"({"symbol":"LONG","side":"BUY","orderType":"MARKET","quantity":5,"tif":"DAY"})"));
    // Selling 400 against 300 held would leave a short of 100, so it counts as opening; the next
    // order, for exactly 300, just closes the position.
    EXPECT_FALSE(place(
        R"({"symbol":"LONG","side":"SELL","orderType":"MARKET","quantity":400,"tif":"DAY"})"));
    EXPECT_TRUE(place(
        R"({"symbol":"LONG","side":"SELL","orderType":"MARKET","quantity":300,"tif":"DAY"})"));
    // XYZ is not held, so this order opens, but it is itself a stop order and passes.
    EXPECT_TRUE(place(
        R"({"symbol":"XYZ","side":"BUY","orderType":"STOP_MARKET","quantity":5,"stopPrice":190,"tif":"DAY"})"));
    // The sell of 300 and the stop order; the three refused ones did not reach the broker.
    EXPECT_EQ(script.broker->placed().size(), 2u);
}

}  // namespace
}  // namespace velmora::gui::testing
