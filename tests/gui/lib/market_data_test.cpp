// The market-data symbol: the depth and print subscriptions follow it, and
// only its depth pictures and prints reach the page, as events of their own.

#include "../../support/http_server.hpp"
#include "../support/shell_harness.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "dxtrade/handle.hpp"

namespace velmora::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using MarketData = ShellTest;
using velmora::test::ScriptedHttpServer;
using velmora::test::ScriptedResponse;

// Checks how the page's chosen symbol steers depth and print subscriptions, with a scripted broker
// and then with the DxTrade handle against a local HTTP server. A change of symbol becomes one
// depth call and one print call, each with a list to add and a list to remove. Broker events sent
// through script.events are filtered by that symbol, and what passes is read from sink. Since
// events arrive on their own time, tests wait for a count before reading. The argument of
// subscribe is JSON, so a symbol brings its own quotes and null goes bare.
std::string subscribe(const char* symbol_json) {
    return fmt::format(R"({{"symbol":{}}})", symbol_json);
}

// The subscription calls since the last look.
std::vector<std::string> subscription_calls(ScriptedBroker& b, std::size_t& seen) {
    // The log is taken once, so the loop and the new position below agree even if another call is
    // recorded meanwhile.
    auto calls = b.calls();
    std::vector<std::string> out;
    for (std::size_t i = seen; i < calls.size(); ++i) {
        if (calls[i].starts_with("subscribe_depth") ||
            calls[i].starts_with("subscribe_timeandsale")) {
            out.push_back(calls[i]);
        }
    }
    // Moves past all calls, not just the matching ones, so that the next look starts at the end of
    // this one.
    seen = calls.size();
    return out;
}

TEST_F(MarketData, TheSubscriptionFollowsTheSymbol) {
    make_shell();
    // With good arguments the missing session is what is reported; the next check shows that a
    // missing field is reported before it.
    EXPECT_EQ(call("subscribe_market_data", subscribe(R"("XYZ")")).error(), "Not connected");
    EXPECT_EQ(call("subscribe_market_data", "{}").error(),
              "invalid args for command subscribe_market_data: missing field `symbol`");
    connect(state_with_account());
    std::size_t seen = 0;
    struct Step {
        const char* symbol;
        std::vector<std::string> calls;
    };
    // The steps build on each other, so their order matters. A lower-case xyz is sent as XYZ,
    // which is why XYZ right after it is no change. Moving to ABC adds ABC and removes XYZ in the
    // same call, and null removes ABC and adds nothing. QRS then follows a state with no symbol,
    // so its remove list is empty.
    const std::vector<Step> steps = {
        {R"("xyz")", {"subscribe_depth([XYZ], [])", "subscribe_timeandsale([XYZ], [])"}},
        {R"("XYZ")", {}},  // the same symbol again does nothing
        {R"("ABC")", {"subscribe_depth([ABC], [XYZ])", "subscribe_timeandsale([ABC], [XYZ])"}},
        {"null", {"subscribe_depth([], [ABC])", "subscribe_timeandsale([], [ABC])"}},
        {R"("")", {}},
        {R"("QRS")", {"subscribe_depth([QRS], [])", "subscribe_timeandsale([QRS], [])"}},
    };
    for (const auto& step : steps) {
        // Names the step in a failure, as the expectations below are the same lines for each.
        SCOPED_TRACE(step.symbol);
        EXPECT_EQ(call("subscribe_market_data", subscribe(step.symbol)).value(), "null");
        EXPECT_EQ(subscription_calls(*script.broker, seen), step.calls);
    }

    // A new session starts with none: nothing of the old one is removed.
    ASSERT_TRUE(call("disconnect"));
    connect(state_with_account());
    // Skips whatever the broker was asked up to here, including during connect. The old position
    // belongs to the earlier session and could point to the wrong place.
    seen = script.broker->calls().size();
    EXPECT_EQ(call("subscribe_market_data", subscribe(R"("QRS")")).value(), "null");
    // QRS was also the symbol before the disconnect. Had it been remembered, this choice would
    // count as no change and the new session would get no data.
    EXPECT_THAT(subscription_calls(*script.broker, seen),
                ElementsAre("subscribe_depth([QRS], [])", "subscribe_timeandsale([QRS], [])"));
}

