// One whole scripted session, checked end to end: the events the page gets,
// the command results, the broker calls and the journal rows.

#include "../support/shell_harness.hpp"

namespace velmora::gui::testing {
namespace {

using ::testing::ElementsAre;

TEST(Scenario, AScriptedSessionFromConnectToDisconnect) {
    TempHome home;
    Script script;
    auto sink = std::make_shared<RecordingSink>();
    ShellOptions o;
    o.connectors.connectors[BrokerType::dxtrade] = script.connect_fn();
    o.pump_timeout = 50ms;
    o.now = [] { return std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + 15h; };
    auto shell = make_shell(test_config(), sink, std::move(o));

    AppState initial;
    initial.accounts = {account("A1", true), account("A2", true)};
    initial.current_account = initial.accounts[0];
    initial.instruments = {instrument("265598", "AAPL", "Apple")};
    initial.connected = true;
    initial.status = "Connected";
    script.initial_state = initial;
    script.broker->positions_result = std::vector<Position>{position("AAPL", 100)};
    script.broker->orders_result = std::vector<Order>{order("1", 1)};

    // connect: status, the first state, the state after the first refresh.
    ASSERT_EQ(run(*shell, "connect").value(), "null");
    ASSERT_TRUE(sink->wait_for(3));

    // The stream: a fill for A1, prices, an order of the other account.
    Order filled = order("1", 2);
    filled.status = "FILLED";
    filled.finalStatus = true;
    script.events.send(event::Orders{"A1", {filled}});
    PriceQuote q;
    q.symbol = "AAPL";
    q.bid = 187.5;
    q.ask = 187.6;
    script.events.send(event::PriceUpdate{q});
    script.events.send(event::Orders{"A2", {order("5", 1)}});
    script.events.send(event::Heartbeat{});
    q.bid = 187.55;
    script.events.send(event::PriceUpdate{q});  // everything before it has been handled once this shows
    ASSERT_TRUE(sink->wait_for(6));

    ASSERT_EQ(run(*shell, "refresh").value(), "null");
    ASSERT_EQ(run(*shell, "place_order",
                  R"({"symbol":"AAPL","side":"SELL","orderType":"LIMIT","quantity":100,"price":190,"tif":"DAY"})")
                  .value(),
              "\"Order placed\"");
    ASSERT_EQ(run(*shell, "close_symbol_position", R"({"symbol":"aapl","fraction":0.5})").value(), "\"Order placed\"");
    ASSERT_EQ(run(*shell, "switch_account", R"({"accountId":"A2"})").value(), "null");
    script.events.send(event::AccountSwitched{"A2"});
    ASSERT_TRUE(sink->wait_for(9));
    // The quotes follow the account once its state is out.
    ASSERT_TRUE(eventually([&] { return script.broker->calls().back() == "subscribe_quotes()"; }));
    ASSERT_EQ(run(*shell, "disconnect").value(), "null");

    auto events = sink->events();
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    EXPECT_THAT(names, ElementsAre("connection-status", "state-update", "state-update",  // connect
                                   "state-update", "state-update", "state-update",      // fill, prices
                                   "state-update",                                      // refresh
                                   "connection-status", "state-update",                 // switch, AccountSwitched
                                   "connection-status"));                               // disconnect
    EXPECT_EQ(events[0].payload, R"({"connected":true,"account":"A1","status":"Connected"})");
    EXPECT_EQ(events[1].payload, fmt::format(R"({{"state":{}}})", to_json_string(initial)));
    auto after_connect = parse(events[2].payload)["state"];
    EXPECT_EQ(after_connect["positions"][0]["quantity"], 100);
    EXPECT_EQ(after_connect["orders"][0]["version"], 1);
    EXPECT_EQ(parse(events[3].payload)["state"]["orders"][0]["status"], "FILLED");
    EXPECT_EQ(parse(events[4].payload)["state"]["prices"]["AAPL"]["ask"], 187.6);
    EXPECT_EQ(parse(events[5].payload)["state"]["prices"]["AAPL"]["bid"], 187.55);
    EXPECT_EQ(parse(events[6].payload)["state"]["orders"][0]["version"], 1);
    EXPECT_EQ(events[7].payload, R"({"connected":true,"account":"A2","status":"Connected"})");
    auto switched = parse(events[8].payload)["state"];
    EXPECT_EQ(switched["current_account"]["id"], "A2");
    EXPECT_EQ(switched["positions"], nlohmann::json::array());
    EXPECT_EQ(events[9].payload, R"({"connected":false,"account":null,"status":"Disconnected"})");

    auto history = fmt::format("request_order_history({}, {})", 1741579200000, 1741618800000);
    // The open AAPL position is quoted once connected; A2 holds nothing to quote.
    EXPECT_THAT(script.broker->calls(),
                ElementsAre("get_positions()", "get_orders()", history, "subscribe_quotes(AAPL)", "get_positions()",
                            "get_orders()", history, "place_order(AAPL)", "place_order(AAPL)", "switch_account(A2)",
                            "subscribe_quotes()", "disconnect()"));
    auto placed = script.broker->placed();
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].position_effect, "CLOSING");
    EXPECT_EQ(placed[0].instrument_id, "265598");
    EXPECT_EQ(placed[0].price, 190);
    EXPECT_EQ(placed[1].side, "SELL");
    EXPECT_EQ(placed[1].order_type, "MARKET");
    EXPECT_EQ(placed[1].quantity, 50);
    EXPECT_EQ(placed[1].tif, "DAY");
    EXPECT_EQ(placed[1].position_effect, "CLOSING");
    EXPECT_EQ(placed[1].instrument_id, "265598");

    // The journal: the refresh's v1 was reported again by the second refresh and
    // replaced (new id); the fill and the other account's order stay.
    auto journal = [&] {
        return query(home.db_path(), "SELECT id, account_id, order_id, version, final_status FROM orders ORDER BY id",
                     /*quiet=*/true);
    };
    const std::vector<Row> expected = {Row{"2", "A1", "1", "2", "1"}, Row{"3", "A2", "5", "1", std::nullopt},
                                       Row{"4", "A1", "1", "1", std::nullopt}};
    EXPECT_TRUE(eventually([&] { return journal() == expected; })) << ::testing::PrintToString(journal());

    auto state = parse(run(*shell, "get_state").value());
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(state["account"], "A2");
}

}  // namespace
}  // namespace velmora::gui::testing
