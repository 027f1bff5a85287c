// Reading the records from broker JSON and writing them for the page.

#include <gtest/gtest.h>

// Records are built with designated initializers that name only the members
// a case needs; the rest are meant to stay absent.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "json_writer.hpp"
#include "types.hpp"

using nlohmann::json;
using namespace velmora;

namespace {

// Checks the record JSON in both directions: broker objects read into structs of optional members,
// and those structs written as compact text with a fixed member order. The record cases pass
// literals through json::parse and a reader, or build a struct by hand, then compare members,
// error text or the exact written string. A reader returns either a record or an error, so a case
// tests the result before it uses the value. The later cases drive JsonWriter directly, which
// appends to a string the caller owns, with nlohmann's parser and writer as the reference. Records
// are compared as text on purpose, so a new, renamed or moved member means changing the expected
// strings here.
Order read_order(const char* text) {
    auto r = order_from_json(json::parse(text));
    // ASSERT_TRUE cannot be used here, because it returns without a value and this function
    // returns an Order.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    // After a failed read the caller gets an empty Order, so its own expectations fail one by one
    // instead of dereferencing an empty result.
    return r ? *r : Order{};
}

// Member names of a written object, in written order.
std::vector<std::string> written_keys(const std::string& text) {
    std::vector<std::string> keys;
    // A parsed json object holds its members sorted by name, so the written order can only be seen
    // while parsing. Depth 1 limits this to members of the outermost object; the keys inside each
    // leg come at a greater depth and are left out.
    json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
        if (depth == 1 && ev == json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
        // Returning true tells the parser to keep the value; false would discard it.
        return true;
    };
    // Parsing is done for the callback's effect on keys; the resulting value is not needed.
    const json parsed = json::parse(text, cb);
    (void)parsed;
    return keys;
}

}  // namespace

// One object mixes every outcome of a successful read: numbers turned into text for ids, members
// left absent, values kept as raw JSON, and an unknown member that is skipped without an error.
TEST(OrderJson, ReadRulesPerMember) {
    const Order o = read_order(R"({
        "account": "A1", "orderId": 42, "orderCode": "OC1", "version": 3, "legCount": 1,
        "type": "LIMIT", "instrument": "AAPL", "status": "WORKING", "finalStatus": false,
        "side": "BUY", "tif": "DAY", "orderChainId": 9007199254740993,
        "quantity": "100", "limitPrice": 10.5, "filledQuantity": null, "remainingQuantity": true,
        "timeInForce": "GTC", "instruments": [{"id": 1}], "createdTime": 1765809000000,
        "somethingNew": {"x": 1}
    })");
    EXPECT_EQ(o.orderId, "42");
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; through a double
    // it would end in 992.
    EXPECT_EQ(o.orderChainId, "9007199254740993");  // exact: no detour through a double
    EXPECT_EQ(o.version, 3);
    EXPECT_EQ(o.finalStatus, false);
    EXPECT_EQ(o.quantity, std::nullopt);  // a string is no number here, and no error
    EXPECT_EQ(o.limitPrice, 10.5);
    EXPECT_EQ(o.filledQuantity, std::nullopt);
    EXPECT_EQ(o.remainingQuantity, std::nullopt);
    EXPECT_EQ(o.tif, "DAY");
    EXPECT_EQ(o.timeInForce, "GTC");  // independent of tif
    // The list is kept as the JSON it came as, with the inner id still a number, unlike orderId.
    EXPECT_EQ(o.instruments, json::parse(R"([{"id": 1}])"));
    EXPECT_EQ(o.createdTime, 1765809000000);
    EXPECT_EQ(o.clientOrderId, std::nullopt);
    EXPECT_EQ(o.legs, std::nullopt);
}

// Plain members are strict where quantity is lenient: a wrong type fails the whole read. The
// message carries the path to the member in backticks, with zero-based list positions, so a bad
// second leg is reported as legs[1].instrument.
TEST(OrderJson, WrongTypeForPlainMemberIsAnErrorNamingIt) {
    struct Case {
        const char* json_text;
        const char* member;
    };
    // The version rows cover three ways to miss a signed 64-bit integer: a string, a fraction that
    // must not be cut to 1, and 2^64 - 1, which would wrap to -1 if it were simply cast.
    const Case cases[] = {
        {R"({"account": 5})", "`account`"},
        {R"({"version": "3"})", "`version`"},
        {R"({"version": 1.5})", "`version`"},
        {R"({"version": 18446744073709551615})", "`version`"},
        {R"({"finalStatus": "true"})", "`finalStatus`"},
        {R"({"legs": {}})", "`legs`"},
        {R"({"legs": [{"instrument": "A"}, {"instrument": 7}]})", "`legs[1].instrument`"},
        {R"({"legs": [3]})", "`legs[0]`"},
        {R"({"createdTime": "yesterday"})", "`createdTime`"},
    };
    for (const auto& c : cases) {
        auto r = order_from_json(json::parse(c.json_text));
        // This has to stop the test on a wrongly accepted input, since error() is used right
        // below.
        ASSERT_FALSE(r.has_value()) << c.json_text;
        EXPECT_EQ(r.error().kind(), Error::Kind::Json);
        EXPECT_NE(r.error().to_string().find(c.member), std::string::npos)
            << c.json_text << " -> " << r.error().to_string();
    }
    // An array at the top has no member to name, so only the general prefix is checked.
    auto not_object = order_from_json(json::parse("[]"));
    ASSERT_FALSE(not_object.has_value());
    EXPECT_TRUE(not_object.error().to_string().starts_with("JSON error: "));
}