TEST_F(MarketData, AFailedSubscriptionSaysSoAndIsTriedAgain) {
    connect(state_with_account());
    std::size_t seen = 0;
    // Only the print subscription fails; the depth call keeps its default success. One failing
    // half is enough to make the command fail.
    script.broker->trades_result = std::unexpected(Error::config("IBKR client disconnected"));
    EXPECT_EQ(call("subscribe_market_data", subscribe(R"("XYZ")")).error(),
              "Market data subscribe failed: config error: IBKR client disconnected");
    // Both were asked for: the depth may well be working.
    EXPECT_EQ(subscription_calls(*script.broker, seen).size(), 2u);
    // An empty result means success again.
    script.broker->trades_result = {};
    EXPECT_EQ(call("subscribe_market_data", subscribe(R"("XYZ")")).value(), "null");
    // The failed symbol was not kept as the current one, so choosing it again is not taken for a
    // repeat. It is not in the remove list either.
    EXPECT_THAT(subscription_calls(*script.broker, seen),
                ElementsAre("subscribe_depth([XYZ], [])", "subscribe_timeandsale([XYZ], [])"));
    // Only now, after a success, does the same choice become a repeat that asks for nothing.
    EXPECT_EQ(call("subscribe_market_data", subscribe(R"("XYZ")")).value(), "null");
    EXPECT_THAT(subscription_calls(*script.broker, seen), IsEmpty());
}

TEST_F(MarketData, ARefusalOfTheSymbolIsToldAndChoosingItAgainAsksAgain) {
    connect(state_with_account());
    std::size_t seen = 0;
    ASSERT_EQ(call("subscribe_market_data", subscribe(R"("XYZ")")).value(), "null");
    (void)subscription_calls(*script.broker, seen);
    sink->clear();
    // A refusal of a symbol the page has left says nothing; one of its symbol is told.
    script.events.send(event::MarketDataError{"ABC", 309, "market data refused for ABC (TWS 309: Max)"});
    // Sent after the refusal for ABC on the same channel, so once this one is on the page the
    // other has had its turn.
    script.events.send(event::MarketDataError{"XYZ", 354, "no market data permission for XYZ (TWS 354: No)"});
    ASSERT_TRUE(sink->wait_for(1));
    // Leaves time for an unwanted second event before the exact count below; wait_for only proves
    // that at least one came.
    std::this_thread::sleep_for(20ms);
    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "market-data-error");
    EXPECT_EQ(parse(events[0].payload),
              (nlohmann::json{{"symbol", "XYZ"}, {"code", 354}, {"message", "no market data permission for XYZ (TWS 354: No)"}}));
    // The refusal makes the shell forget that XYZ is subscribed, so the same choice asks the
    // broker again, with nothing to remove. Without that the user would have to pick another
    // symbol first to retry.
    EXPECT_EQ(call("subscribe_market_data", subscribe(R"("XYZ")")).value(), "null");
    EXPECT_THAT(subscription_calls(*script.broker, seen),
                ElementsAre("subscribe_depth([XYZ], [])", "subscribe_timeandsale([XYZ], [])"));
    // The new request counts as subscribed until it is refused in turn, so one more choice stays
    // silent.
    EXPECT_EQ(call("subscribe_market_data", subscribe(R"("XYZ")")).value(), "null");
    EXPECT_THAT(subscription_calls(*script.broker, seen), IsEmpty());
}

