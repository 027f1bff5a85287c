// Trading and market-data operations: request bodies byte for byte, targets,
// the pre-check's log lines, and every failure text.

#include <set>
#include <thread>

#include "rest_fixture.hpp"

namespace velmora::test {
namespace {

// Runs the order, position, symbol search and subscription calls of a handle against a loopback
// server that plays back scripted answers. An order makes two requests with the same body, a
// pre-check and then the order itself, so answers are queued and requests looked up by path.
// Changing an order is a cancel followed by a new order, and the tests follow what the caller
// learns when either half fails. Request ids are random, so they are matched by pattern first and
// replaced with fixed text before bodies are compared.
const std::string kPreCheck = "/api/prospectiveMetrics/orders/single";
const std::string kOrder = "/api/orders/single";

// The defaults describe a plain market buy of 100, so a case names just what differs. With no
// effect given, the body sent says OPENING.
struct OrderArgs {
    std::string side = "BUY";
    std::string type = "MARKET";
    double quantity = 100;
    std::optional<double> price;
    std::optional<double> stop;
    std::optional<std::string> effect;
    std::optional<std::string> instrument;
};

// Symbol and time in force are fixed at XYZ and DAY, which is why the expected bodies below all
// carry them.
Result<std::string> place(dxtrade::DxTradeHandle& h, const OrderArgs& a) {
    return h.place_order("XYZ", a.side, a.type, a.quantity, a.price, a.stop, "DAY", a.effect, a.instrument);
}

TEST(PlaceOrder, WorkedExampleLimitSellWithRouteAndInstrument) {
    ScriptedHttpServer server;
    // The answer leaves out estimatedBPEffect on purpose: the log line must then show it as
    // 0.0000, next to 1234.5 written with two decimals.
    server.enqueue_for(kPreCheck, ScriptedResponse::json(200, R"({"resultingBP":1234.5,"metrics":{"potentialDayTrader":true}})"));
    server.enqueue_for(kOrder, ScriptedResponse::json(200, R"({"orderId":991})"));
    auto handle = make_handle(server.base_url(), {.tracking_id = "T", .route = "SMART", .account = "A1"});

    StderrCapture err;
    auto r = place(*handle, {.side = "SELL", .type = "LIMIT", .quantity = 100, .price = 187.5,
                             .effect = "CLOSING", .instrument = "3012"});
    const std::string log = err.text();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, R"({"orderId":991})");

