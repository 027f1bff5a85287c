#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "ibkr/tws/error.hpp"

namespace velmora::ibkr::tws {

// A message queue fed by the reader thread and drained by one requester.
// It ends either normally (an end marker arrived) or with an error; items
// queued before the end are still delivered.
template <class T>
class Queue {
public:
    void push(T v) {
        {
            std::lock_guard lock(mu_);
            if (done_) return;
            items_.push_back(std::move(v));
        }
        cv_.notify_all();
    }

    void finish() { end(std::nullopt); }
    void fail(Error e) { end(std::move(e)); }

    // The next item; nullopt once the queue ended normally; the error it ended
    // with; or a timeout error when nothing arrived in time.
    std::expected<std::optional<T>, Error> next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty() || done_; })) {
            return std::unexpected(Error::make(Error::Kind::timeout, "no answer from TWS within " +
                                                                         std::to_string(timeout.count()) + " ms"));
        }
        if (!items_.empty()) {
            T v = std::move(items_.front());
            items_.pop_front();
            return std::optional<T>(std::move(v));
        }
        if (error_) return std::unexpected(*error_);
        return std::optional<T>{};
    }

    bool ended() const {
        std::lock_guard lock(mu_);
        return done_;
    }

private:
    void end(std::optional<Error> e) {
        {
            std::lock_guard lock(mu_);
            if (done_) return;
            done_ = true;
            error_ = std::move(e);
        }
        cv_.notify_all();
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool done_ = false;
    std::optional<Error> error_;
};

}  // namespace velmora::ibkr::tws
