// Folding broker events into the application state, and its JSON form.

#include <gtest/gtest.h>

// Records are built with designated initializers that name only the members
// a case needs; the rest are meant to stay absent.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdlib>

#include "../support/stderr_capture.hpp"
#include "debug.hpp"
#include "state.hpp"

using namespace velmora;
using nlohmann::json;

namespace {

// The "[state]" lines are checked below, so this binary runs with the core's
// debug switch on (it is read once, at first use).
const bool kDebugOn = [] {
    ::setenv("VELMORA_DEBUG", "1", 1);
    // Calling setenv from an initializer puts the variable in place before a test body can cause
    // the first read. Its last argument of 1 replaces a value inherited from the environment.
    return true;
}();

// Two calls with the same id give equal records, which lets a test compare a whole account with
// account("A2") instead of checking members one by one.
Account account(const std::string& id) { return Account{.id = id, .paperMoney = true}; }

// Code and id are derived from the chain but differ from each other, so chain "1" gives "code-1"
// and "id-1" and a rejection can be aimed at either member. Instrument and status stay absent
// unless given, which the symbol rule for rejections depends on.
Order order(const std::string& chain, std::optional<std::string> instrument = std::nullopt,
            std::optional<std::string> status = std::nullopt) {
    Order o;
    o.orderChainId = chain;
    o.orderCode = "code-" + chain;
    o.orderId = "id-" + chain;
    o.instrument = std::move(instrument);
    o.status = std::move(status);
    return o;
}

// The key is created only when an instrument id is given. A position without a key and one whose
// key finds no instrument are separate cases in the symbol tests.
Position position(const std::string& uid, std::optional<std::string> instrument_id = std::nullopt,
                  std::optional<std::string> symbol = std::nullopt) {
    Position p;
    p.uid = uid;
    if (instrument_id) p.positionKey = PositionKey{.instrumentId = instrument_id};
    p.symbol = std::move(symbol);
    return p;
}

// Equity alone is enough to tell whose figures are shown; the tests give each account a different
// number.
AccountMetrics figures(double equity) { return AccountMetrics{.equity = equity}; }

// A state with accounts A1 (current) and A2.
AppState with_accounts() {
    // The accounts arrive through an event instead of being assigned, so the state has gone
    // through the same account change as in real use. Orders, positions and metrics are still
    // empty afterwards.
    AppState s;
    s.apply(event::Accounts{account("A1"), {account("A1"), account("A2")}});
    return s;
}

// Reduces positions to their ids so that one comparison covers both count and order; an absent uid
// becomes "?" and still takes its place.
std::vector<std::string> uids(const std::vector<Position>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.uid.value_or("?"));
    return out;
}

}  // namespace

TEST(AppStateJson, NewStateIsWrittenWithItsInitialValues) {
    ASSERT_TRUE(kDebugOn);
    // Compared as text because the page receives text: absent records are written as null and not
    // left out, empty lists as [], and prices as an object even when there are none.
    EXPECT_EQ(to_json_string(AppState{}),
              R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],)"
              R"("instruments":[],"prices":{},"connected":false,"status":"Disconnected",)"
              R"("short_locate_requests":[]})");
}

TEST(AppStateJson, TenMembersInOrderAndNothingElse) {
    // Settings, locate destinations, the metrics cache and the order buffer are filled as well, so
    // that their absence from the output is really tested and not just due to their being empty.
    AppState s = with_accounts();
    s.apply(event::AccountMetrics{"A1", figures(100)});
    s.apply(event::PriceUpdate{PriceQuote{.symbol = "MSFT", .bid = 2}});
    s.apply(event::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 1}});
    s.apply(event::UserSettings{{{"k", "v"}}});
    s.apply(event::ShortLocateDestinations{{"LOC"}});
    s.metrics_cache["A2"] = figures(5);
    s.buffered_orders["A3"] = {order("x")};
    const json j = json::parse(to_json_string(s));
    std::vector<std::string> keys;
    // A parsed json object sorts its keys, so the written order can only be seen while parsing.
    // Depth 1 picks the keys of the outermost object and skips those inside accounts or quotes;
    // returning true keeps the value in the result.
    json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& v) {
        if (depth == 1 && ev == json::parse_event_t::key) keys.push_back(v.get<std::string>());
        return true;
    };
    const json parsed = json::parse(to_json_string(s), cb);
    (void)parsed;
    EXPECT_EQ(keys, (std::vector<std::string>{"current_account", "accounts", "metrics", "positions",
                                              "orders", "instruments", "prices", "connected", "status",
                                              "short_locate_requests"}));
    EXPECT_EQ(j["current_account"]["id"], "A1");
    // json compares numbers by value, so this holds whether the figure was written as 100 or
    // 100.0.
    EXPECT_EQ(j["metrics"]["equity"], 100);
    EXPECT_EQ(j["prices"]["AAPL"]["bid"], 1);
    EXPECT_EQ(j["prices"]["MSFT"]["symbol"], "MSFT");
}

