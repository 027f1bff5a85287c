// Brackets on the DXtrade front of the simulator, which has no bracket of its
// own: velmora keeps the exits sized to the entry's fills from the order
// reports, and the simulator's own book shows what is really working.

#include "sim_shell.hpp"

#include "../../support/ibkr_timings.hpp"

namespace velmora::gui::testing {
namespace {

class Brackets : public ::testing::Test {
protected:
    void SetUp() override {
        sim::MarketOptions mo;
        mo.accounts = {{kSimAccount, true, 1000000}};
        market = std::make_unique<sim::Market>(mo);
        market->set_price("XYZ", 190);
        sim::DxTradeOptions dxo;
        dxo.log = std::getenv("SIM_LOG") != nullptr;
        dx = std::make_unique<sim::DxTradeServer>(*market, dxo);
        ASSERT_TRUE(dx->start());
    }

    // `product`: the connector's and the gate's own timings throughout.
    void connect(bool product = false) {
        Config c;
        c.broker.broker_type = BrokerType::dxtrade;
        c.broker.base_url = dx->base_url();
        c.account.id = kSimAccount;
        ShellOptions o;
        if (!product) o.pump_timeout = 50ms;
        o.connectors.connectors[BrokerType::dxtrade] = [product](const Config& cfg) {
            dxtrade::ConnectOptions co = fast_dxtrade_connect();
            if (product) co.timings = {};
            return dxtrade::connect_with(cfg, co);
        };
        shell = make_shell(std::move(c), sink, std::move(o));
        auto r = run(*shell, "connect");
        ASSERT_TRUE(r) << r.error();
    }

    void TearDown() override {
        end_shell(shell);
        if (dx) dx->stop();
    }

    std::string place(const std::string& args) {
        auto r = run(*shell, "place_bracket", args);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::string();
    }

    std::vector<sim::Order> working(sim::OrderType type) const {
        std::vector<sim::Order> out;
        for (const auto& o : market->orders(kSimAccount))
            if (!sim::is_final(o.state) && o.type == type && o.side == sim::Side::Sell) out.push_back(o);
        return out;
    }
    // Exactly one working order of `type` in the simulator, working for `rest` shares.
    bool works(sim::OrderType type, double rest) const {
        auto w = working(type);
        return w.size() == 1 && w[0].remaining() == rest;
    }
    bool nothing_working() const {
        for (const auto& o : market->orders(kSimAccount))
            if (!sim::is_final(o.state)) return false;
        return true;
    }

    nlohmann::json bracket() {
        auto r = run(*shell, "get_brackets");
        EXPECT_TRUE(r) << r.error();
        auto list = r ? parse(*r) : nlohmann::json::array();
        return list.empty() ? nlohmann::json() : list.back();
    }
    bool phase_is(const char* phase) {
        auto b = bracket();
        return b.is_object() && b["phase"] == phase;
    }
    std::vector<nlohmann::json> alerts() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : sink->events())
            if (e.name == "order-alert") out.push_back(parse(e.payload));
        return out;
    }

    TempHome home;
    std::unique_ptr<sim::Market> market;
    std::unique_ptr<sim::DxTradeServer> dx;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<Shell> shell;
    StderrCapture quiet;  // the connector's wire lines
};

// With the product's own timings: an entry bigger than the offer fills in
// part, the exits work for that part, grow as the entry fills, and shrink and
// end as the target fills, until the account is flat with nothing working.
TEST_F(Brackets, PartialEntryFillSizesTheExitsAndATargetFilledEndsTheStop) {
    connect(true);
    const double touch = market->depth("XYZ")->asks.front().size;
    const double quantity = touch + 100;
    place(fmt::format(R"({{"symbol":"XYZ","side":"BUY","quantity":{},"orderType":"LIMIT","price":190,)"
                      R"("stopPrice":185,"targetPrice":195,"account":"DU1234567"}})",
                      quantity));
    ASSERT_EQ(sim_position(*market, "XYZ"), touch) << "the entry was to fill in part";
    EXPECT_TRUE(eventually([&] { return works(sim::OrderType::StopMarket, touch) && works(sim::OrderType::Limit, touch); }, 30s))
        << "the exits never worked for the part filled";
    EXPECT_TRUE(phase_is("entering"));

    market->set_price("XYZ", 190);  // the offer is back: the entry's rest fills
    ASSERT_EQ(sim_position(*market, "XYZ"), quantity);
    EXPECT_TRUE(eventually([&] {
        return works(sim::OrderType::StopMarket, quantity) && works(sim::OrderType::Limit, quantity);
    }, 30s)) << "the exits never grew to the whole entry";
    EXPECT_TRUE(eventually([&] { return phase_is("open"); }, 10s));

    // The bid reaches the target: it fills as far as the bid goes, the stop
    // shrinks to what is left, and once the rest fills the stop goes.
    market->set_price("XYZ", 195.05);
    const double left = sim_position(*market, "XYZ");
    if (left > 0) {
        EXPECT_TRUE(eventually([&] { return works(sim::OrderType::StopMarket, left); }, 30s))
            << "the stop did not shrink to the " << left << " left";
        while (sim_position(*market, "XYZ") > 0 && !working(sim::OrderType::Limit).empty())
            market->set_price("XYZ", 195.05);
    }
    EXPECT_EQ(sim_position(*market, "XYZ"), 0);
    EXPECT_TRUE(eventually([&] { return nothing_working(); }, 30s)) << "a stop was left working on a flat account";
    EXPECT_TRUE(eventually([&] { return phase_is("closed"); }, 10s)) << bracket();
    EXPECT_EQ(sim_position(*market, "XYZ"), 0) << "an exit traded past flat";
    EXPECT_TRUE(alerts().empty());
}

