#include "lib/risk.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "debug.hpp"
#include "sizing.hpp"
#include "lib/diagnostics.hpp"
#include "lib/gui_state.hpp"
#include "lib/journal_db.hpp"
#include "lib/shell.hpp"

namespace velmora::gui {

const char* const kCreateRiskLocksTable =
    "CREATE TABLE IF NOT EXISTS risk_locks ("
    "trading_day TEXT PRIMARY KEY, "
    "locked_at TEXT NOT NULL, "
    "reason TEXT NOT NULL, "
    "text TEXT NOT NULL, "
    "day_pnl REAL, "
    "max_daily_loss REAL)";

const char* const kCreateRiskEventsTable =
    "CREATE TABLE IF NOT EXISTS risk_events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "at TEXT NOT NULL, "
    "trading_day TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "command TEXT, "
    "account_id TEXT, "
    "symbol TEXT, "
    "text TEXT NOT NULL)";

namespace {

constexpr double kTiny = 1e-9;

const date::time_zone* new_york() {
    static const date::time_zone* zone = []() -> const date::time_zone* {
        try {
            return date::locate_zone("America/New_York");
        } catch (const std::exception& e) {
            log_line(fmt::format(
                "[risk] time zone America/New_York unavailable: {}; days counted at UTC-5",
                e.what()));
            return nullptr;
        }
    }();
    return zone;
}

std::string iso_utc(SysClock::time_point t) {
    return date::format("%FT%TZ", std::chrono::time_point_cast<std::chrono::milliseconds>(t));
}

// "2026-03-09T14:05:09Z", "2026-03-09T14:05:09.123Z" or the database's
// "2026-03-09 14:05:09", all UTC.
std::optional<SysClock::time_point> parse_utc(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    char sep = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%lf", &y, &mo, &d, &sep, &h, &mi, &s) != 7)
        return std::nullopt;
    if (sep != 'T' && sep != ' ') return std::nullopt;
    const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                   date::day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return std::nullopt;
    using namespace std::chrono;
    return date::sys_days(ymd) + hours(h) + minutes(mi) +
           duration_cast<SysClock::duration>(duration<double>(s));
}

using sizing::grouped;

const Position* position_of(const AppState& state, const std::string& symbol) {
    for (const auto& p : state.positions)
        if (p.symbol == symbol) return &p;
    return nullptr;
}

std::optional<double> closing_price(const AppState& state, const std::string& symbol,
                                    bool long_side) {
    auto q = state.prices.find(symbol);
    if (q == state.prices.end()) return std::nullopt;
    auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; };
    const auto& side = long_side ? q->second.bid : q->second.ask;
    if (usable(side)) return *side;
    if (usable(q->second.last)) return *q->second.last;
    return std::nullopt;
}

double signed_qty(const std::string& side, double q) { return side == "BUY" ? q : -q; }

// Reducing toward flat (not past it): getting out must never be refused.
bool reduces_toward_flat(double position, const OrderTicket& t) {
    return position != 0 && (position > 0) != (signed_qty(t.side, t.quantity) > 0) &&
           t.quantity <= std::fabs(position) + kTiny;
}

RiskConfig limits_of(GuiState& st) {
    auto g = st.config.lock();
    return *g ? (*g)->risk : RiskConfig{};
}

void journal_decision(GuiState& st, std::string_view kind, const TradingDay& day,
                      const std::optional<std::string>& command,
                      const std::optional<std::string>& account,
                      const std::optional<std::string>& symbol, const std::string& text) {
    const std::string at = iso_utc(st.risk.now());
    log_line(fmt::format("[risk] {}{}: {}", kind, command ? " " + *command : std::string(), text));
    auto r = st.risk.with_journal([&](RiskJournal& j) {
        return j.record(kind, day.date, at, command, account, symbol, text);
    });
    if (!r) log_line(fmt::format("[risk] journal error: {}", r.error()));
}

}  // namespace

// ---- the day ----------------------------------------------------------------

TradingDay trading_day_of(SysClock::time_point now) {
    using namespace std::chrono;
    const date::time_zone* zone = new_york();
    TradingDay d;
    if (!zone) {
        const auto local = now - hours(5) - hours(4);
        const auto day = floor<date::days>(local);
        d.date = date::format("%F", day);
        d.start = day + hours(9);
        d.end = d.start + hours(24);
        return d;
    }
    const auto local = zone->to_local(now);
    const auto day = date::floor<date::days>(local - hours(4));
    d.date = date::format("%F", day);
    // 04:00 is never inside a clock change in New York (those are at 02:00).
    d.start = zone->to_sys(day + hours(4), date::choose::earliest);
    d.end = zone->to_sys(day + date::days(1) + hours(4), date::choose::earliest);
    return d;
}