// Fixes what the page receives. The members createdTime, modifiedTime, lastFillTime and
// instruments are read from the broker but left out of the text, while absent members are still
// written, as null.
TEST(OrderJson, WrittenFormForThePage) {
    Order o = read_order(R"({"orderId": 42, "createdTime": 1, "modifiedTime": 2, "lastFillTime": 3,
                             "instruments": [1], "quantity": 100000, "limitPrice": 10.049999999999999})");
    const std::string text = to_json_string(o);
    EXPECT_EQ(written_keys(text),
              (std::vector<std::string>{"account", "orderId", "orderCode", "version", "clientOrderId",
                                        "actionCode", "legCount", "type", "instrument", "status",
                                        "finalStatus", "side", "tif", "legs", "issueTime",
                                        "transactionTime", "orderChainId", "quantity", "limitPrice",
                                        "averagePrice", "filledQuantity", "remainingQuantity",
                                        "rejectReason", "timeInForce"}));
    EXPECT_NE(text.find(R"("orderId":"42")"), std::string::npos);
    EXPECT_NE(text.find(R"("legs":null)"), std::string::npos);
    // The comma in the pattern marks the end of the number, so 100000.0 or 1e5 would not match.
    EXPECT_NE(text.find(R"("quantity":100000,)"), std::string::npos);
    EXPECT_NE(text.find(R"("limitPrice":10.049999999999999,)"), std::string::npos);
    EXPECT_EQ(text.find("createdTime"), std::string::npos);

    // A present but empty list is written as [], which keeps it distinct from the null of an
    // absent one above.
    o.legs.emplace();
    EXPECT_NE(to_json_string(o).find(R"("legs":[])"), std::string::npos);

    // A leg also writes its absent members as null, in its own fixed order, and -3 stays a plain
    // integer.
    o.legs->push_back(OrderLeg{.instrument = "AAPL", .price = 1.5, .quantity = -3});
    EXPECT_NE(to_json_string(o).find(
                  R"("legs":[{"instrument":"AAPL","positionEffect":null,"price":1.5,"legRatio":null,)"
                  R"("quantity":-3,"filledQuantity":null,"remainingQuantity":null,"averagePrice":null}])"),
              std::string::npos);
}

// Equality can only hold for members that are written, so the input leaves out those the writer
// drops, such as createdTime. The values are chosen to be easily damaged: the largest signed
// 64-bit version, 0.1, and text with a tab and quotes.
TEST(OrderJson, WrittenThenReadGivesTheSameOrder) {
    Order o = read_order(R"({"account": "A1", "orderId": "X-1", "version": 9223372036854775807,
        "legCount": -1, "finalStatus": true, "legs": [{"instrument": "MSFT", "legRatio": 1}],
        "orderChainId": "C1", "quantity": 0.1, "averagePrice": -0.0, "rejectReason": "tab\there \"q\""})");
    auto back = order_from_json(json::parse(to_json_string(o)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, o);
}