TEST_F(MarketData, OnlyTheSymbolsDepthAndPrintsReachThePageWithTheQuoteOfTheMoment) {
    connect(state_with_account());
    ASSERT_EQ(call("subscribe_market_data", subscribe(R"("XYZ")")).value(), "null");
    PriceQuote q;
    q.symbol = "XYZ";
    q.bid = 10.01;
    q.ask = 10.02;
    // The quote goes first, because a print takes its bid and ask from the quotes known when it is
    // handled.
    script.events.send(event::PriceUpdate{q});
    // Bids come first, then asks. The bid level is split over two makers, 100 and 200 making its
    // 300; the ask level has none, which must come out as an empty list.
    event::DepthUpdate xyz{
        "XYZ", {{10.01, 300, {{"NSDQ", 100}, {"ARCA", 200}}}}, {{10.02, 100, {}}}};
    script.events.send(event::DepthUpdate{"ABC", {{1.0, 1, {}}}, {}});
    script.events.send(xyz);
    script.events.send(event::Trade{"ABC", 1, 1.0, 1, ""});
    script.events.send(event::Trade{"XYZ", 1765800000000, 10.02, 100, "NSDQ"});
    // The quote moves between the two prints, so that a print carrying the wrong quote shows up.
    q.bid = 10.02;
    q.ask = 10.03;
    script.events.send(event::PriceUpdate{q});
    script.events.send(event::Trade{"XYZ", 1765800001000, 10.03, 50.5, ""});
    // Seven events are sent and five expected: the depth and the trade of ABC are dropped. The
    // order in which they are sent is kept, so the indexes below are fixed.
    ASSERT_TRUE(sink->wait_for(5));
    std::this_thread::sleep_for(20ms);  // nothing else may trickle in
    auto events = sink->events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].name, "state-update");
    EXPECT_EQ(events[1].name, "depth-update");
    EXPECT_EQ(
        events[1].payload,
        R"({"symbol":"XYZ","bids":[{"price":10.01,"size":300,"makers":[{"name":"NSDQ","size":100},)"
        R"({"name":"ARCA","size":200}]}],"asks":[{"price":10.02,"size":100,"makers":[]}]})");
    EXPECT_EQ(events[2].name, "time-and-sales");
    // A print is wrapped in a list. It carries 10.01 and 10.02, the quote from before the second
    // price update.
    EXPECT_EQ(
        events[2].payload,
        R"({"prints":[{"symbol":"XYZ","timeMs":1765800000000,"price":10.02,"size":100,"exchange":"NSDQ",)"
        R"("bid":10.01,"ask":10.02}]})");
    EXPECT_EQ(events[3].name, "state-update");
    // The second print has the moved bid, 10.02, and its fractional size is not rounded.
    EXPECT_EQ(parse(events[4].payload)["prints"][0]["bid"], 10.02);
    EXPECT_EQ(parse(events[4].payload)["prints"][0]["size"], 50.5);

    // After a move to ABC, late data of XYZ is dropped; a print of a symbol
    // without a quote goes out with null bid and ask.
    ASSERT_EQ(call("subscribe_market_data", subscribe(R"("ABC")")).value(), "null");
    sink->clear();
    script.events.send(xyz);
    script.events.send(event::Trade{"XYZ", 2, 1.0, 1, ""});
    // Sent last on purpose: when it arrives, the two XYZ events before it have already been dealt
    // with.
    script.events.send(event::Trade{"ABC", 3, 2.0, 5, "ARCA"});
    ASSERT_TRUE(sink->wait_for(1));
    std::this_thread::sleep_for(20ms);
    events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    // ABC has no quote, and its depth picture sent earlier, while XYZ was chosen, was dropped and
    // not kept for later. Both sides are therefore null.
    EXPECT_EQ(
        events[0].payload,
        R"({"prints":[{"symbol":"ABC","timeMs":3,"price":2,"size":5,"exchange":"ARCA","bid":null,"ask":null}]})");
}

// TWS streams depth and prints but no quotes: a print is then placed against
// the inside of the latest book of the same subscription.
TEST_F(MarketData, WithoutAQuoteAPrintIsPlacedAgainstTheInsideOfTheBook) {
    connect(state_with_account());
    ASSERT_EQ(call("subscribe_market_data", subscribe(R"("ABC")")).value(), "null");
    // Sends one print and returns the bid and ask it went out with as JSON text, such as 1.99
    // 2.01, with null for a missing side. If no print arrives it returns a text that matches no
    // expectation, since back() on an empty list is undefined.
    const auto print_quote = [&](double price) {
        sink->clear();
        script.events.send(event::Trade{"ABC", 1, price, 100, ""});
        EXPECT_TRUE(sink->wait_for(1));
        auto events = sink->events();
        if (events.empty()) return std::string("no print");
        auto p = parse(events.back().payload)["prints"][0];
        return p["bid"].dump() + " " + p["ask"].dump();
    };
    // Sends one depth picture and waits for it to reach the page, so the print that follows is
    // measured against this book.
    const auto book = [&](event::DepthUpdate d) {
        sink->clear();
        script.events.send(std::move(d));
        EXPECT_TRUE(sink->wait_for(1));  // on the page before the print is sent
    };
    book(event::DepthUpdate{"ABC", {{1.99, 300, {}}, {1.98, 100, {}}}, {{2.01, 200, {}}}});
    // The first level of each side is the inside: 1.99 is taken, not the deeper 1.98.
    EXPECT_EQ(print_quote(2.01), "1.99 2.01");
    book(event::DepthUpdate{"ABC", {}, {{2.02, 200, {}}}});
    // A new picture replaces the whole book. The side without bids gives null and not the 1.99 of
    // the picture before.
    EXPECT_EQ(print_quote(2.02), "null 2.02");

    // Away and back: the book of the earlier subscription is not used.
    ASSERT_EQ(call("subscribe_market_data", subscribe(R"("XYZ")")).value(), "null");
    ASSERT_EQ(call("subscribe_market_data", subscribe(R"("ABC")")).value(), "null");
    // Data of the old subscription may be long out of date, so leaving ABC discards its book;
    // until a new one arrives a print has neither side.
    EXPECT_EQ(print_quote(2.0), "null null");
}

