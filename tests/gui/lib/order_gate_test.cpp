// The order gate through the command layer: the close guard on every closing
// path, the hold between a close's fill and its position, flatten's cancels
// and report, and orders refused when the account moved under them.

#include "../support/shell_harness.hpp"

namespace velmora::gui::testing {
namespace {

using ::testing::IsEmpty;

constexpr const char* kClose = R"({"symbol":"xyz","fraction":1})";
constexpr const char* kCloseHalf = R"({"symbol":"xyz","fraction":0.5})";
constexpr const char* kRowClose = R"({"symbol":"XYZ","fraction":1.0,"price":null})";
constexpr const char* kFlatten = R"({"symbols":["XYZ"]})";

Order working(std::string chain, std::string side, double quantity, double filled = 0) {
    Order o = order(chain, 1, "XYZ");
    o.orderChainId = chain;
    o.side = std::move(side);
    o.quantity = quantity;
    o.filledQuantity = filled;
    o.remainingQuantity = quantity - filled;
    o.status = filled > 0 ? "PARTIALLY_FILLED" : "WORKING";
    return o;
}

class Gate : public ShellTest {
protected:
    void SetUp() override {
        GateTimings t;
        t.cancel_confirm = 100ms;
        t.follow = 200ms;
        t.hold_idle = 1s;
        t.poll = 5ms;
        ShellOptions o;
        o.connectors.connectors[BrokerType::dxtrade] = script.connect_fn();
        o.pump_timeout = 50ms;
        o.now = [this] { return now; };
        o.gate = t;
        shell = gui::make_shell(test_config(), sink, std::move(o));
        AppState s = state_with_account("A1");
        s.accounts.push_back(account("A2", true));
        connect(s);
    }

    void set(std::vector<Position> positions, std::vector<Order> orders = {}) {
        auto g = shell->gui_state()->state.lock();
        (*g)->positions = std::move(positions);
        (*g)->orders = std::move(orders);
    }

    // What the broker was asked to sell or buy, in order.
    std::vector<double> sent() const {
        std::vector<double> out;
        for (const auto& p : script.broker->placed()) out.push_back(p.quantity);
        return out;
    }