TEST(AppStateCopy, IsDeep) {
    AppState s = with_accounts();
    s.apply(event::Orders{"A1", {order("1")}});
    AppState copy = s;
    // One change edits an order already in the list and the other adds a map entry, so storage
    // shared with the copy would show in either of the checks below.
    s.apply(event::OrderRejection{"code-1", "", "no"});
    s.apply(event::PriceUpdate{PriceQuote{.symbol = "S", .bid = 1}});
    EXPECT_EQ(copy.orders[0].rejectReason, std::nullopt);
    EXPECT_TRUE(copy.prices.empty());
    EXPECT_NE(copy, s);
}

TEST(AppStateQueries, CurrentAccountAndUserRoute) {
    AppState s;
    EXPECT_EQ(s.current_account_id(), std::nullopt);
    // With no current account there is nothing to contrast an id with, so every id tried here
    // counts as current. Once A1 is current, only its own id matches.
    EXPECT_TRUE(s.is_current_account("anything"));
    EXPECT_TRUE(s.is_current_account(""));
    s.user_settings["DEFAULT_ORDER_ROUTE_A1 STOCK"] = "R";
    // The account id is part of the setting's key, so without a current account the route for A1
    // cannot apply, although the setting is there.
    EXPECT_FALSE(s.has_user_route());

    s = with_accounts();
    // The assignment above replaced the whole state including its settings, so the route has to be
    // entered again.
    s.user_settings["DEFAULT_ORDER_ROUTE_A1 STOCK"] = "R";
    EXPECT_EQ(s.current_account_id(), "A1");
    EXPECT_TRUE(s.is_current_account("A1"));
    EXPECT_FALSE(s.is_current_account("A2"));
    EXPECT_FALSE(s.is_current_account(""));
    EXPECT_TRUE(s.has_user_route());
    s.apply(event::AccountSwitched{"A2"});
    // The setting for A1 is still stored; it stops counting because the lookup follows the current
    // account.
    EXPECT_FALSE(s.has_user_route());
}

TEST(ApplyAccounts, ChangingAccountResetsViewAndUsesCache) {
    AppState s = with_accounts();
    // These figures must survive until the switch further down, where no new metrics event for A2
    // arrives and the cache is the only source.
    s.apply(event::AccountMetrics{"A2", figures(2)});  // cached, not shown
    s.apply(event::Orders{"A1", {order("1")}});
    s.apply(event::Positions{"A1", {position("p1")}});
    ASSERT_EQ(s.metrics, std::nullopt);

    // Same current account again: view kept, list replaced.
    EXPECT_TRUE(s.apply(event::Accounts{account("A1"), {account("A1")}}));
    // The event carries the same current id, so the order stays, while the accounts list shrinks
    // from two entries to the one just sent.
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.accounts.size(), 1u);

    EXPECT_TRUE(s.apply(event::Accounts{account("A2"), {account("A1"), account("A2")}}));
    EXPECT_EQ(s.current_account_id(), "A2");
    EXPECT_EQ(s.metrics, figures(2));
    // Nothing was buffered for A2, so its lists start empty; keeping the old ones would show A1's
    // order and position under the wrong account.
    EXPECT_TRUE(s.orders.empty());
    EXPECT_TRUE(s.positions.empty());

    // No current account any more: metrics absent even though A2's are cached.
    EXPECT_TRUE(s.apply(event::Accounts{std::nullopt, {}}));
    EXPECT_EQ(s.current_account, std::nullopt);
    EXPECT_EQ(s.metrics, std::nullopt);
}

