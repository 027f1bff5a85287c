#pragma once
// The daily risk governor: the trader's own limits ([risk] in the
// configuration), enforced on every opening order before it reaches a
// broker, the day's figures (P&L realised from the order journal's fills plus
// open P&L from the state) and the day's lock, kept in orders.db so that a
// restart, a reconnect or an account switch does not lift it. Closing orders
// are never held back: a trader must always be able to get flat.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "broker.hpp"
#include "config.hpp"
#include "lib/order_gate.hpp"
#include "state.hpp"

namespace velmora::gui {

struct GuiState;
class EventSink;

using SysClock = std::chrono::system_clock;

// The trading day runs from 04:00 to 04:00 New York time (the pre-market
// open), whatever the offset from UTC is that day.
struct TradingDay {
    std::string date;            // "2026-03-09": the New York date on which it starts
    SysClock::time_point start;  // 04:00 New York on that date
    SysClock::time_point end;    // 04:00 New York on the next date
};
TradingDay trading_day_of(SysClock::time_point now);

// "−$1,234.50", "$500.00" (a true minus sign, as the page shows money).
std::string money_text(double v);
// "5,000", "2,000.5".
std::string shares_text(double v);

// One fill replayed from the journal.
struct JournalFill {
    std::string account;
    std::string order_key;
    std::string symbol;
    double quantity = 0;  // signed: + bought, - sold
    double price = 0;
    SysClock::time_point at;
};

// What the journal says of a day: realised P&L (average cost per account and
// symbol over the journal's whole history, counted on the day of the closing
// fill) and the orders whose fills opened or added to a position that day.
struct JournalDay {
    double realized = 0;
    std::int64_t entries = 0;
    std::set<std::string> accounts;  // accounts with a fill in the day
};
JournalDay replay_fills(std::vector<JournalFill> fills, const TradingDay& day);

// Open P&L of the state's positions at the price a close would get now (the
// bid for a long, the ask for a short, else the last trade), against the
// position's entry price (cost / quantity: both brokers report it so).
struct OpenPnl {
    double value = 0;
    std::vector<std::string> unpriced;  // positions without a quote, left out
};
OpenPnl open_pnl(const AppState& state);

struct RiskLock {
    std::string day;
    std::string reason;  // "loss_limit" or "manual"
    std::string text;
    std::string locked_at;
};

// The governor's tables in orders.db, on a connection of its own (decisions
// are rare, and each is on disk before the order command answers).
class RiskJournal {
  public:
    explicit RiskJournal(std::filesystem::path path) : path_(std::move(path)) {}
    ~RiskJournal();
    RiskJournal(const RiskJournal&) = delete;
    RiskJournal& operator=(const RiskJournal&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::expected<std::optional<RiskLock>, std::string> lock_of(const std::string& day);
    // True when this call made the lock; false when the day was locked already.
    std::expected<bool, std::string> put_lock(const RiskLock& lock, std::optional<double> day_pnl,
                                              std::optional<double> limit);
    std::expected<void, std::string> record(std::string_view kind, const std::string& day,
                                            std::string_view at,
                                            const std::optional<std::string>& command,
                                            const std::optional<std::string>& account,
                                            const std::optional<std::string>& symbol,
                                            const std::string& text);
    // Every fill the orders table shows (none when it does not exist yet).
    std::expected<std::vector<JournalFill>, std::string> fills();

  private:
    std::expected<void, std::string> open();
    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
};

extern const char* const kCreateRiskLocksTable;
extern const char* const kCreateRiskEventsTable;

// An order as the governor sees it.
struct RiskOrder {
    OrderTicket ticket;
    // The working order this one replaces (a changed order): left out of what
    // is already working.
    std::optional<std::string> replaces;
};

// The day's figures as the page shows them ("risk-update", get_risk).
struct RiskFigures {
    TradingDay day;
    double realized = 0;
    double open = 0;
    bool open_complete = true;
    std::int64_t trades = 0;
    RiskConfig limits;
    std::optional<RiskLock> lock;
    double day_pnl() const { return realized + open; }
};
std::string risk_json(const RiskFigures& f, std::uint64_t trip_seq, const std::string& trip_json);

class RiskGovernor {
  public:
    using Clock = std::function<SysClock::time_point()>;
    void set_clock(Clock c);
    SysClock::time_point now() const;
    // orders.db next to the configuration; tests may point elsewhere.
    void set_db_path(std::filesystem::path p);

