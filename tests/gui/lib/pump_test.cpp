// The event pump: what each event leads to, the order log, and how the pump ends.

#include "../support/shell_harness.hpp"
#include "lib/event_forwarding.hpp"

namespace velmora::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Pump = ShellTest;

event::PriceUpdate price(std::string symbol, double bid) {
    PriceQuote q;
    q.symbol = std::move(symbol);
    q.bid = bid;
    return event::PriceUpdate{q};
}

ShortLocateRequest locate(std::string id) {
    ShortLocateRequest r;
    r.id = std::move(id);
    r.symbol = "GME";
    r.requestedQuantity = 300;
    r.destination = "LOCX";
    r.status = ShortLocateStatus::Quoted;
    r.quote = ShortLocateQuote{300, 0.02, 6, "2025-03-10T15:00:00Z"};
    r.createdAt = "2025-03-10T14:59:00Z";
    return r;
}

TEST_F(Pump, EventsThatChangeNothingSendNothing) {
    connect(state_with_account("A1"));
    script.events.send(event::Heartbeat{});
    script.events.send(event::DepthUpdate{"AAPL", {{1.0, 100, {}}}, {}});
    script.events.send(event::Trade{"AAPL", 1, 1.0, 10, ""});
    script.events.send(event::UserSettings{{{"k", "v"}}});
    script.events.send(event::DefaultRoutes{});
    script.events.send(event::Positions{"B2", {position("AAPL", 5)}});  // another account
    script.events.send(price("AAPL", 187.25));                            // the marker
    ASSERT_TRUE(sink->wait_for(1));
    std::this_thread::sleep_for(20ms);  // nothing else may trickle in
    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "state-update");
    auto state = parse(events[0].payload)["state"];
    EXPECT_EQ(state["prices"]["AAPL"]["bid"], 187.25);
    EXPECT_THAT(state["positions"], IsEmpty());
}

TEST_F(Pump, ShortLocateEventsAreForwarded) {
    connect(state_with_account("A1"));
    script.events.send(event::ShortLocateDestinations{{"LOCX", "LOCY"}});
    script.events.send(event::ShortLocateUpdate{locate("L1")});
    ASSERT_TRUE(sink->wait_for(3));
    auto events = sink->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "short-locate-destinations");
    EXPECT_EQ(events[0].payload, R"(["LOCX","LOCY"])");
    EXPECT_EQ(events[1].name, "short-locate-update");
    EXPECT_EQ(events[1].payload, to_json_string(locate("L1")));
    EXPECT_EQ(events[2].name, "state-update");
    EXPECT_EQ(parse(events[2].payload)["state"]["short_locate_requests"][0]["status"], "QUOTED");
    EXPECT_EQ(call("get_short_locate_destinations").value(), R"(["LOCX","LOCY"])");
}

TEST_F(Pump, EveryOrderReportIsJournalledWhicheverAccountItIsFor) {
    connect(state_with_account("A1"));
    script.events.send(event::Orders{"B2", {order("900", 1)}});  // not shown, still logged
    script.events.send(event::Orders{"A1", {order("100", 1), order("101", 1)}});
    ASSERT_TRUE(sink->wait_for(1));
    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(parse(events[0].payload)["state"]["orders"].size(), 2u);

    shell->drain_order_log(5s);
    EXPECT_THAT(query(home.db_path(), "SELECT account_id, order_id FROM orders ORDER BY id"),
                ElementsAre(Row{"B2", "900"}, Row{"A1", "100"}, Row{"A1", "101"}));
}

TEST_F(Pump, TheExitDrainAlsoWaitsForTheLoggerADisconnectShutDown) {
    connect(state_with_account("A1"));
    std::vector<Order> many;
    for (int i = 0; i < 2000; ++i) many.push_back(order(std::to_string(i), 1));
    script.events.send(event::Orders{"A1", many});
    ASSERT_TRUE(sink->wait_for(1));  // queued for the journal before it was folded
    ASSERT_TRUE(call("disconnect"));
    shell->drain_order_log(30s);
    EXPECT_EQ(query(home.db_path(), "SELECT count(*) FROM orders"), (std::vector<Row>{Row{"2000"}}));
}

