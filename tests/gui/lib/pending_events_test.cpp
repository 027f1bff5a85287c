// Which state-updates may give way to a later one on their way to the page.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "lib/payloads.hpp"
#include "lib/pending_events.hpp"
#include "state.hpp"

using namespace velmora;
using namespace velmora::gui;

namespace {

std::string state_payload(AppState& s) { return "{\"state\":" + to_json_string(s) + "}"; }

TEST(PendingEvents, AStateGivesWayOnlyToOneCarryingItsOrdersAndLocates) {
    AppState s;
    s.apply(event::Orders{"", {Order{.status = "WORKING", .orderChainId = "1"}}});
    PendingEvents q;
    q.push_state_update(s.json());
    // Quotes and figures are latest values: each newer state replaces the last.
    s.apply(event::PriceUpdate{PriceQuote{.symbol = "X", .bid = 1.0}});
    q.push_state_update(s.json());
    s.apply(event::AccountMetrics{"", AccountMetrics{.equity = 5.0}});
    q.push_state_update(s.json());
    ASSERT_EQ(q.size(), 1u);
    const std::string with_order_1 = state_payload(s);

    // The broker reports order 2 alone: the state with order 1's report stays.
    s.apply(event::Orders{"", {Order{.status = "FILLED", .orderChainId = "2"}}});
    q.push_state_update(s.json());
    ASSERT_EQ(q.size(), 2u);
    // So does the one before a locate change.
    const std::string with_order_2 = state_payload(s);
    s.apply(event::ShortLocateUpdate{ShortLocateRequest{.id = "L1", .symbol = "X"}});
    q.push_state_update(s.json());
    const std::string with_locate = state_payload(s);

    // Another event between two states keeps both where they were.
    q.push("short-locate-update", "{}");
    s.apply(event::PriceUpdate{PriceQuote{.symbol = "X", .bid = 2.0}});
    q.push_state_update(s.json());
    const std::string last = state_payload(s);

    auto batch = q.take();
    EXPECT_TRUE(q.empty());
    ASSERT_EQ(batch.size(), 5u);
    EXPECT_EQ(batch[0], std::make_pair(std::string("state-update"), with_order_1));
    EXPECT_EQ(batch[1], std::make_pair(std::string("state-update"), with_order_2));
    EXPECT_EQ(batch[2], std::make_pair(std::string("state-update"), with_locate));
    EXPECT_EQ(batch[3], std::make_pair(std::string("short-locate-update"), std::string("{}")));
    EXPECT_EQ(batch[4], std::make_pair(std::string("state-update"), last));
}

TEST(PendingEvents, StatesOfAnotherSessionNeverReplaceEachOther) {
    // A new connect's state is built apart from the old one: even with equal
    // orders its pieces are its own, so the old session's last state stays.
    AppState old_session, new_session;
    old_session.apply(event::Orders{"", {Order{.orderChainId = "1"}}});
    new_session.apply(event::Orders{"", {Order{.orderChainId = "1"}}});
    PendingEvents q;
    q.push_state_update(old_session.json());
    q.push_state_update(new_session.json());
    EXPECT_EQ(q.size(), 2u);
}

}  // namespace

namespace {

TEST(PendingEvents, ADepthPictureReplacesTheWaitingOneOfItsSymbolAndPrintsJoinOneBatch) {
    PendingEvents q;
    q.push_depth_update("XYZ", "xyz-1");
    q.push_print("p1");
    q.push("connection-status", "{}");
    q.push_depth_update("XYZ", "xyz-2");  // where xyz-1 waited
    q.push_depth_update("ABC", "abc-1");
    q.push_print("p2");  // joins the waiting batch, after p1
    auto batch = q.take();
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(batch, (std::vector<P>{{"depth-update", "xyz-2"},
                                     {"time-and-sales", R"({"prints":[p1,p2]})"},
                                     {"connection-status", "{}"},
                                     {"depth-update", "abc-1"}}));
    // Once taken, the next print starts a batch of its own.
    q.push_print("p3");
    EXPECT_EQ(q.take(), (std::vector<P>{{"time-and-sales", R"({"prints":[p3]})"}}));
}

TEST(PendingEvents, AStateStillGivesWayWhenOnlyMarketDataCameAfterIt) {
    AppState s;
    PendingEvents q;
    q.push_state_update(s.json());
    q.push_print("p1");
    q.push_depth_update("XYZ", "xyz");
    s.apply(event::PriceUpdate{PriceQuote{.symbol = "X", .bid = 1.0}});
    q.push_state_update(s.json());
    auto batch = q.take();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0], std::make_pair(std::string("state-update"), state_payload(s)));
    EXPECT_EQ(batch[1].first, "time-and-sales");
    EXPECT_EQ(batch[2].first, "depth-update");
}

}  // namespace