TEST(ApplyAccounts, InstallsBufferedListsOfTheNewAccount) {
    AppState s;
    s.apply(event::Instruments{{Instrument{.id = "3001", .symbol = "AAPL"}}});
    // Before an account is current, a list for a named account is held under that id. apply()
    // returns false because nothing the page shows has changed yet.
    EXPECT_FALSE(s.apply(event::Orders{"A1", {order("1"), order("2")}}));
    EXPECT_FALSE(s.apply(event::Orders{"A2", {order("9")}}));
    EXPECT_FALSE(s.apply(event::Orders{"A1", {order("3")}}));  // replaces the earlier buffer
    EXPECT_FALSE(s.apply(event::Positions{"A1", {position("p1", "3001")}}));
    EXPECT_TRUE(s.orders.empty());

    const std::string log = test::capture_stderr(
        [&] { EXPECT_TRUE(s.apply(event::Accounts{account("A1"), {account("A1"), account("A2")}})); });
    // The buffer for A1 first held orders 1 and 2 and then only 3, so a count of 1 shows that the
    // later list replaced the earlier one instead of extending it.
    ASSERT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.orders[0].orderChainId, "3");
    ASSERT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.positions[0].symbol, "AAPL");  // symbols filled on the way in
    // Installing a buffer also removes it, so the same list cannot be applied a second time. The
    // one for A2 stays because A2 did not become current.
    EXPECT_FALSE(s.buffered_orders.contains("A1"));
    EXPECT_FALSE(s.buffered_positions.contains("A1"));
    EXPECT_TRUE(s.buffered_orders.contains("A2"));
    // The text also fixes the order of work: the account change is reported first, then the
    // buffered positions, then the orders.
    EXPECT_EQ(log,
              "[state] ACCOUNTS: old_current=None new_current=Some(\"A1\") available=2\n"
              "[state] Account changed \u2014 metrics_cached=false\n"
              "[state] Applying 1 buffered positions for account A1\n"
              "[state] Applying 1 buffered orders for account A1\n");
}

TEST(ApplyAccountSwitched, Rules) {
    AppState s = with_accounts();
    s.apply(event::Orders{"A1", {order("1")}});
    s.apply(event::Positions{"A1", {position("p1")}});
    s.apply(event::AccountMetrics{"A1", figures(1)});

    // Unknown account: nothing changes.
    const AppState before = s;
    // The requested id is logged before it is looked up, so a refused switch still leaves two
    // lines; the comparison with `before` covers members that the page does not see.
    std::string log = test::capture_stderr([&] { EXPECT_FALSE(s.apply(event::AccountSwitched{"ZZ"})); });
    EXPECT_EQ(s, before);
    EXPECT_EQ(log,
              "[state] ACCOUNT_SWITCHED: old=Some(\"A1\") new=ZZ\n"
              "[state] ACCOUNT_SWITCHED: account ZZ not found in accounts list\n");

    // The current account again: orders and positions kept.
    log = test::capture_stderr([&] { EXPECT_TRUE(s.apply(event::AccountSwitched{"A1"})); });
    // Switching to the account already shown still returns true, so the page is updated, but
    // clearing the lists here would lose data that nothing has re-sent.
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.metrics, figures(1));
    // Searches for this one line because the switch writes others around it.
    EXPECT_NE(log.find("[state] Switched to account A1, same=true, metrics_cached=true\n"), std::string::npos);

    // Metrics cached for A2 while A1 was current show at once after the switch.
    EXPECT_FALSE(s.apply(event::AccountMetrics{"A2", figures(2)}));
    EXPECT_EQ(s.metrics, figures(1));
    EXPECT_TRUE(s.apply(event::AccountSwitched{"A2"}));
    // The event holds just an id, so the full record, with paperMoney set, has to come from the
    // accounts list. That is why an id missing from the list cannot be switched to.
    EXPECT_EQ(s.current_account, account("A2"));
    EXPECT_EQ(s.metrics, figures(2));
    EXPECT_TRUE(s.orders.empty());
    EXPECT_TRUE(s.positions.empty()) << "A1's positions must not show under A2";
}

