// Frame parsing and conversion into broker events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "dxtrade/json_doc.hpp"
#include "dxtrade/messages.hpp"

namespace velmora::dxtrade {
namespace {

using ::testing::ElementsAre;

// Names the messages of a frame without converting them, so a message whose body did not decode
// still shows up here, under its wire type.
std::vector<std::string> kinds(std::string_view frame) {
    std::vector<std::string> out;
    for (const auto& m : parse_atmosphere_frame(frame).messages) out.emplace_back(m.kind_name());
    return out;
}

// Converts a frame's messages in order, all appending to one list. Each message is moved from, so
// it is used up by the call. The loop range is a data member of the call's result, which keeps
// that result alive for the whole loop; an accessor returning a reference would not do so before
// C++23.
std::vector<BrokerEvent> events(std::string_view frame) {
    std::vector<BrokerEvent> out;
    for (auto& m : parse_atmosphere_frame(frame).messages) std::move(m).into_broker_events(out);
    return out;
}

// The single event of a list, by value (callers pass temporaries).
template <class T>
T only(const std::vector<BrokerEvent>& evs) {
    // A wrong count is recorded but does not stop the test. On an empty list at(0) then throws,
    // and std::get throws if the event is of another type; GoogleTest reports either as a failure
    // of the calling test. With two or more events the first is still returned.
    EXPECT_EQ(evs.size(), 1u);
    return std::get<T>(evs.at(0));
}

// The account and body are pasted in as raw JSON and only the type gets quotes. A text account
// must therefore bring its own quotes, as in R"("A1")", while 12345 goes in as a number and the
// default as a JSON null. The doubled braces are fmt's way to write a literal brace.
std::string env(std::string_view type, std::string_view body, std::string_view account = "null") {
    return fmt::format(R"({{"type":"{}","accountId":{},"body":{}}})", type, account, body);
}

// ---- the JSON reader ----------------------------------------------------------------

TEST(JsonDoc, AcceptsWhatJsonAcceptsAndRefusesRepeatedMembers) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The long object holds 17 different names, a to q, and then k again as its 18th member. That
    // checks that a repeat is still found when the object is large and the two uses lie far apart.
    const Case cases[] = {
        {R"( {"a":[1,2,{"b":null}],"c":"x"} )", true},
        {R"({"a":1,"a":2})", false},                     // repeated member
        {R"({"x":{"a":1,"b":2,"a":3}})", false},         // repeated deep inside
        {R"([{"a":1},{"a":2}])", true},                  // same name in sibling objects
        {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,)"
         R"("m":13,"n":14,"o":15,"p":16,"q":17,"k":18})", false},  // many members
        {R"({"a":1} x)", false},
        {R"({"a":1,})", false},
        {R"([1,])", false},
        {"[01]", false},
        {"[1.]", false},
        {"[.5]", false},
        {"[-]", false},
        {"[1e]", false},
        {"[tru]", false},
        {"[\"a\tb\"]", false},            // raw control character
        {"[\"\\x\"]", false},             // unknown escape
        {"[\"\\ud800\"]", false},         // lone high surrogate
        {"[\"\\udc00\"]", false},         // lone low surrogate
        {"[\"\\ud83d\\ude00\"]", true},   // surrogate pair
        {"[\"\xff\"]", false},            // not UTF-8
        {"[\"\xc3\xa9\"]", true},
        {"[1e400]", false},               // beyond a double
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        JsonDoc d;
        EXPECT_EQ(d.parse(c.text), c.ok) << c.text;
        // The comparison runs one way only. nlohmann accepts repeated members, so demanding that
        // it also refuse what JsonDoc refuses would fail on those rows. The false argument makes
        // it return a discarded value instead of throwing.
        if (c.ok) {
            // Agrees with nlohmann on everything without repeated members.
            EXPECT_FALSE(nlohmann::json::parse(c.text, nullptr, false).is_discarded()) << c.text;
        }
    }
    // 200 nested arrays are well-formed JSON, so this text can be refused only for its depth.
    // Without a limit, hostile or broken input could drive a recursive reader into a stack
    // overflow.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    JsonDoc d;
    EXPECT_FALSE(d.parse(deep));
}