    const auto pre = server.requests_for(kPreCheck).at(0);
    const auto order = server.requests_for(kOrder).at(0);
    EXPECT_EQ(server.request(0).path(), kPreCheck) << "the pre-check goes first";
    // Equality includes the random request id, so the body is built once and sent twice, not built
    // anew for the order.
    EXPECT_EQ(pre.body, order.body);
    // The pattern is checked on the raw body because the next step overwrites the id. It asks for
    // four digits that do not start with 0, then the tracking id.
    EXPECT_TRUE(std::regex_search(order.body, std::regex(R"("requestId":"gwt-uid-[1-9]\d{3}-T")"))) << order.body;
    // Keys are compared in alphabetical order, as the JSON library writes them. A sell turns the
    // quantity negative, the route becomes an additional parameter, and the instrument text "3012"
    // is sent as a number.
    EXPECT_EQ(with_request_id(order.body, "gwt-uid-4711-T"),
              R"({"accountId":"A1","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"instrumentId":3012,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"XYZ"}],"limitPrice":187.5,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,"requestId":"gwt-uid-4711-T","timeInForce":"DAY"})");
    EXPECT_EQ(order.method, "POST");
    // The jar is empty, yet a Cookie header with an empty value is still expected.
    EXPECT_EQ(program_headers(order), xhr_headers(server.base_url(), "csrf-1", "T", ""));

    EXPECT_NE(log.find("[order] payload: " + order.body + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[order] POST " + server.base_url() + kPreCheck + " (pre-check)\n"), std::string::npos);
    EXPECT_NE(log.find("[order] pre-check (200): resultingBP=1234.50, estimatedBPEffect=0.0000, PDT=true\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("[order] POST " + server.base_url() + kOrder + " (order)\n"), std::string::npos);
}

// One table covers how arguments become JSON. Prices and stops stay floating point, so 150 is
// written as 150.0, while a whole quantity is written as an integer. Which of them is sent depends
// on the order type, matched with its case: LIMIT drops a stop, STOP_MARKET drops a price, and
// "limit" in lower case gets neither.
TEST(PlaceOrder, BodiesForQuantitiesPricesAndInstrumentIds) {
    struct Case {
        OrderArgs args;
        std::string body;  // requestId written as R
    };
    const std::string leg = R"("legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"XYZ"}])";
    // Builds the body of a market order without an instrument id; the side and the quantity text
    // are inserted as given.
    auto market = [&](const std::string& side, const std::string& qty) {
        return R"({"accountId":"A1",)" + leg + R"(,"orderSide":")" + side +
               R"(","orderType":"MARKET","quantity":)" + qty + R"(,"requestId":"R","timeInForce":"DAY"})";
    };
    // Builds the body for the default side and quantity, with the leg supplied by the case.
    auto with_leg = [&](const std::string& leg_body) {
        return R"({"accountId":"A1","legs":[)" + leg_body +
               R"(],"orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"R","timeInForce":"DAY"})";
    };
    // The sign comes from the side, not from the argument: a buy of -100 is sent as 100 and a sell
    // of 100 as -100, while "sell" in lower case stays positive. Zero stays floating point, 0.0 or
    // -0.0. A quantity of 1e30 is held at the ends of the 64-bit range. An instrument id is sent
    // when the whole text is a signed 64-bit integer, so "+12" gives 12, while " 5", "1.5" and
    // 9223372036854775808, one past the maximum, are left out.
    const std::vector<Case> cases = {
        {{}, market("BUY", "100")},
        {{.side = "SELL"}, market("SELL", "-100")},
        {{.quantity = -100}, market("BUY", "100")},
        {{.side = "SELL", .quantity = 10.5}, market("SELL", "-10.5")},
        {{.quantity = 0.0}, market("BUY", "0.0")},
        {{.side = "SELL", .quantity = 0.0}, market("SELL", "-0.0")},
        {{.side = "sell", .quantity = 3}, market("sell", "3")},
        {{.quantity = 1e30}, market("BUY", "9223372036854775807")},
        {{.side = "SELL", .quantity = 1e30}, market("SELL", "-9223372036854775808")},
        {{.price = 150}, market("BUY", "100")},  // a MARKET order sends no price
        {{.type = "LIMIT", .price = 150},
         R"({"accountId":"A1",)" + leg +
             R"(,"limitPrice":150.0,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"R","timeInForce":"DAY"})"},
        {{.type = "LIMIT", .price = 150, .stop = 140},
         R"({"accountId":"A1",)" + leg +
             R"(,"limitPrice":150.0,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"R","timeInForce":"DAY"})"},
        {{.type = "STOP_LIMIT", .price = 10.25, .stop = 10},
         R"({"accountId":"A1",)" + leg +
             R"(,"limitPrice":10.25,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":100,"requestId":"R","stopPrice":10.0,"timeInForce":"DAY"})"},
        {{.type = "STOP_MARKET", .price = 11, .stop = 9.5},
         R"({"accountId":"A1",)" + leg +
             R"(,"orderSide":"BUY","orderType":"STOP_MARKET","quantity":100,"requestId":"R","stopPrice":9.5,"timeInForce":"DAY"})"},
        {{.type = "limit", .price = 150},
         R"({"accountId":"A1",)" + leg +
             R"(,"orderSide":"BUY","orderType":"limit","quantity":100,"requestId":"R","timeInForce":"DAY"})"},
        {{.instrument = "3012"}, with_leg(R"({"instrumentId":3012,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"XYZ"})")},
        {{.instrument = "+12"}, with_leg(R"({"instrumentId":12,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"XYZ"})")},
        {{.instrument = "-7"}, with_leg(R"({"instrumentId":-7,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"XYZ"})")},
        {{.effect = "CLOSING", .instrument = "abc"}, with_leg(R"({"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"XYZ"})")},
        {{.instrument = "1.5"}, market("BUY", "100")},
        {{.instrument = ""}, market("BUY", "100")},
        {{.instrument = "+-5"}, market("BUY", "100")},
        {{.instrument = " 5"}, market("BUY", "100")},
        {{.instrument = "9223372036854775808"}, market("BUY", "100")},
    };
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Clearing the record makes index 0 below the order of this case; otherwise each round
        // would read the first case again.
        server.clear_requests();
        ASSERT_TRUE(place(*handle, cases[i].args));
        const auto order = server.requests_for(kOrder).at(0);
        EXPECT_EQ(with_request_id(order.body, "R"), cases[i].body) << "case " << i;
    }
}