TEST(ApplyAccountMetrics, CachesEveryAccountShowsTheCurrent) {
    AppState s;
    // No current account: any id matches; the empty id is not cached.
    EXPECT_TRUE(s.apply(event::AccountMetrics{"", figures(1)}));
    EXPECT_EQ(s.metrics, figures(1));
    EXPECT_TRUE(s.metrics_cache.empty());

    s = with_accounts();
    const std::string log = test::capture_stderr([&] {
        EXPECT_TRUE(s.apply(event::AccountMetrics{
            "A1", AccountMetrics{.openPl = -1.5, .equity = 100000, .stockBuyingPower = 400000}}));
        EXPECT_FALSE(s.apply(event::AccountMetrics{"A2", figures(2)}));
        EXPECT_FALSE(s.apply(event::AccountMetrics{"", figures(3)}));
    });
    // The later events for other ids were cached or ignored and did not overwrite the figures on
    // show.
    EXPECT_EQ(s.metrics->equity, 100000);
    EXPECT_EQ(s.metrics_cache.at("A2"), figures(2));
    // The entries are A1 and A2: the current account is cached too, so its figures can be shown
    // again after switching away and back.
    EXPECT_EQ(s.metrics_cache.size(), 2u);
    // The line with the values is written only when the account matches. Whole doubles keep a
    // decimal, as in 100000.0, and absent figures read None.
    EXPECT_EQ(log,
              "[state] ACCOUNT_METRICS accountId=A1 current=Some(\"A1\") matches=true\n"
              "[state] Metrics values: equity=Some(100000.0) bp=Some(400000.0) openPl=Some(-1.5) dayRpl=None\n"
              "[state] ACCOUNT_METRICS accountId=A2 current=Some(\"A1\") matches=false\n"
              "[state] ACCOUNT_METRICS accountId= current=Some(\"A1\") matches=false\n");
}

TEST(ApplyOrdersAndPositions, CurrentReplacesOtherDropsNoneBuffers) {
    AppState s = with_accounts();
    s.apply(event::Orders{"A1", {order("1"), order("2")}});
    // A report is the complete list, so orders 1 and 2 disappear although their chain ids differ
    // from the new one.
    EXPECT_TRUE(s.apply(event::Orders{"A1", {order("3")}}));  // replaced, not merged by chain id
    ASSERT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.orders[0].orderChainId, "3");

    // Buffering applies only while no account is current. With A1 current, lists for A2 are
    // dropped, which the empty buffer below confirms.
    EXPECT_FALSE(s.apply(event::Orders{"A2", {order("4")}}));
    EXPECT_FALSE(s.apply(event::Positions{"A2", {position("x")}}));
    EXPECT_FALSE(s.apply(event::Orders{"", {order("5")}}));
    EXPECT_EQ(s.orders[0].orderChainId, "3");
    EXPECT_TRUE(s.positions.empty());
    EXPECT_TRUE(s.buffered_orders.empty());

    // Without a current account an empty account id applies directly.
    AppState fresh;
    EXPECT_TRUE(fresh.apply(event::Positions{"", {position("p")}}));
    EXPECT_EQ(uids(fresh.positions), std::vector<std::string>{"p"});
    EXPECT_TRUE(fresh.buffered_positions.empty());
}

TEST(ApplyPositions, SymbolFilling) {
    AppState s = with_accounts();
    // Instruments are merged by symbol and not by id, so ONE and LATER both stay in the list with
    // id 1 and the lookup has two candidates.
    s.apply(event::Instruments{{Instrument{.id = "1", .symbol = "ONE"}, Instrument{.id = "2"},
                                Instrument{.id = "1", .symbol = "LATER"}}});
    EXPECT_TRUE(s.apply(event::Positions{
        "A1", {position("has", "1", "KEEP"), position("fill", "1"), position("nomatch", "99"),
               position("nosym", "2"), position("nokey")}}));
    ASSERT_EQ(s.positions.size(), 5u);
    // A symbol sent by the broker wins over the lookup, which would have given ONE for id 1.
    EXPECT_EQ(s.positions[0].symbol, "KEEP");
    EXPECT_EQ(s.positions[1].symbol, "ONE");  // first instrument with that id
    EXPECT_EQ(s.positions[2].symbol, std::nullopt);
    // Instrument 2 is found but has no symbol to give, so the position ends up like the one whose
    // id 99 matches nothing.
    EXPECT_EQ(s.positions[3].symbol, std::nullopt);
    EXPECT_EQ(s.positions[4].symbol, std::nullopt);
}