std::string money_text(double v) {
    const double cents = std::round(v * 100) / 100;
    return fmt::format("{}${}", cents < 0 ? "\u2212" : "", grouped(cents, 2));
}

std::string shares_text(double v) {
    if (std::fabs(v - std::round(v)) < kTiny) return grouped(std::round(v), 0);
    std::string s = grouped(v, 4);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s;
}

// ---- figures ----------------------------------------------------------------

JournalDay replay_fills(std::vector<JournalFill> fills, const TradingDay& day) {
    std::stable_sort(fills.begin(), fills.end(),
                     [](const JournalFill& a, const JournalFill& b) { return a.at < b.at; });
    struct Book {
        double qty = 0, avg = 0;
    };
    std::map<std::pair<std::string, std::string>, Book> books;
    std::set<std::string> entered;
    JournalDay out;
    for (const auto& f : fills) {
        const bool today = f.at >= day.start && f.at < day.end;
        Book& b = books[{f.account, f.symbol}];
        if (today) out.accounts.insert(f.account);
        double q = f.quantity;
        if (b.qty != 0 && (b.qty > 0) != (q > 0)) {
            const double closed = std::min(std::fabs(q), std::fabs(b.qty));
            const double pnl = closed * (f.price - b.avg) * (b.qty > 0 ? 1 : -1);
            if (today) out.realized += pnl;
            const double left = std::fabs(b.qty) - closed;
            q = (q > 0 ? 1 : -1) * (std::fabs(q) - closed);
            b.qty = b.qty > 0 ? left : -left;
            if (std::fabs(b.qty) < kTiny) b = Book{};
        }
        if (std::fabs(q) > kTiny) {
            // Opens or adds: a new average entry price.
            const double held = std::fabs(b.qty);
            b.avg = (b.avg * held + f.price * std::fabs(q)) / (held + std::fabs(q));
            b.qty += q;
            if (today) entered.insert(f.account + "\x1f" + f.order_key);
        }
    }
    out.entries = static_cast<std::int64_t>(entered.size());
    return out;
}

OpenPnl open_pnl(const AppState& state) {
    OpenPnl out;
    for (const auto& p : state.positions) {
        const double qty = p.quantity.value_or(0);
        if (qty == 0 || !p.symbol || !p.cost) continue;
        const double entry = std::fabs(*p.cost) / std::fabs(qty);
        auto mark = closing_price(state, *p.symbol, qty > 0);
        if (!mark) {
            out.unpriced.push_back(*p.symbol);
            continue;
        }
        out.value += qty * (*mark - entry);
    }
    return out;
}

std::string risk_json(const RiskFigures& f, std::uint64_t trip_seq, const std::string& trip_json) {
    auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    auto round2 = [](double v) { return std::round(v * 100) / 100; };
    nlohmann::json j;
    j["tradingDay"] = f.day.date;
    j["dayEnds"] = iso_utc(f.day.end);
    j["dayPnl"] = round2(f.day_pnl());
    j["realized"] = round2(f.realized);
    j["open"] = round2(f.open);
    j["openComplete"] = f.open_complete;
    j["trades"] = f.trades;
    j["limits"] = {{"max_daily_loss", opt(f.limits.max_daily_loss)},
                   {"max_trades_per_day", opt(f.limits.max_trades_per_day)},
                   {"max_order_shares", opt(f.limits.max_order_shares)},
                   {"max_order_notional", opt(f.limits.max_order_notional)},
                   {"max_position_shares", opt(f.limits.max_position_shares)}};
    j["locked"] = f.lock.has_value();
    j["lockText"] = f.lock ? nlohmann::json(f.lock->text) : nlohmann::json();
    j["lockReason"] = f.lock ? nlohmann::json(f.lock->reason) : nlohmann::json();
    j["trip"] = trip_seq == 0
                    ? nlohmann::json()
                    : nlohmann::json{{"seq", trip_seq},
                                     {"report", nlohmann::json::parse(trip_json, nullptr, false)}};
    return j.dump();
}

// ---- the journal ------------------------------------------------------------

