// The daily loss limit end to end against the TWS front of the simulator,
// with the product's own timings (the monitor's one-second look, flatten's
// waits): the market moves against a long position until the limit trips;
// the simulator's book ends flat with nothing working, a new buy is refused,
// a close still goes, and a restarted program is still locked.

#include "sim_shell.hpp"

namespace velmora::gui::testing {
namespace {

class LossLimitAtProductTimings : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::TwsSimOptions so;
        so.accounts = {kSimAccount};
        so.positions = {{kSimAccount, "XYZ", 100, 185.25}};
        so.log = std::getenv("SIM_LOG") != nullptr;
        sim = std::make_unique<sim::TwsServer>(so);
        ASSERT_TRUE(sim->start());
        sim->set_price("XYZ", 190);
    }

    void connect() {
        Config c;
        c.risk.max_daily_loss = 500;
        ShellOptions o;
        use_tws_front(c, o, sim->port(), 303);  // the product's timings throughout
        shell = make_shell(std::move(c), sink, std::move(o));
        auto r = run(*shell, "connect");
        ASSERT_TRUE(r) << r.error();
    }

    void restart() {
        end_shell(shell);
        connect();
    }

    void TearDown() override {
        end_shell(shell);
        EXPECT_TRUE(eventually([&] { return sim->session_count() == 0; }, 10s));
        sim->stop();
    }

    nlohmann::json risk() {
        auto r = run(*shell, "get_risk");
        return r ? parse(*r) : nlohmann::json();
    }
    bool state_shows(const std::string& symbol, double qty) {
        const auto state = parse(*run(*shell, "get_state"));
        for (const auto& p : state["state"]["positions"])
            if (p.value("symbol", "") == symbol) return p.value("quantity", 0.0) == qty;
        return qty == 0;
    }
    bool sim_working() const {
        for (const auto& o : sim->market().orders(kSimAccount))
            if (!sim::is_final(o.state)) return true;
        return false;
    }

    TempHome home;
    std::unique_ptr<sim::TwsServer> sim;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<Shell> shell;
};

TEST_F(LossLimitAtProductTimings, TheLimitTripsFlatAndLockedAndStaysLockedAfterARestart) {
    connect();
    ASSERT_TRUE(eventually([&] { return state_shows("XYZ", 100); }, 15s));
    // A resting buy far below the market, of another symbol: it must be cancelled too.
    auto resting = run(
        *shell, "place_order",
        R"({"symbol":"XYZW","side":"BUY","orderType":"LIMIT","quantity":10,"price":1,"tif":"DAY","account":"DU1234567"})");
    ASSERT_TRUE(resting) << resting.error();
    ASSERT_TRUE(eventually([&] { return sim_working(); }));
    EXPECT_FALSE(risk()["locked"].get<bool>());

    // The market falls: 100 × (178 − 185.25) is more than $500 down.
    sim->set_price("XYZ", 178);
    ASSERT_TRUE(eventually(
        [&] {
            return sim->market().positions(kSimAccount).empty() ||
                   sim_position(sim->market(), "XYZ") == 0;
        },
        30s));
    ASSERT_TRUE(eventually([&] { return !sim_working(); }, 15s))
        << "a working order was left in the simulator";
    const auto figures = risk();
    ASSERT_TRUE(figures["locked"].get<bool>()) << figures;
    const std::string text = figures["lockText"];
    EXPECT_THAT(text, ::testing::StartsWith("Daily loss limit reached (\u2212$"));
    EXPECT_THAT(text, ::testing::EndsWith(" of \u2212$500.00); trading locked until 04:00 ET"));
    // The page hears of the trip with flatten's report.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& e : sink->events())
                if (e.name == "risk-update" && !parse(e.payload)["trip"].is_null()) return true;
            return false;
        },
        20s));

    const char* buy =
        R"({"symbol":"XYZ","side":"BUY","orderType":"MARKET","quantity":10,"tif":"DAY","account":"DU1234567"})";
    auto refused = run(*shell, "place_order", buy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), text);

    // A position taken elsewhere (in TWS itself) can still be closed here.
    sim::OrderRequest elsewhere;
    elsewhere.account = kSimAccount;
    elsewhere.symbol = "XYZ";
    elsewhere.side = sim::Side::Buy;
    elsewhere.type = sim::OrderType::Market;
    elsewhere.quantity = 50;
    elsewhere.client_ref = "tws-1";
    sim->market().place_order(elsewhere);
    ASSERT_TRUE(eventually([&] { return state_shows("XYZ", 50); }, 20s));
    auto close = run(*shell, "close_symbol_position",
                     R"({"symbol":"XYZ","fraction":1,"account":"DU1234567"})");
    ASSERT_TRUE(close) << close.error();
    EXPECT_TRUE(eventually([&] { return sim_position(sim->market(), "XYZ") == 0; }, 15s));

    restart();
    EXPECT_TRUE(risk()["locked"].get<bool>());
    auto again = run(*shell, "place_order", buy);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), text);
    EXPECT_EQ(sim_position(sim->market(), "XYZ"), 0);
}

}  // namespace
}  // namespace velmora::gui::testing