TEST(PlaceOrder, WithoutCurrentAccountSendsAnEmptyAccountId) {
    ScriptedHttpServer server;
    // The key stays in the body with an empty string, whereas closing a position without an
    // account leaves the key out.
    auto handle = make_handle(server.base_url(), {.account = std::nullopt});
    ASSERT_TRUE(place(*handle, {}));
    EXPECT_TRUE(server.requests_for(kOrder).at(0).body.starts_with(R"({"accountId":"",)"));
}

TEST(PlaceOrder, PreCheckIsLoggedAndNeverBlocks) {
    // The page is 613 bytes long, enough to show that the log keeps the first 500.
    const std::string html = "<html>" + std::string(600, 'h') + "</html>";
    struct Case {
        ScriptedResponse pre_check;
        std::string line;
    };
    // A numeric resultingBP selects the summary line whatever the status; as the text "12" it
    // makes the log show the raw body instead. The day trader flag must be a JSON true, so the
    // string "true" and an array in place of metrics both give false. The amount -5.005 prints as
    // -5.00 because the nearest double lies just short of it. The last case closes the connection
    // without an answer, and its text is just the start of the line.
    const std::vector<Case> cases = {
        {ScriptedResponse::json(200, R"({"resultingBP":10,"estimatedBPEffect":-1.23456,"metrics":{"potentialDayTrader":"true"}})"),
         "[order] pre-check (200): resultingBP=10.00, estimatedBPEffect=-1.2346, PDT=false\n"},
        {ScriptedResponse::json(400, R"({"resultingBP":-5.005,"metrics":[]})"),
         "[order] pre-check (400): resultingBP=-5.00, estimatedBPEffect=0.0000, PDT=false\n"},
        {ScriptedResponse::text(500, html), "[order] pre-check response (500): " + html.substr(0, 500) + "\n"},
        {ScriptedResponse::json(200, R"({"resultingBP":"12"})"), R"([order] pre-check response (200): {"resultingBP":"12"})" "\n"},
        {ScriptedResponse::raw_bytes(""), "[order] pre-check failed (continuing): error sending request for url ("},
    };
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());
    for (const auto& c : cases) {
        server.enqueue_for(kPreCheck, c.pre_check);
        // The answer is not JSON although it is sent as such, and it must come back unchanged: an
        // order's answer is handed on, not parsed.
        server.enqueue_for(kOrder, ScriptedResponse::json(200, "accepted"));
        StderrCapture err;
        auto r = place(*handle, {});
        const std::string log = err.text();
        ASSERT_TRUE(r) << c.line;
        EXPECT_EQ(*r, "accepted");
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

TEST(PlaceOrder, RejectionsAndTransportFailures) {
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());
    server.enqueue_for(kOrder, ScriptedResponse::json(422, R"({"error":"qty"})"));
    auto rejected = place(*handle, {});
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().to_string(), R"(HTTP error: Order rejected: HTTP 422 {"error":"qty"})");

    // Together with the 422 above this shows that an unusual status below 400 still counts as
    // accepted.
    server.enqueue_for(kOrder, ScriptedResponse::text(399, "odd but fine"));
    auto odd = place(*handle, {});
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, "odd but fine");

    // The caller receives the unpacked text, so compressed answers are decoded before they are
    // returned.
    server.enqueue_for(kOrder, ScriptedResponse::text(200, R"({"orderId":5})").gzipped());
    auto packed = place(*handle, {});
    ASSERT_TRUE(packed);
    EXPECT_EQ(*packed, R"({"orderId":5})");

    // The connection is kept alive from the orders above; when the server
    // drops it without an answer the order is not sent a second time.
    server.enqueue_for(kOrder, ScriptedResponse::raw_bytes(""));
    // This answer is bait: if the order were sent again, the second attempt would succeed with
    // "duplicate" and the checks below would fail.
    server.enqueue_for(kOrder, ScriptedResponse::text(200, "duplicate"));
    // The server has already recorded the earlier orders, so the test compares against this count
    // rather than against 1.
    const auto before = server.requests_for(kOrder).size();
    auto lost = place(*handle, {});
    EXPECT_EQ(server.requests_for(kOrder).size(), before + 1);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), Error::Kind::Http);
    EXPECT_EQ(lost.error().detail(), "error sending request for url (" + server.base_url() + kOrder +
                                         "): connection closed without a response; the request is not sent again");
}