RiskJournal::~RiskJournal() {
    if (db_) sqlite3_close_v2(db_);
}

std::expected<void, std::string> RiskJournal::open() {
    if (db_) return {};
    auto db = journal::open_db(path_, {kCreateRiskLocksTable, kCreateRiskEventsTable}, "risk tables");
    if (!db) return std::unexpected(db.error());
    db_ = *db;
    return {};
}

namespace {
using journal::bind_real;
using journal::bind_text;
using journal::Stmt;
std::string column_text(sqlite3_stmt* s, int i) { return journal::column_text(s, i).value_or(""); }
}  // namespace

std::expected<std::optional<RiskLock>, std::string> RiskJournal::lock_of(const std::string& day) {
    if (auto o = open(); !o) return std::unexpected(o.error());
    Stmt st;
    if (sqlite3_prepare_v2(db_,
                           "SELECT reason, text, locked_at FROM risk_locks WHERE trading_day = ?1",
                           -1, &st.s, nullptr) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(db_)));
    bind_text(st.s, 1, day);
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return std::optional<RiskLock>();
    if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db_)));
    return RiskLock{day, column_text(st.s, 0), column_text(st.s, 1), column_text(st.s, 2)};
}

std::expected<bool, std::string> RiskJournal::put_lock(const RiskLock& lock,
                                                       std::optional<double> day_pnl,
                                                       std::optional<double> limit) {
    if (auto o = open(); !o) return std::unexpected(o.error());
    Stmt st;
    if (sqlite3_prepare_v2(
            db_,
            "INSERT OR IGNORE INTO risk_locks (trading_day, locked_at, reason, text, day_pnl, "
            "max_daily_loss) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            -1, &st.s, nullptr) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(db_)));
    bind_text(st.s, 1, lock.day);
    bind_text(st.s, 2, lock.locked_at);
    bind_text(st.s, 3, lock.reason);
    bind_text(st.s, 4, lock.text);
    bind_real(st.s, 5, day_pnl);
    bind_real(st.s, 6, limit);
    if (sqlite3_step(st.s) != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db_)));
    return sqlite3_changes(db_) > 0;
}

std::expected<void, std::string> RiskJournal::record(std::string_view kind, const std::string& day,
                                                     std::string_view at,
                                                     const std::optional<std::string>& command,
                                                     const std::optional<std::string>& account,
                                                     const std::optional<std::string>& symbol,
                                                     const std::string& text) {
    if (auto o = open(); !o) return std::unexpected(o.error());
    Stmt st;
    if (sqlite3_prepare_v2(
            db_,
            "INSERT INTO risk_events (at, trading_day, kind, command, account_id, symbol, text) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            -1, &st.s, nullptr) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(db_)));
    bind_text(st.s, 1, std::string(at));
    bind_text(st.s, 2, day);
    bind_text(st.s, 3, std::string(kind));
    bind_text(st.s, 4, command);
    bind_text(st.s, 5, account);
    bind_text(st.s, 6, symbol);
    bind_text(st.s, 7, text);
    if (sqlite3_step(st.s) != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db_)));
    return {};
}

std::expected<std::vector<JournalFill>, std::string> RiskJournal::fills() {
    if (auto o = open(); !o) return std::unexpected(o.error());
    std::vector<JournalFill> out;
    Stmt st;
    // Rows of one order in the order they were reported: by version where the
    // broker numbers them (a version logged again keeps its place), else by row.
    const char* sql =
        "SELECT account_id, COALESCE(order_chain_id, order_id), instrument, side, filled_quantity, "
        "average_price, "
        "transaction_time, logged_at FROM orders WHERE filled_quantity > 0 AND average_price IS "
        "NOT NULL "
        "ORDER BY account_id, COALESCE(order_chain_id, order_id), COALESCE(version, 0), id";
    if (sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) != SQLITE_OK) {
        const std::string why = sqlite3_errmsg(db_);
        if (why.find("no such table") != std::string::npos) return out;  // no order journalled yet
        return std::unexpected(why);
    }
    std::string key;
    double filled = 0, value = 0;
    for (;;) {
        const int rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db_)));
        const std::string account = column_text(st.s, 0);
        const std::string order = column_text(st.s, 1);
        const std::string this_key = account + "\x1f" + order;
        if (this_key != key) {
            key = this_key;
            filled = 0;
            value = 0;
        }
        const double now_filled = sqlite3_column_double(st.s, 4);
        const double avg = sqlite3_column_double(st.s, 5);
        // Each report carries the order's whole fill so far: what it adds is a fill.
        if (now_filled <= filled + kTiny) continue;
        const double added = now_filled - filled;
        const double price = (avg * now_filled - value) / added;
        filled = now_filled;
        value = avg * now_filled;
        auto at = parse_utc(column_text(st.s, 6));
        if (!at) at = parse_utc(column_text(st.s, 7));
        if (!at) continue;
        const std::string side = column_text(st.s, 3);
        out.push_back({account, order, column_text(st.s, 2), signed_qty(side, added), price, *at});
    }
    return out;
}