// The bracket is in orders.db: a new session picks it up from the working
// orders, and when the stop fills it ends the target the old one placed.
TEST_F(Brackets, ARestartResumesTheBracket) {
    connect();
    place(R"({"symbol":"XYZ","side":"BUY","quantity":100,"orderType":"MARKET","stopPrice":185,"targetPrice":195})");
    ASSERT_TRUE(eventually([&] { return works(sim::OrderType::StopMarket, 100) && works(sim::OrderType::Limit, 100); }, 15s));
    ASSERT_TRUE(eventually([&] { return phase_is("open") && bracket()["stopChainId"].is_string(); }, 10s));
    const auto before = bracket();
    end_shell(shell);

    connect();
    const auto after = bracket();
    ASSERT_TRUE(after.is_object()) << "the bracket was not resumed";
    EXPECT_EQ(after["id"], before["id"]);
    EXPECT_EQ(after["stopChainId"], before["stopChainId"]);
    EXPECT_EQ(after["targetChainId"], before["targetChainId"]);
    EXPECT_EQ(after["filled"], 100.0);
    EXPECT_EQ(after["phase"], "open");

    market->set_price("XYZ", 184);  // through the stop
    EXPECT_TRUE(eventually([&] { return sim_position(*market, "XYZ") == 0; }, 15s));
    EXPECT_TRUE(eventually([&] { return nothing_working(); }, 15s)) << "the target was left working";
    EXPECT_TRUE(eventually([&] { return phase_is("closed"); }, 10s)) << bracket();
    EXPECT_TRUE(alerts().empty());

    end_shell(shell);
    const auto rows = query(home.db_path(), "SELECT id, phase, entry_type, stop_price, target_price FROM brackets");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Row{before["id"].get<std::string>(), "closed", "MARKET", "185.0", "195.0"}));
}

// A stop the platform rejects (off its tick grid) leaves the position without
// protection: the page gets the standing alert, and the target still works.
TEST_F(Brackets, ALegRefusedRaisesTheAlert) {
    connect();
    place(R"({"symbol":"XYZ","side":"BUY","quantity":100,"orderType":"MARKET","stopPrice":185.005,"targetPrice":195})");
    ASSERT_TRUE(eventually([&] { return !alerts().empty(); }, 15s)) << "no alert";
    const auto alert = alerts().front();
    EXPECT_EQ(alert["kind"], "unprotected");
    EXPECT_EQ(alert["symbol"], "XYZ");
    EXPECT_THAT(alert["text"].get<std::string>(), ::testing::StartsWith("UNPROTECTED: XYZ 100 shares: stop "));
    EXPECT_TRUE(eventually([&] { return works(sim::OrderType::Limit, 100); }, 15s));
    EXPECT_TRUE(working(sim::OrderType::StopMarket).empty());
    EXPECT_TRUE(eventually([&] { return bracket()["unprotected"] == alert["text"]; }, 10s)) << bracket();
    EXPECT_EQ(alerts().size(), 1u) << "the stop was tried again";
}

// Cancelling an entry that has not filled ends the bracket; nothing is placed.
TEST_F(Brackets, CancellingTheUnfilledEntryEndsTheBracket) {
    connect();
    const auto sent = parse(parse(place(
        R"({"symbol":"XYZ","side":"BUY","quantity":100,"orderType":"LIMIT","price":180,"stopPrice":175,"targetPrice":190.5})"))
                                .get<std::string>());
    const std::string chain = sent["orderChainId"].is_string() ? sent["orderChainId"].get<std::string>()
                                                                 : sent["orderChainId"].dump();
    ASSERT_TRUE(eventually([&] { return bracket()["entryChainId"] == chain; }, 10s)) << bracket();
    auto r = run(*shell, "cancel_order", fmt::format(R"({{"orderChainId":"{}"}})", chain));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(eventually([&] { return phase_is("cancelled"); }, 15s)) << bracket();
    EXPECT_TRUE(nothing_working());
    EXPECT_EQ(market->orders(kSimAccount).size(), 1u) << "an exit went out for an entry that never filled";
}

