/*
 * Runs queued tasks on threads made on demand. A submitted task is picked up by an idle worker or
 * a new one; a worker without work for keep_alive_ puts itself on finished_, and the next submit
 * or join joins it and erases it from threads_. One mutex guards the queue, the lists and the
 * counters, and is released while a task runs.
 */
#include "lib/runtime.hpp"

#include <pthread.h>

#include <fmt/format.h>

namespace velmora::gui {

BlockingPool::BlockingPool(std::chrono::milliseconds keep_alive) : keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::submit(std::move_only_function<void()> task) {
    std::unique_lock lk(mu_);
    // Reaping can drop the lock, so the counts are read after it. With one idle thread and one
    // task queued, 1 <= 1 adds a thread for the new task.
    reap_locked(lk);
    // Queued tasks not yet picked up already have a claim on the idle threads.
    if (idle_ <= tasks_.size()) {
        // Create the thread before queueing, so that a failure leaves nothing behind.
        threads_.emplace_back();
        auto it = std::prev(threads_.end());
        try {
            *it = std::thread([this, it] { worker_loop(it); });
        } catch (...) {
            threads_.erase(it);
            throw;
        }
    }
    tasks_.push_back(std::move(task));
    cv_.notify_one();
}

void BlockingPool::worker_loop(std::list<std::thread>::iterator self) {
    pthread_setname_np(pthread_self(), "velmora-blocking");
    std::unique_lock lk(mu_);
    for (;;) {
        if (tasks_.empty()) {
            ++idle_;
            bool woke = cv_.wait_for(lk, keep_alive_, [&] { return !tasks_.empty() || stopping_; });
            --idle_;
            if (!woke || tasks_.empty()) break;  // retired, or stopping with nothing left
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        // A task must not throw: an exception leaving a thread's function ends the process.
        task();
        task = nullptr;  // drop captures outside the lock, before taking it again
        lk.lock();
    }
    finished_.push_back(self);
    idle_cv_.notify_all();
}

void BlockingPool::reap_locked(std::unique_lock<std::mutex>& lk) {
    while (!finished_.empty()) {
        auto done = std::move(finished_);
        finished_.clear();
        // Joined without the lock, so a thread still exiting holds up nobody. List iterators stay
        // valid while others add threads.
        lk.unlock();
        for (auto it : done) {
            if (it->joinable()) it->join();
        }
        lk.lock();
        for (auto it : done) threads_.erase(it);
    }
}

void BlockingPool::join() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    for (;;) {
        reap_locked(lk);
        if (threads_.empty()) break;
        idle_cv_.wait(lk, [&] { return !finished_.empty(); });
    }
    // The pool can take tasks again after this.
    stopping_ = false;
}

std::string describe_task_failure(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return fmt::format("task ended abnormally: {}", ex.what());
    } catch (...) {
    }
    return "task ended abnormally";
}

}  // namespace velmora::gui
