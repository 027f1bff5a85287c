#pragma once
// A value behind a mutex that command coroutines can await without tying up a
// worker thread, and that blocking threads (the event pump, blocking tasks) can
// take directly. Waiters are served in arrival order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::gui {

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Blocks the calling thread until the mutex is ours.
    void lock() {
        std::unique_lock lk(mu_);
        if (!locked_) {
            locked_ = true;
            return;
        }
        bool granted = false;
        waiters_.emplace_back([this, &granted] {
            granted = true;
            cv_.notify_all();
        });
        cv_.wait(lk, [&] { return granted; });
    }

    // Completes (on the awaiting coroutine's executor) once the mutex is ours.
    boost::asio::awaitable<void> async_lock() {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock lk(mu_);
                auto ex = boost::asio::get_associated_executor(handler);
                if (!locked_) {
                    locked_ = true;
                    lk.unlock();
                    boost::asio::post(ex, std::move(handler));
                    return;
                }
                // The work guard keeps the executor's pool alive while we wait.
                waiters_.emplace_back(
                    [h = std::move(handler), work = boost::asio::make_work_guard(ex)]() mutable {
                        auto ex2 = work.get_executor();
                        boost::asio::post(ex2, std::move(h));
                    });
            },
            boost::asio::use_awaitable);
    }

    // Threads and coroutines waiting for the mutex (lets tests see that one is
    // blocked here before they go on).
    std::size_t waiting() const {
        std::lock_guard lk(mu_);
        return waiters_.size();
    }

    // Hands the mutex to the next waiter, if any.
    void unlock() {
        std::lock_guard lk(mu_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next();  // ownership passes on: locked_ stays true
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool locked_ = false;
    std::deque<std::move_only_function<void()>> waiters_;
};

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() { unlock(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        void unlock() {
            if (owner_) std::exchange(owner_, nullptr)->mutex_.unlock();
        }

    private:
        friend class Guarded;
        explicit Guard(Guarded* owner) : owner_(owner) {}
        Guarded* owner_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // For blocking threads.
    Guard lock() {
        mutex_.lock();
        return Guard(this);
    }
    // For command coroutines. Never keep the guard across another co_await
    // except where two fields are deliberately nested.
    boost::asio::awaitable<Guard> async_lock() {
        co_await mutex_.async_lock();
        co_return Guard(this);
    }
    std::size_t waiting() const { return mutex_.waiting(); }

private:
    AsyncMutex mutex_;
    T value_{};
};

}  // namespace velmora::gui
