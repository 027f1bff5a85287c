/*
 * Writes order reports to a SQLite database on a background thread, so that callers never wait for
 * the disk when they log. OrderLogger holds the sending end of a channel; start spawns a detached
 * thread that opens a Journal and handles messages until a shutdown message arrives or the channel
 * yields nothing more. The thread and the handle share a Finished record, which wait_finished
 * watches. Links between a replaced order and its successor have their own table, so they reach
 * the successor's rows whether those are written before or after the link.
 */
#include "order_logger/order_logger.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "debug.hpp"

namespace velmora::gui {

// The UNIQUE pair is what lets a repeated report of one order version overwrite its row. SQLite
// treats NULLs as distinct there, so reports without an order id or version are added as new rows.
// New databases also start from this column set and gain the later columns through add_columns, so
// old and new files take the same path.
const char* const kCreateOrdersTable =
    "CREATE TABLE IF NOT EXISTS orders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, "
    "order_id TEXT, "
    "order_chain_id TEXT, "
    "version INTEGER, "
    "instrument TEXT, "
    "side TEXT, "
    "order_type TEXT, "
    "status TEXT, "
    "final_status INTEGER, "
    "quantity REAL, "
    "limit_price REAL, "
    "average_price REAL, "
    "filled_quantity REAL, "
    "tif TEXT, "
    "issue_time TEXT, "
    "transaction_time TEXT, "
    "raw_json TEXT, "
    "UNIQUE(order_id, version))";

// stop_price: the order's stop (stop and stop-limit orders); replaces: the
// chain id of the order this one took the place of.
const JournalColumn kAddedOrderColumns[2] = {{"stop_price", "REAL"}, {"replaces", "TEXT"}};

namespace {

// Nothing here is unique, so an order may have several links; the insert below takes the one with
// the highest id. Either id of the new order may be NULL.
constexpr const char* kCreateReplacementsTable =
    "CREATE TABLE IF NOT EXISTS order_replacements ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, "
    "replaces TEXT NOT NULL, "
    "order_chain_id TEXT, "
    "order_id TEXT)";

// Pause between attempts on a locked database, over the busy time-out that
// every attempt waits anyway.
constexpr std::chrono::milliseconds kLockedRetryPause{200};

// ?1 to ?18 must follow the order of the binding calls in insert. REPLACE deletes the conflicting
// row and writes a new one with a fresh id and logged_at, so replaces is looked up again each time
// or an earlier link would be lost. A NULL chain id or order id matches no link, because = with
// NULL is not true.
constexpr const char* kInsertOrder =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, "
    "side, order_type, status, final_status, quantity, limit_price, average_price, "
    "filled_quantity, tif, issue_time, transaction_time, raw_json, stop_price, replaces) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "(SELECT replaces FROM order_replacements WHERE order_chain_id = ?3 OR order_id = ?2 "
    "ORDER BY id DESC LIMIT 1))";

// Owns the connection and the one prepared insert; lives on the logger thread only.
class Journal {
public:
    // The statement goes first: sqlite3_close_v2 keeps a connection alive while it still has
    // unfinalised statements.
    ~Journal() {
        if (insert_) sqlite3_finalize(insert_);
        if (db_) sqlite3_close_v2(db_);
    }

    std::expected<void, std::string> open(const std::filesystem::path& path) {
        // A bare file name has no parent, and create_directories reports an error for an empty
        // path.
        if (path.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(path.parent_path(), ec);
            if (ec) return std::unexpected(fmt::format("Failed to create DB directory: {}", ec.message()));
        }
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            return std::unexpected(fmt::format("Failed to open orders DB: {}", error_text(rc)));
        }
        // Set before the first statement, so the WAL switch and the table changes also wait up to
        // 5 seconds for another connection's lock.
        sqlite3_busy_timeout(db_, 5000);
        if (!exec("PRAGMA journal_mode=WAL;")) {
            return std::unexpected(fmt::format("Failed to set WAL mode: {}", sqlite3_errmsg(db_)));
        }
        // Has to come before add_columns, whose ALTER TABLE needs an existing table.
        if (!exec(kCreateOrdersTable)) {
            return std::unexpected(fmt::format("Failed to create orders table: {}", sqlite3_errmsg(db_)));
        }
        if (auto added = add_columns(); !added) return added;
        return {};
    }

    // An orders.db made before a column existed gets it; its rows keep what
    // they hold, with NULL in the new column. Done under the write lock, so
    // that a second logger opening the file at the same time (a reconnect)
    // finds the columns there instead of adding them again.
    std::expected<void, std::string> add_columns() {
        if (!exec("BEGIN IMMEDIATE"))
            return std::unexpected(fmt::format("Failed to add journal columns: {}", sqlite3_errmsg(db_)));
        auto added = add_columns_locked();
        if (!added) {
            exec("ROLLBACK");
            return added;
        }
        if (!exec("COMMIT")) {
            // Copied before the ROLLBACK, which would replace the connection's error text. The
            // ROLLBACK is needed because a failed COMMIT can leave the transaction open.
            std::string why = sqlite3_errmsg(db_);
            exec("ROLLBACK");
            return std::unexpected(fmt::format("Failed to add journal columns: {}", why));
        }
        return {};
    }

    // Must run inside the transaction that add_columns opens. On a new database it adds both
    // columns; on the next start it finds them and adds neither.
    std::expected<void, std::string> add_columns_locked() {
        std::vector<std::string> have;
        sqlite3_stmt* info = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA table_info(orders)", -1, &info, nullptr) != SQLITE_OK)
            return std::unexpected(fmt::format("Failed to read orders table: {}", sqlite3_errmsg(db_)));
        while (sqlite3_step(info) == SQLITE_ROW) {
            // Column 1 of a table_info row is the column's name.
            const auto* name = sqlite3_column_text(info, 1);
            if (name) have.emplace_back(reinterpret_cast<const char*>(name));
        }
        sqlite3_finalize(info);
        for (const auto& c : kAddedOrderColumns) {
            if (std::find(have.begin(), have.end(), c.name) != have.end()) continue;
            // SQLite cannot bind identifiers as parameters, so the names are formatted in; they
            // come from kAddedOrderColumns.
            const std::string sql = fmt::format("ALTER TABLE orders ADD COLUMN {} {}", c.name, c.type);
            if (!exec(sql.c_str()))
                return std::unexpected(fmt::format("Failed to add column {}: {}", c.name, sqlite3_errmsg(db_)));
        }
        if (!exec(kCreateReplacementsTable))
            return std::unexpected(fmt::format("Failed to create order_replacements table: {}", sqlite3_errmsg(db_)));
        return {};
    }

    // Records the link and names the old chain in the rows of the new order
    // already written.
    std::expected<void, std::string> link(const log_event::Replaced& r) {
        // The INSERT serves rows written later, through the lookup in kInsertOrder; the UPDATE
        // serves rows already there. They share one numbering, so one set of binds fits both. If
        // the INSERT fails, the UPDATE is not tried.
        static constexpr const char* kSql[] = {
            "INSERT INTO order_replacements (account_id, replaces, order_chain_id, order_id) VALUES (?1, ?2, ?3, ?4)",
            "UPDATE orders SET replaces = ?2 WHERE order_chain_id = ?3 OR order_id = ?4",
        };
        for (const char* sql : kSql) {
            sqlite3_stmt* st = nullptr;
            int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
            auto bind = [&](int i, const std::optional<std::string>& v) {
                // Skips numbers the statement does not use, such as ?1 in the UPDATE, and does
                // nothing once an earlier step has failed.
                if (rc != SQLITE_OK || sqlite3_bind_parameter_index(st, fmt::format("?{}", i).c_str()) == 0) return;
                rc = v ? sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT)
                       : sqlite3_bind_null(st, i);
            };
            bind(1, r.account_id);
            bind(2, r.replaces);
            bind(3, r.chain_id);
            bind(4, r.order_id);
            if (rc == SQLITE_OK) rc = sqlite3_step(st);
            if (st) sqlite3_finalize(st);
            if (rc != SQLITE_DONE && rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(db_)));
        }
        return {};
    }