TEST_F(Pump, ARefreshAndTheFoldOfAnOrdersEventNeverWaitForEachOther) {
    connect(state_with_account("A1"));
    script.broker->orders_result = std::vector<Order>{order("2", 1)};
    GuiState& st = *shell->gui_state();
    std::future<CommandResult> refresh;
    {
        // While the journal is held here, the pump queues for it with an
        // Orders event, then the refresh does, holding the state. The pump
        // gets the journal first and must let go of it before it takes the
        // state, or the two wait for each other for ever.
        auto journal = st.order_logger.lock();
        ASSERT_TRUE(script.events.send(event::Orders{"A1", {order("1", 1)}}));
        ASSERT_TRUE(eventually([&] { return st.order_logger.waiting() == 1; }, 10s));
        refresh = start(*shell, "refresh");
        ASSERT_TRUE(eventually([&] { return st.order_logger.waiting() == 2; }, 10s));
    }
    ASSERT_EQ(refresh.wait_for(10s), std::future_status::ready) << "the refresh and the pump wait for each other";
    EXPECT_EQ(refresh.get().value(), "null");
    ASSERT_TRUE(sink->wait_for(2));  // the refresh's state and the pump's

    shell->drain_order_log(5s);
    EXPECT_THAT(query(home.db_path(), "SELECT order_id FROM orders ORDER BY id"), ElementsAre(Row{"1"}, Row{"2"}));
    // The refresh held the state first; the pump's report came after it.
    auto orders = state_json()["state"]["orders"];
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["orderId"], "1");
}

TEST_F(Pump, AccountChangesShowAtOnce) {
    AppState s = state_with_account("A1");
    s.accounts.push_back(account("A2", true));
    connect(s);
    AccountMetrics m;
    m.equity = 5000;
    script.events.send(event::AccountMetrics{"A2", m});  // cached, not shown
    script.events.send(event::AccountSwitched{"A2"});
    ASSERT_TRUE(sink->wait_for(1));
    auto state = parse(sink->events()[0].payload)["state"];
    EXPECT_EQ(state["current_account"]["id"], "A2");
    EXPECT_EQ(state["metrics"]["equity"], 5000);
    EXPECT_EQ(state_json()["account"], "A2");
}

TEST_F(Pump, AnIdlePumpEndsWithinItsTimeoutAfterDisconnect) {
    connect(state_with_account("A1"));
    EXPECT_TRUE(script.events.receiver_alive());
    ASSERT_TRUE(call("disconnect"));
    // The pump drops its receiving end when it ends.
    EXPECT_TRUE(eventually([&] { return !script.events.receiver_alive(); }, 2s));
}

TEST_F(Pump, AnEventAfterTheStopFlagIsNotFolded) {
    make_shell(test_config(), std::chrono::minutes(1));  // the pump only wakes for an event
    connect(state_with_account("A1"));
    ASSERT_TRUE(call("disconnect"));
    sink->clear();
    ASSERT_TRUE(script.events.send(price("AAPL", 1.0)));
    ASSERT_TRUE(eventually([&] { return !script.events.receiver_alive(); }, 5s));
    EXPECT_THAT(sink->events(), IsEmpty());
    EXPECT_EQ(state_json()["state"]["prices"], nlohmann::json::object());
}

TEST_F(Pump, AQuickReconnectEndsTheEarlierSessionsPump) {
    make_shell(test_config(), std::chrono::minutes(1));  // the pump only wakes for an event
    connect(state_with_account("A1"));
    EventSender earlier = script.events;
    ASSERT_TRUE(call("disconnect"));
    connect(state_with_account("A1"));  // before the earlier pump has woken up
    ASSERT_TRUE(earlier.send(price("AAPL", 1.0)));
    ASSERT_TRUE(eventually([&] { return !earlier.receiver_alive(); }, 5s));
    EXPECT_THAT(sink->events(), IsEmpty());
    EXPECT_EQ(state_json()["state"]["prices"], nlohmann::json::object());

    // The new session's own stream is still folded.
    ASSERT_TRUE(script.events.send(price("AAPL", 2.0)));
    ASSERT_TRUE(sink->wait_for(1));
    EXPECT_EQ(state_json()["state"]["prices"]["AAPL"]["bid"], 2.0);

    // Wake the pump so that it ends now rather than at its timeout.
    ASSERT_TRUE(call("disconnect"));
    script.events.send(event::Heartbeat{});
}

TEST_F(Pump, AStreamThatCannotStartLeavesTheSessionUp) {
    script.start_error = Error::websocket("handshake refused");
    connect(state_with_account("A1"));
    EXPECT_TRUE(eventually([&] { return !script.events.receiver_alive(); }, 2s));
    EXPECT_EQ(state_json()["connected"], true);
    EXPECT_EQ(call("cancel_order", R"({"orderChainId":"C1"})").value(), "\"Order cancelled\"");
}

}  // namespace
}  // namespace velmora::gui::testing