    // The one close a command sent (0 when it sent none), or its error text.
    std::string outcome(const char* command, const char* args) {
        const auto before = script.broker->placed().size();
        auto r = call(command, args);
        const auto placed = script.broker->placed();
        if (command == std::string("flatten_positions") && r) {
            const auto closes = parse(*r)["closes"];
            if (closes.size() == 1 && closes[0]["outcome"] == "skipped") return closes[0]["reason"].get<std::string>();
        } else if (!r) {
            EXPECT_EQ(placed.size(), before) << command << ": refused, yet sent";
            return r.error();
        }
        if (placed.size() == before) return "0";
        return fmt::format("{} {}", placed.back().side, placed.back().quantity);
    }
};

// Every closing path sizes from the position minus what already works on the
// closing side.
TEST_F(Gate, EveryCloseIsSizedFromThePositionLessItsWorkingCloses) {
    struct Case {
        const char* what;
        std::vector<Order> orders;
        const char* command;
        const char* args;
        std::string want;
    };
    const std::string working100 = "Close already working for XYZ: 100 shares";
    const Case cases[] = {
        {"take-profit covers all", {working("T1", "SELL", 100)}, "close_symbol_position", kClose, working100},
        {"take-profit covers all", {working("T1", "SELL", 100)}, "close_symbol_position", kCloseHalf, working100},
        {"take-profit covers all", {working("T1", "SELL", 100)}, "close_symbol_position", kRowClose, working100},
        {"part working", {working("T1", "SELL", 40)}, "close_symbol_position", kClose, "SELL 60"},
        {"part working", {working("T1", "SELL", 40)}, "close_symbol_position", kCloseHalf, "SELL 30"},
        {"partly filled close", {working("T1", "SELL", 50, 20)}, "close_symbol_position", kClose, "SELL 70"},
        {"opening side does not count", {working("B1", "BUY", 50)}, "close_symbol_position", kClose, "SELL 100"},
        {"other symbol does not count", {[] { auto o = working("Q1", "SELL", 100); o.instrument = "QQQ"; return o; }()},
         "close_symbol_position", kClose, "SELL 100"},
        {"final order does not count", {[] { auto o = working("T1", "SELL", 100); o.status = "CANCELLED"; return o; }()},
         "close_symbol_position", kClose, "SELL 100"},
        // A cancel the broker never confirms leaves the order counted.
        {"flatten, cancel unconfirmed", {working("T1", "SELL", 100)}, "flatten_positions", kFlatten, working100},
        {"flatten, nothing working", {}, "flatten_positions", kFlatten, "SELL 100"},
    };
    for (const auto& c : cases) {
        shell->gui_state()->gate.clear_holds();
        set({position("XYZ", 100)}, c.orders);
        EXPECT_EQ(outcome(c.command, c.args), c.want) << c.what << " / " << c.command << " " << c.args;
    }
}

// The race of a fill report ahead of its position: the order is done, the
// position still shows the old size. No path may close it again.
TEST_F(Gate, AFilledCloseHoldsTheSymbolUntilThePositionShowsIt) {
    script.broker->place_order_result = std::string("Order 7 submitted");
    set({position("XYZ", 100)});
    ASSERT_EQ(outcome("close_symbol_position", kClose), "SELL 100");

    Order filled = working("300:7", "SELL", 100, 100);
    filled.orderId = "7";
    filled.status = "FILLED";
    set({position("XYZ", 100)}, {filled});
    for (const char* args : {kClose, kCloseHalf, kRowClose}) {
        EXPECT_EQ(outcome("close_symbol_position", args), "Close already working for XYZ: 100 shares") << args;
    }
    EXPECT_EQ(outcome("flatten_positions", kFlatten), "Close already working for XYZ: 100 shares");

    // The trader buys 100 again and its fill is reported, the position still
    // showing 100: that is the true size again, and it closes.
    Order rebuy = working("B2", "BUY", 100, 100);
    rebuy.status = "FILLED";
    set({position("XYZ", 100)}, {filled, rebuy});
    script.broker->place_order_result = std::string("Order 8 submitted");
    EXPECT_EQ(outcome("close_symbol_position", kClose), "SELL 100");
    EXPECT_EQ(outcome("close_symbol_position", kClose), "Close already working for XYZ: 100 shares");

    // The position catches up (through the event stream): the hold ends.
    script.events.send(event::Positions{"A1", {position("XYZ", 0)}});
    EXPECT_TRUE(eventually([&] { return !shell->gui_state()->gate.held("XYZ"); }));
    EXPECT_EQ(sent(), (std::vector<double>{100, 100}));
}

TEST_F(Gate, APartlyFilledCloseNeverLetsASecondCloseGoPastFlat) {
    script.broker->place_order_result = std::string("Order 7 submitted");
    set({position("XYZ", 1000)});
    ASSERT_EQ(outcome("close_symbol_position", kClose), "SELL 1000");

    // 600 filled and shown; 400 still working.
    Order close = working("300:7", "SELL", 1000, 600);
    close.orderId = "7";
    set({position("XYZ", 400)}, {close});
    EXPECT_EQ(outcome("close_symbol_position", kClose), "Close already working for XYZ: 400 shares");
    // The rest filled, the position not yet updated.
    close.filledQuantity = 1000;
    close.remainingQuantity = 0;
    close.status = "FILLED";
    set({position("XYZ", 400)}, {close});
    EXPECT_EQ(outcome("close_symbol_position", kCloseHalf), "Close already working for XYZ: 400 shares");
    EXPECT_EQ(sent(), (std::vector<double>{1000}));
}

// A close whose order never shows (an answer without its id) holds only until
// nothing of the symbol has been working for the hold's bound.
TEST_F(Gate, TheHoldIsBounded) {
    set({position("XYZ", 100)});
    ASSERT_EQ(outcome("close_symbol_position", kClose), "SELL 100");
    EXPECT_EQ(outcome("close_symbol_position", kClose), "Close already working for XYZ: 100 shares");
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(outcome("close_symbol_position", kClose), "SELL 100");
}

// Two closes at once never both size from the same position.
TEST_F(Gate, ConcurrentClosesShareOnePosition) {
    set({position("XYZ", 100)});
    std::vector<std::future<CommandResult>> running;
    for (int i = 0; i < 4; ++i) running.push_back(start(*shell, "close_symbol_position", kClose));
    running.push_back(start(*shell, "flatten_positions", kFlatten));
    for (auto& f : running) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sent(), (std::vector<double>{100}));
}

TEST_F(Gate, FlattenCancelsFirstReportsFailuresAndFollowsItsCloses) {
    Order tp = working("T1", "SELL", 100);
    tp.limitPrice = 195;
    Order bid = working("B1", "BUY", 10);
    set({position("XYZ", 100), position("QQQ", -5)}, {tp, bid});
    // The broker confirms the take-profit's cancel and refuses the bid's.
    script.broker->before_call = [&](const std::string& op) {
        if (op == "cancel_order") {
            const auto calls = script.broker->calls();
            if (calls.back() == "cancel_order(A1, B1)") {
                script.broker->cancel_result = std::unexpected(Error::http("HTTP 400 from U: too late"));
                return;
            }
            script.broker->cancel_result = std::string("Order cancelled");
            auto g = shell->gui_state()->state.lock();
            for (auto& o : (*g)->orders)
                if (o.orderChainId == "T1") o.status = "CANCELLED";
        }
        if (op == "place_order") {
            // The XYZ close is rejected at once; the QQQ close is never reported.
            if (script.broker->calls().back() != "place_order(XYZ)") {
                script.broker->place_order_result = std::string("Order 12 submitted");
                return;
            }
            auto g = shell->gui_state()->state.lock();
            Order r = working("C9", "SELL", 100);
            r.orderId = "C9";
            r.status = "REJECTED";
            r.rejectReason = "no shares to sell";
            (*g)->orders.push_back(r);
        }
    };
    script.broker->place_order_result = std::string(R"({"orderId":"C9","orderChainId":"C9"})");
    auto r = call("flatten_positions", R"({"symbols":null,"account":"A1"})");
    ASSERT_TRUE(r) << r.error();
    const auto j = parse(*r);
    EXPECT_EQ(j["cancelled"], 1);
    EXPECT_EQ(j["cancelFailures"], nlohmann::json::parse(
                                       R"([{"orderChainId":"B1","reason":"HTTP error: HTTP 400 from U: too late"}])"));
    ASSERT_EQ(j["closes"].size(), 2u);
    EXPECT_EQ(j["closes"][0], nlohmann::json::parse(R"({"symbol":"XYZ","side":"SELL","quantity":100.0,)"
                                                    R"("orderChainId":"C9","outcome":"rejected","reason":"no shares to sell"})"));
    EXPECT_EQ(j["closes"][1]["symbol"], "QQQ");
    EXPECT_EQ(j["closes"][1]["side"], "BUY");
    EXPECT_EQ(j["closes"][1]["outcome"], "working");
    // The failed cancel did not stop the close; the cancels went first.
    const auto calls = script.broker->calls();
    const auto first_place = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("place_order"); });
    EXPECT_EQ(std::count_if(calls.begin(), first_place, [](const std::string& c) { return c.starts_with("cancel_order"); }), 2);
}