// The first half sends four orders at once through one handle and checks that each body carries
// the shared tracking id. The second half tests the generators of request numbers and UUIDs
// without a server.
TEST(PlaceOrder, ConcurrentOrdersShareTheTrackingIdAndDrawTheirOwnNumbers) {
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url(), {.tracking_id = "trk-42"});
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(place(*handle, {})); });
    // The threads borrow the handle by reference, so they are joined before the requests are read
    // and before the handle goes away.
    for (auto& t : threads) t.join();
    const auto orders = server.requests_for(kOrder);
    ASSERT_EQ(orders.size(), 4u);
    for (const auto& o : orders)
        EXPECT_TRUE(std::regex_search(o.body, std::regex(R"("requestId":"gwt-uid-\d{4}-trk-42")"))) << o.body;

    std::set<std::string> numbers;
    for (int i = 0; i < 200; ++i) {
        const std::string id = dxtrade::DxTradeHandle::request_id("T");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(id, m, std::regex(R"(gwt-uid-(\d+)-T)"))) << id;
        const int n = std::stoi(m[1]);
        EXPECT_GE(n, 1000);
        EXPECT_LE(n, 9999);
        numbers.insert(m[1]);
    }
    // Repeats are allowed, since 200 even draws from 9000 numbers give about 198 different ones.
    // Asking for more than 100 leaves wide room for chance and still catches a number that hardly
    // changes.
    EXPECT_GT(numbers.size(), 100u);
    // The fixed 4 and the digit from 8, 9, a or b are the version and variant marks of a random
    // UUID.
    EXPECT_TRUE(std::regex_match(dxtrade::random_uuid_v4(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(CancelOrder, DeletesWithEncodedQuery) {
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());
    server.enqueue(ScriptedResponse::text(200, "cancelled"));
    // The account is an argument here: "A 1" is sent although the handle's current account is A1.
    // The chain id holds #, & and =, each of which would change the query if sent unencoded.
    auto ok = handle->cancel_order("A 1", "C#9&x=y");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "cancelled");
    const auto req = server.request(0);
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.target, "/api/orders/cancel?accountId=A%201&orderChainId=C%239%26x%3Dy");
    EXPECT_EQ(req.body, "");

    server.enqueue(ScriptedResponse::text(404, "no such order"));
    auto missing = handle->cancel_order("A1", "9");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "HTTP error: Cancel rejected: HTTP 404 no such order");

    auto dead = make_handle(closed_base_url())->cancel_order("A1", "9");
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().kind(), Error::Kind::Http);
}

// A working protective stop as the platform reports it: a sell of 100 shown
// with a negative quantity, 40 of it filled.
Order working_stop() {
    Order o;
    o.account = "A1";
    o.orderChainId = "77";
    o.instrument = "XYZ";
    o.side = "SELL";
    o.type = "STOP_MARKET";
    // The total is signed by side while the filled and remaining amounts are positive, so 100 - 40
    // = 60 holds for the sizes, not for the raw fields.
    o.quantity = -100;
    o.filledQuantity = 40;
    o.remainingQuantity = 60;
    o.stopPrice = 180.0;
    o.tif = "GTC";
    OrderLeg leg;
    leg.positionEffect = "CLOSING";
    o.legs = std::vector<OrderLeg>{leg};
    // The map is keyed by symbol, and its id 3012 is what the replacement order must send as
    // instrumentId.
    o.instruments = nlohmann::json{{"XYZ", {{"id", 3012}, {"symbol", "XYZ"}}}};
    return o;
}

