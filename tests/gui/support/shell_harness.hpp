/*
 * A test puts its answers into Script, and the connector from connect_fn hands them to the Shell
 * when a "connect" command runs: the starting AppState, the shared ScriptedBroker and a
 * ScriptedStreamer holding the receiving end of a new channel. The test keeps the sending end in
 * Script::events and plays broker events through it. Commands enter through start or run and
 * answer through a future, while events to the page collect in RecordingSink, so a finished
 * command does not mean its events have arrived. HOME points to a temporary directory for the
 * fixture's life, and the SQLite helpers read the journal below it.
 */
#pragma once
// Test doubles for driving the command layer without a window or a broker:
// a scripted broker (handle + streamer) that records calls and plays events,
// a recording event sink, and helpers to run commands and wait for events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "broker.hpp"
#include "lib/seams.hpp"
#include "lib/shell.hpp"

namespace velmora::gui::testing {

using namespace std::chrono_literals;

// The fields stand in the order of place_order's parameters, because the recorded entry is filled
// by position. Several neighbours share a type, so swapping symbol and side here would still
// compile and record wrong values.
struct PlaceOrderCall {
    std::string symbol, side, order_type;
    double quantity = 0;
    std::optional<double> price, stop_price;
    std::string tif;
    std::optional<std::string> position_effect, instrument_id;
};

// A broker whose answers are set by the test. Every call is recorded as
// "op(arg, arg)"; `before_call` runs first (to block or throw).
class ScriptedBroker : public BrokerHandle {
public:
    // Each result is copied out on a call, so one setting answers every later call until the test
    // changes it. Tests write these fields without the mutex, so set them while no command is
    // using the broker.
    Result<std::string> place_order_result = std::string("Order placed");
    Result<std::string> cancel_result = std::string("Order cancelled");
    Result<std::string> close_position_result = std::string("Position closed");
    Result<std::string> modify_result = std::string("Order modified");
    Result<std::vector<SymbolSuggest>> suggest_result = std::vector<SymbolSuggest>{};
    // Unlike the other results this one starts as an error, so a test that needs a lookup to
    // succeed must supply an instrument.
    Result<Instrument> instrument_result = std::unexpected(Error::http("not found"));
    Result<void> switch_result;
    Result<void> subscribe_result;
    Result<void> depth_result;
    Result<void> trades_result;
    Result<std::vector<Position>> positions_result = std::vector<Position>{};
    Result<std::vector<Order>> orders_result = std::vector<Order>{};
    Result<void> history_result;
    Result<void> locate_result;
    // Gets the operation's name without its arguments. The call is already in calls() when this
    // runs, so a test can block here and still see that the broker was reached.
    std::function<void(const std::string& op)> before_call;

    Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                    const std::string& order_type, double quantity, std::optional<double> price,
                                    std::optional<double> stop_price, const std::string& tif,
                                    std::optional<std::string> position_effect,
                                    std::optional<std::string> instrument_id) override {
        // enter locks mu_ itself, so it must come before the lock below; the mutex is not
        // recursive. If before_call throws, the call shows in calls() but not in placed().
        enter("place_order", symbol);
        std::lock_guard lk(mu_);
        placed_.push_back({symbol, side, order_type, quantity, price, stop_price, tif, position_effect, instrument_id});
        return place_order_result;
    }
    Result<std::string> cancel_order(const std::string& account_id, const std::string& chain) override {
        enter("cancel_order", account_id + ", " + chain);
        return cancel_result;
    }
    Result<std::string> modify_order(const Order& working, const OrderChange& change) override {
        // An order without a chain id is recorded as "modify_order()".
        enter("modify_order", working.orderChainId.value_or(""));
        std::lock_guard lk(mu_);
        modified_.push_back({working, change});
        return modify_result;
    }
    Result<std::string> close_position(const std::string& code, const std::string& symbol) override {
        enter("close_position", code + ", " + symbol);
        return close_position_result;
    }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override {
        enter("search_symbol", query);
        return suggest_result;
    }
    Result<Instrument> get_instrument_info(const std::string& symbol) override {
        enter("get_instrument_info", symbol);
        return instrument_result;
    }
    Result<void> switch_account(const std::string& account_id) override {
        enter("switch_account", account_id);
        return switch_result;
    }
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
        std::string joined;
        for (const auto& s : symbols) joined += (joined.empty() ? "" : ", ") + s;
        enter("subscribe_quotes", joined);
        return subscribe_result;
    }
    Result<void> subscribe_depth(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) override {
        enter("subscribe_depth", lists(add, remove));
        return depth_result;
    }
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override {
        enter("subscribe_timeandsale", lists(add, remove));
        return trades_result;
    }
    Result<std::vector<Position>> get_positions() override {
        enter("get_positions", "");
        return positions_result;
    }
    Result<std::vector<Order>> get_orders() override {
        enter("get_orders", "");
        return orders_result;
    }
    std::string broker_name() const override { return "scripted"; }
    Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override {
        enter("request_order_history", std::to_string(from_ms) + ", " + std::to_string(to_ms));
        return history_result;
    }
    Result<void> request_short_locate(const std::string& symbol, std::int64_t qty, const std::string& dest) override {
        enter("request_short_locate", symbol + ", " + std::to_string(qty) + ", " + dest);
        return locate_result;
    }
    Result<void> accept_short_locate(const std::string& id) override {
        enter("accept_short_locate", id);
        return locate_result;
    }
    Result<void> decline_short_locate(const std::string& id) override {
        enter("decline_short_locate", id);
        return locate_result;
    }
    void disconnect() override { enter("disconnect", ""); }

    std::vector<std::string> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    std::vector<PlaceOrderCall> placed() const {
        std::lock_guard lk(mu_);
        return placed_;
    }
    std::vector<std::pair<Order, OrderChange>> modified() const {
        std::lock_guard lk(mu_);
        return modified_;
    }