TEST(JsonDoc, KeepsTheKindOfNumbersAndUnescapesStrings) {
    JsonDoc d;
    ASSERT_TRUE(d.parse(R"([1, 1.0, 1e2, -0, 9223372036854775807, 9223372036854775808,
        -9223372036854775808, -9223372036854775809, 1e-400, "a\"\u00e9\ud83d\ude00\n"])"));
    using K = JsonDoc::Kind;
    std::vector<JsonDoc::Index> el;
    // Nodes are addressed by index, with the root at 0. next() steps from one child to its
    // sibling, passing over whatever lies inside, and the walk ends when the index reaches the
    // parent's end. Node 0 must be an array or object for this to work.
    for (auto c = JsonDoc::first_child(0); c != d[0].end; c = d.next(c)) el.push_back(c);
    // Fatal on purpose: the checks below index el up to 9 and would read past its end if the walk
    // came up short.
    ASSERT_EQ(el.size(), 10u);
    // The spelling decides the kind, not the value: 1 is an Int, while 1.0 and 1e2 are Doubles
    // although both are whole numbers. -0 has neither point nor exponent and so stays an Int.
    EXPECT_EQ(d[el[0]].kind, K::Int);
    EXPECT_EQ(d[el[1]].kind, K::Double);
    EXPECT_EQ(d[el[2]].kind, K::Double);
    EXPECT_EQ(d[el[3]].kind, K::Int);
    EXPECT_EQ(d[el[4]].i, INT64_MAX);
    // This is INT64_MAX + 1. It no longer fits a signed 64-bit integer but does fit an unsigned
    // one, so it keeps its exact value as Uint.
    EXPECT_EQ(d[el[5]].kind, K::Uint);
    EXPECT_EQ(d[el[6]].i, INT64_MIN);
    // One below INT64_MIN fits neither integer kind, so it falls back to a Double and loses
    // precision.
    EXPECT_EQ(d[el[7]].kind, K::Double);
    EXPECT_EQ(d[el[8]].kind, K::Double);
    // 1e-400 is too small for a double and is accepted as 0.0. The other end is treated
    // differently: 1e400 makes the whole parse fail.
    EXPECT_EQ(d[el[8]].d, 0.0);
    EXPECT_EQ(d[el[9]].str, "a\"\xc3\xa9\xf0\x9f\x98\x80\n");
    // Comparing the dumps also checks the number kinds, since 1 and 1.0 print differently. The
    // expected text has 0.0 where the input had 1e-400, matching the underflow checked above.
    EXPECT_EQ(d.to_json(0).dump(), nlohmann::json::parse(R"([1, 1.0, 1e2, -0, 9223372036854775807,
        9223372036854775808, -9223372036854775808, -9223372036854775809, 0.0,
        "a\"\u00e9\ud83d\ude00\n"])").dump());
}

TEST(ValueToString, RendersEachKind) {
    struct Case {
        const char* json;
        const char* text;
    };
    // Null turns into an empty text and a string loses its quotes; arrays and objects become
    // compact JSON. Object members come out sorted by name, so b,a in the input is a,b in the
    // result.
    const Case cases[] = {{"null", ""},       {"1234", "1234"},   {"\"A1\"", "A1"},
                          {"true", "true"},   {"[1,2]", "[1,2]"}, {"{\"b\":1,\"a\":[]}", "{\"a\":[],\"b\":1}"},
                          {"10.5", "10.5"},   {"-7", "-7"}};
    for (const auto& c : cases) {
        JsonDoc d;
        ASSERT_TRUE(d.parse(c.json));
        // There are two overloads, one for a JsonDoc node and one for an nlohmann value. Both must
        // give the same text for the same JSON, so each row is run through both.
        EXPECT_EQ(value_to_string(d, d.root()), c.text) << c.json;
        EXPECT_EQ(value_to_string(nlohmann::json::parse(c.json)), c.text) << c.json;
    }
}

// ---- frames -------------------------------------------------------------------------------

TEST(Frame, SplitsPartsAndFindsTheTrackingId) {
    const std::string id = "0f3c2a6e-1b2d-4c5e-9f70-a1b2c3d4e5f6";
    const std::string id2 = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
    const std::string sw = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A1"}})";
    struct Case {
        std::string frame;
        std::optional<std::string> id;
        std::vector<std::string> kinds;
    };
    // A part that is no envelope is dropped without harm to its neighbours. Types that decode
    // report their own name, such as AccountSwitched, while an unrecognised type keeps its wire
    // text. A repeated member or a missing type drops the part altogether, so not even an unknown
    // message is left. The array row shows a second envelope form, with the type as first element.
    const Case cases[] = {
        {"52|" + sw, std::nullopt, {"AccountSwitched"}},
        {id + "|52|" + sw, id, {"AccountSwitched"}},
        {id + "|" + id2 + "|" + sw, id, {"AccountSwitched"}},  // a second id is no envelope
        {sw + "|not json|" + sw + "|", std::nullopt, {"AccountSwitched", "AccountSwitched"}},
        {"||123|", std::nullopt, {}},
        {id, id, {}},
        {R"({"type":"QUOTE","type":"QUOTE","body":[]})", std::nullopt, {}},  // repeated member
        {R"({"accountId":"A1","body":{}})", std::nullopt, {}},               // no type
        {R"({"type":7,"body":{}})", std::nullopt, {}},                       // type not a text
        {R"("QUOTE")", std::nullopt, {}},                                   // not an object
        {R"(["ACCOUNT_SWITCHED",null,{"accountId":"A9"}])", std::nullopt, {"AccountSwitched"}},
        {R"({"type":"quote","body":[]})", std::nullopt, {"quote"}},  // types are case-sensitive
        {R"({"type":"WHATEVER","body":{"x":1},"extra":true})", std::nullopt, {"WHATEVER"}},
    };
    for (const auto& c : cases) {
        auto f = parse_atmosphere_frame(c.frame);
        EXPECT_EQ(f.tracking_id, c.id) << c.frame;
        std::vector<std::string> k;
        for (const auto& m : f.messages) k.emplace_back(m.kind_name());
        EXPECT_EQ(k, c.kinds) << c.frame;
    }
}