// In the first case the replacement carries what is left, 100 - 40 = 60, at the new stop. In the
// second, the requested 150 is the size of the whole order, so 150 - 40 = 110 remains to be sent
// and the old stop of 180 is kept. Both stay negative because the side is SELL, and GTC and
// CLOSING carry over from the old order.
TEST(ModifyOrder, CancelsThenPlacesTheChangedOrderOnceTheCancelIsAnswered) {
    const std::string kCancel = "/api/orders/cancel";
    struct Case {
        const char* what;
        OrderChange change;
        std::string body;  // the new order (request id fixed)
    } cases[] = {
        {"the stop moved: the rest of the order, at the new stop", {.stop_price = 182.5},
         R"({"accountId":"A1","legs":[{"instrumentId":3012,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"XYZ"}],"orderSide":"SELL","orderType":"STOP_MARKET","quantity":-60,"requestId":"gwt-uid-4711-T","stopPrice":182.5,"timeInForce":"GTC"})"},
        {"a new size counts what has filled", {.quantity = 150},
         R"({"accountId":"A1","legs":[{"instrumentId":3012,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"XYZ"}],"orderSide":"SELL","orderType":"STOP_MARKET","quantity":-110,"requestId":"gwt-uid-4711-T","stopPrice":180.0,"timeInForce":"GTC"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case makes request 0 the cancel of that case.
        ScriptedHttpServer server;
        server.enqueue_for(kCancel, ScriptedResponse::json(200, R"({"orderChainId":77})"));
        server.enqueue_for(kOrder, ScriptedResponse::json(200, R"({"orderId":991,"orderChainId":991})"));
        auto handle = make_handle(server.base_url(), {.tracking_id = "T"});
        auto r = handle->modify_order(working_stop(), c.change);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, R"(Replaced: new order {"orderId":991,"orderChainId":991})");
        ASSERT_EQ(server.request(0).method, "DELETE");
        EXPECT_EQ(server.request(0).target, "/api/orders/cancel?accountId=A1&orderChainId=77");
        const auto order = server.requests_for(kOrder);
        // Exactly one new order may go out, since a second would double the protection and could
        // open a position the other way.
        ASSERT_EQ(order.size(), 1u);
        EXPECT_EQ(with_request_id(order[0].body, "gwt-uid-4711-T"), c.body);
    }
}

TEST(ModifyOrder, SaysWhatHappenedWhenTheCancelOrTheNewOrderFails) {
    const std::string kCancel = "/api/orders/cancel";
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());

    // Nothing is sent for a change the order cannot take.
    auto wrong = handle->modify_order(working_stop(), {.price = 181.0});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "HTTP error: Order 77 not changed: a STOP_MARKET order has no limit price");
    // The change is checked against the order type before the cancel, so a mistake in it cannot
    // cost the working order.
    EXPECT_TRUE(server.requests().empty());

    // The cancel refused: the old order stands, no new one is placed.
    server.enqueue_for(kCancel, ScriptedResponse::text(404, "no such order"));
    auto kept = handle->modify_order(working_stop(), {.stop_price = 182.5});
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().to_string(), "HTTP error: Cancel rejected: HTTP 404 no such order");
    EXPECT_TRUE(server.requests_for(kOrder).empty());

    // Cancelled, and the new order refused: nothing protects the position now.
    server.enqueue_for(kCancel, ScriptedResponse::json(200, "{}"));
    server.enqueue_for(kOrder, ScriptedResponse::json(422, R"({"error":"stop"})"));
    auto lost = handle->modify_order(working_stop(), {.stop_price = 182.5});
    ASSERT_FALSE(lost);
    // The separate kind lets a caller tell "the old order is gone and nothing replaced it" from a
    // refused cancel, where the old order is still working.
    EXPECT_EQ(lost.error().kind(), Error::Kind::NotReplaced);
    EXPECT_EQ(lost.error().to_string(), R"(cancelled, not replaced: Order rejected: HTTP 422 {"error":"stop"})");
}

