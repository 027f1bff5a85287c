// Quotes on IBKR through the shell with the product's own timings: the page's
// symbol and the open position are quoted, a limit price taken from the ask
// reaches the simulator, and after a dropped connection the quotes are
// marked stale until the next session quotes the same symbols again.

#include "../support/shell_harness.hpp"

#include <cmath>

#include "ibkr/ibkr.hpp"
#include "sim/tws_server.hpp"

namespace velmora::gui::testing {
namespace {

using velmora::sim::TwsServer;
using velmora::sim::TwsSimOptions;

constexpr const char* kAccount = "DU1234567";

class IbkrQuotesEndToEnd : public ::testing::Test {
  protected:
    IbkrQuotesEndToEnd() : sim([] {
          TwsSimOptions o;
          o.accounts = {kAccount};
          o.positions = {{kAccount, "XYZ", 100, 185.25}};
          o.log = std::getenv("SIM_LOG") != nullptr;
          return o;
      }()) {}

    void SetUp() override {
        ASSERT_TRUE(sim.start());
        Config c;
        c.broker.broker_type = BrokerType::ibkr;
        c.broker.gateway_address = "127.0.0.1:" + std::to_string(sim.port());
        c.broker.client_id = 310;
        ShellOptions o;
        o.connectors.connectors[BrokerType::ibkr] = [](const Config& cfg) { return ibkr::connect(cfg); };
        shell = make_shell(std::move(c), sink, std::move(o));
    }

    void TearDown() override {
        (void)call("disconnect");
        if (shell) shell->drain_order_log(5s);
        shell.reset();
        EXPECT_TRUE(eventually([&] { return sim.session_count() == 0; }, 15s));
        sim.stop();
    }

    CommandResult call(std::string command, std::string args = "{}") {
        return run(*shell, std::move(command), std::move(args));
    }

    // The latest "state-update" quote of `symbol`, or null.
    nlohmann::json quote(const std::string& symbol) {
        auto events = sink->events();
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->name != "state-update") continue;
            const auto prices = parse(it->payload)["state"]["prices"];
            return prices.contains(symbol) ? prices[symbol] : nlohmann::json();
        }
        return nullptr;
    }
    bool quoted(const std::string& symbol, bool stale = false) {
        return eventually(
            [&] {
                auto q = quote(symbol);
                return q.is_object() && q["bid"].is_number() && q["ask"].is_number() && q["last"].is_number() &&
                       q.value("stale", false) == stale;
            },
            10s);
    }

    TempHome home;
    TwsServer sim;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<Shell> shell;
};

TEST_F(IbkrQuotesEndToEnd, PageSymbolAndPositionAreQuotedAndStayQuotedAcrossAReconnect) {
    ASSERT_TRUE(call("connect"));
    // The open position is quoted without the page asking; the page's own symbol on request.
    EXPECT_TRUE(quoted("XYZ"));
    ASSERT_TRUE(call("subscribe_quotes", R"({"symbols":["ABC"]})"));
    ASSERT_TRUE(quoted("ABC"));
    const auto abc = quote("ABC");
    EXPECT_LT(abc["bid"].get<double>(), abc["ask"].get<double>());
    EXPECT_FALSE(abc.contains("delayed"));

    // A limit buy priced off the quote's ask reaches TWS at that price.
    const double price = std::round((abc["ask"].get<double>() + 0.05) * 100) / 100;
    auto placed = call("place_order", nlohmann::json{{"symbol", "ABC"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                                                     {"quantity", 2}, {"price", price}, {"tif", "DAY"}}
                                          .dump());
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_TRUE(eventually([&] {
        for (const auto& o : sim.market().orders(kAccount)) {
            if (o.symbol == "ABC" && o.limit_price == price) return true;
        }
        return false;
    }));

    // The connection drops: the quotes stay in sight, marked stale.
    sim.drop_connections();
    EXPECT_TRUE(eventually([&] {
        auto q = quote("ABC");
        return q.is_object() && q.value("stale", false);
    }, 15s));

    // Connecting again quotes the same symbols; fresh prices end the staleness.
    sink->clear();
    const auto requests = sim.request_count(ibkr::tws::out::req_mkt_data);
    ASSERT_TRUE(call("connect"));
    EXPECT_TRUE(quoted("ABC"));
    EXPECT_TRUE(quoted("XYZ"));
    EXPECT_GE(sim.request_count(ibkr::tws::out::req_mkt_data), requests + 2);
}

}  // namespace
}  // namespace velmora::gui::testing