// Bodies that must not decode: the envelope becomes Unknown (named after its
// type) and yields no events.
TEST(Envelope, BodiesOfTheWrongShapeGiveUnknownAndNoEvents) {
    // One bad element spoils the whole body: in the second ORDERS row the valid order 1 is lost
    // together with the one whose version is 1.5. The MESSAGE rows are well-formed JSON but hold
    // no usable rejection, because the reason is empty, the category is another one or the
    // parameters are absent. They too end up under their wire type.
    const std::pair<const char*, const char*> cases[] = {
        {"ORDERS", R"({"orderId":1})"},                                 // object, not array
        {"ORDERS", R"([{"orderId":1},{"version":1.5}])"},               // one bad element
        {"POSITIONS", R"([{"quantity":"10"}])"},                        // string quantity
        {"QUOTE", R"([{"symbol":"A","date":1.5}])"},                    // fraction
        {"QUOTE", R"([{"symbol":"A","date":1e3}])"},                    // exponent
        {"QUOTE", R"([{"symbol":"A","date":"1"}])"},                    // string
        {"QUOTE", R"([{"symbol":"A","bid":"1.0"}])"},
        {"QUOTE", R"([{"symbol":1}])"},
        {"QUOTE", "null"},
        {"TRADE", R"([{"symbol":"A","volume":10.5}])"},
        {"TRADE", R"([{"symbol":"A","lastDirection":"UP"}])"},
        {"SUMMARY", R"([{"symbol":"A","dayHigh":"abc"}])"},
        {"SUMMARY", R"([{"symbol":"A","dayLow":true}])"},
        {"ACCOUNTS", R"({"currentAccount":{"accountCode":"X"}})"},      // id required
        {"ACCOUNTS", R"({"availableAccounts":[{"id":1,"paperMoney":"yes"}]})"},
        {"ACCOUNTS", "null"},
        {"ACCOUNT_METRICS", R"({})"},
        {"ACCOUNT_METRICS", R"({"allMetrics":null})"},
        {"ACCOUNT_METRICS", R"({"allMetrics":{"equity":"1"}})"},
        {"USER_SETTINGS", R"({"settings":{"a":"b","c":1}})"},
        {"USER_SETTINGS", R"({})"},
        {"CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":{"STOCK":5}}})"},
        {"CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":"SMART"}})"},
        {"LADDER", R"([{"orderBookSymbol":{"symbol":"A"}}])"},          // modelFilter required
        {"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},)"
                   R"("bids":[{"price":1,"size":1.5}]}])"},
        {"TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"price":1}]}])"},  // size required
        {"MESSAGE", R"({"messageCategory":"TRADE_LOG"})"},
        {"MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
                    R"("rejectReason":""}}])"},
        {"MESSAGE", R"([{"messageCategory":"OTHER","parametersTO":{"orderStatus":"REJECTED",)"
                    R"("rejectReason":"x"}}, 5, "s"])"},
        {"SHORT_LOCATE_ORDER", R"([{"state":"PRICE_INQUIRED"}])"},      // orderId required
        {"SHORT_LOCATE_ORDER", R"([{"orderId":1,"symbol":null}])"},     // null is a wrong kind
        {"SHORT_LOCATE_ORDER", R"([{"orderId":"1"}])"},
        {"SHORT_LOCATE_UPDATE", R"({"status":"QUOTED"})"},              // neither id
        {"SHORT_LOCATE_QUOTE", R"({"id":"L1","quantity":1.5})"},
        {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":[1]})"},
    };
    for (const auto& [type, body] : cases) {
        const std::string frame = env(type, body);
        // Getting the wire type back as the kind is what shows that decoding failed. An empty
        // event list alone would not, because a SUMMARY that decodes also gives no events.
        EXPECT_THAT(kinds(frame), ElementsAre(type)) << frame;
        EXPECT_TRUE(events(frame).empty()) << frame;
    }
}

