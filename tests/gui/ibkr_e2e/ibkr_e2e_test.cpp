// The command layer with broker_type "ibkr" end to end: the real connector
// talking to the gateway simulator on loopback, the real event pump and the
// real order journal in a throwaway HOME.

#include "../support/shell_harness.hpp"

#include <algorithm>

#include "ibkr/ibkr.hpp"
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

int count_named(const std::vector<Emitted>& events, std::string_view name) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Emitted& e) { return e.name == name; }));
}

// The order with this id in a "state-update" payload, or null.
nlohmann::json order_in(const Emitted& e, const std::string& id) {
    if (e.name != "state-update") return nullptr;
    const auto payload = parse(e.payload);
    for (const auto& o : payload["state"]["orders"]) {
        if (o.value("orderId", "") == id) return o;
    }
    return nullptr;
}

// "Order 7 submitted" -> "7".
std::string order_id_from(const std::string& result_json) {
    const auto text = parse(result_json).get<std::string>();
    const auto first = text.find(' ');
    const auto last = text.find(' ', first + 1);
    return text.substr(first + 1, last - first - 1);
}

class IbkrEndToEnd : public ::testing::Test {
protected:
    explicit IbkrEndToEnd(TwsSimOptions options = sim_options(),
                          ibkr::Timings t = velmora::test::fast_ibkr_timings())
        : sim(std::move(options)), timings(t) {}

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
        // The connector's threads end on their own once the session is shut
        // down; the socket closes with the last of them.
        EXPECT_TRUE(eventually([&] { return sim.session_count() == 0; }, 5s));
        sim.stop();
    }

    CommandResult call(std::string command, std::string args = "{}") {
        return run(*shell, std::move(command), std::move(args));
    }

    // Waits for a "state-update" in which order `id` has `status`.
    bool wait_for_order(const std::string& id, const std::string& status) {
        return eventually(
            [&] {
                for (const auto& e : sink->events()) {
                    auto o = order_in(e, id);
                    if (o.is_object() && o.value("status", "") == status) return true;
                }
                return false;
            },
            5s);
    }

    TempHome home;
    TwsServer sim;
    ibkr::Timings timings;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<Shell> shell;
};