private:
  // "[A, B], [C]"
  static std::string lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
      // The size is compared with 1 because the opening bracket is already there. Adding A and
      // removing nothing gives "[A], []".
      auto one = [](const std::vector<std::string>& v) {
          std::string out = "[";
          for (const auto& s : v) out += (out.size() > 1 ? ", " : "") + s;
          return out + "]";
      };
      return one(a) + ", " + one(b);
  }
    void enter(const std::string& op, const std::string& args) {
        {
            // The lock ends with this block, before the hook runs. A hook that blocks or itself
            // reads calls() would otherwise deadlock with the getters.
            std::lock_guard lk(mu_);
            calls_.push_back(op + "(" + args + ")");
        }
        if (before_call) before_call(op);
    }
    // Guards the three vectors below; the getters return copies taken under it, so a test can
    // inspect them while commands go on.
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    std::vector<PlaceOrderCall> placed_;
    std::vector<std::pair<Order, OrderChange>> modified_;
};

class ScriptedStreamer : public BrokerStreamer {
public:
    ScriptedStreamer(EventReceiver rx, std::optional<Error> start_error)
        : rx_(std::move(rx)), start_error_(std::move(start_error)) {}
    Result<EventReceiver> start() override {
        // A start error leaves the receiver in place. Success moves it out, so a streamer can be
        // started once, and each connect builds a new one.
        if (start_error_) return std::unexpected(*start_error_);
        return std::move(rx_);
    }

private:
    EventReceiver rx_;
    std::optional<Error> start_error_;
};

// One scripted session: the broker, the sending end of its event queue and the
// state the connect hands over.
struct Script {
    // Read when a connect runs, so replacing it affects the next session and leaves a current one
    // with the old broker.
    std::shared_ptr<ScriptedBroker> broker = std::make_shared<ScriptedBroker>();
    AppState initial_state;
    std::optional<Error> connect_error;
    // Unlike connect_error, this lets the connect operation return a session and fails only when
    // the streamer is started.
    std::optional<Error> start_error;
    EventSender events;
    // Counts attempts, including those that end in connect_error.
    std::atomic<int> connects{0};

    // A connect operation that opens a fresh event queue each time.
    ConnectFn connect_fn() {
        // Captures this, so the Script must outlive any shell that holds the connector.
        return [this](const Config&) -> Result<BrokerSession> {
            ++connects;
            if (connect_error) return std::unexpected(*connect_error);
            auto [tx, rx] = make_channel<BrokerEvent>();
            // A reconnect replaces the sender, so the test then feeds only the newest session. A
            // connect that fails with connect_error returns earlier and leaves the previous sender
            // here.
            events = std::move(tx);
            return BrokerSession{initial_state, broker, std::make_unique<ScriptedStreamer>(std::move(rx), start_error)};
        };
    }
};

struct Emitted {
    std::string name;
    std::string payload;
};