TEST_F(Gate, OrdersPreparedForAnotherAccountAreRefused) {
    set({position("XYZ", 100)});
    const std::string refused = "Account changed to A1 while this order was prepared for A2; nothing was sent";
    const std::pair<const char*, const char*> cases[] = {
        {"place_order", R"({"symbol":"XYZ","side":"BUY","orderType":"MARKET","quantity":1,"tif":"DAY","account":"A2"})"},
        {"close_symbol_position", R"({"symbol":"XYZ","fraction":1,"account":"A2"})"},
        {"flatten_positions", R"({"symbols":null,"account":"A2"})"},
    };
    for (const auto& [command, args] : cases) EXPECT_EQ(call(command, args).error(), refused) << command;
    EXPECT_THAT(script.broker->placed(), IsEmpty());
    EXPECT_EQ(outcome("place_order", R"({"symbol":"XYZ","side":"BUY","orderType":"MARKET","quantity":1,"tif":"DAY","account":"A1"})"),
              "BUY 1");
}

// An order checked while a switch runs waits for it, and is then refused; a
// close sized from the state's old account is refused until the state follows.
TEST_F(Gate, ASwitchInFlightHoldsOrdersBackAndThenRefusesThem) {
    set({position("XYZ", 100)});
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> switching{false};
    script.broker->before_call = [&](const std::string& op) {
        if (op != "switch_account") return;
        switching = true;
        released.wait();
    };
    auto sw = start(*shell, "switch_account", R"({"accountId":"A2"})");
    ASSERT_TRUE(eventually([&] { return switching.load(); }));
    auto order = start(*shell, "place_order",
                       R"({"symbol":"XYZ","side":"SELL","orderType":"MARKET","quantity":5,"tif":"DAY","account":"A1"})");
    EXPECT_EQ(order.wait_for(200ms), std::future_status::timeout) << "sent while the switch ran";
    release.set_value();
    ASSERT_TRUE(sw.get());
    EXPECT_EQ(order.get().error(), "Account changed to A2 while this order was prepared for A1; nothing was sent");
    // The state still shows A1 (its switch event has not come): a close sized from it is refused.
    EXPECT_EQ(call("close_symbol_position", kClose).error(),
              "Account changed to A2 while this order was prepared for A1; nothing was sent");
    EXPECT_THAT(script.broker->placed(), IsEmpty());
}

TEST_F(Gate, AnAccountChangeEndsTheHolds) {
    set({position("XYZ", 100)});
    ASSERT_EQ(outcome("close_symbol_position", kClose), "SELL 100");
    ASSERT_TRUE(call("switch_account", R"({"accountId":"A2"})"));
    script.events.send(event::AccountSwitched{"A2"});
    script.events.send(event::Positions{"A2", {position("XYZ", 100)}});
    ASSERT_TRUE(eventually([&] { return state_json()["state"]["current_account"]["id"] == "A2"; }));
    ASSERT_TRUE(eventually([&] { return state_json()["state"]["positions"].size() == 1; }));
    EXPECT_EQ(outcome("close_symbol_position", R"({"symbol":"XYZ","fraction":1,"account":"A2"})"), "SELL 100");
}

TEST_F(Gate, AFailedSwitchLeavesOrdersOnTheOldAccount) {
    script.broker->switch_result = std::unexpected(Error::http("HTTP 403 from U: not yours"));
    EXPECT_EQ(call("switch_account", R"({"accountId":"A2"})").error(), "Switch failed: HTTP error: HTTP 403 from U: not yours");
    EXPECT_EQ(outcome("place_order", R"({"symbol":"XYZ","side":"BUY","orderType":"MARKET","quantity":1,"tif":"DAY","account":"A1"})"),
              "BUY 1");
}

}  // namespace
}  // namespace velmora::gui::testing
