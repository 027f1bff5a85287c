#pragma once
// Journal of every order report, one row per order and version, in an SQLite
// database written by a thread of its own so that nobody waits for the disk.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "types.hpp"

namespace velmora::gui {

namespace log_event {
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
};
struct Shutdown {};
// The order of `chain_id` / `order_id` took the place of the order chain
// `replaces` (a broker that changes an order by cancelling and placing anew).
struct Replaced {
    std::string account_id;
    std::string replaces;
    std::optional<std::string> chain_id;
    std::optional<std::string> order_id;
};
}  // namespace log_event

using LogEvent = std::variant<log_event::Orders, log_event::Shutdown, log_event::Replaced>;

// The sending end of the logger thread's queue. Dropping the last copy closes
// the queue; the thread then writes what is left and ends.
class OrderLogger {
public:
    // Starts the "order-logger" thread on `db_path`. The thread is detached.
    // Error: "Failed to spawn order-logger thread: {}".
    static std::expected<OrderLogger, std::string> start(std::filesystem::path db_path);

    // Queues copies of the orders; nothing when the list is empty. Never blocks;
    // a send after the thread has ended is ignored.
    void log_orders(const std::string& account_id, const std::vector<Order>& orders) const;

    // Links the new order to the chain it replaced: its rows, those written
    // already and those to come, name the old chain in `replaces`.
    void log_replacement(const std::string& account_id, const std::string& replaces,
                         std::optional<std::string> chain_id, std::optional<std::string> order_id) const;

    // Asks the thread to stop once everything queued before is written.
    void shutdown() const;

    // Waits at most `budget` for the thread to end. True when it has ended.
    bool wait_finished(std::chrono::milliseconds budget) const;

    struct Finished {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };

private:
    OrderLogger(Sender<LogEvent> tx, std::shared_ptr<Finished> finished)
        : tx_(std::move(tx)), finished_(std::move(finished)) {}

    Sender<LogEvent> tx_;
    std::shared_ptr<Finished> finished_;
};

// The statement that creates the journal table.
extern const char* const kCreateOrdersTable;
// Columns added to the journal table since it was first made (name, SQL
// type): each is added to an existing orders.db when it lacks it.
struct JournalColumn {
    const char* name;
    const char* type;
};
extern const JournalColumn kAddedOrderColumns[2];

}  // namespace velmora::gui