class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override {
        {
            std::lock_guard lk(mu_);
            events_.push_back({std::string(event), std::move(payload_json)});
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once.
        cv_.notify_all();
    }
    std::vector<Emitted> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.name);
        return out;
    }
    // Waits until at least `n` events have been sent.
    bool wait_for(std::size_t n, std::chrono::milliseconds budget = 5s) {
        std::unique_lock lk(mu_);
        // Counts events since the last clear, including those that came before this call. Returns
        // false if the budget runs out first.
        return cv_.wait_for(lk, budget, [&] { return events_.size() >= n; });
    }
    void clear() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Emitted> events_;
};

class RecordingWindow : public WindowControl {
public:
    void close() override { ++closed; }
    std::atomic<int> closed{0};
};

// Starts a command; the future yields its outcome.
inline std::future<CommandResult> start(CommandDispatcher& d, std::string command, std::string args = "{}",
                                        std::shared_ptr<WindowControl> window = nullptr) {
    // A promise cannot be copied, so the callback shares it through a pointer, which also keeps it
    // alive until the answer comes. The callback may run only once: a second set_value throws.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    d.invoke(std::move(command), std::move(args), std::move(window),
             [promise](CommandResult r) { promise->set_value(std::move(r)); });
    return future;
}

// Runs a command to its end (failing the test if it hangs).
inline CommandResult run(CommandDispatcher& d, std::string command, std::string args = "{}",
                         std::shared_ptr<WindowControl> window = nullptr) {
    // The command is copied, not moved, because the time-out message below still needs it.
    auto f = start(d, command, std::move(args), std::move(window));
    // A future taken from a promise does not block when destroyed, so a hung command is reported
    // and the test goes on, though the command may still be running.
    if (f.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "command " << command << " did not finish";
        return std::unexpected(std::string("timed out"));
    }
    return f.get();
}

inline nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