TEST(Envelope, AccountsAreNormalized) {
    // Ids arrive both as numbers and as texts here, and both must end up as text, so 7001 becomes
    // "7001".
    auto evs = events(env("ACCOUNTS", R"({"currentAccount":{"id":7001,"accountCode":"PA1",)"
                                      R"("paperMoney":true,"tradeAssetTypes":["STOCK"]},)"
                                      R"("availableAccounts":[{"id":"A2"},{"id":7001,"paperMoney":null}]})"));
    // only() returns a copy, and binding it to a const reference keeps that copy alive to the end
    // of the scope. The same pattern is used with temporaries throughout these tests.
    const auto& e = only<event::Accounts>(evs);
    ASSERT_TRUE(e.current_account);
    EXPECT_EQ(e.current_account->id, "7001");
    EXPECT_EQ(e.current_account->accountCode, "PA1");
    EXPECT_EQ(e.current_account->paperMoney, true);
    EXPECT_EQ(e.current_account->tradeAssetTypes, std::vector<std::string>{"STOCK"});
    ASSERT_EQ(e.available_accounts.size(), 2u);
    EXPECT_EQ(e.available_accounts[0].id, "A2");
    // A null paperMoney reads as absent. A value of the wrong kind, such as "yes", makes the whole
    // envelope undecodable instead.
    EXPECT_EQ(e.available_accounts[1].paperMoney, std::nullopt);

    // An empty object is a valid body and still gives an event, with no current account and an
    // empty list. A null body does not decode at all.
    const auto& none = only<event::Accounts>(events(env("ACCOUNTS", "{}")));
    EXPECT_FALSE(none.current_account);
    EXPECT_TRUE(none.available_accounts.empty());
}

// A missing accountId, one that is not a text, and a missing body all give an empty account id,
// and the event is still sent. The number 5 is not turned into "5" here, unlike the numeric ids in
// ACCOUNTS.
TEST(Envelope, AccountSwitchedNeverFails) {
    EXPECT_EQ(only<event::AccountSwitched>(events(env("ACCOUNT_SWITCHED", R"({"accountId":"A1"})"))).account_id, "A1");
    EXPECT_EQ(only<event::AccountSwitched>(events(env("ACCOUNT_SWITCHED", "{}"))).account_id, "");
    EXPECT_EQ(only<event::AccountSwitched>(events(env("ACCOUNT_SWITCHED", R"({"accountId":5})"))).account_id, "");
    EXPECT_EQ(only<event::AccountSwitched>(events(R"({"type":"ACCOUNT_SWITCHED"})")).account_id, "");
}

// The metrics body names no account, so the id has to come from the envelope. It is sent as the
// bare number 12345 and arrives as text.
TEST(Envelope, MetricsCarryTheEnvelopeAccount) {
    const auto& e = only<event::AccountMetrics>(
        events(env("ACCOUNT_METRICS", R"({"allMetrics":{"equity":100000,"openPl":-1.5}})", "12345")));
    EXPECT_EQ(e.account_id, "12345");
    EXPECT_EQ(e.metrics.equity, 100000.0);
    EXPECT_EQ(e.metrics.openPl, -1.5);
}