TEST(MarketDataDxTrade, TheSubscriptionFollowsTheSymbolOnTheWire) {
    TempHome home;
    ScriptedHttpServer server;
    // Every request without a script of its own gets an empty success, so the handle's calls go
    // through.
    server.set_default(ScriptedResponse::json(200, "{}"));
    auto sink = std::make_shared<RecordingSink>();
    EventSender events;  // kept open for the session
    ShellOptions o;
    o.pump_timeout = 50ms;
    // Builds the session by hand in place of a login, pointing it at the local server. It captures
    // server and events by reference, which holds because both are declared before the shell and
    // so outlive it.
    o.connectors.connectors[BrokerType::dxtrade] = [&](const Config&) -> Result<BrokerSession> {
        dxtrade::DxTradeHandle::Session s;
        s.base_url = server.base_url();
        s.csrf_token = "csrf";
        s.tracking_id = "T";
        s.client = std::make_shared<dxtrade::HttpClient>(dxtrade::HttpClient::Limits{});
        s.jar = std::make_shared<dxtrade::Locked<dxtrade::CookieJar>>();
        s.current_account = std::make_shared<dxtrade::Locked<std::optional<std::string>>>();
        auto [tx, rx] = make_channel<BrokerEvent>();
        events = std::move(tx);
        return BrokerSession{state_with_account(),
                             std::make_shared<dxtrade::DxTradeHandle>(std::move(s)),
                             std::make_unique<ScriptedStreamer>(std::move(rx), std::nullopt)};
    };
    auto shell = make_shell(test_config(), sink, std::move(o));
    ASSERT_EQ(run(*shell, "connect").value(), "null");
    // Drops whatever connecting sent, so that the list compared below starts with the first
    // subscription.
    server.clear_requests();
    ASSERT_EQ(run(*shell, "subscribe_market_data", subscribe(R"("XYZ")")).value(), "null");
    ASSERT_EQ(run(*shell, "subscribe_market_data", subscribe(R"("ABC")")).value(), "null");
    ASSERT_EQ(run(*shell, "subscribe_market_data", subscribe("null")).value(), "null");

    // Depth wants two entries for each symbol, one per model filter, both when adding and when
    // removing; prints take the bare symbol.
    auto entries = [](const char* sym) {
        return fmt::format(
            R"([{{"modelFilter":"ORDER","symbol":"{0}"}},{{"modelFilter":"COMPOSITE_REGIONAL","symbol":"{0}"}}])",
            sym);
    };
    // Three choices make six requests, depth before prints each time: add XYZ, swap XYZ for ABC,
    // then remove ABC.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"/api/marketdepth",
         fmt::format(R"({{"symbolsToAdd":{},"symbolsToRemove":[]}})", entries("XYZ"))},
        {"/api/timeandsale", R"({"symbolsToAdd":["XYZ"],"symbolsToRemove":[]})"},
        {"/api/marketdepth", fmt::format(R"({{"symbolsToAdd":{},"symbolsToRemove":{}}})",
                                         entries("ABC"), entries("XYZ"))},
        {"/api/timeandsale", R"({"symbolsToAdd":["ABC"],"symbolsToRemove":["XYZ"]})"},
        {"/api/marketdepth",
         fmt::format(R"({{"symbolsToAdd":[],"symbolsToRemove":{}}})", entries("ABC"))},
        {"/api/timeandsale", R"({"symbolsToAdd":[],"symbolsToRemove":["ABC"]})"},
    };
    const auto reqs = server.requests();
    // The exact count shows that nothing extra was sent, and it keeps the indexing below within
    // range.
    ASSERT_EQ(reqs.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reqs[i].method, "PUT");
        EXPECT_EQ(reqs[i].path(), want[i].first);
        // Bodies are compared as text, so key order and the empty lists count as well.
        EXPECT_EQ(reqs[i].body, want[i].second);
    }
    ASSERT_EQ(run(*shell, "disconnect").value(), "null");
    // Lets pending order log writes finish while the shell and the temporary home still exist.
    shell->drain_order_log(5s);
}

}  // namespace
}  // namespace velmora::gui::testing