// In a position a number member given as a string is an error, where an order reads quantity "100"
// as absent. The values takeProfit and stopLoss may be any JSON and are kept whole.
TEST(PositionJson, StrictNumbersAndKeptValues) {
    auto ok = position_from_json(json::parse(R"({
        "uid": "P1", "accountId": "A1", "positionKey": {"instrumentId": 3001, "positionCode": "PC1"},
        "quantity": -100, "cost": 1234.5, "time": 1765809000000,
        "takeProfit": {"price": 12.5, "orderChainId": 7, "nested": [1, "x"]}, "stopLoss": 11,
        "symbol": null})"));
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(ok->positionKey->instrumentId, "3001");
    EXPECT_EQ(ok->quantity, -100.0);
    EXPECT_EQ(ok->symbol, std::nullopt);
    const std::string text = to_json_string(*ok);
    // The members of takeProfit come out sorted by name, nested before orderChainId before price,
    // because they live in a json object; the position's own members keep the writer's order. The
    // id 3001 was a number and is now text.
    EXPECT_EQ(text,
              R"({"uid":"P1","accountId":"A1","positionKey":{"instrumentId":"3001","positionCode":"PC1"},)"
              R"("quantity":-100,"cost":1234.5,"costBasis":null,"openCost":null,"marginRate":null,)"
              R"("time":1765809000000,"modifiedTime":null,"userLogin":null,)"
              R"("takeProfit":{"nested":[1,"x"],"orderChainId":7,"price":12.5},"stopLoss":11,"symbol":null})");

    for (const char* bad : {R"({"quantity": "100"})", R"({"marginRate": true})",
                            R"({"positionKey": {"positionCode": 5}})", R"({"time": 1.5})"}) {
        auto r = position_from_json(json::parse(bad));
        EXPECT_FALSE(r.has_value()) << bad;
    }
    // The path of a nested member is joined with a dot, so the message tells which positionCode
    // was wrong.
    auto nested = position_from_json(json::parse(R"({"positionKey": {"positionCode": 5}})"));
    EXPECT_NE(nested.error().to_string().find("`positionKey.positionCode`"), std::string::npos)
        << nested.error().to_string();
}

// Covers the text form of a numeric id, a strict boolean, and additionalFields, which accepts only
// an object whose values are strings and writes it sorted by key.
TEST(InstrumentJson, ReadAndWrite) {
    auto r = instrument_from_json(json::parse(R"({
        "id": 3001, "symbol": "AAPL", "currencyPrecision": 2, "pipsSize": 0.01, "lotSize": 1,
        "open": true, "additionalFields": {"shortable": "true", "borrow": "ETB"}})"));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->id, "3001");
    EXPECT_EQ(r->currencyPrecision, 2);
    EXPECT_EQ(to_json_string(*r),
              R"({"id":"3001","symbol":"AAPL","description":null,"type":null,"subtype":null,)"
              R"("currency":null,"currencyPrecision":2,"precision":null,"pipsSize":0.01,)"
              R"("quantityIncrement":null,"quantityPrecision":null,"priceIncrement":null,)"
              R"("lotSize":1,"multiplier":null,"open":true,"tradingHours":null,)"
              R"("additionalFields":{"borrow":"ETB","shortable":"true"}})");

    // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so precision is refused
    // instead of wrapping to a negative number. The value 1 for open is not taken as true.
    for (const char* bad : {R"({"precision": 2147483648})", R"({"additionalFields": {"a": 1}})",
                            R"({"additionalFields": ["a"]})", R"({"pipsSize": "0.01"})",
                            R"({"open": 1})"}) {
        EXPECT_FALSE(instrument_from_json(json::parse(bad)).has_value()) << bad;
    }
}