// Flatten takes over from the bracket: its exits are cancelled first, so the
// close is neither refused as already working nor doubled by a stop.
TEST_F(Brackets, FlattenReleasesTheBracketAndClosesOnce) {
    connect();
    place(R"({"symbol":"XYZ","side":"BUY","quantity":100,"orderType":"MARKET","stopPrice":185,"targetPrice":195})");
    ASSERT_TRUE(eventually([&] { return works(sim::OrderType::StopMarket, 100) && works(sim::OrderType::Limit, 100); }, 15s));
    ASSERT_TRUE(eventually([&] { return phase_is("open"); }, 10s));
    auto f = start(*shell, "flatten_positions", R"({"symbols":["XYZ"]})");
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    const auto report = parse(*r);
    ASSERT_EQ(report["closes"].size(), 1u) << report;
    EXPECT_NE(report["closes"][0]["outcome"], "skipped") << report;
    EXPECT_TRUE(eventually([&] { return sim_position(*market, "XYZ") == 0; }, 15s));
    EXPECT_TRUE(eventually([&] { return nothing_working(); }, 15s));
    EXPECT_TRUE(phase_is("cancelled")) << bracket();
    std::this_thread::sleep_for(500ms);  // nothing placed again behind the close
    EXPECT_TRUE(nothing_working());
    EXPECT_EQ(sim_position(*market, "XYZ"), 0);
    EXPECT_TRUE(alerts().empty());
}

}  // namespace
}  // namespace velmora::gui::testing

namespace velmora::gui::testing {
namespace {

// Interactive Brokers keeps the bracket itself: the shell records it with the
// ids TWS answered and only follows it; a close takes over by cancelling its
// exits first, so the close is not refused as already working.
TEST(NativeBrackets, KeptByTwsFollowedAndReleasedByAClose) {
    TempHome home;
    StderrCapture quiet;
    sim::TwsSimOptions so;
    so.accounts = {kSimAccount};
    so.log = false;
    auto tws = std::make_unique<sim::TwsServer>(so);
    ASSERT_TRUE(tws->start());
    tws->set_price("XYZ", 190);
    Config c;
    ShellOptions o;
    o.pump_timeout = 50ms;
    use_tws_front(c, o, tws->port(), 304, velmora::test::fast_ibkr_timings());
    auto sink = std::make_shared<RecordingSink>();
    auto shell = make_shell(std::move(c), sink, std::move(o));
    ASSERT_TRUE(run(*shell, "connect"));
    auto working = [&](sim::OrderType type) {
        for (const auto& w : tws->market().orders(kSimAccount))
            if (!sim::is_final(w.state) && w.type == type && w.remaining() == 100) return true;
        return false;
    };
    auto record = [&] {
        auto r = run(*shell, "get_brackets");
        auto list = r ? parse(*r) : nlohmann::json::array();
        return list.empty() ? nlohmann::json() : list.back();
    };

    auto placed = run(*shell, "place_bracket",
                      R"({"symbol":"XYZ","side":"BUY","quantity":100,"orderType":"MARKET","stopPrice":185,"targetPrice":195})");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_TRUE(eventually([&] { return sim_position(tws->market(), "XYZ") == 100; }, 15s));
    EXPECT_TRUE(eventually([&] { return working(sim::OrderType::StopMarket) && working(sim::OrderType::Limit); }, 15s));
    EXPECT_TRUE(eventually([&] { return record()["phase"] == "open" && record()["filled"] == 100.0; }, 15s)) << record();
    EXPECT_EQ(record()["native"], true);

    auto closed = run(*shell, "close_symbol_position", R"({"symbol":"XYZ","fraction":1})");
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(eventually([&] { return sim_position(tws->market(), "XYZ") == 0; }, 15s));
    EXPECT_TRUE(eventually([&] {
        for (const auto& w : tws->market().orders(kSimAccount))
            if (!sim::is_final(w.state)) return false;
        return true;
    }, 15s)) << "an exit was left working";
    EXPECT_EQ(record()["phase"], "cancelled");
    end_shell(shell);
    EXPECT_TRUE(eventually([&] { return tws->session_count() == 0; }, 10s));
    tws->stop();
}

}  // namespace
}  // namespace velmora::gui::testing
