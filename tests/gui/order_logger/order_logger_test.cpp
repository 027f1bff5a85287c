// The order journal on a real database file.

#include <dirent.h>

#include <fstream>

#include "../support/shell_harness.hpp"
#include "order_logger/order_logger.hpp"

namespace velmora::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// These tests run the order logger against a real SQLite file in a temporary home and judge it by
// what the file holds and what reaches standard error. The logger writes on a thread of its own,
// so a test queues orders, stops the logger and waits for the thread before it reads the rows back
// with query(). Tests that look at a live logger poll with eventually() instead. The last test
// holds the database lock from a second connection, and so needs standard error readable while it
// is still being captured.
class OrderLog : public ::testing::Test {
protected:
    OrderLogger start() {
        auto logger = OrderLogger::start(db);
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this
        // function must return a logger.
        EXPECT_TRUE(logger.has_value());
        return std::move(*logger);
    }
    // Stops the logger after everything queued and waits for its thread.
    void finish(OrderLogger& logger) {
        logger.shutdown();
        // The wait is bounded so that a stuck thread fails the test instead of hanging it. A
        // failed ASSERT here leaves only finish(); the calling test goes on to its own checks.
        ASSERT_TRUE(logger.wait_finished(10s));
    }

    // Must stay declared before db, whose initializer reads home.path(); members are initialized
    // in the order of declaration.
    TempHome home;
    std::filesystem::path db = home.path() / "journal" / "nested" / "orders.db";
};

TEST_F(OrderLog, CreatesTheTableAsSpecifiedInWalMode) {
    auto logger = start();
    finish(logger);
    // SQLite keeps the statement without its IF NOT EXISTS, and the columns
    // added since after the last column.
    std::string created = kCreateOrdersTable;
    // 14 is the length of the searched text with its trailing space. If the constant ever loses
    // that text, find() gives npos and replace() throws std::out_of_range.
    created.replace(created.find("IF NOT EXISTS "), 14, "");
    created.insert(created.find(", UNIQUE("), ", stop_price REAL, replaces TEXT");
    EXPECT_THAT(query(db, "SELECT sql FROM sqlite_master WHERE name = 'orders'"), ElementsAre(Row{created}));
    // WAL mode is stored in the database file itself, so it still shows after the logger has gone.
    EXPECT_THAT(query(db, "PRAGMA journal_mode"), ElementsAre(Row{"wal"}));
}

