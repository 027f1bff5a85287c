// A protective stop end to end through the command layer, against the
// simulator on both fronts: placed for a position, moved to break-even with
// modify_order, and triggered when the market falls through it; the account
// ends flat in the simulator's own book, and the journal keeps each stop price
// (and, where the broker replaces, which order replaced which).

#include "sim_shell.hpp"

#include "../../support/ibkr_timings.hpp"

namespace velmora::gui::testing {
namespace {

constexpr double kHeld = 100;
constexpr double kAverage = 185.25;

class Stops : public ::testing::TestWithParam<BrokerType> {
protected:
    void SetUp() override {
        const sim::SeedPosition held{kSimAccount, "XYZ", kHeld, kAverage};
        Config c;
        ShellOptions o;
        o.pump_timeout = 50ms;
        if (GetParam() == BrokerType::ibkr) {
            sim::TwsSimOptions so;
            so.accounts = {kSimAccount};
            so.positions = {held};
            so.log = false;
            tws = std::make_unique<sim::TwsServer>(so);
            ASSERT_TRUE(tws->start());
            tws->set_price("XYZ", 190);
            use_tws_front(c, o, tws->port(), 303, velmora::test::fast_ibkr_timings());
        } else {
            sim::MarketOptions mo;
            mo.accounts = {{kSimAccount, true, 100000}};
            mo.positions = {held};
            market = std::make_unique<sim::Market>(mo);
            market->set_price("XYZ", 190);
            sim::DxTradeOptions dxo;
            dxo.log = false;
            dx = std::make_unique<sim::DxTradeServer>(*market, dxo);
            ASSERT_TRUE(dx->start());
            c.broker.broker_type = BrokerType::dxtrade;
            c.broker.base_url = dx->base_url();
            c.account.id = kSimAccount;
            o.connectors.connectors[BrokerType::dxtrade] = [](const Config& cfg) {
                return dxtrade::connect_with(cfg, fast_dxtrade_connect());
            };
        }
        shell = make_shell(std::move(c), sink, std::move(o));
        auto r = run(*shell, "connect");
        ASSERT_TRUE(r) << r.error();
    }

    void TearDown() override {
        end_shell(shell);
        if (tws) {
            EXPECT_TRUE(eventually([&] { return tws->session_count() == 0; }, 10s));
            tws->stop();
        }
        if (dx) dx->stop();
    }

    sim::Market& book() { return tws ? tws->market() : *market; }
    void set_price(double p) {
        if (tws) tws->set_price("XYZ", p);
        else market->set_price("XYZ", p);
    }

    // The chain id of the working XYZ stop the state shows at `stop`, once it does.
    std::optional<std::string> working_stop_at(double stop) {
        std::optional<std::string> id;
        eventually(
            [&] {
                auto g = shell->gui_state()->state.lock();
                if (!*g) return false;
                for (const auto& o : (*g)->orders) {
                    if (o.instrument == "XYZ" && o.stopPrice == stop && !order_is_final(o) && o.orderChainId) {
                        id = o.orderChainId;
                        return true;
                    }
                }
                return false;
            },
            15s);
        return id;
    }

