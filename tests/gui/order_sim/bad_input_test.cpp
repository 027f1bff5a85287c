// Order input that no broker may see, through the command layer against the
// simulator on both fronts: each is refused with the field named, and the
// simulator's book (and, over TWS, its request trace) shows nothing arrived.

#include "sim_shell.hpp"

#include "../../support/ibkr_timings.hpp"

namespace velmora::gui::testing {
namespace {

// A table of faulty commands is run through the shell against the simulator's TWS and DXtrade
// fronts, and each must fail with its exact error text. The tests then look at the simulator's
// side to see that no order arrived. Each test ends by placing one good order that must show up
// there, which proves that the empty result before it was not just a blind check. The shell has to
// be connected first, and it is shut down before the simulator stops.
struct BadInput {
    const char* command;
    const char* args;
    const char* error;
};

// The error is compared in full, so the text is part of what is tested, down to how numbers print
// (-5, -1.5). A null price counts as missing, not as 0; the side is case-sensitive; a symbol of
// one space counts as none. The modify row names an order that does not exist, so it gets the
// lookup's error without the "Order refused" prefix.
const BadInput kBadInputs[] = {
    // The fault once seen on DXtrade: sent as a buy of 5, and filled.
    {"place_order", R"({"symbol":"XYZ","side":"BUY","orderType":"MARKET","quantity":-5,"tif":"DAY"})",
     "Order refused: quantity must be above 0, not -5"},
    {"place_order", R"({"symbol":"XYZ","side":"BUY","orderType":"LIMIT","quantity":0,"price":10,"tif":"DAY"})",
     "Order refused: quantity must be above 0, not 0"},
    {"place_order", R"({"symbol":"XYZ","side":"BUY","orderType":"LIMIT","quantity":5,"price":-1.5,"tif":"DAY"})",
     "Order refused: price must be above 0, not -1.5"},
    {"place_order", R"({"symbol":"XYZ","side":"SELL","orderType":"LIMIT","quantity":5,"price":null,"tif":"DAY"})",
     "Order refused: a LIMIT order needs a price"},
    {"place_order",
     R"({"symbol":"XYZ","side":"SELL","orderType":"STOP_LIMIT","quantity":5,"price":180,"stopPrice":0,"tif":"DAY"})",
     "Order refused: stop price must be above 0, not 0"},
    {"place_order", R"({"symbol":"XYZ","side":"SELL","orderType":"STOP_MARKET","quantity":5,"tif":"DAY"})",
     "Order refused: a STOP_MARKET order needs a stop price"},
    {"place_order",
     R"({"symbol":"XYZ","side":"SELL","orderType":"STOP_MARKET","quantity":5,"stopPrice":-3,"tif":"DAY"})",
     "Order refused: stop price must be above 0, not -3"},
    {"place_order",
     R"({"symbol":"XYZ","side":"SELL","orderType":"STOP_LIMIT","quantity":5,"stopPrice":180,"tif":"DAY"})",
     "Order refused: a STOP_LIMIT order needs a price"},
    {"place_order",
     R"({"symbol":"XYZ","side":"BUY","orderType":"LIMIT","quantity":5,"price":10,"stopPrice":9,"tif":"DAY"})",
     "Order refused: a LIMIT order takes no stop price"},
    {"place_order", R"({"symbol":"XYZ","side":"BUY","orderType":"STOPLOSS","quantity":5,"stopPrice":9,"tif":"DAY"})",
     "Order refused: order type must be MARKET, LIMIT, STOP_MARKET or STOP_LIMIT, not \"STOPLOSS\""},
    {"modify_order", R"({"orderChainId":"999","stopPrice":5})", "No working order 999"},
    {"place_order", R"({"symbol":"XYZ","side":"buy","orderType":"MARKET","quantity":5,"tif":"DAY"})",
     "Order refused: side must be BUY or SELL, not \"buy\""},
    {"place_order", R"({"symbol":"XYZ","side":"","orderType":"MARKET","quantity":5,"tif":"DAY"})",
     "Order refused: side must be BUY or SELL, not \"\""},
    {"place_order", R"({"symbol":" ","side":"BUY","orderType":"MARKET","quantity":5,"tif":"DAY"})",
     "Order refused: no symbol given"},
    {"close_symbol_position", R"({"symbol":"XYZ","fraction":1,"price":-2})",
     "Order refused: price must be above 0, not -2"},
    {"close_symbol_position", R"({"symbol":"XYZ","fraction":0.5,"price":0})",
     "Order refused: price must be above 0, not 0"},
};

// On the TWS front, where XYZ is priced at 190, a buy limited to 50 rests in the book instead of
// filling.
constexpr const char* kGoodOrder =
    R"({"symbol":"XYZ","side":"BUY","orderType":"LIMIT","quantity":1,"price":50,"tif":"DAY"})";

void expect_all_refused(Shell& shell) {
    for (const auto& c : kBadInputs) {
        auto r = run(shell, c.command, c.args);
        // A command that wrongly succeeds stops this helper but not the test that called it, which
        // still goes on to check the simulator. The answer is read from r only when the assertion
        // fails, which is when r holds one.
        ASSERT_FALSE(r) << c.command << " " << c.args << " answered " << *r;
        // EXPECT, so that one wrong message does not hide the rows after it.
        EXPECT_EQ(r.error(), c.error) << c.args;
    }
}

TEST(BadOrderInput, NeverReachesTheTwsFront) {
    TempHome home;
    sim::TwsSimOptions so;
    so.accounts = {kSimAccount};
    // The two close rows need a holding in XYZ; without one they could be refused for a reason
    // other than their price.
    so.positions = {{kSimAccount, "XYZ", 100, 185.25}};
    so.log = false;
    sim::TwsServer sim(so);
    ASSERT_TRUE(sim.start());
    sim.set_price("XYZ", 190);
    Config c;
    ShellOptions o;
    // Fills in both the config and the options, so it has to run before they are moved into
    // make_shell.
    use_tws_front(c, o, sim.port(), 301, velmora::test::fast_ibkr_timings());
    o.pump_timeout = 50ms;
    auto sink = std::make_shared<RecordingSink>();
    auto shell = make_shell(std::move(c), sink, std::move(o));
    ASSERT_TRUE(run(*shell, "connect"));

    expect_all_refused(*shell);
    // 3 is the request number of placeOrder in the TWS protocol. The trace is checked as well as
    // the book because an order the gateway read and then turned down could be missing from the
    // book.
    EXPECT_EQ(sim.request_count(3), 0u) << "a placeOrder reached the gateway";
    EXPECT_TRUE(sim.market().orders(kSimAccount).empty());

    // The trace does count what does go out.
    ASSERT_TRUE(run(*shell, "place_order", kGoodOrder));
    // The gateway reads it a moment after the answer.
    EXPECT_TRUE(eventually([&] { return sim.request_count(3) == 1u; }));
    ASSERT_TRUE(run(*shell, "disconnect"));
    shell->drain_order_log(5s);
    shell.reset();
    // The simulator notices the closed connection in its own time, so the session count is polled
    // before the simulator is stopped.
    EXPECT_TRUE(eventually([&] { return sim.session_count() == 0; }));
    sim.stop();
}

TEST(BadOrderInput, NeverReachesTheDxtradeFront) {
    TempHome home;
    sim::MarketOptions mo;
    mo.accounts = {{kSimAccount, true, 100000}};
    mo.positions = {{kSimAccount, "XYZ", 100, 185.25}};
    // The market is the test's own object, handed to the server, so the book can be read directly
    // without a request over the wire. It is declared first and so outlives the server.
    sim::Market market(mo);
    sim::DxTradeOptions dxo;
    dxo.log = false;
    sim::DxTradeServer server(market, dxo);
    ASSERT_TRUE(server.start());
    Config c;
    c.broker.broker_type = BrokerType::dxtrade;
    c.broker.base_url = server.base_url();
    c.account.id = kSimAccount;
    ShellOptions o;
    // Registers a DXtrade connector that differs in its connect options, so the test does not wait
    // out the normal timings.
    o.connectors.connectors[BrokerType::dxtrade] = [](const Config& cfg) {
        return dxtrade::connect_with(cfg, fast_dxtrade_connect());
    };
    o.pump_timeout = 50ms;
    auto sink = std::make_shared<RecordingSink>();
    auto shell = make_shell(std::move(c), sink, std::move(o));
    StderrCapture quiet;  // the connector's wire lines
    ASSERT_TRUE(run(*shell, "connect"));
    // The close rows need a position to size from; what is tested is that
    // the gate stops them before the broker.
    shell->gui_state()->state.lock()->value().positions = {position("XYZ", 100)};

    expect_all_refused(*shell);
    EXPECT_TRUE(market.orders(kSimAccount).empty()) << "an order reached the platform";

    ASSERT_TRUE(run(*shell, "place_order", kGoodOrder));
    // Exactly one order also shows that none of the refused ones turned up late. Unlike on the TWS
    // front there is no polling: the order must be in the book by the time the command answers.
    EXPECT_EQ(market.orders(kSimAccount).size(), 1u);
    ASSERT_TRUE(run(*shell, "disconnect"));
    shell->drain_order_log(5s);
    shell.reset();
    // Stopped last, when the shell that talks to it is already gone.
    server.stop();
}

}  // namespace
}  // namespace velmora::gui::testing