// ---- the governor -----------------------------------------------------------

void RiskGovernor::set_clock(Clock c) {
    std::lock_guard lk(mu_);
    clock_ = std::move(c);
}

SysClock::time_point RiskGovernor::now() const {
    Clock c;
    {
        std::lock_guard lk(mu_);
        c = clock_;
    }
    return c ? c() : SysClock::now();
}

void RiskGovernor::set_db_path(std::filesystem::path p) {
    std::lock_guard lk(journal_mu_);
    journal_.reset();
    std::lock_guard g(mu_);
    db_path_ = std::move(p);
}

std::optional<RiskFigures> RiskGovernor::last() const {
    std::lock_guard lk(mu_);
    return last_;
}

void RiskGovernor::set_last(RiskFigures f) {
    std::lock_guard lk(mu_);
    last_ = std::move(f);
}

void RiskGovernor::set_trip_report(std::string json) {
    std::lock_guard lk(mu_);
    ++trip_seq_;
    trip_json_ = std::move(json);
}

std::pair<std::uint64_t, std::string> RiskGovernor::trip_report() const {
    std::lock_guard lk(mu_);
    return {trip_seq_, trip_json_};
}

RiskFigures risk_figures(GuiState& st) {
    RiskFigures f;
    f.day = trading_day_of(st.risk.now());
    f.limits = limits_of(st);
    auto read = st.risk.with_journal([&](RiskJournal& j) -> std::expected<void, std::string> {
        auto lock = j.lock_of(f.day.date);
        if (!lock) return std::unexpected(lock.error());
        f.lock = *lock;
        auto fills = j.fills();
        if (!fills) return std::unexpected(fills.error());
        auto day = replay_fills(std::move(*fills), f.day);
        f.realized = day.realized;
        f.trades = day.entries;
        return {};
    });
    if (!read) log_line(fmt::format("[risk] journal error: {}", read.error()));
    {
        auto g = st.state.lock();
        if (*g) {
            auto open = open_pnl(**g);
            f.open = open.value;
            f.open_complete = open.unpriced.empty();
        }
    }
    return f;
}

