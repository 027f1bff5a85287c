// Quotes of the Interactive Brokers connector against the gateway simulator
// on loopback: lines requested and cancelled, the line limit, delayed data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "../../support/ibkr_timings.hpp"
#include "ibkr/ibkr.hpp"
#include "ibkr/tws/messages.hpp"
#include "sim/tws_server.hpp"
#include "state.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::sim::TwsServer;
using velmora::sim::TwsSimOptions;

namespace {

namespace out = velmora::ibkr::tws::out;

TwsSimOptions options(std::size_t lines = 100, bool no_market_data = false) {
    TwsSimOptions o;
    o.accounts = {"DU1234567"};
    o.market_data_lines = lines;
    o.no_market_data = no_market_data;
    o.log = std::getenv("SIM_LOG") != nullptr;
    return o;
}

// A connected session whose stream is folded into `state` as it arrives.
struct Session {
    explicit Session(TwsSimOptions o) : sim(std::move(o)) {
        EXPECT_TRUE(sim.start());
        Config c;
        c.broker.broker_type = BrokerType::ibkr;
        c.broker.gateway_address = "127.0.0.1:" + std::to_string(sim.port());
        c.broker.client_id = 150;
        auto s = ibkr::connect_with(c, test::fast_ibkr_timings());
        EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
        if (!s) return;
        session = std::move(*s);
        auto started = session.streamer->start();
        EXPECT_TRUE(started);
        if (started) rx = std::move(*started);
    }
    ~Session() {
        if (session.handle) session.handle->disconnect();
    }

    ibkr::IbkrHandle& handle() { return dynamic_cast<ibkr::IbkrHandle&>(*session.handle); }

    // Folds events until `done` holds for the state (or 5 s pass).
    bool fold_until(const std::function<bool(const AppState&)>& done, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(state)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            BrokerEvent ev;
            if (rx.recv_for(50ms, ev) != RecvStatus::Value) continue;
            if (std::holds_alternative<event::PriceUpdate>(ev)) ++price_updates;
            state.apply(std::move(ev));
        }
        return true;
    }
    bool quoted(const std::string& symbol) {
        return fold_until([&](const AppState& st) {
            auto q = st.prices.find(symbol);
            return q != st.prices.end() && q->second.bid && q->second.ask && q->second.last;
        });
    }
    std::vector<std::string> lines() {
        auto v = handle().quoted_symbols();
        std::sort(v.begin(), v.end());
        return v;
    }

    TwsServer sim;
    BrokerSession session;
    EventReceiver rx;
    AppState state;
    int price_updates = 0;
};

TEST(IbkrQuotes, QuotesMoveAndStopWhenNoLongerWanted) {
    Session s(options());
    ASSERT_TRUE(s.session.handle);
    ASSERT_TRUE(s.session.handle->subscribe_quotes({"XYZ", "ABC"}));
    ASSERT_TRUE(s.quoted("XYZ"));
    ASSERT_TRUE(s.quoted("ABC"));
    const auto& xyz = s.state.prices.at("XYZ");
    EXPECT_LT(*xyz.bid, *xyz.ask);
    EXPECT_GT(xyz.bidSize.value_or(0), 0);
    EXPECT_TRUE(xyz.volume);
    EXPECT_FALSE(xyz.delayed.value_or(false));

    s.sim.set_price("XYZ", 201.5);
    EXPECT_TRUE(s.fold_until([](const AppState& st) { return st.prices.at("XYZ").ask == 201.5; }));

    // ABC is no longer wanted: its line is cancelled and its prices stand still.
    ASSERT_TRUE(s.session.handle->subscribe_quotes({"XYZ"}));
    EXPECT_EQ(s.lines(), std::vector<std::string>{"XYZ"});
    EXPECT_TRUE(s.fold_until([&](const AppState&) { return s.sim.request_count(out::cancel_mkt_data) == 1; }));
    const auto abc_ask = s.state.prices.at("ABC").ask;
    s.sim.set_price("ABC", 60);
    s.sim.set_price("XYZ", 202);
    EXPECT_TRUE(s.fold_until([](const AppState& st) { return st.prices.at("XYZ").ask == 202; }));
    EXPECT_EQ(s.state.prices.at("ABC").ask, abc_ask);

    // The same set again asks TWS for nothing.
    ASSERT_TRUE(s.session.handle->subscribe_quotes({"XYZ"}));
    EXPECT_EQ(s.sim.request_count(out::req_mkt_data), 2u);
}

