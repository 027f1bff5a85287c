// Which symbols the shell has the broker quote, and quotes that outlive
// their session.

#include "../support/shell_harness.hpp"

namespace velmora::gui::testing {
namespace {

class QuoteSymbolsTest : public ShellTest {
  protected:
    // The broker's subscribe_quotes calls so far.
    std::vector<std::string> asked() {
        std::vector<std::string> out;
        for (const auto& c : script.broker->calls()) {
            if (c.rfind("subscribe_quotes(", 0) == 0) out.push_back(c);
        }
        return out;
    }
    bool last_asked(const std::string& call) {
        return eventually([&] {
            auto a = asked();
            return !a.empty() && a.back() == call;
        });
    }
    nlohmann::json quote(const std::string& symbol) { return state_json()["state"]["prices"][symbol]; }
};

TEST_F(QuoteSymbolsTest, ThePageSymbolComesFirstThenPositionsThenWorkingOrders) {
    AppState s = state_with_account();
    s.positions = {position("MSFT", 10), position("IBM", 0)};
    script.broker->positions_result = s.positions;  // what the connect's refresh brings
    connect(std::move(s));
    // The open position is quoted without the page asking; a flat one is not.
    EXPECT_TRUE(last_asked("subscribe_quotes(MSFT)"));

    ASSERT_TRUE(call("subscribe_quotes", R"({"symbols":["AAPL"]})"));
    EXPECT_EQ(asked().back(), "subscribe_quotes(AAPL, MSFT)");

    // Orders reported one at a time are all kept while they work.
    script.events.send(event::Orders{"A1", {order("1", 1, "TSLA")}});
    script.events.send(event::Orders{"A1", {order("2", 1, "NVDA")}});
    EXPECT_TRUE(last_asked("subscribe_quotes(AAPL, MSFT, TSLA, NVDA)"));
    Order filled = order("1", 2, "TSLA");
    filled.status = "FILLED";
    script.events.send(event::Orders{"A1", {filled}});
    EXPECT_TRUE(last_asked("subscribe_quotes(AAPL, MSFT, NVDA)"));

    // Asking again for what is quoted already costs the broker nothing.
    const auto before = asked().size();
    ASSERT_TRUE(call("subscribe_quotes", R"({"symbols":["AAPL"]})"));
    EXPECT_EQ(asked().size(), before);

    // A failure is the page's error; the next call asks in full again.
    script.broker->subscribe_result = std::unexpected(Error::config("IBKR client disconnected"));
    EXPECT_EQ(call("subscribe_quotes", R"({"symbols":["QQQ"]})").error(),
              "Subscribe failed: config error: IBKR client disconnected");
    script.broker->subscribe_result = {};
    ASSERT_TRUE(call("subscribe_quotes", R"({"symbols":["QQQ"]})"));
    EXPECT_EQ(asked().back(), "subscribe_quotes(QQQ, MSFT, NVDA)");
}

TEST_F(QuoteSymbolsTest, QuotesOfALostSessionStayStaleUntilTheNextOneQuotesThemAgain) {
    connect(state_with_account());
    ASSERT_TRUE(call("subscribe_quotes", R"({"symbols":["AAPL"]})"));
    PriceQuote q;
    q.symbol = "AAPL";
    q.bid = 10.0;
    q.ask = 10.02;
    script.events.send(event::PriceUpdate{q});
    ASSERT_TRUE(eventually([&] { return quote("AAPL")["bid"] == 10.0; }));
    EXPECT_FALSE(quote("AAPL").contains("stale"));

    // The stream ends: the quote is kept and marked.
    script.events = EventSender{};
    EXPECT_TRUE(eventually([&] { return quote("AAPL").value("stale", false); }));

    // The next session has the same symbol quoted, and shows the old quote
    // marked until a fresh price comes.
    const auto before = asked().size();
    connect(state_with_account());
    EXPECT_TRUE(eventually([&] { return asked().size() == before + 1; }));
    EXPECT_EQ(asked().back(), "subscribe_quotes(AAPL)");
    EXPECT_EQ(quote("AAPL")["stale"], true);
    EXPECT_EQ(quote("AAPL")["ask"], 10.02);
    q.ask.reset();
    q.bid = 10.01;
    script.events.send(event::PriceUpdate{q});
    EXPECT_TRUE(eventually([&] { return quote("AAPL")["bid"] == 10.01; }));
    EXPECT_FALSE(quote("AAPL").contains("stale"));
}

}  // namespace
}  // namespace velmora::gui::testing