// A journal written before the stop price and the replacement link existed:
// it gains the columns, keeps every row as it was, and takes new rows.
TEST_F(OrderLog, AnOlderJournalGainsTheNewColumnsAndKeepsItsRows) {
    // sqlite3_open creates a missing file but not missing directories, and here the file has to
    // exist before any logger runs.
    std::filesystem::create_directories(db.parent_path());
    {
        sqlite3* old = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &old), SQLITE_OK);
        // The constant still describes the table without stop_price and replaces, so running it
        // alone gives the older layout.
        ASSERT_EQ(sqlite3_exec(old, kCreateOrdersTable, nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(old,
                               "INSERT INTO orders (logged_at, account_id, order_id, order_chain_id, version, "
                               "instrument, side, order_type, status, final_status, quantity, limit_price, raw_json) "
                               "VALUES ('2025-01-02 10:00:00', 'A1', '1', 'C1', 1, 'XYZ', 'BUY', 'LIMIT', 'FILLED', "
                               "1, 100, 10.5, '{}'), ('2025-01-02 10:00:01', 'A1', '2', 'C2', 1, 'XYZ', 'SELL', "
                               "'STOP_MARKET', 'WORKING', 0, 100, NULL, '{}')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(old);
    }
    // The columns are named one by one because SELECT * would also return the added ones and make
    // before and after differ. The limit on id keeps out the row the loop adds.
    const std::string kept = "SELECT id, logged_at, account_id, order_id, order_chain_id, version, instrument, side, "
                             "order_type, status, final_status, quantity, limit_price, raw_json FROM orders "
                             "WHERE id <= 2 ORDER BY id";
    const auto before = query(db, kept);
    ASSERT_EQ(before.size(), 2u);

    Order stop = order("3", 1, "XYZ");
    stop.orderChainId = "C3";
    stop.type = "STOP_MARKET";
    stop.stopPrice = 9.75;
    for (int run = 0; run < 2; ++run) {  // the second start finds the columns there
        auto logger = start();
        // Only the first run sends the link from C3 back to C2. The second run writes order 3,
        // version 1 again through a new logger, and its row must still say C2, so the link has to
        // survive in the file and not just in the first logger's memory.
        if (run == 0) logger.log_replacement("A1", "C2", std::string("C3"), std::nullopt);
        logger.log_orders("A1", {stop});
        finish(logger);
    }
    EXPECT_EQ(query(db, kept), before);
    EXPECT_THAT(query(db, "SELECT order_id, stop_price, replaces FROM orders ORDER BY id"),
                ElementsAre(Row{"1", std::nullopt, std::nullopt}, Row{"2", std::nullopt, std::nullopt},
                            Row{"3", "9.75", "C2"}));
    EXPECT_THAT(query(db, "SELECT account_id, replaces, order_chain_id, order_id FROM order_replacements"),
                ElementsAre(Row{"A1", "C2", "C3", std::nullopt}));
}

TEST_F(OrderLog, OneRowPerOrderAndVersion) {
    auto logger = start();
    logger.log_orders("A1", {order("1", 1), order("2", std::nullopt)});
    logger.log_orders("A1", {order("1", 1)});                // same id and version: replaced
    logger.log_orders("A1", {order("1", 2)});                // new version: added
    logger.log_orders("A1", {order("2", std::nullopt)});    // no version: always added
    logger.log_orders("A1", {});                            // nothing
    finish(logger);
    // The first batch takes ids 1 and 2. Sending order 1, version 1 again removes row 1 and
    // inserts it as id 3, version 2 becomes id 4, and the second unversioned order 2 becomes id 5.
    // Unversioned rows do not replace each other because SQLite treats NULLs as distinct in a
    // UNIQUE constraint.
    EXPECT_THAT(query(db, "SELECT id, order_id, version FROM orders ORDER BY id"),
                ElementsAre(Row{"2", "2", std::nullopt}, Row{"3", "1", "1"}, Row{"4", "1", "2"},
                            Row{"5", "2", std::nullopt}));
}

TEST_F(OrderLog, ColumnsCarryTheOrderAndTheAccountOfTheMessage) {
    Order filled = order("7", 3, "MSFT");
    // Differs from the A1 given to log_orders on purpose: the account_id column must take the
    // account of the message, not the one inside the order.
    filled.account = "OTHER";
    filled.finalStatus = true;
    filled.status = "FILLED";
    filled.averagePrice = 101.25;
    filled.filledQuantity = 10;
    filled.issueTime = "2025-03-10T14:00:00Z";
    filled.transactionTime = "2025-03-10T14:00:01Z";
    filled.createdTime = 1741615200000;  // kept in memory, never written
    Order working = order("8", 1);
    working.finalStatus = false;
    // With nothing but an id set, the absent fields must be stored as NULL rather than as 0 or an
    // empty string.
    Order bare;
    bare.orderId = "9";

    auto logger = start();
    logger.log_orders("A1", {filled, working, bare});
    finish(logger);

    auto rows = query(db,
                      "SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
                      "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
                      "transaction_time, raw_json, logged_at IS NOT NULL FROM orders ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    // Values not set above, such as quantity 10.0, limit price 101.5 and chain 7, come from the
    // order() helper.
    EXPECT_EQ(rows[0], (Row{"A1", "7", "7", "3", "MSFT", "BUY", "LIMIT", "FILLED", "1", "10.0", "101.5", "101.25",
                            "10.0", "DAY", "2025-03-10T14:00:00Z", "2025-03-10T14:00:01Z", to_json_string(filled),
                            "1"}));
    // Index 8 is final_status: false is stored as 0, which stays distinct from the NULL of the
    // bare order.
    EXPECT_EQ(rows[1][8], "0");
    EXPECT_EQ(rows[2], (Row{"A1", "9", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt, to_json_string(bare), "1"}));
    // The comparison of rows[0] would still pass if to_json_string wrote createdTime, as both
    // sides would then hold it, so its absence needs a check of its own.
    EXPECT_THAT(*rows[0][16], ::testing::Not(HasSubstr("createdTime")));
}

TEST_F(OrderLog, ShutdownComesAfterEveryQueuedRow) {
    StderrCapture err;
    auto logger = start();
    // The ids 0 to 49 differ, so no row replaces another and the final count must be exactly 50;
    // the late order would make it 51.
    for (int i = 0; i < 50; ++i) logger.log_orders("A1", {order(std::to_string(i), 1)});
    finish(logger);
    logger.log_orders("A1", {order("late", 1)});  // after the thread ended: ignored
    auto text = err.text();
    EXPECT_THAT(text, HasSubstr(fmt::format("[order-logger] started, db={}\n", db.string())));
    EXPECT_THAT(text, HasSubstr("[order-logger] shutting down\n"));
    EXPECT_THAT(query(db, "SELECT count(*) FROM orders"), ElementsAre(Row{"50"}));
}

TEST_F(OrderLog, DroppingTheLastSenderEndsTheThreadAfterTheQueue) {
    // Held in an optional so that this sender can be destroyed at a chosen point while the copy
    // lives on.
    std::optional<OrderLogger> logger = start();
    OrderLogger watcher = *logger;  // a copy shares the queue
    logger->log_orders("A1", {order("1", 1)});
    logger.reset();
    EXPECT_FALSE(watcher.wait_finished(50ms));  // the copy still holds the queue open
    auto other = OrderLogger::start(home.path() / "other.db");
    ASSERT_TRUE(other);
    other->log_orders("A1", {order("1", 1)});
    other = std::unexpected(std::string());  // the only sender is gone
    // No handle is left to wait on and shutdown() was not called, so the row appearing in the file
    // is the sign that the queue was still written out.
    EXPECT_TRUE(eventually([&] { return row_count(home.path() / "other.db") == 1; }));
    finish(watcher);
}

TEST_F(OrderLog, RunsOnAThreadNamedOrderLogger) {
    auto logger = start();
    auto named = [] {
        // Linux lists each thread of the process as a directory here, with its name in comm. An
        // entry whose comm can't be opened leaves the name empty and does not match.
        DIR* dir = opendir("/proc/self/task");
        bool found = false;
        while (dirent* e = dir ? readdir(dir) : nullptr) {
            std::ifstream comm(fmt::format("/proc/self/task/{}/comm", e->d_name));
            std::string name;
            std::getline(comm, name);
            found = found || name == "order-logger";
        }
        if (dir) closedir(dir);
        return found;
    };
    // Polled because the new thread may not have its name yet, and done before finish() because
    // the entry goes away with the thread.
    EXPECT_TRUE(eventually(named));
    finish(logger);
}

TEST_F(OrderLog, ADirectoryThatCannotBeCreatedEndsTheThreadWithOneLine) {
    // A regular file where the first directory should go makes creating journal/nested fail. The
    // temporary stream closes at the end of this statement, before the logger starts.
    std::ofstream(home.path() / "journal") << "a file, not a directory";
    StderrCapture err;
    auto logger = start();
    // No shutdown is sent: the thread has to end by itself. start() still succeeds, as the failure
    // happens on the thread.
    ASSERT_TRUE(logger.wait_finished(10s));
    logger.log_orders("A1", {order("1", 1)});  // lost without notice
    auto text = err.text();
    EXPECT_THAT(text, ::testing::StartsWith("[order-logger] thread error: Failed to create DB directory: "));
    // One newline in all means that neither a start line nor a complaint about the lost order was
    // printed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_FALSE(std::filesystem::exists(db));
}

TEST_F(OrderLog, TwoLoggersShareOneFile) {
    auto first = start();
    auto second = start();
    for (int i = 0; i < 20; ++i) {
        // Both threads write to the same file at once, so a row dropped when one finds it locked
        // would leave a count below 20.
        first.log_orders("A1", {order("a" + std::to_string(i), 1)});
        second.log_orders("A2", {order("b" + std::to_string(i), 1)});
    }
    finish(first);
    finish(second);
    EXPECT_THAT(query(db, "SELECT account_id, count(*) FROM orders GROUP BY account_id"),
                ElementsAre(Row{"A1", "20"}, Row{"A2", "20"}));
}

}  // namespace
}  // namespace velmora::gui::testing