TEST(Envelope, OrdersAreNormalized) {
    // The first order leaves gaps to be filled from other members, the second has the target
    // members already set, and the third has members from which nothing can be derived.
    const auto& e = only<event::Orders>(events(env("ORDERS", R"([
        {"orderId":42,"quantity":-100,"instruments":{"MSFT":{},"AAPL":{}},"timeInForce":"DAY",
         "createdTime":0,"modifiedTime":0},
        {"quantity":0,"side":"SELL_SHORT","instrument":"X","account":"B","tif":"GTC","timeInForce":"DAY",
         "createdTime":1765809000123,"modifiedTime":5,"lastFillTime":1765809001999,"issueTime":"t"},
        {"quantity":"12","instruments":{}}
    ])", R"("A1")")));
    EXPECT_EQ(e.account_id, "A1");
    ASSERT_EQ(e.orders.size(), 3u);
    const Order& a = e.orders[0];
    EXPECT_EQ(a.account, "A1");
    EXPECT_EQ(a.orderId, "42");
    // instruments is an object keyed by symbol. MSFT is written first, yet AAPL, the first by
    // name, is taken.
    EXPECT_EQ(a.instrument, "AAPL");
    // The side is derived from the sign of the quantity: -100 gives SELL.
    EXPECT_EQ(a.side, "SELL");
    EXPECT_EQ(a.tif, "DAY");
    // A time of 0 counts as a real time, the epoch, and not as a missing one. With no
    // lastFillTime, the transaction time comes from modifiedTime.
    EXPECT_EQ(a.issueTime, "1970-01-01T00:00:00Z");
    EXPECT_EQ(a.transactionTime, "1970-01-01T00:00:00Z");
    const Order& b = e.orders[1];  // present members are left alone
    EXPECT_EQ(b.account, "B");
    EXPECT_EQ(b.side, "SELL_SHORT");
    EXPECT_EQ(b.instrument, "X");
    EXPECT_EQ(b.tif, "GTC");
    EXPECT_EQ(b.issueTime, "t");
    // The source is 1765809001999 ms. The last 999 ms are cut off, not rounded up, so the second
    // stays 01.
    EXPECT_EQ(b.transactionTime, "2025-12-15T14:30:01Z");  // lastFillTime wins over modifiedTime
    const Order& c = e.orders[2];  // a string quantity reads as absent: no side
    // Orders are lenient where positions are not: a string quantity in POSITIONS makes the whole
    // envelope undecodable.
    EXPECT_EQ(c.quantity, std::nullopt);
    EXPECT_EQ(c.side, std::nullopt);
    EXPECT_EQ(c.instrument, std::nullopt);
    EXPECT_EQ(c.tif, std::nullopt);

    // Without accountId the orders keep no account; quantity 0 buys.
    const auto& n = only<event::Orders>(events(R"({"type":"ORDERS","body":[{"quantity":0}]})"));
    // The event's account id is a plain text and becomes empty, while each order's account is
    // optional and stays unset, so a missing account can be told from an empty one.
    EXPECT_EQ(n.account_id, "");
    EXPECT_EQ(n.orders.at(0).account, std::nullopt);
    EXPECT_EQ(n.orders.at(0).side, "BUY");
}

TEST(Envelope, StopOrdersCarryTheirStopPrice) {
    // The four orders cover a stop given directly, a stop beside a limit, a stop found only on the
    // leg, and a plain limit order. The nulls in the first order must read as absent and must not
    // upset the decoding.
    const auto& e = only<event::Orders>(events(env("ORDERS", R"([
        {"orderId":1,"type":"STOP_MARKET","stopPrice":180.5,"limitPrice":null,"legs":[{"price":null}]},
        {"orderId":2,"type":"STOP_LIMIT","stopPrice":180.5,"limitPrice":180.25,"legs":[{"price":180.25}]},
        {"orderId":3,"type":"STOP","legs":[{"price":179.0}]},
        {"orderId":4,"type":"LIMIT","limitPrice":10.0,"legs":[{"price":10.0}]}
    ])", R"("A1")")));
    ASSERT_EQ(e.orders.size(), 4u);
    EXPECT_EQ(e.orders[0].stopPrice, 180.5);
    EXPECT_EQ(e.orders[1].stopPrice, 180.5);
    EXPECT_EQ(e.orders[1].limitPrice, 180.25);
    // The other name of a stop market order, with the stop only on its leg.
    EXPECT_EQ(e.orders[2].type, "STOP_MARKET");
    // With no stopPrice member, the leg price 179.0 is used. That is right only for a stop market
    // order, whose leg has no limit price to carry.
    EXPECT_EQ(e.orders[2].stopPrice, 179.0);
    EXPECT_EQ(e.orders[3].stopPrice, std::nullopt);  // a limit's leg price is its limit
}

TEST(Envelope, PositionsAndInstrumentsUseTheRecordReaders) {
    // The numeric ids of positions and instruments become text as well, 77 to "77" and 1 to "1",
    // and the whole number -5 is read as a double.
    const auto& p = only<event::Positions>(events(env(
        "POSITIONS", R"([{"uid":"P1","positionKey":{"instrumentId":77},"quantity":-5}])", R"("A1")")));
    EXPECT_EQ(p.account_id, "A1");
    EXPECT_EQ(p.positions.at(0).positionKey->instrumentId, "77");
    EXPECT_EQ(p.positions.at(0).quantity, -5.0);
    const auto& i = only<event::Instruments>(
        events(env("INSTRUMENTS", R"([{"id":1,"symbol":"AAPL","additionalFields":{"htb":"true"}}])")));
    EXPECT_EQ(i.instruments.at(0).id, "1");
    EXPECT_EQ(i.instruments.at(0).additionalFields->at("htb"), "true");
}

// A quote with the members these messages carry; the rest stay empty.
PriceQuote quote(std::string symbol, std::optional<double> bid, std::optional<double> ask,
                 std::optional<double> last, std::optional<std::int64_t> time,
                 std::optional<std::int64_t> volume) {
    // Callers compare whole quotes with ==, so any member left out here also checks that the
    // conversion did not set it.
    PriceQuote q;
    q.symbol = std::move(symbol);
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    q.timestamp = time;
    q.volume = volume;
    return q;
}

TEST(Envelope, QuotesTradesAndSummariesBecomePriceUpdates) {
    // Three elements give two events: the one without a symbol is skipped and the others survive.
    // In the object form markPrice becomes last and date becomes the timestamp. The array form
    // goes by position: symbol, bid, ask, last, time.
    auto q = events(env("QUOTE", R"([{"bid":1},{"symbol":"A","bid":1,"ask":2.5,"markPrice":1.75,"date":17},
                                     ["B",3,4,5,6]])"));
    ASSERT_EQ(q.size(), 2u);
    const auto& a = std::get<event::PriceUpdate>(q[0]).quote;
    EXPECT_EQ(a, quote("A", 1.0, 2.5, 1.75, 17, std::nullopt));
    EXPECT_EQ(std::get<event::PriceUpdate>(q[1]).quote, quote("B", 3.0, 4.0, 5.0, 6, std::nullopt));

    // The quote takes its volume from volume, 10, and not from quantity, 3. Bid and ask stay unset
    // because a trade says nothing about them.
    auto t = events(env("TRADE", R"([{"symbol":"A","last":9.5,"volume":10,"quantity":3,"time":99,"lastDirection":-1}])"));
    EXPECT_EQ(only<event::PriceUpdate>(t).quote, quote("A", std::nullopt, std::nullopt, 9.5, 99, 10));

    // Prices in a summary may be texts, and "NaN" and "12.5" are both accepted, while "abc" is
    // not. The kind Summaries proves that the body decoded.
    EXPECT_THAT(kinds(env("SUMMARY", R"([{"symbol":"A","dayHigh":"NaN","dayLow":"12.5","dayOpen":1,"openInterest":3}])")),
                ElementsAre("Summaries"));
    // A summary yields no events even when it decodes, so no price update comes from it.
    EXPECT_TRUE(events(env("SUMMARY", R"([{"symbol":"A","dayHigh":2}])")).empty());
}

TEST(Envelope, LadderGivesDepthForOrderBooksOnly) {
    // Both ladders are for symbol A, but only the one with modelFilter ORDER becomes a depth
    // event. Letting the other through would give a second event with empty sides for the same
    // symbol.
    auto evs = events(env("LADDER", R"([
        {"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},
         "bids":[{"price":10.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},{"exchangeCode":"ARCA","size":100}]}]},
        {"orderBookSymbol":{"symbol":"A","modelFilter":"COMPOSITE_REGIONAL"},"bids":[],"asks":[]}])"));
    const auto& d = only<event::DepthUpdate>(evs);
    EXPECT_EQ(d.symbol, "A");
    ASSERT_EQ(d.bids.size(), 1u);
    // The ORDER ladder has no asks member at all; a missing side reads as an empty one.
    EXPECT_TRUE(d.asks.empty());
    EXPECT_EQ(d.bids[0].price, 10.5);
    EXPECT_EQ(d.bids[0].size, 300);
    ASSERT_EQ(d.bids[0].market_makers.size(), 2u);
    // The exchangeCode of each entry becomes its market maker name, and the entries keep their
    // order.
    EXPECT_EQ(d.bids[0].market_makers[1].market_maker, "ARCA");
    EXPECT_EQ(d.bids[0].market_makers[1].size, 100);
}