TEST(ClosePosition, BodyWithAndWithoutCurrentAccount) {
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url(), {.tracking_id = "T", .account = "A1"});
    server.enqueue(ScriptedResponse::text(200, "closing"));
    auto r = handle->close_position("P-77", "XYZ");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "closing");
    const auto req = server.request(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/positions/close");
    // The suffix is a random UUID and not the handle's tracking id "T", unlike the ids of orders.
    EXPECT_TRUE(std::regex_search(
        req.body, std::regex(R"("requestId":"gwt-uid-\d{4}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"})")))
        << req.body;
    EXPECT_EQ(with_request_id(req.body, "gwt-uid-1234-U"),
              R"({"positionKey":{"accountId":"A1","positionCode":"P-77","symbol":"XYZ"},"requestId":"gwt-uid-1234-U"})");

    // Without an account the accountId key disappears from positionKey; it is not sent as an empty
    // string.
    handle->set_current_account(std::nullopt);
    ASSERT_TRUE(handle->close_position("P-77", "XYZ"));
    EXPECT_EQ(with_request_id(server.request(1).body, "R"),
              R"({"positionKey":{"positionCode":"P-77","symbol":"XYZ"},"requestId":"R"})");

    server.enqueue(ScriptedResponse::text(500, "boom"));
    auto failed = handle->close_position("P-77", "XYZ");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "HTTP error: Close rejected: HTTP 500 boom");

    // The byte 0xFF is not valid UTF-8, so the JSON library cannot write the symbol. That must
    // come back as an error result and not escape as an exception.
    auto unwritable = handle->close_position("P-77", "X\xFFZ");
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().to_string().starts_with(
        "HTTP error: Failed to serialize close-position payload: "));
    // The three are the two accepted closes and the one answered with 500.
    EXPECT_EQ(server.request_count(), 3u) << "nothing is sent when the body cannot be written";
}

TEST(SearchSymbol, EncodesTheQueryAndReadsSuggestions) {
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());
    // The three entries cover a numeric id, a full entry with an unknown field and a null tick
    // size, and a null id. The blanks and the newline after the JSON are part of the test:
    // trailing white space is accepted.
    server.enqueue(ScriptedResponse::json(200, R"({"root":{"suggests":[
        {"id":7,"name":"XYZ","tickSize":0.01},
        {"id":"abc","name":"A B","description":"d","type":"ETF","exchange":"NYSE","extra":[1],"tickSize":null},
        {"id":null}]}}  )" "\n"));
    auto hits = handle->search_symbol("A&B #C");
    ASSERT_TRUE(hits) << hits.error().to_string();
    EXPECT_EQ(server.request(0).method, "GET");
    EXPECT_EQ(server.request(0).target,
              "/api/suggest/multiasset?text=A%26B%20%23C&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
    ASSERT_EQ(hits->size(), 3u);
    // The number 7 becomes the text "7", so ids are strings whichever way the server writes them.
    EXPECT_EQ((*hits)[0], (SymbolSuggest{.tick_size = 0.01, .id = "7", .symbol = "XYZ"}));
    EXPECT_EQ((*hits)[1], (SymbolSuggest{.tick_size = std::nullopt, .id = "abc", .symbol = "A B",
                                         .description = "d", .instrument_type = "ETF", .exchange = "NYSE"}));
    // A null id reads like a missing one, so the entry survives with its default values instead of
    // failing the whole list.
    EXPECT_EQ((*hits)[2], SymbolSuggest{});
}

TEST(SearchSymbol, EmptyAnswersAndFailures) {
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());
    // A missing or null root, and a missing, null or empty list, all mean that nothing was found;
    // none of them is an error.
    for (const char* empty : {"{}", R"({"root":{}})", R"({"root":null})", R"({"root":{"suggests":null}})",
                              R"({"root":{"suggests":[]}})"}) {
        server.enqueue(ScriptedResponse::json(200, empty));
        auto hits = handle->search_symbol("X");
        ASSERT_TRUE(hits) << empty;
        EXPECT_TRUE(hits->empty()) << empty;
    }
    server.enqueue(ScriptedResponse::text(500, "busy"));
    EXPECT_EQ(handle->search_symbol("X").error().to_string(), "HTTP error: search_symbol HTTP 500 busy");
    // A wrong type is an error where a null is not: one bad entry fails the whole answer. A number
    // is refused as a name though it is accepted as an id, and text after the JSON value is
    // refused as well.
    for (const char* bad : {"not json", "{} x", R"({"root":{"suggests":[{"name":5}]}})",
                            R"({"root":{"suggests":[{"tickSize":"0.01"}]}})", R"({"root":[]})", "[]"}) {
        server.enqueue(ScriptedResponse::json(200, bad));
        auto r = handle->search_symbol("X");
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().to_string().starts_with("HTTP error: search_symbol parse error: ")) << r.error().to_string();
    }
}