// A throwaway HOME (the config file and orders.db live below it).
class TempHome {
public:
    TempHome() {
        char tmpl[] = "/tmp/velmora-shell-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The old value is copied before setenv, which may invalidate the pointer from getenv. If
        // HOME was unset, old_ stays empty and the destructor unsets it again instead of leaving
        // an empty string.
        if (const char* old = getenv("HOME")) old_ = old;
        // HOME belongs to the whole process, so this object must exist before code that looks up
        // the config or database path.
        setenv("HOME", dir_.c_str(), 1);
    }
    ~TempHome() {
        if (old_) {
            setenv("HOME", old_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path config_dir() const { return dir_ / ".config" / "velmora"; }
    std::filesystem::path db_path() const { return config_dir() / "orders.db"; }

private:
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

// Captures what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() {
        // Text buffered before the capture goes to the real standard error, not into the file.
        fflush(stderr);
        char tmpl[] = "/tmp/velmora-stderr-XXXXXX";
        fd_ = mkstemp(tmpl);
        path_ = tmpl;
        // Keeps a second descriptor on the original target so that restore can put it back after
        // descriptor 2 is redirected.
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture() {
        restore();
        unlink(path_.c_str());
    }
    std::string text() {
        // Reading ends the capture: later output goes to the real standard error, and a second
        // call returns the same text.
        restore();
        std::string out;
        FILE* f = fopen(path_.c_str(), "r");
        if (f) {
            char buf[4096];
            std::size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            fclose(f);
        }
        return out;
    }

private:
    void restore() {
        // A negative saved_ means the capture has already ended, so the destructor after text()
        // does not close the descriptors twice.
        if (saved_ < 0) return;
        // Flushes while descriptor 2 still points to the file; otherwise buffered text would miss
        // the capture.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

inline Config test_config(BrokerType type = BrokerType::dxtrade) {
    Config c;
    c.broker.broker_type = type;
    c.broker.base_url = "https://broker.test";
    return c;
}

inline Account account(std::string id, std::optional<bool> paper) {
    Account a;
    a.id = std::move(id);
    a.paperMoney = paper;
    return a;
}

inline Order order(std::string id, std::optional<std::int64_t> version, std::string symbol = "AAPL") {
    Order o;
    o.orderId = std::move(id);
    // Copied from orderId after the move above, so both ids are equal: order("w9", 1) is cancelled
    // as chain w9.
    o.orderChainId = o.orderId;
    o.version = version;
    o.instrument = std::move(symbol);
    o.side = "BUY";
    o.type = "LIMIT";
    o.status = "WORKING";
    o.quantity = 10;
    o.limitPrice = 101.5;
    o.tif = "DAY";
    return o;
}

inline Position position(std::string symbol, std::optional<double> quantity, std::string code = "") {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    // With an empty code the position keeps its default key.
    if (!code.empty()) p.positionKey = PositionKey{std::nullopt, code};
    return p;
}

inline Instrument instrument(std::string id, std::string symbol, std::string description = "") {
    Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    i.description = std::move(description);
    return i;
}

// Rows of a query on a database file; NULL reads as nullopt, numbers as text.
// With `quiet`, a file or table that is not there yet gives no rows instead of
// a test failure (for polling).
using Row = std::vector<std::optional<std::string>>;
inline std::vector<Row> query(const std::filesystem::path& db_path, const std::string& sql, bool quiet = false) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    // Read-only mode does not create a missing file, so a database that is not there yet fails to
    // open instead of appearing empty.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        if (!quiet) ADD_FAILURE() << "cannot open " << db_path;
        // SQLite can hand back a handle even when opening fails, and it must be closed; closing
        // null does nothing.
        sqlite3_close(db);
        return rows;
    }
    // Waits up to five seconds for a lock held by the journal's writer instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        if (!quiet) ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // The type is read before the text, since sqlite3_column_text may convert the
                // value, and a null pointer must not reach the string.
                if (sqlite3_column_type(st, i) == SQLITE_NULL) {
                    row.push_back(std::nullopt);
                } else {
                    row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
                }
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Rows in the journal, or -1 while the file or table is not there yet.
inline int row_count(const std::filesystem::path& db_path) {
    sqlite3* db = nullptr;
    // Stays -1 unless the count is read, so a caller can tell a missing table from an empty one,
    // which gives 0.
    int count = -1;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM orders", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            count = sqlite3_column_int(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
}

// Polls until `pred` holds (for effects of background threads); false on time-out.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds budget = 5s) {
    // The steady clock is not moved by changes to the system time. The predicate runs before the
    // deadline is checked, so it is tried at least once even with a zero budget.
    auto until = std::chrono::steady_clock::now() + budget;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A shell over a scripted broker in a throwaway HOME, with a short pump time-out.
class ShellTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Let the journal finish before the temporary HOME goes away.
        if (shell) shell->drain_order_log(5s);
        // Done here and not left to the destructor: a derived fixture's members are destroyed
        // before this class's, and the shell may hold callbacks that read them, such as a test
        // clock.
        shell.reset();
    }

    void make_shell(std::optional<Config> config = test_config(),
                    std::chrono::milliseconds pump_timeout = 50ms) {
        ShellOptions o;
        o.connectors.connectors[BrokerType::dxtrade] = script.connect_fn();
        o.connectors.connectors[BrokerType::ibkr] = script.connect_fn();
        o.pump_timeout = pump_timeout;
        // Reads the member on each call, so a test can move the time after the shell is built.
        o.now = [this] { return now; };
        shell = gui::make_shell(std::move(config), sink, std::move(o));
    }

    // Connects with `initial` as the broker's first state and waits for the
    // three connect events; the sink is cleared afterwards.
    void connect(AppState initial) {
        script.initial_state = std::move(initial);
        // A shell the test has already built with its own config is kept.
        if (!shell) make_shell();
        auto r = run(*shell, "connect");
        ASSERT_TRUE(r.has_value()) << r.error();
        // The command's answer can come before its events, so clearing without this wait could
        // leave connect events among those the test checks later.
        ASSERT_TRUE(sink->wait_for(3));
        sink->clear();
    }

    CommandResult call(std::string command, std::string args = "{}") {
        return run(*shell, std::move(command), std::move(args));
    }

    // The held state as the page would get it.
    nlohmann::json state_json() {
        auto r = call("get_state");
        return r ? parse(*r) : nlohmann::json();
    }

    // Declared first and destroyed last, so HOME is redirected before the shell exists and
    // restored after it is gone.
    TempHome home;
    Script script;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // Noon UTC on 2025-03-10, fixed so that results do not depend on the day the tests run.
    std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + 12h;
    std::unique_ptr<Shell> shell;
};

inline AppState state_with_account(std::string id = "A1", std::optional<bool> paper = true) {
    AppState s;
    s.accounts = {account(id, paper)};
    s.current_account = s.accounts.front();
    return s;
}

}  // namespace velmora::gui::testing