namespace velmora::gui::testing {
namespace {

// Standard error sent to a file that can be read while it is still captured.
class StderrFile {
public:
    StderrFile() {
        // Pushes out what is already buffered, so it goes to the old standard error and not into
        // the file.
        fflush(stderr);
        char tmpl[] = "/tmp/velmora-stderr-XXXXXX";
        fd_ = mkstemp(tmpl);
        path_ = tmpl;
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrFile() {
        // Flushed before descriptor 2 is put back, so late output still lands in the file.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
        unlink(path_.c_str());
    }
    std::string text() const {
        fflush(stderr);
        // Opened by path to get a read position of its own; reading through fd_ would move the
        // offset that writes to standard error use.
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    int fd_ = -1, saved_ = -1;
    std::string path_;
};

TEST(OrderLogLocked, ADatabaseHeldByAnotherConnectionIsWaitedOutAndNoRowIsLost) {
    TempHome home;
    const auto db = home.path() / "orders.db";
    StderrFile err;
    auto logger = OrderLogger::start(db);
    ASSERT_TRUE(logger);
    logger->log_orders("A1", {order("1", 1)});
    // Waiting for the first row makes sure the table exists before the lock is taken, so the lock
    // meets an insert and not the logger's setup.
    ASSERT_TRUE(eventually([&] { return row_count(db) == 1; }));

    // Another program takes the write lock and keeps it past the busy time-out.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    logger->log_orders("A1", {order("2", 1), order("3", 1)});
    EXPECT_TRUE(eventually(
        [&] {
            return err.text().find("[order-logger] insert error: database is locked; retrying until the database "
                                   "is free") != std::string::npos;
        },
        30s))
        << err.text();
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // Shutdown queues behind orders 2 and 3, so the thread may end only once the blocked row and
    // the one after it are written.
    logger->shutdown();
    ASSERT_TRUE(logger->wait_finished(30s));
    EXPECT_THAT(query(db, "SELECT order_id FROM orders ORDER BY id"),
                ElementsAre(Row{"1"}, Row{"2"}, Row{"3"}));
    EXPECT_THAT(err.text(), HasSubstr("[order-logger] database free again, row written"));
}

}  // namespace
}  // namespace velmora::gui::testing