TEST(GetInstrumentInfo, ReadsOneInstrument) {
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());
    server.enqueue(ScriptedResponse::json(200, R"({"id":3012,"symbol":"BRK B","type":"STOCK"})"));
    auto inst = handle->get_instrument_info("BRK B");
    ASSERT_TRUE(inst) << inst.error().to_string();
    EXPECT_EQ(server.request(0).target, "/api/instruments/info?symbol=BRK%20B&timezoneOffset=-300&withExDividends=true");
    // The numeric id is again turned into text, as in the search results.
    EXPECT_EQ(inst->id, "3012");
    EXPECT_EQ(inst->symbol, "BRK B");
    EXPECT_EQ(inst->type, "STOCK");

    server.enqueue(ScriptedResponse::text(404, "unknown"));
    EXPECT_EQ(handle->get_instrument_info("Q").error().to_string(), "HTTP error: get_instrument_info HTTP 404 unknown");
    // Here the status is fine and the body is not JSON, so the text names parsing; the 404 before
    // it is reported by status and body without a parse error.
    server.enqueue(ScriptedResponse::text(200, "<html/>"));
    EXPECT_TRUE(handle->get_instrument_info("Q").error().to_string().starts_with(
        "HTTP error: get_instrument_info parse error: "));
}

TEST(Subscriptions, BodiesAndIgnoredOutcomes) {
    ScriptedHttpServer server;
    // Every request is answered with 500, yet all the calls below must succeed: they report that
    // the request was tried, not that the server took it.
    server.set_default(ScriptedResponse::text(500, "nope"));
    auto handle = make_handle(server.base_url());
    ASSERT_TRUE(handle->subscribe_quotes({"XYZ", "A B"}));
    ASSERT_TRUE(handle->subscribe_depth({"XYZ"}, {}));
    ASSERT_TRUE(handle->subscribe_depth({"A"}, {"B"}));
    // The call through the base class must send the same request as the direct call above.
    ASSERT_TRUE(static_cast<BrokerHandle&>(*handle).subscribe_depth({"XYZ"}, {}));
    ASSERT_TRUE(handle->subscribe_timeandsale({"XYZ"}, {"OLD"}));
    ASSERT_TRUE(handle->request_order_history(1700000000000, 1700086400000));

    // Six calls make seven requests, because subscribing to quotes first names the instruments and
    // then asks for market data. Depth lists each symbol twice, once per model filter, for
    // additions and removals alike.
    const std::vector<std::tuple<std::string, std::string, std::string>> want = {
        {"PUT", "/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["XYZ","A B"]})"},
        {"PUT", "/api/marketdata", R"({"symbolsToAdd":["XYZ","A B"],"symbolsToRemove":[]})"},
        {"PUT", "/api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"XYZ"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"XYZ"}],"symbolsToRemove":[]})"},
        {"PUT", "/api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"A"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"A"}],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"B"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"B"}]})"},
        {"PUT", "/api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"XYZ"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"XYZ"}],"symbolsToRemove":[]})"},
        {"PUT", "/api/timeandsale", R"({"symbolsToAdd":["XYZ"],"symbolsToRemove":["OLD"]})"},
        {"POST", "/api/orders/historyToOrders?from=1700000000000&to=1700086400000", ""},
    };
    const auto reqs = server.requests();
    // This must stop the test on a mismatch, since the loop below uses the same index for both
    // lists.
    ASSERT_EQ(reqs.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(std::make_tuple(reqs[i].method, reqs[i].target, reqs[i].body), want[i]) << i;
    // The history request is a POST without a body and still has to state a length of 0.
    EXPECT_EQ(reqs.back().header("Content-Length"), "0");
}

TEST(Subscriptions, SucceedWithTheServerUnreachableAfterTryingBothRequests) {
    auto handle = make_handle(closed_base_url());
    StderrCapture err;
    EXPECT_TRUE(handle->subscribe_quotes({"XYZ"}));
    EXPECT_TRUE(handle->subscribe_timeandsale({"XYZ"}, {}));
    EXPECT_TRUE(handle->request_order_history(0, 1));
    const std::string log = err.text();
    EXPECT_NE(log.find("/api/instruments/subscribeInstrumentSymbols"), std::string::npos);
    // The second quote request shows up in the trace although the first one failed, so a failure
    // does not cut the pair short.
    EXPECT_NE(log.find("url=" + handle->base_url() + "/api/marketdata"), std::string::npos);
}

}  // namespace
}  // namespace velmora::test
