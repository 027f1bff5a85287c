#pragma once
// Journal of every order report, one row per order and version, in an SQLite
// database written by a thread of its own so that nobody waits for the disk.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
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
}  // namespace log_event

using LogEvent = std::variant<log_event::Orders, log_event::Shutdown>;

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

}  // namespace velmora::gui