    TempHome home;
    std::unique_ptr<sim::TwsServer> tws;
    std::unique_ptr<sim::Market> market;
    std::unique_ptr<sim::DxTradeServer> dx;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<Shell> shell;
    StderrCapture quiet;  // the connectors' wire lines
};

TEST_P(Stops, AStopMovedToBreakEvenClosesThePositionWhenTheMarketFallsThroughIt) {
    auto placed = run(*shell, "place_order",
                      R"({"symbol":"XYZ","side":"SELL","orderType":"STOP_MARKET","quantity":100,"price":null,)"
                      R"("stopPrice":180,"tif":"DAY","account":"DU1234567"})");
    ASSERT_TRUE(placed) << placed.error();
    const auto first = working_stop_at(180);
    ASSERT_TRUE(first) << "the stop never showed working";
    EXPECT_EQ(sim_position(book(), "XYZ"), kHeld) << "the stop triggered above the market";

    auto moved = run(*shell, "modify_order",
                     fmt::format(R"({{"orderChainId":"{}","stopPrice":{},"account":"DU1234567"}})", *first, kAverage));
    ASSERT_TRUE(moved) << moved.error();
    const auto be = working_stop_at(kAverage);
    ASSERT_TRUE(be) << "the stop never showed at break-even";
    if (GetParam() == BrokerType::dxtrade) {
        EXPECT_THAT(parse(*moved).get<std::string>(), ::testing::StartsWith("Replaced: new order "));
        EXPECT_NE(*be, *first);
    } else {
        EXPECT_EQ(*be, *first) << "TWS changes the order in place";
    }
    EXPECT_EQ(sim_position(book(), "XYZ"), kHeld);

    set_price(184);
    EXPECT_TRUE(eventually([&] { return sim_position(book(), "XYZ") == 0; }, 15s)) << "the stop did not close";

    ASSERT_TRUE(run(*shell, "disconnect"));
    shell->drain_order_log(5s);
    const auto rows = query(home.db_path(),
                            "SELECT DISTINCT order_chain_id, stop_price, replaces FROM orders WHERE stop_price IS NOT NULL");
    std::vector<Row> want;
    if (GetParam() == BrokerType::dxtrade) {
        want = {Row{*first, "180.0", std::nullopt}, Row{*be, "185.25", *first}};
    } else {
        want = {Row{*first, "180.0", std::nullopt}, Row{*first, "185.25", std::nullopt}};
    }
    for (const auto& w : want) EXPECT_THAT(rows, ::testing::Contains(w));
}

// DXtrade has no request that changes an order: the stop is cancelled and a
// new one placed. The platform takes a stop off its tick grid and rejects it a
// moment later, so the old stop is gone and nothing protects the position:
// the page is told so, and it stays on screen.
class DxtradeStopReplacement : public Stops {};

TEST_P(DxtradeStopReplacement, AReplacementThePlatformRejectsLeavesTheStandingAlert) {
    auto placed = run(*shell, "place_order",
                      R"({"symbol":"XYZ","side":"SELL","orderType":"STOP_MARKET","quantity":100,)"
                      R"("stopPrice":180,"tif":"DAY","account":"DU1234567"})");
    ASSERT_TRUE(placed) << placed.error();
    const auto first = working_stop_at(180);
    ASSERT_TRUE(first);
    auto moved = run(*shell, "modify_order", fmt::format(R"({{"orderChainId":"{}","stopPrice":185.255}})", *first));
    ASSERT_TRUE(moved) << moved.error();
    std::optional<nlohmann::json> alert;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& e : sink->events())
                if (e.name == "order-alert") alert = parse(e.payload);
            return alert.has_value();
        },
        15s))
        << "no alert";
    EXPECT_EQ((*alert)["orderChainId"], *first);
    const std::string text = (*alert)["text"];
    EXPECT_THAT(text, ::testing::StartsWith("XYZ stop not replaced: "));
    EXPECT_THAT(text, ::testing::EndsWith("; position unprotected"));
    bool working = false;
    for (const auto& o : book().orders(kSimAccount))
        if (!sim::is_final(o.state)) working = true;
    EXPECT_FALSE(working) << "the simulator still works a stop, yet the page was told none is left";
}

INSTANTIATE_TEST_SUITE_P(BothFronts, Stops, ::testing::Values(BrokerType::ibkr, BrokerType::dxtrade),
                         [](const auto& info) { return info.param == BrokerType::ibkr ? "Tws" : "Dxtrade"; });
INSTANTIATE_TEST_SUITE_P(Platform, DxtradeStopReplacement, ::testing::Values(BrokerType::dxtrade));

}  // namespace
}  // namespace velmora::gui::testing