TEST_F(IbkrEndToEnd, ConnectTradeCancelDisconnect) {
    // connect: the session's status once, then its state.
    auto connected = call("connect");
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(*connected, "null");
    ASSERT_TRUE(sink->wait_for(2));
    {
        auto events = sink->events();
        EXPECT_EQ(events[0].name, "connection-status");
        EXPECT_EQ(parse(events[0].payload),
                  (nlohmann::json{{"connected", true}, {"account", kAccount}, {"status", "Connected"}}));
        EXPECT_EQ(events[1].name, "state-update");
        EXPECT_EQ(count_named(events, "connection-status"), 1);
    }

    // get_state: the paper account with the simulator's position and figures.
    auto got = call("get_state");
    ASSERT_TRUE(got) << got.error();
    auto st = parse(*got);
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["account"], kAccount);
    const auto& state = st["state"];
    EXPECT_EQ(state["current_account"]["id"], kAccount);
    EXPECT_EQ(state["current_account"]["paperMoney"], true);
    ASSERT_EQ(state["positions"].size(), 1u);
    EXPECT_EQ(state["positions"][0]["symbol"], "XYZ");
    EXPECT_EQ(state["positions"][0]["quantity"], 100.0);
    ASSERT_TRUE(state["metrics"].is_object());
    EXPECT_TRUE(state["metrics"]["netLiquidation"].is_number());

    // A market buy fills at once; the pump brings the filled order and the
    // journal records it.
    auto placed = call("place_order",
                       R"({"symbol":"XYZ","side":"BUY","orderType":"MARKET","quantity":10,"price":null,"tif":"DAY"})");
    ASSERT_TRUE(placed) << placed.error();
    const std::string filled_id = order_id_from(*placed);
    EXPECT_TRUE(wait_for_order(filled_id, "FILLED")) << "no state-update with order " << filled_id << " filled";
    EXPECT_TRUE(eventually([&] {
        return !query(home.db_path(), fmt::format("SELECT account_id FROM orders WHERE order_id = '{}' AND "
                                                  "status = 'FILLED'",
                                                  filled_id),
                           /*quiet=*/true)
                    .empty();
    })) << "no journal row for order " << filled_id;
    EXPECT_TRUE(eventually([&] {
        auto s = parse(*call("get_state"))["state"]["positions"];
        return s.size() == 1 && s[0]["quantity"] == 110.0;
    })) << "position not updated by the fill";

    // A limit far below the market works until cancelled.
    auto limit = call("place_order",
                      R"({"symbol":"XYZ","side":"BUY","orderType":"LIMIT","quantity":5,"price":50.0,"stopPrice":null,"tif":"GTC"})");
    ASSERT_TRUE(limit) << limit.error();
    const std::string working_id = order_id_from(*limit);
    EXPECT_NE(working_id, filled_id);
    EXPECT_TRUE(wait_for_order(working_id, "WORKING"));
    // The page cancels by the chain id the order was reported with.
    std::string chain_id;
    for (const auto& e : sink->events()) {
        if (auto o = order_in(e, working_id); o.is_object()) chain_id = o.value("orderChainId", "");
    }
    EXPECT_EQ(chain_id, "300:" + working_id);
    auto cancelled = call("cancel_order", nlohmann::json{{"orderChainId", chain_id}}.dump());
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(parse(*cancelled), "Order " + working_id + " cancelled");
    EXPECT_TRUE(wait_for_order(working_id, "CANCELLED"));

    // disconnect: status false, and the last state is still readable.
    sink->clear();
    auto gone = call("disconnect");
    ASSERT_TRUE(gone) << gone.error();
    ASSERT_TRUE(eventually([&] { return count_named(sink->events(), "connection-status") == 1; }));
    for (const auto& e : sink->events()) {
        if (e.name != "connection-status") continue;
        EXPECT_EQ(parse(e.payload),
                  (nlohmann::json{{"connected", false}, {"account", nullptr}, {"status", "Disconnected"}}));
    }
    auto after = parse(*call("get_state"));
    EXPECT_EQ(after["connected"], false);
    EXPECT_EQ(after["state"]["current_account"]["id"], kAccount);
    EXPECT_EQ(call("cancel_order", R"({"orderChainId":"1"})").error(), "Not connected");
}

class IbkrTwoAccounts : public IbkrEndToEnd {
protected:
    static TwsSimOptions two_accounts() {
        TwsSimOptions o = sim_options();
        o.accounts.push_back("DU7654321");
        o.positions.push_back({"DU7654321", "ABC", 10, 55});
        return o;
    }
    IbkrTwoAccounts() : IbkrEndToEnd(two_accounts()) {}
};

TEST_F(IbkrTwoAccounts, AfterASwitchTheStateShowsTheAccountThatOrdersGoTo) {
    ASSERT_TRUE(call("connect"));
    auto switched = call("switch_account", R"({"accountId":"DU7654321"})");
    ASSERT_TRUE(switched) << switched.error();

    // The view follows the switch: the new account and its positions only.
    EXPECT_TRUE(eventually([&] {
        const auto state = parse(*call("get_state"))["state"];
        const auto& positions = state["positions"];
        return state["current_account"]["id"] == "DU7654321" && positions.size() == 1 &&
               positions[0]["symbol"] == "ABC" && positions[0]["accountId"] == "DU7654321";
    })) << *call("get_state");

    // The money figures follow too: the bar and buying-power sizing show the new account's.
    EXPECT_TRUE(eventually([&] {
        const auto state = parse(*call("get_state"))["state"];
        return state["current_account"]["id"] == "DU7654321" && state["metrics"].is_object() &&
               state["metrics"]["stockBuyingPower"].is_number() && state["metrics"]["dayNetPl"].is_number();
    })) << *call("get_state");

    // So closing is sized from the new account's holdings, never the old one's.
    EXPECT_EQ(call("close_symbol_position", R"({"symbol":"XYZ","fraction":1.0,"price":null})").error(),
              "No position found for XYZ");
    ASSERT_TRUE(call("disconnect"));
}