std::optional<std::string> risk_error(GuiState& st, const RiskOrder& order,
                                      std::string_view command) {
    const OrderTicket& t = order.ticket;
    const std::string symbol = to_upper(t.symbol);
    const double signed_order = signed_qty(t.side, t.quantity);
    double position = 0;
    double working_same_way = 0;  // shares of the symbol's working orders that add to the position
    std::int64_t working_openers = 0;  // unfilled working orders of any symbol that open
    std::optional<double> market_price;
    std::optional<std::string> account;
    {
        auto g = st.state.lock();
        if (*g) {
            const AppState& s = **g;
            account = s.current_account_id();
            if (const Position* p = position_of(s, symbol)) position = p->quantity.value_or(0);
            market_price = closing_price(s, symbol, t.side == "SELL");
            for (const auto& o : s.orders) {
                if (order_is_final(o) || !o.instrument || !o.side) continue;
                if (order.replaces && o.orderChainId == order.replaces) continue;
                const Position* op = position_of(s, *o.instrument);
                const double held = op ? op->quantity.value_or(0) : 0;
                const double sq = signed_qty(*o.side, order_remaining(o));
                const bool opens = held == 0 || (held > 0) == (sq > 0);
                if (opens && o.filledQuantity.value_or(0) <= 0) ++working_openers;
                if (*o.instrument == symbol && opens) working_same_way += sq;
            }
        }
    }
    if (reduces_toward_flat(position, t)) return std::nullopt;

    const RiskConfig limits = limits_of(st);
    const TradingDay day = trading_day_of(st.risk.now());
    auto refuse = [&](std::string text) {
        journal_decision(st, "refusal", day, std::string(command), account, symbol, text);
        return std::optional<std::string>(std::move(text));
    };

    auto lock = st.risk.with_journal([&](RiskJournal& j) { return j.lock_of(day.date); });
    if (!lock) {
        // Without the journal the day's lock cannot be seen: with limits set,
        // opening orders wait rather than slip past a lock.
        if (limits.any())
            return refuse(fmt::format(
                "Refused: the risk journal cannot be read ({}); opening orders are held",
                lock.error()));
    } else if (*lock) {
        return refuse((*lock)->text);
    }

    // The day's figures as they are now, not as the monitor last saw them.
    std::optional<RiskFigures> figures;
    if (limits.max_daily_loss || limits.max_trades_per_day) figures = risk_figures(st);
    if (limits.max_daily_loss && figures->day_pnl() <= -*limits.max_daily_loss)
        return refuse(
            fmt::format("Daily loss limit reached ({} of {}); trading locked until 04:00 ET",
                        money_text(figures->day_pnl()), money_text(-*limits.max_daily_loss)));
    if (limits.max_order_shares && t.quantity > *limits.max_order_shares + kTiny)
        return refuse(fmt::format("Refused: {} shares is over your order cap of {}",
                                  shares_text(t.quantity), shares_text(*limits.max_order_shares)));
    if (limits.max_order_notional) {
        // Priced as it would trade: a limit at its limit, a stop at its stop,
        // a market order at the side of the quote it takes.
        std::optional<double> price = t.price        ? t.price
                                      : t.stop_price ? t.stop_price
                                                     : market_price;
        if (!price)
            return refuse(
                fmt::format("Refused: no price known for {} to check your order notional cap of {}",
                            symbol, money_text(*limits.max_order_notional)));
        const double notional = t.quantity * *price;
        if (notional > *limits.max_order_notional + 0.005)
            return refuse(fmt::format("Refused: {} is over your order notional cap of {}",
                                      money_text(notional),
                                      money_text(*limits.max_order_notional)));
    }
    if (limits.max_position_shares) {
        const double after = std::fabs(position + working_same_way + signed_order);
        if (after > *limits.max_position_shares + kTiny)
            return refuse(
                fmt::format("Refused: a position of {} {} shares is over your position cap of {}",
                            shares_text(after), symbol, shares_text(*limits.max_position_shares)));
    }
    if (limits.max_trades_per_day) {
        const std::int64_t used = working_openers + figures->trades;
        if (used >= *limits.max_trades_per_day)
            return refuse(fmt::format("Refused: {} trades today reach your cap of {} trades a day",
                                      used, *limits.max_trades_per_day));
    }
    return std::nullopt;
}

std::optional<std::string> require_stop_error(GuiState& st, const OrderTicket& t,
                                              std::string_view command) {
    bool required = false;
    {
        auto g = st.config.lock();
        required = *g && (*g)->risk_entry.require_stop;
    }
    // A stop order protects or closes: it always goes.
    if (!required || is_stop_type(t.order_type)) return std::nullopt;
    const std::string symbol = to_upper(t.symbol);
    double position = 0;
    std::optional<std::string> account;
    {
        auto g = st.state.lock();
        if (*g) {
            account = (*g)->current_account_id();
            if (const Position* p = position_of(**g, symbol)) position = p->quantity.value_or(0);
        }
    }
    if (reduces_toward_flat(position, t)) return std::nullopt;
    std::string text(kRequireStopText);
    journal_decision(st, "refusal", trading_day_of(st.risk.now()), std::string(command), account, symbol, text);
    return text;
}

std::optional<std::string> risk_loosening_error(GuiState& st, const RiskConfig& held,
                                                const RiskConfig& next) {
    if (!held.max_daily_loss) return std::nullopt;
    if (next.max_daily_loss && *next.max_daily_loss <= *held.max_daily_loss) return std::nullopt;
    const TradingDay day = trading_day_of(st.risk.now());
    auto lock = st.risk.with_journal([&](RiskJournal& j) { return j.lock_of(day.date); });
    if (lock && !*lock) return std::nullopt;
    std::string text = fmt::format(
        "Daily loss limit cannot be raised while trading is locked (limit {} kept until 04:00 ET)",
        money_text(*held.max_daily_loss));
    if (!lock) text += fmt::format("; the risk journal cannot be read ({})", lock.error());
    journal_decision(st, "refusal", day, std::string("save_config"), std::nullopt, std::nullopt,
                     text);
    return text;
}

