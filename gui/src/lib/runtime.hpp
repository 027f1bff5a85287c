#pragma once
// The shell's runtime: a small pool of worker threads running the command
// coroutines, and a growing pool of threads for blocking work (broker calls,
// connector connect, the event pump), so that a slow broker call never holds
// up another command.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::gui {

// Threads are created on demand and retire after a while without work.
class BlockingPool {
public:
    explicit BlockingPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `task` on an idle thread or a new one. Throws std::system_error when
    // no thread can be created.
    void submit(std::move_only_function<void()> task);

    // Waits until every submitted task has finished and all threads are gone.
    void join();

private:
    void worker_loop(std::list<std::thread>::iterator self);
    void reap_locked(std::unique_lock<std::mutex>& lk);

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<std::move_only_function<void()>> tasks_;
    std::list<std::thread> threads_;
    std::vector<std::list<std::thread>::iterator> finished_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::chrono::milliseconds keep_alive_;
};

// Text of a task that ended by an exception, as shown after "Task join error: ".
std::string describe_task_failure(std::exception_ptr e);

// The outcome of a blocking task: its value, or the description of how it
// ended abnormally (an exception escaping the task).
template <class T>
using Joined = std::expected<T, std::string>;

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result.
//
// g++ 12 destroys class-type temporaries inside a co_await expression twice:
// pass a named task with std::move, never a lambda written in the call.
template <class F>
boost::asio::awaitable<Joined<std::invoke_result_t<F>>> run_blocking(BlockingPool& pool, F fn) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "blocking tasks return a value");
    using Out = Joined<R>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Out)>(
        [&pool](auto handler, F fn) {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            auto finish = [](auto& handler, auto& work, Out out) {
                auto ex = work.get_executor();
                boost::asio::post(ex, [h = std::move(handler), out = std::move(out)]() mutable {
                    std::move(h)(std::move(out));
                });
                work.reset();
            };
            // One shared slot so that the handler survives whichever path runs.
            struct Slot {
                decltype(handler) h;
                decltype(work) w;
            };
            auto slot = std::make_shared<Slot>(Slot{std::move(handler), std::move(work)});
            try {
                pool.submit([slot, fn = std::move(fn), finish]() mutable {
                    auto call = [&]() -> Out {
                        try {
                            return Out(std::in_place, fn());
                        } catch (...) {
                            return std::unexpected(describe_task_failure(std::current_exception()));
                        }
                    };
                    finish(slot->h, slot->w, call());
                });
            } catch (...) {
                finish(slot->h, slot->w,
                       std::unexpected(describe_task_failure(std::current_exception())));
            }
        },
        boost::asio::use_awaitable, std::move(fn));
}

}  // namespace velmora::gui
