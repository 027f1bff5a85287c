// A session whose gateway goes away: the page is told, the shell can connect
// again, and every order report that arrived is in the journal.

#include "../support/shell_harness.hpp"

#include <algorithm>

#include "ibkr/ibkr.hpp"
#include "lib/connection_loss.hpp"
#include "sim/tws_server.hpp"
#include "../../support/ibkr_timings.hpp"

namespace velmora::gui::testing {
namespace {

using velmora::sim::TwsServer;
using velmora::sim::TwsSimOptions;

constexpr const char* kAccount = "DU1234567";

TwsSimOptions sim_options() {
    TwsSimOptions o;
    o.accounts = {kAccount};
    o.positions = {{kAccount, "XYZ", 100, 185.25}};
    o.pnl_interval = 50ms;
    o.log = std::getenv("SIM_LOG") != nullptr;
    return o;
}

const nlohmann::json kLost = {{"connected", false}, {"account", nullptr}, {"status", kConnectionLost}};

std::vector<nlohmann::json> statuses(const RecordingSink& sink) {
    std::vector<nlohmann::json> out;
    for (const auto& e : sink.events()) {
        if (e.name == "connection-status") out.push_back(parse(e.payload));
    }
    return out;
}

// "Order 7 submitted" -> "7".
std::string order_id_from(const std::string& result_json) {
    const auto text = parse(result_json).get<std::string>();
    const auto first = text.find(' ');
    const auto last = text.find(' ', first + 1);
    return text.substr(first + 1, last - first - 1);
}

class TwsFaults : public ::testing::Test {
protected:
    explicit TwsFaults(ibkr::Timings t = velmora::test::fast_ibkr_timings()) : sim(sim_options()), timings(t) {}

    void SetUp() override {
        ASSERT_TRUE(sim.start());
        sim.set_price("XYZ", 190);
        Config c;
        c.broker.broker_type = BrokerType::ibkr;
        c.broker.gateway_address = "127.0.0.1:" + std::to_string(sim.port());
        c.broker.client_id = 300;
        ShellOptions o;
        o.connectors.connectors[BrokerType::ibkr] = [t = timings](const Config& cfg) {
            return ibkr::connect_with(cfg, t);
        };
        o.pump_timeout = 50ms;
        shell = make_shell(std::move(c), sink, std::move(o));
    }

    void TearDown() override {
        if (shell) shell->drain_order_log(5s);
        shell.reset();
        sim.stop();
    }

    CommandResult call(std::string command, std::string args = "{}") {
        return run(*shell, std::move(command), std::move(args));
    }

    int rows_for(const std::string& order_id, const std::string& status) {
        return static_cast<int>(query(home.db_path(),
                                      fmt::format("SELECT id FROM orders WHERE order_id = '{}' AND status = '{}'",
                                                  order_id, status),
                                      /*quiet=*/true)
                                    .size());
    }

    bool lost_reported(const nlohmann::json& lost = kLost, std::chrono::milliseconds budget = 5s) {
        return eventually(
            [&] {
                auto s = statuses(*sink);
                return !s.empty() && s.back() == lost;
            },
            budget);
    }

    TempHome home;
    TwsServer sim;
    ibkr::Timings timings;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<Shell> shell;
};

TEST_F(TwsFaults, GatewayGoneMidSessionIsReportedAndTheJournalKeepsItsRows) {
    ASSERT_TRUE(call("connect"));
    auto placed = call("place_order",
                       R"({"symbol":"XYZ","side":"BUY","orderType":"MARKET","quantity":10,"price":null,"tif":"DAY"})");
    ASSERT_TRUE(placed) << placed.error();
    const std::string id = order_id_from(*placed);
    ASSERT_TRUE(eventually([&] { return rows_for(id, "FILLED") >= 1; })) << "no journal row for " << id;

    sim.stop();

    ASSERT_TRUE(lost_reported()) << "page not told; statuses: " << nlohmann::json(statuses(*sink)).dump();
    EXPECT_EQ(statuses(*sink).size(), 2u);  // "Connected", then the loss, nothing else
    auto st = parse(*call("get_state"));
    EXPECT_EQ(st["connected"], false);
    EXPECT_EQ(st["state"]["current_account"]["id"], kAccount);  // the last picture stays readable

    // Orders now fail with a text, not silently.
    auto refused = call("place_order",
                        R"({"symbol":"XYZ","side":"BUY","orderType":"MARKET","quantity":1,"price":null,"tif":"DAY"})");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith("config error: Failed to place order: "));

    // Connecting again fails plainly while the gateway is away.
    auto again = call("connect");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("Connection failed: ")) << again.error();