    // Runs `fn` on the journal (opened on first use). The error when no
    // database can be had.
    template <class Fn>
    auto with_journal(Fn fn) -> std::invoke_result_t<Fn, RiskJournal&>;

    // The latest figures the monitor worked out (day P&L against the limit).
    std::optional<RiskFigures> last() const;
    void set_last(RiskFigures f);

    // One trip or kill switch at a time.
    std::mutex& tripping() { return tripping_; }
    void set_trip_report(std::string json);
    std::pair<std::uint64_t, std::string> trip_report() const;

  private:
    mutable std::mutex mu_;
    Clock clock_;
    std::optional<std::filesystem::path> db_path_;
    std::unique_ptr<RiskJournal> journal_;
    std::mutex journal_mu_;
    std::optional<RiskFigures> last_;
    std::uint64_t trip_seq_ = 0;
    std::string trip_json_ = "null";
    std::mutex tripping_;
};

// The refusal for an opening order over one of the trader's limits, or while
// the day is locked, as the page shows it ("Refused: 5,000 shares is over
// your order cap of 2,000"); nullopt when it may go. An order that reduces a
// position toward flat (not past it) always may. A refusal is journalled and
// logged. Every order-sending command calls this after the order's fields and
// account are checked and before the broker call; `command` names it in the
// journal ("place_order", "modify_order", ...).
std::optional<std::string> risk_error(GuiState& st, const RiskOrder& order,
                                      std::string_view command);

// With `require_stop` set in [risk_entry]: the refusal of an order that opens
// or adds to a position without a stop (closing orders and stop orders always
// go); journalled and logged like the limits' refusals.
inline constexpr std::string_view kRequireStopText =
    "Refused: entries without a stop are turned off (risk_entry.require_stop); use a risk key or set a stop";
std::optional<std::string> require_stop_error(GuiState& st, const OrderTicket& t, std::string_view command);

// The day's figures now: the journal's fills and lock, the state's positions
// and quotes, the held limits.
RiskFigures risk_figures(GuiState& st);

// Locks opening orders for the rest of the trading day, then cancels every
// working order and flattens every position of the session (when there is
// one). `reason` "manual" (the kill switch) or "loss_limit". Answers the
// JSON {"locked":true,"text":...,"flatten":<report or null>}.
std::expected<std::string, std::string> lock_and_flatten(
    GuiState& st, const std::shared_ptr<BrokerHandle>& handle, std::string_view reason,
    const std::string& text, std::optional<double> day_pnl, const GateTimings& t);

// save_config: a higher (or removed) daily loss limit is refused while the
// day is locked; the text says why. A lower one is allowed.
std::optional<std::string> risk_loosening_error(GuiState& st, const RiskConfig& held,
                                                const RiskConfig& next);

// The monitor of one broker session: works out the figures every `period`,
// sends "risk-update" when they change and trips the loss limit. Ends with
// the session.
void run_risk_monitor(std::shared_ptr<GuiState> st, std::shared_ptr<EventSink> sink,
                      std::uint64_t session, std::chrono::milliseconds period, GateTimings gate);

// Cancels every working order and closes every position through flatten
// (order_commands.cpp); answers flatten's report.
std::expected<std::string, std::string> cancel_all_and_flatten(GuiState& st, BrokerHandle& handle,
                                                               const GateTimings& t);

inline constexpr std::string_view kRiskUpdateEvent = "risk-update";

// ---- template ---------------------------------------------------------------

template <class Fn>
auto RiskGovernor::with_journal(Fn fn) -> std::invoke_result_t<Fn, RiskJournal&> {
    std::lock_guard lk(journal_mu_);
    if (!journal_) {
        std::optional<std::filesystem::path> path;
        {
            std::lock_guard g(mu_);
            path = db_path_;
        }
        if (!path) {
            auto cfg = default_config_path();
            if (!cfg)
                return std::unexpected(std::string("Failed to determine DB path: ") +
                                       cfg.error().to_string());
            path = cfg->replace_filename("orders.db");
        }
        journal_ = std::make_unique<RiskJournal>(*path);
    }
    return fn(*journal_);
}

}  // namespace velmora::gui