TEST(Envelope, TimeAndSaleGivesOneTradePerPrintInOrder) {
    auto evs = events(env("TIME_AND_SALE", R"([
        {"symbol":"A","list":[{"time":1,"price":1.5,"size":100,"exchangeCode":"Q","type":"x"},{"time":2,"price":2,"size":0.5}]},
        {"symbol":"B","list":[{"time":3,"price":3,"size":1},{"time":4,"price":4,"size":1}]},
        {"symbol":"C"}])"));
    // A and B have two prints each and C has no list, which gives 2 + 2 + 0 = 4 events. The prints
    // of one symbol stay together, in the order sent.
    ASSERT_EQ(evs.size(), 4u);
    const auto& t0 = std::get<event::Trade>(evs[0]);
    EXPECT_EQ(t0.symbol, "A");
    EXPECT_EQ(t0.exchange, "Q");
    EXPECT_EQ(t0.size, 100.0);
    // The second print has no exchangeCode, which gives an empty text and not a failure.
    EXPECT_EQ(std::get<event::Trade>(evs[1]).exchange, "");
    EXPECT_EQ(std::get<event::Trade>(evs[2]).symbol, "B");
    EXPECT_EQ(std::get<event::Trade>(evs[3]).time_ms, 4);
}

TEST(Envelope, MessageRejectionsAreLoggedAndBecomeEvents) {
    // Capture has to start before the conversion, since the log lines are written while it runs.
    // It is ended before the first fatal check; otherwise an early return would leave stderr
    // captured for later tests.
    testing::internal::CaptureStderr();
    auto evs = events(env("MESSAGE", R"([
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED","rejectReason":"no"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"Not enough BP",
         "symbol":"AAPL","orderKey":"K1","orderCode":"C1"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"Halted","orderCode":"C2"}},
        {"messageCategory":"TRADE_LOG"}])"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(evs.size(), 2u);
    const auto& r0 = std::get<event::OrderRejection>(evs[0]);
    // orderKey is preferred over orderCode when both are present. The second rejection has only
    // orderCode, so C2 is used there.
    EXPECT_EQ(r0.order_code, "K1");
    EXPECT_EQ(r0.symbol, "AAPL");
    EXPECT_EQ(r0.reason, "Not enough BP");
    const auto& r1 = std::get<event::OrderRejection>(evs[1]);
    EXPECT_EQ(r1.order_code, "C2");
    EXPECT_EQ(r1.symbol, "");
    // The exact match also shows that the FILLED entry and the entry without parameters log
    // nothing, even though the first of these carries a reject reason.
    EXPECT_EQ(err,
              "[ws] ORDER REJECTED: symbol=AAPL reason=Not enough BP\n"
              "[ws] ORDER REJECTED: symbol= reason=Halted\n");
}

