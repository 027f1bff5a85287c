// The daily risk governor through the command layer: the trading day's
// boundary, the day's P&L from a real journal, the caps on every sending
// command, the loss-limit trip, and the day's lock in orders.db.

#include "lib/risk.hpp"

#include <date/date.h>
#include <sqlite3.h>

#include "../support/shell_harness.hpp"
#include "order_logger/order_logger.hpp"

namespace velmora::gui::testing {
namespace {

using std::chrono::sys_days;
using ::testing::HasSubstr;

SysClock::time_point utc(int y, unsigned m, unsigned d, int h, int mi = 0, int s = 0) {
    return sys_days{std::chrono::year{y} / m / d} + std::chrono::hours(h) +
           std::chrono::minutes(mi) + std::chrono::seconds(s);
}

std::string iso(SysClock::time_point t) {
    return date::format("%FT%TZ", std::chrono::time_point_cast<std::chrono::seconds>(t));
}

TEST(TradingDay, RollsOverAt4amNewYorkAcrossBothClockChanges) {
    struct Case {
        const char* what;
        SysClock::time_point at;
        const char* day;
        SysClock::time_point end;
    };
    const Case cases[] = {
        {"winter, 03:59:59 ET", utc(2025, 3, 7, 8, 59, 59), "2025-03-06", utc(2025, 3, 7, 9)},
        {"winter, 04:00 ET", utc(2025, 3, 7, 9), "2025-03-07", utc(2025, 3, 8, 9)},
        // Clocks go forward on 2025-03-09 at 02:00: that day starts at 04:00 EDT (08:00 UTC).
        {"the last second before the spring change's 04:00", utc(2025, 3, 9, 7, 59, 59),
         "2025-03-08", utc(2025, 3, 9, 8)},
        {"04:00 EDT", utc(2025, 3, 9, 8), "2025-03-09", utc(2025, 3, 10, 8)},
        // Clocks go back on 2025-11-02 at 02:00: 08:30 UTC is 03:30 EST, still the day before.
        {"03:30 EST after the autumn change", utc(2025, 11, 2, 8, 30), "2025-11-01",
         utc(2025, 11, 2, 9)},
        {"04:00 EST", utc(2025, 11, 2, 9), "2025-11-02", utc(2025, 11, 3, 9)},
        {"evening ET is the same day", utc(2025, 11, 3, 3, 59), "2025-11-02", utc(2025, 11, 3, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TradingDay d = trading_day_of(c.at);
        EXPECT_EQ(d.date, c.day);
        EXPECT_EQ(iso(d.end), iso(c.end));
        EXPECT_LE(d.start, c.at);
        EXPECT_LT(c.at, d.end);
    }
}

TEST(RiskTexts, MoneyAndSharesAreGrouped) {
    EXPECT_EQ(money_text(-500), "\u2212$500.00");
    EXPECT_EQ(money_text(-1234567.891), "\u2212$1,234,567.89");
    EXPECT_EQ(money_text(25000), "$25,000.00");
    EXPECT_EQ(shares_text(5000), "5,000");
    EXPECT_EQ(shares_text(2000.5), "2,000.5");
}

Order fill(std::string chain, std::optional<std::int64_t> version, std::string symbol,
           std::string side, double filled, double avg, std::optional<std::string> at) {
    Order o = order(chain, version, std::move(symbol));
    o.side = std::move(side);
    o.quantity = filled;
    o.filledQuantity = filled;
    o.averagePrice = avg;
    o.status = "FILLED";
    o.transactionTime = std::move(at);
    return o;
}

// Realised P&L comes from the journal the order logger writes: a position
// bought yesterday and sold today realises today against yesterday's price;
// reports that carry a growing cumulative fill (TWS: no version, one row per
// report) are fills of their difference; a report logged again adds nothing.
TEST(RiskJournalFills, RealisedPnlAndEntriesOfTheDayFromARealJournal) {
    TempHome home;
    const auto db = home.db_path();
    {
        auto logger = OrderLogger::start(db);
        ASSERT_TRUE(logger) << logger.error();
        // Yesterday (ET): bought 100 XYZ at 10.
        logger->log_orders("A1", {fill("y1", 1, "XYZ", "BUY", 100, 10.0, "2025-03-06T15:00:00Z")});
        // Today: sold 50 at 9 (−50), then bought ABC in two reports (40 at 20, then 60 more at 21).
        logger->log_orders("A1", {fill("t1", 1, "XYZ", "SELL", 50, 9.0, "2025-03-07T14:30:00Z")});
        Order abc = fill("t2", std::nullopt, "ABC", "BUY", 40, 20.0, "2025-03-07T14:31:00Z");
        logger->log_orders("A1", {abc});
        abc.filledQuantity = 100;
        abc.averagePrice = 20.6;
        abc.transactionTime = "2025-03-07T14:32:00Z";
        logger->log_orders("A1", {abc});
        logger->log_orders("A1", {abc});  // the same report again, after a reconnect
        // Sold all 100 ABC at 19: 40 × (19 − 20.6) + 60 × (19 − 20.6) = −160 on the average cost.
        logger->log_orders("A1", {fill("t3", 1, "ABC", "SELL", 100, 19.0, "2025-03-07T15:00:00Z")});
        // Another account, the same day: short 10 QRS at 50, covered at 48 (+20).
        logger->log_orders("B2", {fill("b1", 1, "QRS", "SELL", 10, 50.0, "2025-03-07T15:10:00Z"),
                                  fill("b2", 1, "QRS", "BUY", 10, 48.0, "2025-03-07T15:20:00Z")});
        logger->shutdown();
        ASSERT_TRUE(logger->wait_finished(5s));
    }
    RiskJournal journal(db);
    auto fills = journal.fills();
    ASSERT_TRUE(fills) << fills.error();
    const auto day = replay_fills(*fills, trading_day_of(utc(2025, 3, 7, 20)));
    EXPECT_NEAR(day.realized, -50 - 160 + 20, 1e-6);
    EXPECT_EQ(day.entries, 2) << "ABC's buy and QRS's short opened positions today";
    EXPECT_EQ(day.accounts, (std::set<std::string>{"A1", "B2"}));
    // The day before saw only the opening buy.
    const auto before = replay_fills(*fills, trading_day_of(utc(2025, 3, 6, 20)));
    EXPECT_EQ(before.realized, 0);
    EXPECT_EQ(before.entries, 1);
}

TEST(RiskJournalFills, NoOrdersTableYetIsAnEmptyDay) {
    TempHome home;
    RiskJournal journal(home.db_path());
    auto fills = journal.fills();
    ASSERT_TRUE(fills) << fills.error();
    EXPECT_TRUE(fills->empty());
}

Config risk_config() {
    Config c = test_config();
    c.risk.max_daily_loss = 500;
    c.risk.max_trades_per_day = 3;
    c.risk.max_order_shares = 2000;
    c.risk.max_order_notional = 25000;
    c.risk.max_position_shares = 3000;
    return c;
}

Position held(std::string symbol, double qty, double entry) {
    Position p = position(std::move(symbol), qty);
    p.cost = std::fabs(qty) * entry;
    p.costBasis = entry;
    return p;
}

PriceQuote quote(std::string symbol, double bid, double ask) {
    PriceQuote q;
    q.symbol = std::move(symbol);
    q.bid = bid;
    q.ask = ask;
    return q;
}

std::string place(const std::string& symbol, const std::string& side, const std::string& type,
                  double qty, std::optional<double> price) {
    return fmt::format(
        R"({{"symbol":"{}","side":"{}","orderType":"{}","quantity":{},"price":{},"tif":"DAY"}})",
        symbol, side, type, qty, price ? fmt::format("{}", *price) : "null");
}

int count_rows(const std::filesystem::path& db, const char* sql) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(h);
    return n;
}

class Governor : public ShellTest {
  protected:
    void start(Config c = risk_config(), std::chrono::milliseconds poll = 20ms) {
        GateTimings t;
        t.cancel_confirm = 100ms;
        t.follow = 200ms;
        t.poll = 5ms;
        ShellOptions o;
        o.connectors.connectors[BrokerType::dxtrade] = script.connect_fn();
        o.pump_timeout = 50ms;
        o.now = [this] { return clock.load(); };
        o.gate = t;
        o.risk_poll = poll;
        shell = gui::make_shell(std::move(c), sink, std::move(o));
        script.initial_state = state_with_account("A1");
        auto r = run(*shell, "connect");
        ASSERT_TRUE(r) << r.error();
    }

    void set(std::vector<Position> positions, std::vector<Order> orders = {},
             std::vector<PriceQuote> quotes = {}) {
        auto g = shell->gui_state()->state.lock();
        (*g)->positions = std::move(positions);
        (*g)->orders = std::move(orders);
        (*g)->prices.clear();
        for (auto& q : quotes) (*g)->prices[q.symbol] = q;
        (*g)->json_changed();
    }

    // The answer of a sending command: "sent" (and the broker got it) or its refusal.
    std::string outcome(const std::string& command, const std::string& args) {
        const auto before = script.broker->calls().size();
        auto r = call(command, args);
        const bool reached = script.broker->calls().size() > before;
        if (!r) {
            EXPECT_FALSE(reached && command == "place_order")
                << command << " refused, yet the broker was called";
            return r.error();
        }
        return reached ? "sent" : "not sent: " + *r;
    }

    nlohmann::json risk() {
        auto r = call("get_risk");
        return r ? parse(*r) : nlohmann::json();
    }

    // 2025-03-07, 11:00 ET.
    std::atomic<SysClock::time_point> clock{utc(2025, 3, 7, 16)};
};

// One table for the caps: what each sending command does with an order over
// a cap, under it, and closing.
TEST_F(Governor, CapsRefuseOpeningOrdersByNameAndNeverHoldBackACloseTable) {
    start();
    struct Case {
        const char* what;
        std::vector<Position> positions;
        std::vector<Order> orders;
        std::string command, args, expected;
    };
    Order working_buy = order("w1", 1, "XYZ");
    working_buy.quantity = 1500;
    working_buy.limitPrice = 9;
    const std::vector<Case> cases = {
        {"order cap",
         {},
         {},
         "place_order",
         place("XYZ", "BUY", "LIMIT", 5000, 4),
         "Refused: 5,000 shares is over your order cap of 2,000"},
        {"order cap on a sell that goes past flat",
         {held("XYZ", 100, 10)},
         {},
         "place_order",
         place("XYZ", "SELL", "LIMIT", 2100, 9),
         "Refused: 2,100 shares is over your order cap of 2,000"},
        {"notional at the limit price",
         {},
         {},
         "place_order",
         place("XYZ", "BUY", "LIMIT", 1500, 20),
         "Refused: $30,000.00 is over your order notional cap of $25,000.00"},
        {"notional of a market order at the ask",
         {},
         {},
         "place_order",
         place("XYZ", "BUY", "MARKET", 1999, std::nullopt),
         "Refused: $25,187.40 is over your order notional cap of $25,000.00"},
        {"notional with no price known",
         {},
         {},
         "place_order",
         place("ABC", "BUY", "MARKET", 10, std::nullopt),
         "Refused: no price known for ABC to check your order notional cap of $25,000.00"},
        {"position cap counts what already works",
         {held("XYZ", 100, 10)},
         {working_buy},
         "place_order",
         place("XYZ", "BUY", "LIMIT", 1500, 9),
         "Refused: a position of 3,100 XYZ shares is over your position cap of 3,000"},
        {"a short's position cap",
         {held("XYZ", -2000, 12.6)},
         {},
         "place_order",
         place("XYZ", "SELL", "LIMIT", 1001, 9),
         "Refused: a position of 3,001 XYZ shares is over your position cap of 3,000"},
        {"within every cap", {}, {}, "place_order", place("XYZ", "BUY", "LIMIT", 1000, 10), "sent"},
        {"a close over the order cap",
         {held("XYZ", 2500, 10)},
         {},
         "place_order",
         place("XYZ", "SELL", "LIMIT", 2500, 10),
         "sent"},
        {"close_symbol_position over the order cap",
         {held("XYZ", 2500, 10)},
         {},
         "close_symbol_position",
         R"({"symbol":"XYZ","fraction":1})",
         "sent"},
        {"flatten over every cap",
         {held("XYZ", 4000, 10)},
         {},
         "flatten_positions",
         R"({"symbols":["XYZ"]})",
         "sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shell->gui_state()->gate.clear_holds();
        set(c.positions, c.orders, {quote("XYZ", 12.59, 12.60)});
        EXPECT_EQ(outcome(c.command, c.args), c.expected);
    }
    // Every refusal is in the journal with its time and command, and in the log.
    EXPECT_EQ(
        count_rows(
            home.db_path(),
            "SELECT COUNT(*) FROM risk_events WHERE kind = 'refusal' AND command = 'place_order' "
            "AND at LIKE '2025-03-07T16:00:00%' AND trading_day = '2025-03-07'"),
        7);
}

TEST_F(Governor, TheTradeCapCountsTheDaysEntriesAndWorkingOpeners) {
    start();
    {
        auto logger = OrderLogger::start(home.db_path());
        ASSERT_TRUE(logger);
        logger->log_orders("A1", {fill("e1", 1, "XYZ", "BUY", 10, 10, "2025-03-07T14:00:00Z"),
                                  fill("e2", 1, "ABC", "BUY", 10, 10, "2025-03-07T14:01:00Z")});
        logger->shutdown();
        ASSERT_TRUE(logger->wait_finished(5s));
    }
    set({held("XYZ", 10, 10), held("ABC", 10, 10)}, {},
        {quote("XYZ", 10, 10.01), quote("ABC", 10, 10.01)});
    ASSERT_TRUE(eventually([&] { return risk()["trades"] == 2; }));
    EXPECT_EQ(outcome("place_order", place("QRS", "BUY", "LIMIT", 10, 5)), "sent");
    // That order works (unfilled): the third trade of three.
    Order third = order("w3", 1, "QRS");
    set({held("XYZ", 10, 10), held("ABC", 10, 10)}, {third},
        {quote("XYZ", 10, 10.01), quote("ABC", 10, 10.01)});
    EXPECT_EQ(outcome("place_order", place("TUV", "BUY", "LIMIT", 10, 5)),
              "Refused: 3 trades today reach your cap of 3 trades a day");
    EXPECT_EQ(outcome("place_order", place("XYZ", "SELL", "LIMIT", 10, 10)), "sent")
        << "a close is not a trade";
}

// The loss limit trips on realised plus open P&L: everything working is
// cancelled, every position closed, and opening orders stay refused with the
// text that says why, while closes still go.
TEST_F(Governor, TheLossLimitCancelsFlattensAndLocksTheDay) {
    StderrCapture err;
    start();
    Order stray = order("w9", 1, "ABC");  // a working buy of a symbol not held
    set({held("XYZ", 100, 10)}, {stray}, {quote("XYZ", 9, 9.05)});
    ASSERT_TRUE(eventually([&] { return risk()["dayPnl"] == -100.0; }));
    EXPECT_FALSE(risk()["locked"].get<bool>());
    EXPECT_THAT(script.broker->calls(),
                ::testing::Not(::testing::Contains(HasSubstr("cancel_order"))));

    set({held("XYZ", 100, 10)}, {stray}, {quote("XYZ", 4.99, 5.05)});  // −501 at the bid
    ASSERT_TRUE(eventually([&] { return risk()["locked"] == true; }, 5s));
    const std::string text =
        "Daily loss limit reached (\u2212$501.00 of \u2212$500.00); trading locked until 04:00 ET";
    EXPECT_EQ(risk()["lockText"], text);
    ASSERT_TRUE(eventually([&] { return !script.broker->placed().empty(); }));
    EXPECT_THAT(script.broker->calls(), ::testing::Contains("cancel_order(A1, w9)"));
    EXPECT_EQ(script.broker->placed().front().side, "SELL");
    EXPECT_EQ(script.broker->placed().front().quantity, 100);
    ASSERT_TRUE(eventually([&] { return !risk()["trip"].is_null(); }));
    EXPECT_EQ(risk()["trip"]["report"]["text"], text);
    ASSERT_EQ(risk()["trip"]["report"]["flatten"]["closes"].size(), 1u) << risk();

    EXPECT_EQ(outcome("place_order", place("XYZ", "BUY", "LIMIT", 1, 5)), text);
    shell->gui_state()->gate.clear_holds();
    EXPECT_EQ(outcome("place_order", place("XYZ", "SELL", "LIMIT", 100, 5)), "sent");
    EXPECT_EQ(count_rows(home.db_path(), "SELECT COUNT(*) FROM risk_events WHERE kind = 'trip'"),
              1);
    EXPECT_EQ(count_rows(home.db_path(), "SELECT COUNT(*) FROM risk_events WHERE kind = 'flatten'"),
              1);
    EXPECT_THAT(err.text(), HasSubstr("[risk] trip: " + text));
}

// The lock is in orders.db: a new program on the same file is still locked,
// a loosened limit is refused while it lasts, and the next trading day is free.
TEST_F(Governor, TheKillSwitchLockSurvivesARestartUntilTheNextDay) {
    start();
    set({held("XYZ", 100, 10)}, {}, {quote("XYZ", 10, 10.05)});
    auto locked = call("lock_trading_today");
    ASSERT_TRUE(locked) << locked.error();
    const std::string text =
        "Trading locked for today (kill switch); trading locked until 04:00 ET";
    EXPECT_EQ(parse(*locked)["text"], text);
    EXPECT_EQ(parse(*locked)["flatten"]["closes"].size(), 1u) << *locked;

    // A restart: a new shell on the same HOME.
    (void)call("disconnect");
    shell->drain_order_log(5s);
    shell.reset();
    script.broker = std::make_shared<ScriptedBroker>();
    start();
    set({held("XYZ", 100, 10)}, {}, {quote("XYZ", 10, 10.05)});
    EXPECT_EQ(outcome("place_order", place("XYZ", "BUY", "LIMIT", 1, 5)), text);
    EXPECT_EQ(outcome("place_order", place("XYZ", "SELL", "LIMIT", 100, 5)), "sent");
    EXPECT_TRUE(risk()["locked"].get<bool>());

    // Loosening while locked: refused before anything is stored.
    RiskConfig held_limits = risk_config().risk;
    RiskConfig higher = held_limits, lower = held_limits, removed = held_limits;
    higher.max_daily_loss = 800;
    lower.max_daily_loss = 300;
    removed.max_daily_loss.reset();
    auto& st = *shell->gui_state();
    const std::string refusal =
        "Daily loss limit cannot be raised while trading is locked (limit $500.00 kept until 04:00 "
        "ET)";
    EXPECT_EQ(risk_loosening_error(st, held_limits, higher), refusal);
    EXPECT_EQ(risk_loosening_error(st, held_limits, removed), refusal);
    EXPECT_EQ(risk_loosening_error(st, held_limits, lower), std::nullopt);
    auto saved =
        call("save_config",
             R"({"config":{"base_url":"https://broker.test","username":"u","password":"p",)"
             R"("account_id":"","allow_live":false,"risk":{"max_daily_loss":800}}})");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), refusal);

    // 04:00 ET the next trading day (Saturday 2025-03-08, 09:00 UTC): free again, and raising is
    // allowed.
    clock = utc(2025, 3, 8, 9);
    EXPECT_EQ(outcome("place_order", place("XYZ", "BUY", "LIMIT", 1, 5)), "sent");
    EXPECT_EQ(risk_loosening_error(st, held_limits, higher), std::nullopt);
    EXPECT_FALSE(risk()["locked"].get<bool>());
}

}  // namespace
}  // namespace velmora::gui::testing