TEST_F(IbkrEndToEnd, ARefusedMarketDataSymbolIsToldToThePageAndRetriedWhenChosenAgain) {
    ASSERT_TRUE(call("connect"));
    ASSERT_TRUE(call("subscribe_market_data", R"({"symbol":"NOPE"})"));
    // Depth and prints are both refused (TWS 200); the page hears each once.
    const auto refusals = [&] {
        std::vector<nlohmann::json> out;
        for (const auto& e : sink->events()) {
            if (e.name == "market-data-error") out.push_back(parse(e.payload));
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { return refusals().size() == 2; })) << nlohmann::json(refusals()).dump();
    EXPECT_EQ(refusals()[0],
              (nlohmann::json{{"symbol", "NOPE"},
                              {"code", 200},
                              {"message", "market data refused for NOPE (TWS 200: No security definition has been "
                                          "found for the request)"}}));

    // Choosing it again asks TWS again.
    ASSERT_TRUE(call("subscribe_market_data", R"({"symbol":"NOPE"})"));
    EXPECT_TRUE(eventually([&] { return sim.request_count(10) == 2 && sim.request_count(97) == 2; }));
    EXPECT_TRUE(eventually([&] { return refusals().size() == 4; }));

    // A symbol that is served is not asked for twice.
    ASSERT_TRUE(call("subscribe_market_data", R"({"symbol":"XYZ"})"));
    ASSERT_TRUE(call("subscribe_market_data", R"({"symbol":"XYZ"})"));
    EXPECT_TRUE(eventually([&] { return sim.request_count(10) == 3; }));
    EXPECT_EQ(refusals().size(), 4u);
    ASSERT_TRUE(call("disconnect"));
    EXPECT_EQ(sim.request_count(10), 3u);
}

// The product's own timings: positions come from TWS's position stream, not a
// 10-second poll.
class IbkrProductTimings : public IbkrEndToEnd {
protected:
    IbkrProductTimings() : IbkrEndToEnd(sim_options(), ibkr::Timings{}) {}
};

TEST_F(IbkrProductTimings, APositionOpenedAMomentAgoIsInTheStateAndClosesFlat) {
    ASSERT_TRUE(call("connect"));
    auto placed = call("place_order",
                       R"({"symbol":"TUVB","side":"BUY","orderType":"MARKET","quantity":10,"price":null,"tif":"DAY"})");
    ASSERT_TRUE(placed) << placed.error();
    const auto quantity_of = [&](const std::string& symbol) -> std::optional<double> {
        const auto state = parse(*call("get_state"));
        for (const auto& p : state["state"]["positions"]) {
            if (p["symbol"] == symbol) return p["quantity"].get<double>();
        }
        return std::nullopt;
    };
    // Well before a 10-second poll round could bring it.
    ASSERT_TRUE(eventually([&] { return quantity_of("TUVB") == 10.0; }, 5s)) << *call("get_state");
    const auto seen_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const auto fills = sim.market().fills(kAccount);
    ASSERT_FALSE(fills.empty());
    RecordProperty("fill_to_state_ms", std::to_string(seen_ms - fills.back().time_ms));

    // So a close at once is sized from it, and leaves the account flat.
    auto closed = call("close_symbol_position", R"({"symbol":"TUVB","fraction":1.0,"price":null})");
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(eventually([&] { return !quantity_of("TUVB"); }, 5s)) << *call("get_state");
    for (const auto& p : sim.market().positions(kAccount)) {
        if (p.symbol == "TUVB") {
            EXPECT_EQ(p.quantity, 0.0);
        }
    }
    ASSERT_TRUE(call("disconnect"));
}

}  // namespace
}  // namespace velmora::gui::testing