namespace velmora::gui::testing {
namespace {

// The day's realised P&L as the journal gives it equals what the simulator's
// own fills make of a round trip, on the DXtrade front (versioned order
// reports with transaction times) and the TWS front (unversioned reports
// carrying the cumulative fill).
double sim_round_trip(const sim::Market& m) {
    double bought = 0, sold = 0;
    for (const auto& f : m.fills(kSimAccount))
        (f.side == sim::Side::Buy ? bought : sold) += f.quantity * f.price;
    return sold - bought;
}

void buy_and_sell_back(Shell& shell, sim::Market& m) {
    for (const char* side : {"BUY", "SELL"}) {
        auto r = run(
            shell, "place_order",
            fmt::format(
                R"({{"symbol":"XYZ","side":"{}","orderType":"MARKET","quantity":100,"tif":"DAY","account":"{}"}})",
                side, kSimAccount));
        ASSERT_TRUE(r) << r.error();
        // What the touch does not fill at once fills on the market's next ticks.
        ASSERT_TRUE(eventually(
            [&] {
                m.step();
                return sim_position(m, "XYZ") == (side == std::string("BUY") ? 100 : 0);
            },
            20s));
    }
}

void expect_journal_matches(Shell& shell, const sim::Market& m) {
    const double expected = sim_round_trip(m);
    nlohmann::json figures;
    EXPECT_TRUE(eventually(
        [&] {
            figures = parse(*run(shell, "get_risk"));
            return std::fabs(figures["realized"].get<double>() - std::round(expected * 100) / 100) <
                   0.011;
        },
        15s))
        << figures << " expected " << expected;
    EXPECT_EQ(figures["trades"], 1) << figures;
}

TEST(RealisedFromTheJournal, DxtradeFront) {
    TempHome home;
    sim::MarketOptions mo;
    mo.accounts = {{kSimAccount, true, 1000000}};
    sim::Market market(mo);
    sim::DxTradeOptions dxo;
    dxo.log = false;
    sim::DxTradeServer server(market, dxo);
    ASSERT_TRUE(server.start());
    market.set_price("XYZ", 190);
    Config c;
    c.broker.broker_type = BrokerType::dxtrade;
    c.broker.base_url = server.base_url();
    c.account.id = kSimAccount;
    c.risk.max_trades_per_day = 10;
    ShellOptions o;
    o.connectors.connectors[BrokerType::dxtrade] = [](const Config& cfg) {
        return dxtrade::connect_with(cfg, fast_dxtrade_connect());
    };
    auto sink = std::make_shared<RecordingSink>();
    auto shell = make_shell(std::move(c), sink, std::move(o));
    StderrCapture quiet;
    ASSERT_TRUE(run(*shell, "connect"));
    buy_and_sell_back(*shell, market);
    expect_journal_matches(*shell, market);
    ASSERT_TRUE(run(*shell, "disconnect"));
    shell->drain_order_log(5s);
    shell.reset();
    server.stop();
}

TEST(RealisedFromTheJournal, TwsFront) {
    TempHome home;
    sim::TwsSimOptions so;
    so.accounts = {kSimAccount};
    so.log = false;
    sim::TwsServer sim(so);
    ASSERT_TRUE(sim.start());
    sim.set_price("XYZ", 190);
    Config c;
    c.risk.max_trades_per_day = 10;
    ShellOptions o;
    use_tws_front(c, o, sim.port(), 304);
    auto sink = std::make_shared<RecordingSink>();
    auto shell = make_shell(std::move(c), sink, std::move(o));
    ASSERT_TRUE(run(*shell, "connect"));
    buy_and_sell_back(*shell, sim.market());
    expect_journal_matches(*shell, sim.market());
    ASSERT_TRUE(run(*shell, "disconnect"));
    shell->drain_order_log(5s);
    shell.reset();
    EXPECT_TRUE(eventually([&] { return sim.session_count() == 0; }, 10s));
    sim.stop();
}

}  // namespace
}  // namespace velmora::gui::testing
