// modify_order through the command layer: the changed order passes the same
// field rules as a new one before the broker sees it, the broker gets the
// order as the state holds it, a replacement that left nothing working raises
// the standing alert, and the journal links a replacing order to the old one.

#include "../support/shell_harness.hpp"

namespace velmora::gui::testing {
namespace {

// Runs modify_order against orders planted in the shared state, where the command looks them up by
// orderChainId. The fixture connects as A1 and adds four orders; each test then plants the
// broker's answer in modify_result or leaves the default success. What the broker was asked is
// read from modified(), what the page was told from sink, and the journal from the database after
// a disconnect and a drain. The helper gives an unfilled working order of XYZ, to which the tests
// add prices and other states.
Order working(std::string chain, std::string side, std::string type, double quantity) {
    Order o = order(chain, 1, "XYZ");
    o.orderChainId = chain;
    o.side = std::move(side);
    o.type = std::move(type);
    o.quantity = quantity;
    o.remainingQuantity = quantity;
    o.status = "WORKING";
    return o;
}

class Modify : public ShellTest {
protected:
    void SetUp() override {
        connect(state_with_account("A1"));
        Order stop = working("S1", "SELL", "STOP_MARKET", 100);
        stop.stopPrice = 95;
        Order limit = working("L1", "BUY", "LIMIT", 10);
        limit.limitPrice = 50;
        // Partly filled: 4 done and 6 left of 10. This gives the quantity rule a lower bound other
        // than 0.
        limit.filledQuantity = 4;
        limit.remainingQuantity = 6;
        Order stop_limit = working("SL1", "SELL", "STOP_LIMIT", 100);
        stop_limit.stopPrice = 95;
        stop_limit.limitPrice = 94.5;
        Order done = working("F1", "SELL", "STOP_MARKET", 100);
        done.stopPrice = 95;
        // Stays in the list although it is finished, so a lookup by chain alone would find it.
        done.status = "FILLED";
        // The guard holds the lock until SetUp returns, so no command of the test body can run
        // into it.
        auto g = shell->gui_state()->state.lock();
        (*g)->orders = {stop, limit, stop_limit, done};
    }
};

TEST_F(Modify, ChangesTheFieldRulesRefuseNeverReachTheBroker) {
    struct Case {
        const char* args;
        const char* error;
    };
    // An unknown chain and a filled one get the same answer. A price has to fit the order type: S1
    // has no limit price and L1 no stop. The new quantity is the total, so for L1, with 4 filled,
    // 4 is refused because it would leave nothing to work. The account is optional, but when given
    // it must match the current one, so a change prepared for A2 is not applied under A1.
    const Case cases[] = {
        {R"({"orderChainId":"NOPE","stopPrice":90})", "No working order NOPE"},
        {R"({"orderChainId":"F1","stopPrice":90})", "No working order F1"},
        {R"({"orderChainId":"S1"})", "Order refused: nothing to change"},
        {R"({"orderChainId":"S1","price":90})", "Order refused: a STOP_MARKET order has no limit price"},
        {R"({"orderChainId":"L1","stopPrice":49})", "Order refused: a LIMIT order takes no stop price"},
        {R"({"orderChainId":"S1","stopPrice":0})", "Order refused: stop price must be above 0, not 0"},
        {R"({"orderChainId":"SL1","stopPrice":-94})", "Order refused: stop price must be above 0, not -94"},
        {R"({"orderChainId":"L1","price":-1})", "Order refused: price must be above 0, not -1"},
        {R"({"orderChainId":"L1","quantity":4})", "Order refused: quantity 4 is not above the 4 already filled"},
        {R"({"orderChainId":"L1","quantity":0})", "Order refused: quantity must be above 0, not 0"},
        {R"({"orderChainId":"S1","stopPrice":96,"account":"A2"})",
         "Account changed to A1 while this order was prepared for A2; nothing was sent"},
        {R"({"stopPrice":96})", "invalid args for command modify_order: missing field `orderChainId`"},
    };
    for (const auto& c : cases) {
        auto r = call("modify_order", c.args);
        ASSERT_FALSE(r) << c.args << " answered " << *r;
        EXPECT_EQ(r.error(), c.error) << c.args;
    }
    // Checked once after the loop, so a single row that slipped through is enough to fail.
    EXPECT_TRUE(script.broker->modified().empty());
}

TEST_F(Modify, TheBrokerGetsTheHeldOrderAndOnlyTheChange) {
    // Names the account the state holds, which passes; the two calls after it leave the account
    // out.
    EXPECT_EQ(call("modify_order", R"({"orderChainId":"S1","stopPrice":97.5,"account":"A1"})").value(),
              "\"Order modified\"");
    EXPECT_EQ(call("modify_order", R"({"orderChainId":"SL1","stopPrice":96,"price":95.5})").value(),
              "\"Order modified\"");
    // A total of 8 is above the 4 already filled, so lowering the order from 10 is allowed.
    EXPECT_EQ(call("modify_order", R"({"orderChainId":"L1","quantity":8})").value(), "\"Order modified\"");
    const auto m = script.broker->modified();
    ASSERT_EQ(m.size(), 3u);
    // Each record is a pair: the order as held, then the requested change.
    EXPECT_EQ(m[0].first.orderChainId, "S1");
    EXPECT_EQ(m[0].first.stopPrice, 95);  // as held: the broker works out what changed
    EXPECT_EQ(m[0].second.stop_price, 97.5);
    // Fields the page did not send stay without a value, so the broker can tell an unchanged price
    // from a new one.
    EXPECT_EQ(m[0].second.price, std::nullopt);
    EXPECT_EQ(m[0].second.quantity, std::nullopt);
    EXPECT_EQ(m[1].second.price, 95.5);
    EXPECT_EQ(m[1].second.stop_price, 96);
    EXPECT_EQ(m[2].second.quantity, 8);
    EXPECT_THAT(sink->names(), ::testing::Not(::testing::Contains("order-alert")));
}

TEST_F(Modify, AReplacementThatWasNotPlacedRaisesTheStandingAlert) {
    struct Case {
        const char* chain;
        const char* args;
        const char* text;
    };
    const Case cases[] = {
        {"S1", R"({"orderChainId":"S1","stopPrice":96})",
         "XYZ stop not replaced: Stop price is off the tick grid; position unprotected"},
        {"L1", R"({"orderChainId":"L1","price":51})", "XYZ order not replaced: Stop price is off the tick grid"},
    };
    // This kind of error means the old order is gone and no new one works in its place, which is
    // why it gets more than an error text.
    script.broker->modify_result = std::unexpected(Error::not_replaced("Stop price is off the tick grid"));
    for (const auto& c : cases) {
        sink->clear();
        // Set up before the call, as the line on stderr is written while the command runs.
        StderrCapture err;
        auto r = call("modify_order", c.args);
        ASSERT_FALSE(r);
        // The wording depends on the order: for the stop it adds that the position is unprotected,
        // for the limit order it speaks only of an order not replaced. Answer, stderr, and alert
        // share the same text.
        EXPECT_EQ(r.error(), c.text);
        EXPECT_THAT(err.text(), ::testing::HasSubstr(std::string("[order] NOT REPLACED: ") + c.text));
        ASSERT_TRUE(sink->wait_for(1));
        const auto events = sink->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "order-alert");
        const auto alert = parse(events[0].payload);
        EXPECT_EQ(alert["kind"], "not_replaced");
        EXPECT_EQ(alert["symbol"], "XYZ");
        EXPECT_EQ(alert["orderChainId"], c.chain);
        EXPECT_EQ(alert["text"], c.text);
    }
    // Any other failure is the broker's text, and no alert.
    sink->clear();
    // An ordinary failure does not say that the old order is gone, so a standing alert would be
    // misleading.
    script.broker->modify_result = std::unexpected(Error::http("HTTP 400 from U: bad"));
    EXPECT_EQ(call("modify_order", R"({"orderChainId":"S1","stopPrice":96})").error(),
              "HTTP error: HTTP 400 from U: bad");
    EXPECT_THAT(sink->names(), ::testing::Not(::testing::Contains("order-alert")));
}

// Taken by the platform and rejected a moment later: nothing works in the old
// order's place either, and the trader is told the same way.
TEST_F(Modify, AReplacementRejectedAfterItWasTakenRaisesTheAlertToo) {
    // The broker reports success, and its answer carries the chain of the new order. That is what
    // ties the later report on S7 to the order it replaced.
    script.broker->modify_result = std::string(R"(Replaced: new order {"orderId":"S7","orderChainId":"S7"})");
    ASSERT_TRUE(call("modify_order", R"({"orderChainId":"S1","stopPrice":96.005})"));
    Order rejected = working("S7", "SELL", "STOP_MARKET", 100);
    rejected.stopPrice = 96.005;
    rejected.status = "REJECTED";
    rejected.rejectReason = "Stop price is off the tick grid";
    // The rejection comes as an ordinary order report, after the command has already answered.
    script.events.send(event::Orders{"A1", {rejected}});
    // Looks for the alert by name instead of counting events, because the report may put other
    // events on the page as well.
    ASSERT_TRUE(eventually([&] {
        const auto names = sink->names();
        return std::find(names.begin(), names.end(), "order-alert") != names.end();
    }));
    for (const auto& e : sink->events()) {
        if (e.name != "order-alert") continue;
        EXPECT_EQ(parse(e.payload)["text"], "XYZ stop not replaced: Stop price is off the tick grid; position unprotected");
    }
}

// The new order's rows name the chain they replaced, whether the broker
// reports the new order before the answer arrives or after.
TEST_F(Modify, TheJournalLinksTheReplacingOrder) {
    // S2 is reported before modify_order is answered, the early case; its second version below is
    // the late one.
    Order old = working("S1", "SELL", "STOP_MARKET", 100);
    old.stopPrice = 95;
    Order early = working("S2", "SELL", "STOP_MARKET", 100);
    early.stopPrice = 96;
    script.events.send(event::Orders{"A1", {old, early}});  // a report holds the account's whole list
    // Makes sure the first report has been handled before the answer names S2; otherwise both
    // cases could turn into the late one.
    ASSERT_TRUE(sink->wait_for(1));
    script.broker->modify_result = std::string(R"(Replaced: new order {"orderId":"S2","orderChainId":"S2"})");
    // The broker's text holds JSON itself, so its quotes come back escaped inside the JSON string.
    EXPECT_EQ(call("modify_order", R"({"orderChainId":"S1","stopPrice":96})").value(),
              R"("Replaced: new order {\"orderId\":\"S2\",\"orderChainId\":\"S2\"}")");
    Order later = early;
    later.version = 2;
    later.status = "FILLED";
    Order other = working("L9", "BUY", "LIMIT", 1);
    other.limitPrice = 10;
    // L9 is unrelated to the replacement and must not be given a link.
    script.events.send(event::Orders{"A1", {later, other}});
    ASSERT_TRUE(sink->wait_for(2));
    ASSERT_TRUE(call("disconnect"));
    // Journal rows are written behind the commands, so the database is read only after the session
    // has ended and the log is drained.
    shell->drain_order_log(5s);
    // Rows come in the order they were added. The first S2 row names S1 although it was reported
    // before the link was known, and version 2 carries the link on. S1 and L9 replace nothing and
    // stay null, as does the stop price of a limit order.
    EXPECT_THAT(query(home.db_path(), "SELECT order_chain_id, version, stop_price, replaces FROM orders ORDER BY id"),
                ::testing::ElementsAre(Row{"S1", "1", "95.0", std::nullopt}, Row{"S2", "1", "96.0", "S1"},
                                       Row{"S2", "2", "96.0", "S1"},
                                       Row{"L9", "1", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace velmora::gui::testing