    // Writes one row; the error text is the database's.
    std::expected<void, std::string> insert(const std::string& account_id, const Order& o) {
        // Prepared on first use and then kept. Preparing needs the added columns and
        // order_replacements, so open must have succeeded. The code goes to last_rc_ here too, so
        // a lock met while preparing is also retried.
        if (!insert_) {
            last_rc_ = sqlite3_prepare_v2(db_, kInsertOrder, -1, &insert_, nullptr);
            if (last_rc_ != SQLITE_OK) {
                if (insert_) sqlite3_finalize(insert_);
                insert_ = nullptr;
                return std::unexpected(std::string(sqlite3_errmsg(db_)));
            }
        }
        std::string raw;
        try {
            raw = to_json_string(o);
        } catch (...) {
            // An order that cannot be turned into JSON still gets its row, with empty text in
            // raw_json instead of NULL.
            raw.clear();
        }
        sqlite3_reset(insert_);
        sqlite3_clear_bindings(insert_);
        int rc = SQLITE_OK;
        int i = 0;
        // The three binders share i, so the order of the calls below decides which parameter gets
        // which value. The first error sticks and skips the remaining binds and the step.
        // SQLITE_TRANSIENT makes SQLite copy the text, which is required because a plain string
        // such as account_id arrives in a temporary optional that dies when the call ends.
        auto text = [&](const std::optional<std::string>& v) {
            ++i;
            if (rc != SQLITE_OK) return;
            rc = v ? sqlite3_bind_text(insert_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT)
                   : sqlite3_bind_null(insert_, i);
        };
        auto integer = [&](const std::optional<std::int64_t>& v) {
            ++i;
            if (rc != SQLITE_OK) return;
            rc = v ? sqlite3_bind_int64(insert_, i, *v) : sqlite3_bind_null(insert_, i);
        };
        auto real = [&](const std::optional<double>& v) {
            ++i;
            if (rc != SQLITE_OK) return;
            rc = v ? sqlite3_bind_double(insert_, i, *v) : sqlite3_bind_null(insert_, i);
        };
        text(account_id);
        text(o.orderId);
        text(o.orderChainId);
        integer(o.version);
        text(o.instrument);
        text(o.side);
        text(o.type);
        text(o.status);
        integer(o.finalStatus ? std::optional<std::int64_t>(*o.finalStatus ? 1 : 0) : std::nullopt);
        real(o.quantity);
        real(o.limitPrice);
        real(o.averagePrice);
        real(o.filledQuantity);
        text(o.tif);
        text(o.issueTime);
        text(o.transactionTime);
        text(raw);
        real(o.stopPrice);
        if (rc == SQLITE_OK) rc = sqlite3_step(insert_);
        std::expected<void, std::string> result;
        last_rc_ = rc;
        if (rc != SQLITE_DONE && rc != SQLITE_OK) result = std::unexpected(std::string(sqlite3_errmsg(db_)));
        sqlite3_reset(insert_);
        return result;
    }

