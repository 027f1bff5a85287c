// Display texts of the core error and the conversions into it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "broker.hpp"
#include "error.hpp"

using namespace velmora;

// Each pair holds an error and its complete display text. An empty response body still leaves the
// colon and the space, as in "HTTP 500 from U: ". The paper-money flag has three forms: nullopt
// prints None, while false and true print Some(false) and Some(true).
TEST(ErrorText, EveryKindHasItsDisplayText) {
    const std::pair<Error, const char*> cases[] = {
        {Error::config("no file"), "config error: no file"},
        {Error::login("bad password"), "login failed: bad password"},
        {Error::http("timeout"), "HTTP error: timeout"},
        {Error::websocket("closed"), "WebSocket error: closed"},
        {Error::json("eof"), "JSON error: eof"},
        {Error::io("disk full"), "IO error: disk full"},
        {Error::not_replaced("HTTP 400 from U: no"), "cancelled, not replaced: HTTP 400 from U: no"},
        {Error::http_status(401, "https://h.example/api/x?a=1", "{\"error\":\"no\"}"),
         "HTTP error: HTTP 401 from https://h.example/api/x?a=1: {\"error\":\"no\"}"},
        {Error::http_status(500, "U", ""), "HTTP error: HTTP 500 from U: "},
        {Error::live_account_guard("A", std::nullopt),
         "live account guard: account A is not a paper account (paperMoney=None). Set allow_live = "
         "true to trade on live accounts."},
        {Error::live_account_guard("L-1", false),
         "live account guard: account L-1 is not a paper account (paperMoney=Some(false)). Set "
         "allow_live = true to trade on live accounts."},
        {Error::live_account_guard("P", true),
         "live account guard: account P is not a paper account (paperMoney=Some(true)). Set "
         "allow_live = true to trade on live accounts."},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

TEST(ErrorConversion, LibraryFailures) {
    try {
        // The array is cut off after the comma, so parse throws. Should it return, FAIL reports
        // that and leaves the test.
        const auto parsed = nlohmann::json::parse("[1,");
        (void)parsed;
        FAIL() << "parse should throw";
    } catch (const nlohmann::json::exception& ex) {
        const Error e = Error::json(ex);
        EXPECT_EQ(e.kind(), Error::Kind::Json);
        // The library's own message is kept unchanged behind the prefix, so it is compared with
        // what() instead of a fixed text that could differ between library versions.
        EXPECT_EQ(e.to_string(), std::string("JSON error: ") + ex.what());
    }
    const Error io = Error::io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(io.kind(), Error::Kind::Io);
    EXPECT_EQ(io.to_string(), "IO error: No such file or directory");

    const Error guard = Error::live_account_guard("A", false);
    EXPECT_EQ(guard.kind(), Error::Kind::LiveAccountGuard);
    // For this kind, detail() is the bare account id; the long sentence appears only in
    // to_string().
    EXPECT_EQ(guard.detail(), "A");
    EXPECT_EQ(guard.paper_money(), false);
    // Equality includes the paper-money flag: a known false and an unknown value are different
    // errors even for the same account.
    EXPECT_NE(guard, Error::live_account_guard("A", std::nullopt));
}

namespace {
// A connector that provides only the required operations.
class MinimalHandle : public BrokerHandle {
public:
    // These overrides exist so that the class can be instantiated; the test below doesn't check
    // their results. Operations with a default must not be overridden here, or the test would
    // check this class instead of BrokerHandle.
    Result<std::string> place_order(const std::string&, const std::string&, const std::string&, double,
                                    std::optional<double>, std::optional<double>, const std::string&,
                                    std::optional<std::string>, std::optional<std::string>) override {
        return "ok";
    }
    Result<std::string> cancel_order(const std::string&, const std::string&) override { return "ok"; }
    Result<std::string> close_position(const std::string&, const std::string&) override { return "ok"; }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override { return {}; }
    Result<Instrument> get_instrument_info(const std::string&) override { return Instrument{}; }
    Result<void> switch_account(const std::string&) override { return {}; }
    std::string broker_name() const override { return "test"; }
};
}  // namespace

// The defaults fall into two groups. Subscriptions, the history request and the order and position
// lists succeed, the lists being empty, so a connector may leave them out. Short locate calls fail
// with an error, so a caller can't take a missing feature for a completed request.
TEST(BrokerHandleDefaults, OptionalOperations) {
    MinimalHandle h;
    EXPECT_TRUE(h.subscribe_quotes({"A"}).has_value());
    EXPECT_TRUE(h.subscribe_depth({"A"}, {}).has_value());
    EXPECT_TRUE(h.subscribe_timeandsale({"A"}, {}).has_value());
    EXPECT_TRUE(h.request_order_history(0, 1).has_value());
    ASSERT_TRUE(h.get_orders().has_value());
    EXPECT_TRUE(h.get_orders()->empty());
    ASSERT_TRUE(h.get_positions().has_value());
    EXPECT_TRUE(h.get_positions()->empty());
    // All three calls are made while the list is built, before the first check runs.
    for (auto r : {h.request_short_locate("GME", 100, "LOC"), h.accept_short_locate("L1"),
                   h.decline_short_locate("L1")}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "HTTP error: Short locate not supported");
    }
    // Has no result to check; the default only has to be callable and return.
    h.disconnect();
}