    shell->drain_order_log(5s);
    EXPECT_GE(rows_for(id, "FILLED"), 1);  // one per report of the fill
}

TEST_F(TwsFaults, ConnectionDroppedWithAnOrderWorkingThenConnectAgain) {
    ASSERT_TRUE(call("connect"));
    auto limit = call("place_order",
                      R"({"symbol":"XYZ","side":"BUY","orderType":"LIMIT","quantity":5,"price":50.0,"stopPrice":null,"tif":"GTC"})");
    ASSERT_TRUE(limit) << limit.error();
    const std::string id = order_id_from(*limit);
    ASSERT_TRUE(eventually([&] { return rows_for(id, "WORKING") >= 1; })) << "no journal row for " << id;

    sim.drop_connections();
    ASSERT_TRUE(lost_reported()) << nlohmann::json(statuses(*sink)).dump();
    EXPECT_EQ(parse(*call("get_state"))["connected"], false);

    auto cancel = call("cancel_order", nlohmann::json{{"orderChainId", "300:" + id}}.dump());
    ASSERT_FALSE(cancel);
    EXPECT_THAT(cancel.error(), ::testing::StartsWith("config error: Failed to cancel order: "));

    // Connect works again and the working order comes back with the session.
    sink->clear();
    auto again = call("connect");
    ASSERT_TRUE(again) << again.error();
    auto s = statuses(*sink);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.front(), (nlohmann::json{{"connected", true}, {"account", kAccount}, {"status", "Connected"}}));
    EXPECT_EQ(parse(*call("get_state"))["connected"], true);
    auto cancelled = call("cancel_order", nlohmann::json{{"orderChainId", "300:" + id}}.dump());
    EXPECT_TRUE(cancelled) << cancelled.error();
    EXPECT_TRUE(eventually([&] { return rows_for(id, "CANCELLED") >= 1; }));
    ASSERT_TRUE(call("disconnect"));
    // A disconnect is not a loss.
    EXPECT_EQ(statuses(*sink).back(),
              (nlohmann::json{{"connected", false}, {"account", nullptr}, {"status", "Disconnected"}}));
}

// The same with the product's own timings: the connection is looked at
// every second and the gateway asked the time every 5 s, 15 s allowed for
// an answer.
class TwsFaultsProductTimings : public TwsFaults {
protected:
    TwsFaultsProductTimings() : TwsFaults(ibkr::Timings{}) {}

    // Connected, with the stream's threads running (its first time request seen).
    void connect_and_stream() {
        ASSERT_TRUE(call("connect"));
        ASSERT_TRUE(eventually([&] { return sim.request_count(49) >= 1; })) << "the stream never started";
    }

    static std::int64_t ms_since(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    }
};

TEST_F(TwsFaultsProductTimings, AClosedConnectionIsSeenAtOnce) {
    connect_and_stream();
    const auto dropped = std::chrono::steady_clock::now();
    sim.drop_connections();
    ASSERT_TRUE(lost_reported()) << nlohmann::json(statuses(*sink)).dump();
    const auto after = ms_since(dropped);
    // The reader sees the close at once; waiting for a 10-second poll round is the fault.
    EXPECT_LT(after, 3000);
    RecordProperty("lost_after_ms", std::to_string(after));
    EXPECT_EQ(statuses(*sink).size(), 2u);
}

TEST_F(TwsFaultsProductTimings, AHungGatewayIsSeenOnceItLeavesARequestUnanswered) {
    connect_and_stream();
    const auto hung = std::chrono::steady_clock::now();
    sim.stop_answering(true);  // the socket stays open
    const nlohmann::json lost = {
        {"connected", false}, {"account", nullptr}, {"status", "Connection lost: TWS stopped answering"}};
    ASSERT_TRUE(lost_reported(lost, 40s)) << nlohmann::json(statuses(*sink)).dump();
    const auto after = ms_since(hung);
    // A request unanswered for 15 s, asked within 5 s of the hang (plus the
    // 1-second step of the check).
    EXPECT_GE(after, 14'000);
    EXPECT_LE(after, 25'000);
    RecordProperty("lost_after_ms", std::to_string(after));
    EXPECT_EQ(statuses(*sink).size(), 2u);
    EXPECT_EQ(parse(*call("get_state"))["connected"], false);

    // The gateway back, a new session works.
    sim.stop_answering(false);
    ASSERT_TRUE(call("connect"));
    EXPECT_EQ(parse(*call("get_state"))["connected"], true);
    ASSERT_TRUE(call("disconnect"));
}

}  // namespace
}  // namespace velmora::gui::testing
