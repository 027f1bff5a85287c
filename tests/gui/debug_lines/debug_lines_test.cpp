// The shell's debug-gated diagnostic lines (this binary turns debug on).

#include "../support/shell_harness.hpp"
#include "lib/diagnostics.hpp"

namespace {
// Before anything reads the switch.
const bool debug_on = [] { return setenv("VELMORA_DEBUG", "1", 1) == 0; }();
}  // namespace

namespace velmora::gui::testing {
namespace {

using ::testing::HasSubstr;

using DebugLines = ShellTest;

// Sends three events through the pump and checks the stderr text: a heartbeat changes nothing and
// reports the same account before and after, and an oversized event is shortened.
TEST_F(DebugLines, PumpLinesRenderTheEventCutTo200Characters) {
    ASSERT_TRUE(debug_on && debug_enabled());
    connect(state_with_account("A1"));
    // Capture begins after connect has returned, so what connect itself printed stays out of the
    // text.
    StderrCapture err;
    script.events.send(event::Heartbeat{});
    script.events.send(event::AccountSwitched{std::string(300, 'x')});
    PriceQuote q;
    q.symbol = "AAPL";
    q.bid = 2;
    script.events.send(event::PriceUpdate{q});
    // The pump handles events apart from the test, so stderr is read only after something has
    // reached the page.
    ASSERT_TRUE(sink->wait_for(1));
    auto text = err.text();
    EXPECT_THAT(text, HasSubstr("[gui-ws] event=Heartbeat applied=false account_before=Some(\"A1\") "
                                "account_after=Some(\"A1\")\n"));
    EXPECT_THAT(text, HasSubstr("[gui-ws] emitting state-update: account=Some(\"A1\") metrics=false positions=0 "
                                "orders=0\n"));
    auto pos = text.find("[gui-ws] event=AccountSwitched");
    ASSERT_NE(pos, std::string::npos);
    // The slice runs from just past "event=" to the next " applied=", searched from there so the
    // heartbeat's own is not matched. 300 x's alone would exceed the limit, so exactly 200 proves
    // the cut.
    auto start = pos + std::string_view("[gui-ws] event=").size();
    EXPECT_EQ(text.substr(start, text.find(" applied=", start) - start).size(), 200u);
}

TEST_F(DebugLines, CommandLines) {
    AppState s = state_with_account("A1");
    s.accounts.push_back(account("A2", true));
    Instrument msft = instrument("9", "MSFT", "Microsoft");
    msft.additionalFields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}};
    // With MSFT as the one local instrument, "ms" is answered locally while "zz" has to go on to
    // REST.
    s.instruments = {msft};
    // Holding 10 long is what makes the SELL below CLOSING, even at a quantity of 100.
    script.broker->positions_result = std::vector<Position>{position("MSFT", 10)};
    connect(s);
    StderrCapture err;
    ASSERT_TRUE(call("switch_account", R"({"accountId":"A2"})"));
    ASSERT_TRUE(call("search_symbol", R"({"query":"ms"})"));
    // A symbol found nowhere still counts as a successful command; the failed lookup shows only in
    // the lines.
    ASSERT_TRUE(call("search_symbol", R"({"query":"zz"})").has_value());
    ASSERT_TRUE(call("place_order",
                     R"({"symbol":"msft","side":"SELL","orderType":"LIMIT","quantity":100,"price":12.5,"tif":"DAY"})"));
    auto text = err.text();
    for (const char* line : {
             "[gui-switch] switch_account called: target=A2\n",
             "[gui-switch] calling handle.switch_account...\n",
             "[gui-switch] switch succeeded\n",
             "[gui-switch] emitting connection-status for account=A2\n",
             "[search] looking for 'MS' in 1 local instruments\n",
             "[search] found locally: MSFT additionalFields=Some({\"EASY_TO_BORROW\": \"true\"})\n",
             "[search] not found locally, falling back to REST\n",
             "[search] /api/suggest returned empty for 'ZZ'\n",
             "[search] REST get_instrument_info failed: HTTP error: not found\n",
             "[order] place_order: symbol=msft side=SELL type=LIMIT qty=100 price=Some(12.5) stop=None tif=DAY\n",
             "[order] instrument_id=Some(\"9\") position_effect=Some(\"CLOSING\")\n",
             "[order] success: Order placed\n",
         }) {
        // Each line is looked for separately, so their order is not checked.
        EXPECT_THAT(text, HasSubstr(line));
    }
}

}  // namespace
}  // namespace velmora::gui::testing
