// Flatten and close end to end against the TWS front of the simulator, with
// the product's own timings (the connector's ten-second position poll, the
// gate's waits): the account ends flat in the simulator's own book, whatever
// is pressed again and whenever.

#include "sim_shell.hpp"

namespace velmora::gui::testing {
namespace {

class FlattenAtProductTimings : public ::testing::Test {
protected:
    void SetUp() override {
        sim::TwsSimOptions so;
        so.accounts = {kSimAccount};
        so.positions = {{kSimAccount, "XYZ", 100, 185.25}};
        if (xyzw > 0) so.positions.push_back({kSimAccount, "XYZW", xyzw, 12.40});
        so.log = std::getenv("SIM_LOG") != nullptr;
        sim = std::make_unique<sim::TwsServer>(so);
        ASSERT_TRUE(sim->start());
        sim->set_price("XYZ", 190);
    }

    void connect() {
        Config c;
        ShellOptions o;
        use_tws_front(c, o, sim->port(), 302);  // the product's timings throughout
        shell = make_shell(std::move(c), sink, std::move(o));
        auto r = run(*shell, "connect");
        ASSERT_TRUE(r) << r.error();
    }

    void TearDown() override {
        end_shell(shell);
        EXPECT_TRUE(eventually([&] { return sim->session_count() == 0; }, 10s));
        sim->stop();
    }

    // Runs a command that may wait on the broker for longer than `run` allows.
    CommandResult slow(const std::string& command, const std::string& args) {
        auto f = start(*shell, command, args);
        if (f.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("timed out"));
        return f.get();
    }

    nlohmann::json flatten(const std::string& args = R"({"symbols":null,"account":"DU1234567"})") {
        auto r = slow("flatten_positions", args);
        EXPECT_TRUE(r) << r.error();
        return r ? parse(*r) : nlohmann::json();
    }

    std::size_t sim_orders() const { return sim->market().orders(kSimAccount).size(); }
    bool sim_working() const {
        for (const auto& o : sim->market().orders(kSimAccount))
            if (!sim::is_final(o.state)) return true;
        return false;
    }