TEST(Envelope, SettingsAndRoutes) {
    const auto& s = only<event::UserSettings>(
        events(env("USER_SETTINGS", R"({"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"ARCA"}})")));
    EXPECT_EQ(s.settings.at("DEFAULT_ORDER_ROUTE_A1 STOCK"), "ARCA");
    const auto& r = only<event::DefaultRoutes>(events(env(
        "CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":{"STOCK":"SMART","OPTION":"CBOE"},"A2":{}}})")));
    EXPECT_EQ(r.routes.at("A1").at("OPTION"), "CBOE");
    // An account with no routes keeps its entry, with an empty map, so at("A2") does not throw.
    EXPECT_TRUE(r.routes.at("A2").empty());
}

// ---- short locate ---------------------------------------------------------------------

TEST(ShortLocate, OrderElementsBecomeRequests) {
    // A null rejectReason is accepted here, although a null symbol makes the whole envelope
    // undecodable.
    auto evs = events(env("SHORT_LOCATE_ORDER", R"([
        {"orderId":123,"state":"LOCATE_OFFER_RECEIVED","symbol":"XYZ","requestedQuantity":500,
         "offerQuantity":500,"offerPrice":0.02,"totalPrice":10,"expiresIn":0,"provider":"LOC1",
         "createdTime":1765809000000,"rejectReason":null},
        {"orderId":-5,"state":"CANCELLED","offerQuantity":0,"offerPrice":1,"expiresIn":1765809060000},
        {"orderId":7,"state":"LOCATE_FILLED","offerQuantity":10,"expiresIn":1765809060000}])"));
    ASSERT_EQ(evs.size(), 3u);
    const auto& a = std::get<event::ShortLocateUpdate>(evs[0]).request;
    EXPECT_EQ(a.id, "123");
    EXPECT_EQ(a.symbol, "XYZ");
    EXPECT_EQ(a.requestedQuantity, 500);
    EXPECT_EQ(a.destination, "LOC1");
    EXPECT_EQ(a.status, ShortLocateStatus::Quoted);
    // The offer fields map straight across: 500 shares at 0.02, total 10. An expiresIn of 0 means
    // no expiry and gives an empty text, not the epoch.
    EXPECT_EQ(a.quote, (ShortLocateQuote{500, 0.02, 10.0, ""}));
    EXPECT_EQ(a.createdAt, "2025-12-15T14:30:00Z");
    const auto& b = std::get<event::ShortLocateUpdate>(evs[1]).request;
    EXPECT_EQ(b.id, "-5");
    // CANCELLED is not among the mapped states and falls back to Pending.
    EXPECT_EQ(b.status, ShortLocateStatus::Pending);
    // An offerQuantity of 0 means there is no offer, so no quote is made even though a price and
    // an expiry are given.
    EXPECT_FALSE(b.quote);
    // Without createdTime the current time is used. Its value cannot be predicted, so only the
    // length is checked: a form like 2025-12-15T14:30:00Z has 20 characters.
    EXPECT_EQ(b.createdAt.size(), 20u);  // now
    const auto& c = std::get<event::ShortLocateUpdate>(evs[2]).request;
    EXPECT_EQ(c.status, ShortLocateStatus::Accepted);
    // expiresIn is an absolute time in milliseconds, not a duration: 1765809060000 is one minute
    // after 14:30:00.
    EXPECT_EQ(c.quote->expiresAt, "2025-12-15T14:31:00Z");
}