TEST(IbkrQuotes, TheLineLimitNeverCostsTheFirstSymbol) {
    Session s(options(2));
    ASSERT_TRUE(s.session.handle);
    // Three wanted, two lines: the third is refused (101) and left out.
    ASSERT_TRUE(s.session.handle->subscribe_quotes({"XYZ", "ABC", "QRS"}));
    ASSERT_TRUE(s.quoted("XYZ"));
    ASSERT_TRUE(s.quoted("ABC"));
    EXPECT_TRUE(s.fold_until([&](const AppState&) { return s.lines() == std::vector<std::string>{"ABC", "XYZ"}; }));

    // A new first symbol takes the line of the least needed one, at once now
    // that the limit is known.
    ASSERT_TRUE(s.session.handle->subscribe_quotes({"LMNP", "XYZ", "ABC"}));
    ASSERT_TRUE(s.quoted("LMNP"));
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"LMNP", "XYZ"}));
}

TEST(IbkrQuotes, WhenTwsRefusesTheFirstSymbolAnotherLineMakesRoom) {
    Session s(options(2));
    ASSERT_TRUE(s.session.handle);
    ASSERT_TRUE(s.session.handle->subscribe_quotes({"XYZ", "ABC"}));
    ASSERT_TRUE(s.quoted("ABC"));
    // The limit is not known yet: TWS refuses QRS, and ABC gives way to it.
    ASSERT_TRUE(s.session.handle->subscribe_quotes({"QRS", "XYZ", "ABC"}));
    ASSERT_TRUE(s.quoted("QRS"));
    EXPECT_TRUE(s.fold_until([&](const AppState&) { return s.lines() == std::vector<std::string>{"QRS", "XYZ"}; }));
}

TEST(IbkrQuotes, WithoutMarketDataTheQuotesAreDelayedAndMarked) {
    Session s(options(100, true));
    ASSERT_TRUE(s.session.handle);
    // 354 for live data; the connector asks for delayed data once and again for the symbol.
    ASSERT_TRUE(s.session.handle->subscribe_quotes({"XYZ"}));
    ASSERT_TRUE(s.quoted("XYZ"));
    EXPECT_EQ(s.state.prices.at("XYZ").delayed, true);
    EXPECT_EQ(s.sim.request_count(out::req_market_data_type), 1u);
    EXPECT_EQ(s.sim.request_count(out::req_mkt_data), 2u);

    // Later symbols get delayed data straight away (10167), without a second switch.
    ASSERT_TRUE(s.session.handle->subscribe_quotes({"XYZ", "ABC"}));
    ASSERT_TRUE(s.quoted("ABC"));
    EXPECT_EQ(s.state.prices.at("ABC").delayed, true);
    EXPECT_EQ(s.sim.request_count(out::req_market_data_type), 1u);
    EXPECT_NE(to_json_string(s.state).find(R"("delayed":true)"), std::string::npos);
}

TEST(IbkrQuotes, AnUnknownSymbolIsNotAskedForAgainWhileWanted) {
    Session s(options());
    ASSERT_TRUE(s.session.handle);
    ASSERT_TRUE(s.session.handle->subscribe_quotes({"NOSUCH", "XYZ"}));
    ASSERT_TRUE(s.quoted("XYZ"));
    EXPECT_TRUE(s.fold_until([&](const AppState&) { return s.lines() == std::vector<std::string>{"XYZ"}; }));
    ASSERT_TRUE(s.session.handle->subscribe_quotes({"NOSUCH", "XYZ", "ABC"}));
    ASSERT_TRUE(s.quoted("ABC"));
    EXPECT_EQ(s.sim.request_count(out::req_mkt_data), 3u);
}

}  // namespace