    double xyzw = 0;  // a second position, when a test sets it
    TempHome home;
    std::unique_ptr<sim::TwsServer> sim;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<Shell> shell;
};

TEST_F(FlattenAtProductTimings, FlattenAgainAtOnceAndAfterThreeSecondsStaysFlat) {
    connect();
    auto first = flatten();
    ASSERT_EQ(first["closes"].size(), 1u) << first;
    EXPECT_EQ(first["closes"][0]["outcome"], "filled") << first;
    EXPECT_EQ(first["closes"][0]["quantity"], 100.0);
    EXPECT_EQ(sim_position(sim->market(), "XYZ"), 0);

    // Whether the row still shows 100 (held: "Close already working for XYZ:
    // 100 shares") or already 0 (nothing to close), nothing more goes out.
    auto again = flatten();
    for (const auto& c : again["closes"]) {
        EXPECT_EQ(c["outcome"], "skipped") << again;
        EXPECT_EQ(c["reason"], "Close already working for XYZ: 100 shares");
    }
    EXPECT_EQ(sim_position(sim->market(), "XYZ"), 0);

    std::this_thread::sleep_for(3s);
    auto later = flatten();
    for (const auto& c : later["closes"]) EXPECT_NE(c["outcome"], "filled") << later;
    for (const char* args : {R"({"symbol":"XYZ","fraction":1})", R"({"symbol":"XYZ","fraction":0.5})"}) {
        auto r = slow("close_symbol_position", args);
        EXPECT_FALSE(r) << args << " sent " << *r;
    }
    EXPECT_EQ(sim_position(sim->market(), "XYZ"), 0);
    EXPECT_EQ(sim_orders(), 1u) << "only the first close went out";
}

// Bought back before the position poll showed the flat moment: the row shows
// the same size as before the flatten, and that size is real again.
TEST_F(FlattenAtProductTimings, APositionBoughtBackToTheSameSizeFlattensAgain) {
    connect();
    ASSERT_EQ(flatten()["closes"][0]["outcome"], "filled");
    auto rebuy = run(*shell, "place_order",
                     R"({"symbol":"XYZ","side":"BUY","orderType":"MARKET","quantity":100,"tif":"DAY","account":"DU1234567"})");
    ASSERT_TRUE(rebuy) << rebuy.error();
    ASSERT_TRUE(eventually([&] { return sim_position(sim->market(), "XYZ") == 100; }, 15s));
    std::this_thread::sleep_for(2500ms);
    auto again = flatten();
    ASSERT_EQ(again["closes"].size(), 1u) << again;
    // Sent, not held back ("filled", or "working" while the connector has not reported it yet).
    EXPECT_NE(again["closes"][0]["outcome"], "skipped") << again;
    EXPECT_TRUE(eventually([&] { return sim_position(sim->market(), "XYZ") == 0; }, 15s));
}

class FlattenTwoPositions : public FlattenAtProductTimings {
protected:
    FlattenTwoPositions() { xyzw = 10; }
};

TEST_F(FlattenTwoPositions, FlattenOfTwoPositionsFollowsBothCloses) {
    connect();
    auto report = flatten();
    ASSERT_EQ(report["closes"].size(), 2u) << report;
    for (const auto& c : report["closes"]) EXPECT_NE(c["outcome"], "skipped") << report;
    EXPECT_TRUE(eventually([&] { return sim_position(sim->market(), "XYZ") == 0; }, 15s));
    EXPECT_TRUE(eventually([&] { return sim_position(sim->market(), "XYZW") == 0; }, 15s));
}

TEST_F(FlattenAtProductTimings, FlattenCancelsARestingTakeProfitFirst) {
    connect();
    auto tp = run(*shell, "place_order",
                  R"({"symbol":"XYZ","side":"SELL","orderType":"LIMIT","quantity":100,"price":195,"tif":"DAY","account":"DU1234567"})");
    ASSERT_TRUE(tp) << tp.error();
    // Flatten works from the orders the state shows.
    ASSERT_TRUE(eventually([&] {
        const auto state = parse(*run(*shell, "get_state"));
        for (const auto& o : state["state"]["orders"])
            if (o.value("status", "") == "WORKING") return true;
        return false;
    }));

    auto report = flatten();
    EXPECT_EQ(report["cancelled"], 1) << report;
    EXPECT_EQ(report["cancelFailures"], nlohmann::json::array());
    ASSERT_EQ(report["closes"].size(), 1u);
    EXPECT_EQ(report["closes"][0]["outcome"], "filled") << report;
    EXPECT_EQ(sim_position(sim->market(), "XYZ"), 0);
    EXPECT_FALSE(sim_working()) << "an order still works in the simulator";

    // The market reaching the old take-profit changes nothing.
    sim->set_price("XYZ", 196);
    sim->market().flush();
    EXPECT_EQ(sim_position(sim->market(), "XYZ"), 0);
}

// The simulator fills a market order up to the touch size at once and the
// rest on later ticks, so a large close is partly filled for a while.
class FlattenDeepPosition : public FlattenAtProductTimings {
protected:
    // Far beyond the touch (at most 900 shares a level).
    FlattenDeepPosition() { xyzw = 5000; }
};

TEST_F(FlattenDeepPosition, APartlyFilledCloseAndASecondCloseNeverGoPastFlat) {
    auto& m = sim->market();
    const double size = xyzw;
    connect();
    ASSERT_TRUE(eventually([&] {
        const auto state = parse(*run(*shell, "get_state"));
        for (const auto& p : state["state"]["positions"])
            if (p.value("symbol", "") == "XYZW" && p.value("quantity", 0.0) == size) return true;
        return false;
    }));

    auto first = slow("close_symbol_position", R"({"symbol":"XYZW","fraction":1,"account":"DU1234567"})");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(eventually([&] { return sim_position(m, "XYZW") < size; }, 15s));
    ASSERT_GT(sim_position(m, "XYZW"), 0) << "the close filled at once; the touch is too deep for this test";
    for (const char* args : {R"({"symbol":"XYZW","fraction":1})", R"({"symbol":"XYZW","fraction":0.5})"}) {
        auto r = slow("close_symbol_position", args);
        ASSERT_FALSE(r) << args << " sent " << *r;
        // The whole close, or what is left of it once the position shows the first fills.
        const std::string prefix = "Close already working for XYZW: ";
        ASSERT_TRUE(r.error().starts_with(prefix) && r.error().ends_with(" shares")) << r.error();
        const double working = std::stod(r.error().substr(prefix.size()));
        EXPECT_GT(working, 0) << r.error();
        EXPECT_LE(working, size) << r.error();
    }
    // Flatten takes the rest of the close back (as the state shows it) and sends what is left.
    ASSERT_TRUE(eventually([&] {
        const auto state = parse(*run(*shell, "get_state"));
        for (const auto& o : state["state"]["orders"])
            if (o.value("instrument", "") == "XYZW" && o.value("status", "") == "WORKING") return true;
        return false;
    }, 15s));
    auto report = flatten(R"({"symbols":["XYZW"]})");
    EXPECT_EQ(report["cancelled"], 1) << report;
    for (int i = 0; i < 400 && sim_working(); ++i) m.step();
    EXPECT_FALSE(sim_working());
    EXPECT_EQ(sim_position(m, "XYZW"), 0) << report;
    // And nothing more goes out while the row still shows the old size.
    auto again = flatten(R"({"symbols":["XYZW"]})");
    for (int i = 0; i < 50; ++i) m.step();
    EXPECT_EQ(sim_position(m, "XYZW"), 0) << again;
}

}  // namespace
}  // namespace velmora::gui::testing