TEST(ShortLocate, UpdatesAndTheirAliases) {
    for (const char* type : {"SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS",
                             "SHORT_LOCATE_REQUEST"}) {
        // Binding to the request member keeps the whole temporary event alive, because it is a
        // direct member access on the returned value.
        const auto& r = only<event::ShortLocateUpdate>(
            events(env(type, R"({"requestId":"R9","status":"QUOTED","rate":0.05,"quantity":200})"))).request;
        EXPECT_EQ(r.id, "R9");
        EXPECT_EQ(r.requestedQuantity, 200);
        EXPECT_EQ(r.status, ShortLocateStatus::Quoted);
        // quantity serves twice, as the requested and as the available amount. With no totalCost
        // the total is worked out as 200 * 0.05 = 10.
        EXPECT_EQ(r.quote, (ShortLocateQuote{200, 0.05, 10.0, ""}));
    }
    // Each preferred member is paired with its fallback to show which one wins: id over requestId,
    // requestedQuantity over quantity, and ratePerShare over rate.
    const auto& full = only<event::ShortLocateUpdate>(events(env("SHORT_LOCATE_UPDATE",
        R"({"id":"L1","requestId":"R1","symbol":"XYZ","requestedQuantity":100,"quantity":7,"destination":"D",
            "status":"quoted","availableQuantity":80,"ratePerShare":0.1,"rate":9,"totalCost":8.5,
            "expirationTime":1765809060000,"createdTime":0,"message":"m"})"))).request;
    EXPECT_EQ(full.id, "L1");
    EXPECT_EQ(full.requestedQuantity, 100);
    EXPECT_EQ(full.status, ShortLocateStatus::Pending);  // lower case is not QUOTED
    // A given totalCost is kept as it is: 8.5, not 80 * 0.1 = 8. The quote is also present while
    // the status is Pending, so it does not depend on the status.
    EXPECT_EQ(full.quote, (ShortLocateQuote{80, 0.1, 8.5, "2025-12-15T14:31:00Z"}));
    EXPECT_EQ(full.createdAt, "1970-01-01T00:00:00Z");

    // An id alone is enough for an event. With neither quantity nor price there is no quote, and
    // the requested amount is 0.
    const auto& bare = only<event::ShortLocateUpdate>(events(env("SHORT_LOCATE_STATUS", R"({"id":"L2"})"))).request;
    EXPECT_FALSE(bare.quote);
    EXPECT_EQ(bare.requestedQuantity, 0);
    EXPECT_EQ(bare.status, ShortLocateStatus::Pending);

    const auto& given = only<event::ShortLocateUpdate>(events(env("SHORT_LOCATE_UPDATE",
        R"({"id":"L3","availableQuantity":10,"expiresAt":"soon","expirationTime":1})"))).request;
    // An available quantity alone makes a quote; the missing rate counts as 0, so the total is 10
    // * 0 = 0. expiresAt is passed on as written and wins over expirationTime.
    EXPECT_EQ(given.quote, (ShortLocateQuote{10, 0.0, 0.0, "soon"}));
}

TEST(ShortLocate, StatusMapping) {
    using S = ShortLocateStatus;
    // The two mappings know different words and must not be swapped. DECLINED falls back to
    // Pending here but is Declined for updates, and LOCATE_OFFER_RECEIVED is Quoted here but
    // Pending there.
    const std::pair<const char*, S> order_states[] = {
        {"PRICE_INQUIRED", S::Pending},         {"LOCATE_OFFER_RECEIVED", S::Quoted},
        {"LOCATE_OFFER_ACCEPTED", S::Accepted}, {"LOCATE_FILLED", S::Accepted},
        {"EXPIRED", S::Expired},                {"REJECTED", S::Failed},
        {"DECLINED", S::Pending},               {"", S::Pending}};
    for (const auto& [s, want] : order_states) EXPECT_EQ(locate_status_from_order_state(s), want) << s;
    const std::pair<const char*, S> update_states[] = {
        {"PENDING", S::Pending},   {"SUBMITTED", S::Pending}, {"PROCESSING", S::Pending},
        {"QUOTED", S::Quoted},     {"OFFER", S::Quoted},      {"AVAILABLE", S::Quoted},
        {"ACCEPTED", S::Accepted}, {"FILLED", S::Accepted},   {"CONFIRMED", S::Accepted},
        {"DECLINED", S::Declined}, {"REJECTED_BY_USER", S::Declined},
        {"EXPIRED", S::Expired},   {"TIMEOUT", S::Expired},
        {"FAILED", S::Failed},     {"REJECTED", S::Failed},   {"ERROR", S::Failed},
        {"LOCATE_OFFER_RECEIVED", S::Pending}};
    for (const auto& [s, want] : update_states)
        EXPECT_EQ(locate_status_from_update_status(std::string(s)), want) << s;
    // An update without a status is treated like one with an unknown status.
    EXPECT_EQ(locate_status_from_update_status(std::nullopt), S::Pending);
}

TEST(ShortLocate, Destinations) {
    // The list is passed on as sent: the order is kept and the repeated A is not removed.
    EXPECT_EQ(only<event::ShortLocateDestinations>(
                  events(env("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["A","B","A"]})"))).destinations,
              (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_TRUE(only<event::ShortLocateDestinations>(events(env("SHORT_LOCATE_DESTINATIONS", "{}"))).destinations.empty());
}

TEST(SaveUserSettings, IsCompactWithSortedMembers) {
    // The settings go in with DEFAULT_ORDER_ROUTE_A1 first but come out sorted, B before D. The
    // quote inside the name must be escaped, or the text would no longer be valid JSON.
    EXPECT_EQ(save_user_settings_text({{"DEFAULT_ORDER_ROUTE_A1 STOCK", "SMART"}, {"B\"", "x"}}),
              R"({"body":{"settings":{"B\"":"x","DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
    EXPECT_EQ(nlohmann::json::parse(save_user_settings_text({{"k", "v"}})).dump(),
              R"({"body":{"settings":{"k":"v"}},"type":"SAVE_USER_SETTINGS"})");
}

}  // namespace
}  // namespace velmora::dxtrade