// Unknown members such as extra are dropped, and a string in a number member fails the read as it
// does for positions.
TEST(AccountMetricsJson, ReadAndWrite) {
    auto r = account_metrics_from_json(json::parse(R"({"equity": 100000, "openPl": -12.5, "extra": "x"})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(to_json_string(*r),
              R"({"availableFunds":null,"openPl":-12.5,"equity":100000,"initialMargin":null,)"
              R"("maintenanceMargin":null,"netLiquidation":null,"cashWithoutLoan":null,)"
              R"("stockBuyingPower":null,"settledFunds":null,"dayClosedPl":null,"dayNetPl":null,)"
              R"("dayOpenPl":null})");
    EXPECT_FALSE(account_metrics_from_json(json::parse(R"({"equity": "1"})")).has_value());
}

// These records are built in code and only their written form is checked.
TEST(RecordsJson, ConnectorOnlyRecords) {
    Account a{.id = "A1", .paperMoney = true, .tradeAssetTypes = std::vector<std::string>{"STOCK", "ETF"}};
    EXPECT_EQ(to_json_string(a),
              R"({"id":"A1","accountCode":null,"paperMoney":true,"cashType":null,)"
              R"("tradeAssetTypes":["STOCK","ETF"],"currency":null})");

    // JSON has no form for NaN or infinity, so both are written as null, just like an absent
    // member. A volume of 0 is a real value and must stay 0.
    PriceQuote q{.symbol = "S1", .bid = 10.01, .last = std::numeric_limits<double>::quiet_NaN(),
                 .timestamp = 1765809000001, .volume = 0};
    q.ask = std::numeric_limits<double>::infinity();
    EXPECT_EQ(to_json_string(q),
              R"({"symbol":"S1","bid":10.01,"ask":null,"last":null,"timestamp":1765809000001,"volume":0})");

    ShortLocateRequest req{.id = "L1", .symbol = "GME", .requestedQuantity = 100, .destination = "LOC",
                           .status = ShortLocateStatus::Quoted,
                           .quote = ShortLocateQuote{.availableQuantity = 50, .ratePerShare = 0.02,
                                                     .totalCost = 1, .expiresAt = "2025-12-15T14:30:00Z"},
                           .createdAt = "2025-12-15T14:29:00Z"};
    EXPECT_EQ(to_json_string(req),
              R"({"id":"L1","symbol":"GME","requestedQuantity":100,"destination":"LOC","status":"QUOTED",)"
              R"("quote":{"availableQuantity":50,"ratePerShare":0.02,"totalCost":1,)"
              R"("expiresAt":"2025-12-15T14:30:00Z"},"createdAt":"2025-12-15T14:29:00Z"})");
    // With the quote removed its member is still written, as null, and the status text follows the
    // enum value.
    req.quote.reset();
    req.status = ShortLocateStatus::Pending;
    EXPECT_NE(to_json_string(req).find(R"("status":"PENDING","quote":null,)"), std::string::npos);
}

// The expected texts fix where plain digits give way to an exponent: 1e-7 and 1e20 are still
// written out, 1e-8 and 1e21 are not. Whole values get no ".0".
TEST(JsonWriter, NumbersInShortestRoundTripForm) {
    struct Case {
        double v;
        const char* expected;
    };
    const Case cases[] = {
        {100000.0, "100000"}, {10.049999999999999, "10.049999999999999"}, {0.1, "0.1"},
        {-0.0, "-0"}, {-1.5, "-1.5"}, {1e-7, "0.0000001"}, {1e-8, "1e-08"},
        {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123456789012345680.0, "123456789012345680"},
        {std::numeric_limits<double>::quiet_NaN(), "null"}, {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        JsonWriter(out).number(c.v);
        EXPECT_EQ(out, c.expected);
        // NaN and infinity were written as null, which get<double> refuses to convert. For -0 this
        // comparison holds with either sign, because -0.0 == 0.0, so the text check above is what
        // guards the sign.
        if (std::isfinite(c.v)) {
            EXPECT_EQ(json::parse(out).get<double>(), c.v) << out;
        }
    }
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    // The two ends of the 64-bit range must come out digit for digit. The lowest value has no
    // positive counterpart, so a writer that negates first would overflow on it.
    w.integer(std::numeric_limits<std::int64_t>::min());
    w.integer(std::numeric_limits<std::int64_t>::max());
    w.end_array();
    EXPECT_EQ(out, "[-9223372036854775808,9223372036854775807]");
}

TEST(JsonWriter, StringsEscapedLikeTheStandardWriter) {
    // The length 7 is needed for the text with a nul: built from the bare literal, the string
    // would end after "nul ".
    const std::string cases[] = {
        "plain", "", "quote \" and backslash \\", "controls \b\f\n\r\t", std::string("nul \0 x", 7),
        "\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "</script> \xe2\x80\xa8",
    };
    for (const auto& s : cases) {
        std::string out;
        JsonWriter(out).string(s);
        // By default dump() escapes only what JSON demands, so the slash in the script tag, U+2028
        // and the accented letters are expected unchanged.
        EXPECT_EQ(out, json(s).dump()) << s;
    }
    // Invalid UTF-8 cannot be carried in JSON text: each bad byte becomes U+FFFD.
    for (const auto& [bad, expected] : std::vector<std::pair<std::string, std::string>>{
             {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
             {"\xc3", "\"\xef\xbf\xbd\""},                 // cut sequence
             {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong
             {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
         }) {
        std::string out;
        JsonWriter(out).string(bad);
        // The expected text is spelled out because dump() throws on invalid UTF-8 by default. The
        // three surrogate bytes give three replacement characters, nine bytes between the quotes.
        EXPECT_EQ(out, expected);
        EXPECT_TRUE(json::accept(out));
    }
}

// The caller never writes a comma: the writer must place them itself, also after an empty
// container and after a raw value.
TEST(JsonWriter, NestedContainersAndRawValues) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.null();
    w.end_array();
    w.key("b");
    // A raw value keeps the json library's own form: its members are sorted, and 1.0 stays 1.0
    // where number() would write 1.
    w.raw(json::parse(R"({"z": 1, "y": [1.0, "\u00e9"]})"));
    w.key("c");
    w.boolean(false);
    w.end_object();
    EXPECT_EQ(out, R"({"a":[{},[],null],"b":{"y":[1.0,"é"],"z":1},"c":false})");
}

// The parser's exception is turned into an Error, whose text is the usual prefix followed by the
// library's own message.
TEST(ParseJson, SyntaxErrorIsAJsonError) {
    auto ok = parse_json(R"({"a": 1})");
    ASSERT_TRUE(ok.has_value());
    auto bad = parse_json("{\"a\":");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), Error::Kind::Json);
    EXPECT_TRUE(bad.error().to_string().starts_with("JSON error: [json.exception.parse_error"))
        << bad.error().to_string();
}