    // The last insert failed because another connection holds the database;
    // it will succeed once that lock is let go.
    bool last_failure_was_lock() const {
        // The low byte holds the primary code even when an extended one is returned:
        // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
        const int primary = last_rc_ & 0xff;
        return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
    }

private:
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // When SQLite cannot allocate a connection db_ stays null, and the text has to come from the
    // code alone.
    std::string error_text(int rc) const {
        return db_ ? std::string(sqlite3_errmsg(db_)) : std::string(sqlite3_errstr(rc));
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    // Set by insert alone; a failure in open or link does not show here.
    int last_rc_ = SQLITE_OK;
};

// Owns the receiver and the journal, so by the time this returns and the thread reports itself
// finished, the database connection has been closed. If the open fails, it returns without taking
// a single message.
void run_logger(Receiver<LogEvent> rx, const std::filesystem::path& path) {
    Journal journal;
    if (auto opened = journal.open(path); !opened) {
        log_line(fmt::format("[order-logger] thread error: {}", opened.error()));
        return;
    }
    log_line(fmt::format("[order-logger] started, db={}", path.string()));
    while (auto message = rx.recv()) {
        if (std::holds_alternative<log_event::Shutdown>(*message)) {
            log_line("[order-logger] shutting down");
            return;
        }
        if (const auto* replaced = std::get_if<log_event::Replaced>(&*message)) {
            // A link that fails is logged and dropped; the retry loop below covers order rows.
            if (auto linked = journal.link(*replaced); !linked)
                log_line(fmt::format("[order-logger] link error: {}", linked.error()));
            continue;
        }
        const auto& batch = std::get<log_event::Orders>(*message);
        for (const auto& order : batch.orders) {
            // A database held by another process is waited out: each attempt
            // already waits the busy time-out, and the row stays in hand
            // until it is written. Other failures lose only that row.
            bool waited = false;
            // One round can take about 5.2 seconds, the 5000 ms busy time-out plus the 200 ms
            // pause. The channel is not read meanwhile, so a shutdown message waits until the lock
            // is released; the budget of wait_finished is what limits the caller.
            for (;;) {
                auto r = journal.insert(batch.account_id, order);
                if (r) break;
                if (!journal.last_failure_was_lock()) {
                    log_line(fmt::format("[order-logger] insert error: {}", r.error()));
                    break;
                }
                if (!waited) {
                    log_line(fmt::format("[order-logger] insert error: {}; retrying until the database is free",
                                         r.error()));
                    waited = true;
                }
                std::this_thread::sleep_for(kLockedRetryPause);
            }
            if (waited) log_line("[order-logger] database free again, row written");
        }
    }
}

}  // namespace