TEST(ApplyInstruments, MergedBySymbol) {
    AppState s;
    const std::string log = test::capture_stderr([&] {
        EXPECT_TRUE(s.apply(event::Instruments{
            {Instrument{.id = "1", .symbol = "A"}, Instrument{.id = "2"},
             Instrument{.id = "3", .symbol = "B",
                        .additionalFields = std::map<std::string, std::string>{{"k", "v"}, {"q", "\"x\""}}}}}));
    });
    // One line is written per instrument in the order received; additional fields come in key
    // order with their inner quotes escaped.
    EXPECT_EQ(log,
              "[state] INSTRUMENT sym=Some(\"A\") additionalFields=None\n"
              "[state] INSTRUMENT sym=None additionalFields=None\n"
              "[state] INSTRUMENT sym=Some(\"B\") additionalFields=Some({\"k\": \"v\", \"q\": \"\\\"x\\\"\"})\n");
    EXPECT_TRUE(s.apply(event::Instruments{{Instrument{.id = "10", .symbol = "A"}, Instrument{.id = "20"},
                                            Instrument{.id = "4", .symbol = "C"}}}));
    // Three instruments were held and three more arrive: A and the one without a symbol replace
    // their earlier entries and C is appended, giving four.
    ASSERT_EQ(s.instruments.size(), 4u);
    EXPECT_EQ(s.instruments[0].id, "10");  // replaced in place
    EXPECT_EQ(s.instruments[1].id, "20");  // two absent symbols are equal
    EXPECT_EQ(s.instruments[2].symbol, "B");
    EXPECT_EQ(s.instruments[3].symbol, "C");
}

TEST(ApplyPriceUpdate, MergesPresentMembers) {
    AppState s;
    EXPECT_TRUE(s.apply(event::PriceUpdate{
        PriceQuote{.symbol = "S", .bid = 1, .ask = 2, .last = 3, .timestamp = 10, .volume = 100}}));
    std::string log = test::capture_stderr(
        [&] { EXPECT_TRUE(s.apply(event::PriceUpdate{PriceQuote{.symbol = "S", .bid = 1.25}})); });
    // Only the bid was sent, so it alone changes from 1 to 1.25; replacing the whole quote would
    // have wiped ask, last, timestamp and volume.
    EXPECT_EQ(s.prices.at("S"),
              (PriceQuote{.symbol = "S", .bid = 1.25, .ask = 2, .last = 3, .timestamp = 10, .volume = 100}));
    // The log shows the update as received, not the merged quote, so ask and last read None
    // although the state still holds them.
    EXPECT_EQ(log, "[state] PRICE_UPDATE symbol=S bid=Some(1.25) ask=None last=None\n");

    EXPECT_TRUE(s.apply(event::PriceUpdate{PriceQuote{.symbol = "T", .volume = 5}}));
    // The first quote for a symbol is stored as it came, with prices left absent and not set to 0.
    EXPECT_EQ(s.prices.at("T"), (PriceQuote{.symbol = "T", .volume = 5}));
}

TEST(ApplyShortLocate, DestinationsAndRequests) {
    AppState s;
    std::string log = test::capture_stderr(
        [&] { EXPECT_FALSE(s.apply(event::ShortLocateDestinations{{"LOC1", "LOC2"}})); });
    // The destinations are stored even though apply() returned false: they are not part of the
    // page's JSON, so there is nothing to redraw.
    EXPECT_EQ(s.short_locate_destinations, (std::vector<std::string>{"LOC1", "LOC2"}));
    EXPECT_EQ(log, "[state] SHORT_LOCATE_DESTINATIONS: [\"LOC1\", \"LOC2\"]\n");

    // Only id and status vary, so a replaced request can be recognized by its new status alone.
    auto req = [](std::string id, ShortLocateStatus st) {
        return ShortLocateRequest{.id = std::move(id), .symbol = "GME", .requestedQuantity = 100,
                                  .destination = "LOC1", .status = st, .createdAt = "t"};
    };
    EXPECT_TRUE(s.apply(event::ShortLocateUpdate{req("L1", ShortLocateStatus::Pending)}));
    EXPECT_TRUE(s.apply(event::ShortLocateUpdate{req("L2", ShortLocateStatus::Pending)}));
    log = test::capture_stderr(
        [&] { EXPECT_TRUE(s.apply(event::ShortLocateUpdate{req("L1", ShortLocateStatus::Quoted)})); });
    // Three updates leave two requests because the last one carries an id that is already in the
    // list.
    ASSERT_EQ(s.short_locate_requests.size(), 2u);
    EXPECT_EQ(s.short_locate_requests[0].id, "L1");  // replaced in place, order kept
    EXPECT_EQ(s.short_locate_requests[0].status, ShortLocateStatus::Quoted);
    EXPECT_EQ(log, "[state] SHORT_LOCATE_UPDATE: id=L1 symbol=GME status=Quoted\n");
}

