// The refresh routine and the trading-day window of the order history.

#include <date/tz.h>

#include "../support/shell_harness.hpp"
#include "lib/event_forwarding.hpp"

namespace velmora::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono;

// Checks the start of the history window against fixed UTC instants, then runs the refresh command
// against a scripted broker. The shell tests connect first, since refresh does nothing without a
// session, and set the broker's answers before or after that connect depending on whether its own
// refresh should see them. What counts afterwards is the events in the sink, the broker's recorded
// calls, the text on stderr and the rows in the order database.
sys_time<milliseconds> utc(int y, unsigned m, unsigned d, int h, int min = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

std::int64_t ms(sys_time<milliseconds> t) { return t.time_since_epoch().count(); }

TEST(HistoryWindow, StartsAtMidnightInNewYork) {
    struct Case {
        sys_time<milliseconds> now;
        sys_time<milliseconds> start;
    };
    // The offset is the one in force at midnight, not at now. In the first case it is 23:30 at
    // UTC-4 in New York, but midnight of the 9th was still at UTC-5, hence 05:00 UTC. The last
    // case is 23:59 on the 14th there, so the window opens on the 14th.
    const Case cases[] = {
        // Daylight time began at 07:00 UTC on 9 March 2025; 03:30 UTC on the 10th is still the 9th there.
        {utc(2025, 3, 10, 3, 30), utc(2025, 3, 9, 5)},
        {utc(2025, 3, 10, 12), utc(2025, 3, 10, 4)},
        {utc(2025, 1, 15, 18), utc(2025, 1, 15, 5)},  // plain winter day
        {utc(2025, 1, 15, 4, 59), utc(2025, 1, 14, 5)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order_history_window(c.now), (HistoryWindow{ms(c.start), ms(c.now)}));
    }
}

TEST(HistoryWindow, MidnightThatDoesNotExistFallsBackEighteenHours) {
    // Havana moves from 00:00 straight to 01:00 on 9 March 2025.
    auto* havana = date::locate_zone("America/Havana");
    // 08:00 in Havana, on a day without a midnight. The window then starts at 18:00 UTC on 8
    // March.
    auto now = utc(2025, 3, 9, 12);
    EXPECT_EQ(order_history_window(now, *havana), (HistoryWindow{ms(now - hours(18)), ms(now)}));
    // And midnight happens twice on 2 November 2025: the earlier one counts (00:00 CDT).
    auto later = utc(2025, 11, 2, 12);
    // 00:00 comes at 04:00 UTC and again at 05:00 UTC. Taking the first keeps the repeated hour
    // inside the window.
    EXPECT_EQ(order_history_window(later, *havana), (HistoryWindow{ms(utc(2025, 11, 2, 4)), ms(later)}));
}

using Refresh = ShellTest;

TEST_F(Refresh, WithoutASessionNothingHappens) {
    make_shell();
    EXPECT_EQ(call("refresh").value(), "null");
    EXPECT_THAT(sink->events(), IsEmpty());
}

TEST_F(Refresh, ReplacesPositionsAndOrdersAndAsksForTodaysHistory) {
    connect(state_with_account("A1"));
    Order o = order("55", 2);
    // The row expected at the end carries A1: the journal files an order under the session's
    // account, not under the one named in the order.
    o.account = "SOMEONE-ELSE";
    script.broker->positions_result = std::vector<Position>{position("AAPL", 10), position("MSFT", -3)};
    script.broker->orders_result = std::vector<Order>{o};
    // 23:30 on the 9th in New York, so the history request must start at 05:00 UTC on the 9th
    // although the UTC date is already the 10th.
    now = utc(2025, 3, 10, 3, 30);
    EXPECT_EQ(call("refresh").value(), "null");

    ASSERT_EQ(sink->events().size(), 1u);
    auto state = parse(sink->events()[0].payload)["state"];
    EXPECT_EQ(state["positions"].size(), 2u);
    EXPECT_EQ(state["orders"][0]["orderId"], "55");
    EXPECT_THAT(script.broker->calls(),
                ::testing::Contains(fmt::format("request_order_history({}, {})", ms(utc(2025, 3, 9, 5)), ms(time_point_cast<milliseconds>(now)))));

    // The logger writes behind the command, so its queue is drained before the table is read.
    shell->drain_order_log(5s);
    EXPECT_THAT(query(home.db_path(), "SELECT account_id, order_id, version FROM orders"),
                ElementsAre(Row{"A1", "55", "2"}));
}

TEST_F(Refresh, EmptyAnswersClearTheLists) {
    // Set before the connect so that its own refresh fills the lists; otherwise there would be
    // nothing to clear.
    script.broker->positions_result = std::vector<Position>{position("AAPL", 1)};
    script.broker->orders_result = std::vector<Order>{order("1", 1)};
    connect(state_with_account("A1"));
    ASSERT_EQ(state_json()["state"]["positions"].size(), 1u);
    // A broker whose positions and orders only come on the stream answers empty lists.
    script.broker->positions_result = std::vector<Position>{};
    script.broker->orders_result = std::vector<Order>{};
    EXPECT_EQ(call("refresh").value(), "null");
    auto state = parse(sink->events().at(0).payload)["state"];
    EXPECT_THAT(state["positions"], IsEmpty());
    EXPECT_THAT(state["orders"], IsEmpty());
}

TEST_F(Refresh, FailuresAreWrittenAndTheStateIsStillSent) {
    script.broker->positions_result = std::vector<Position>{position("AAPL", 1)};
    connect(state_with_account("A1"));
    // Changed after the connect, whose refresh has already stored the AAPL position that must
    // survive.
    script.broker->positions_result = std::unexpected(Error::http("p down"));
    script.broker->orders_result = std::unexpected(Error::http("o down"));
    script.broker->history_result = std::unexpected(Error::http("h down"));
    StderrCapture err;
    EXPECT_EQ(call("refresh").value(), "null");
    auto text = err.text();
    // One failed call does not stop the next: three failures leave three lines.
    EXPECT_THAT(text, HasSubstr("[refresh] get_positions failed: HTTP error: p down\n"));
    EXPECT_THAT(text, HasSubstr("[refresh] get_orders failed: HTTP error: o down\n"));
    EXPECT_THAT(text, HasSubstr("[refresh] request_order_history failed: HTTP error: h down\n"));
    ASSERT_EQ(sink->events().size(), 1u);
    // A failed call keeps the old list, while an empty answer replaces it.
    EXPECT_EQ(parse(sink->events()[0].payload)["state"]["positions"].size(), 1u);
}

TEST_F(Refresh, AWorkerThatEndsAbnormallySendsNothing) {
    connect(state_with_account("A1"));
    // An exception, unlike a returned Error, ends the worker, so no state goes out; the command
    // still answers null.
    script.broker->before_call = [](const std::string& op) {
        if (op == "get_orders") throw std::runtime_error("lost");
    };
    StderrCapture err;
    EXPECT_EQ(call("refresh").value(), "null");
    EXPECT_THAT(err.text(), HasSubstr("[refresh] task join error: task ended abnormally: lost\n"));
    EXPECT_THAT(sink->events(), IsEmpty());
}

TEST_F(Refresh, AnswersOfAnAccountSwitchedAwayFromAreDropped) {
    AppState s = state_with_account("A1");
    s.accounts.push_back(account("A2", true));
    connect(s);
    // Makes the wait in the hook count from zero, so that the switch's own event satisfies it.
    sink->clear();
    script.broker->positions_result = std::vector<Position>{position("AAPL", 100)};
    script.broker->orders_result = std::vector<Order>{order("7", 1)};
    // The switch lands while the broker calls of the refresh run.
    script.broker->before_call = [this](const std::string& op) {
        if (op != "get_orders") return;
        script.events.send(event::AccountSwitched{"A2"});
        // Holds get_orders until the switch has been handled, so the answers for A1 surely arrive
        // when A2 is current.
        ASSERT_TRUE(sink->wait_for(1));
    };
    StderrCapture err;
    EXPECT_EQ(call("refresh").value(), "null");
    EXPECT_THAT(err.text(), HasSubstr("[refresh] account changed from Some(\"A1\") to Some(\"A2\") during the "
                                      "refresh; its results are dropped\n"));

    auto state = state_json()["state"];
    EXPECT_EQ(state["current_account"]["id"], "A2");
    EXPECT_THAT(state["positions"], IsEmpty()) << "A1's position must not appear under A2";
    EXPECT_THAT(state["orders"], IsEmpty());
    ASSERT_TRUE(call("disconnect"));
    shell->drain_order_log(5s);
    // The dropped order must not reach the journal under either account.
    EXPECT_THAT(query(home.db_path(), "SELECT account_id FROM orders", true), IsEmpty());
}

}  // namespace
}  // namespace velmora::gui::testing