// Success means that the thread was started, not that the database opened; an open error shows up
// in the log alone. The thread is detached and holds its own reference to Finished, so it and the
// OrderLogger may end in either order.
std::expected<OrderLogger, std::string> OrderLogger::start(std::filesystem::path db_path) {
    auto [tx, rx] = make_channel<LogEvent>();
    auto finished = std::make_shared<Finished>();
    try {
        std::thread([rx = std::move(rx), path = std::move(db_path), finished]() mutable {
            pthread_setname_np(pthread_self(), "order-logger");
            try {
                run_logger(std::move(rx), path);
            } catch (const std::exception& e) {
                log_line(fmt::format("[order-logger] thread error: {}", e.what()));
            }
            // The receiver is gone by now: later sends are refused, not queued.
            std::lock_guard lk(finished->mu);
            // Set under the mutex, so a waiter cannot miss the change between testing done and
            // going to sleep.
            finished->done = true;
            finished->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.what()));
    }
    return OrderLogger(std::move(tx), std::move(finished));
}

// Copies the orders into the message, so the caller may change its vector afterwards. The result
// of the send is dropped, so a refused batch goes unreported.
void OrderLogger::log_orders(const std::string& account_id, const std::vector<Order>& orders) const {
    if (orders.empty()) return;
    (void)tx_.send(log_event::Orders{account_id, orders});
}

// With neither id given, the link is still recorded but matches no order row.
void OrderLogger::log_replacement(const std::string& account_id, const std::string& replaces,
                                  std::optional<std::string> chain_id, std::optional<std::string> order_id) const {
    (void)tx_.send(log_event::Replaced{account_id, replaces, std::move(chain_id), std::move(order_id)});
}

// Returns at once; pair it with wait_finished to learn when the thread has ended.
void OrderLogger::shutdown() const { (void)tx_.send(log_event::Shutdown{}); }

// True means the thread has ended, which is also the case after a failed open, so it does not
// prove that rows were written. done is never cleared, so repeated calls work, and a budget of
// zero just tests it.
bool OrderLogger::wait_finished(std::chrono::milliseconds budget) const {
    std::unique_lock lk(finished_->mu);
    return finished_->cv.wait_for(lk, budget, [&] { return finished_->done; });
}

}  // namespace velmora::gui