TEST(ApplyOrderRejection, MarksMatchingOrdersOnly) {
    AppState s = with_accounts();
    // Order 0 is a rejected AAPL and order 1 a working one, which separates the symbol rule from a
    // plain symbol match; order 3 has neither symbol nor status and can be reached only by code or
    // id.
    s.apply(event::Orders{"A1", {order("1", "AAPL", "REJECTED"), order("2", "AAPL", "WORKING"),
                                 order("3", "MSFT", "REJECTED"), order("4")}});
    struct Case {
        std::string code, symbol;
        bool changed;
        std::vector<int> marked;  // indexes of orders with the reason
    };
    const Case cases[] = {
        {"code-2", "", true, {1}},          // by orderCode
        {"id-4", "", true, {3}},            // by orderId
        {"", "AAPL", true, {0}},            // by symbol: REJECTED orders only
        {"code-4", "AAPL", true, {0, 3}},   // either rule
        {"", "", false, {}},
        {"nope", "GOOG", false, {}},
        {"", "MSFT", true, {2}},
    };
    for (const auto& c : cases) {
        // Each case starts from its own copy, because a reason written by one case would otherwise
        // show up in the next.
        AppState t = s;
        const auto before = t.orders.size();
        EXPECT_EQ(t.apply(event::OrderRejection{c.code, c.symbol, "why"}), c.changed) << c.code << c.symbol;
        // A rejection that matches nothing must not add an order; it only writes a reason into
        // orders already there.
        ASSERT_EQ(t.orders.size(), before);
        for (int i = 0; i < 4; ++i) {
            // All four orders are checked in each case, so marking one too many fails just like
            // missing one. For code-4 with AAPL the code gives index 3 and the symbol index 0.
            const bool want = std::find(c.marked.begin(), c.marked.end(), i) != c.marked.end();
            EXPECT_EQ(t.orders[i].rejectReason, want ? std::optional<std::string>("why") : std::nullopt)
                << c.code << "/" << c.symbol << " order " << i;
        }
    }
    const std::string log =
        test::capture_stderr([&] { s.apply(event::OrderRejection{"c", "S", "Not enough buying power"}); });
    // No order has this code or symbol, so the line is written whether or not the rejection finds
    // a match.
    EXPECT_EQ(log, "[state] ORDER_REJECTION: code=c symbol=S reason=Not enough buying power\n");
}

TEST(ApplyMaps, RoutesAndSettingsReplacedWithoutPageUpdate) {
    AppState s;
    s.user_settings["old"] = "x";
    std::string log = test::capture_stderr([&] {
        EXPECT_FALSE(s.apply(event::DefaultRoutes{{{"A1", {{"STOCK", "R1"}, {"ETF", "R2"}}}}}));
        EXPECT_FALSE(s.apply(event::UserSettings{{{"a", "1"}, {"b", "2"}}}));
    });
    EXPECT_EQ(s.default_routes.at("A1").at("STOCK"), "R1");
    // The key "old" is gone, so a settings event replaces the map and does not merge into it.
    EXPECT_EQ(s.user_settings, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    // Routes are listed in key order, ETF before STOCK although they were given the other way
    // round; for settings only the number of keys is logged.
    EXPECT_EQ(log,
              "[state] DEFAULT_ROUTES: {\"A1\": {\"ETF\": \"R2\", \"STOCK\": \"R1\"}}\n"
              "[state] USER_SETTINGS: 2 keys\n");
}

TEST(ApplyDropped, DepthTradeHeartbeat) {
    AppState s = with_accounts();
    const AppState before = s;
    const std::string log = test::capture_stderr([&] {
        EXPECT_FALSE(s.apply(event::DepthUpdate{"S", {event::DepthLevel{1, 2, {}}}, {}}));
        EXPECT_FALSE(s.apply(event::Trade{"S", 1, 2, 3, ""}));
        EXPECT_FALSE(s.apply(event::Heartbeat{}));
    });
    // These events must leave no trace: the whole state is compared, including the members outside
    // the JSON, and the log stays empty even with debug output on.
    EXPECT_EQ(s, before);
    EXPECT_EQ(log, "");
}