namespace {

// Flatten names skipped symbols that had only working orders; their orders
// were cancelled and there was nothing to close.
std::string without_idle_symbols(const std::string& report) {
    auto j = nlohmann::json::parse(report, nullptr, false);
    if (j.is_discarded() || !j.contains("closes") || !j["closes"].is_array()) return report;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& c : j["closes"]) {
        const std::string reason =
            c.contains("reason") && c["reason"].is_string() ? c["reason"].get<std::string>() : "";
        if (c.value("outcome", "") == "skipped" &&
            (reason.starts_with("No position found for") || reason.ends_with("has zero quantity")))
            continue;
        kept.push_back(c);
    }
    j["closes"] = std::move(kept);
    return j.dump();
}

}  // namespace

std::expected<std::string, std::string> lock_and_flatten(
    GuiState& st, const std::shared_ptr<BrokerHandle>& handle, std::string_view reason,
    const std::string& text, std::optional<double> day_pnl, const GateTimings& t) {
    std::lock_guard one(st.risk.tripping());
    const auto now = st.risk.now();
    const TradingDay day = trading_day_of(now);
    std::optional<std::string> account;
    {
        auto g = st.state.lock();
        if (*g) account = (*g)->current_account_id();
    }
    const RiskConfig limits = limits_of(st);
    auto put = st.risk.with_journal([&](RiskJournal& j) {
        return j.put_lock(RiskLock{day.date, std::string(reason), text, iso_utc(now)}, day_pnl,
                          limits.max_daily_loss);
    });
    if (!put) {
        log_line(fmt::format("[risk] journal error: {}", put.error()));
        return std::unexpected(fmt::format("Lock not saved: {}", put.error()));
    }
    const bool made = *put;
    journal_decision(st, reason == "manual" ? "lock" : "trip", day, std::nullopt, account,
                     std::nullopt, made ? text : text + " (already locked)");

    nlohmann::json answer;
    answer["locked"] = true;
    answer["text"] = text;
    answer["flatten"] = nullptr;
    if (handle) {
        auto report = cancel_all_and_flatten(st, *handle, t);
        if (report) {
            const std::string kept = without_idle_symbols(*report);
            answer["flatten"] = nlohmann::json::parse(kept, nullptr, false);
            journal_decision(st, "flatten", day, std::nullopt, account, std::nullopt, kept);
        } else {
            answer["flatten"] = {{"error", report.error()}};
            journal_decision(st, "flatten", day, std::nullopt, account, std::nullopt,
                             "Flatten failed: " + report.error());
        }
    }
    const std::string out = answer.dump();
    st.risk.set_trip_report(out);
    return out;
}

void run_risk_monitor(std::shared_ptr<GuiState> st, std::shared_ptr<EventSink> sink,
                      std::uint64_t session, std::chrono::milliseconds period, GateTimings gate) {
    std::string sent;
    for (;;) {
        if (*st->stop_requested.lock() || *st->session.lock() != session) return;
        RiskFigures f = risk_figures(*st);
        st->risk.set_last(f);
        if (f.limits.max_daily_loss && !f.lock && f.day_pnl() <= -*f.limits.max_daily_loss) {
            const std::string text =
                fmt::format("Daily loss limit reached ({} of {}); trading locked until 04:00 ET",
                            money_text(f.day_pnl()), money_text(-*f.limits.max_daily_loss));
            std::shared_ptr<BrokerHandle> handle = *st->handle.lock();
            (void)lock_and_flatten(*st, handle, "loss_limit", text, f.day_pnl(), gate);
            f = risk_figures(*st);
            st->risk.set_last(f);
        }
        auto [seq, trip] = st->risk.trip_report();
        // With no limit, no lock and no trip there is nothing to show against:
        // the page hears of the figures only once there is (and once after).
        const bool shown = f.limits.any() || f.lock || seq > 0;
        std::string payload = shown || !sent.empty() ? risk_json(f, seq, trip) : std::string();
        if (payload != sent) {
            sent = shown ? payload : std::string();
            emit_event(*sink, kRiskUpdateEvent, std::move(payload));
        }
        const auto until = std::chrono::steady_clock::now() + period;
        while (std::chrono::steady_clock::now() < until) {
            if (*st->stop_requested.lock() || *st->session.lock() != session) return;
            std::this_thread::sleep_for(
                std::min<std::chrono::milliseconds>(period, std::chrono::milliseconds(50)));
        }
    }
}

}  // namespace velmora::gui
