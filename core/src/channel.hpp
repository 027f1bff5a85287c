#pragma once
// Unbounded multi-producer queue with one receiver. The channel closes when the
// last Sender is destroyed; the receiver then drains what is left and sees
// Closed. Used for BrokerEvents (connector thread -> event pump) and for the
// order logger's queue.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace velmora {

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
        if (core_) {
            std::lock_guard lk(core_->mu);
            ++core_->senders;
        }
    }
    Sender(const Sender& o) : Sender(o.core_) {}
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!core_) return false;
        {
            std::lock_guard lk(core_->mu);
            if (!core_->receiver_alive) return false;
            core_->items.push_back(std::move(value));
        }
        core_->cv.notify_one();
        return true;
    }
    bool receiver_alive() const {
        if (!core_) return false;
        std::lock_guard lk(core_->mu);
        return core_->receiver_alive;
    }
    void reset() {
        if (!core_) return;
        {
            std::lock_guard lk(core_->mu);
            --core_->senders;
        }
        core_->cv.notify_all();
        core_.reset();
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        core_ = std::move(o.core_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks until a value arrives or every sender is gone.
    std::optional<T> recv() {
        std::unique_lock lk(core_->mu);
        core_->cv.wait(lk, [&] { return !core_->items.empty() || core_->senders == 0; });
        return pop_locked();
    }

    // Waits at most `timeout`. `out` receives the value when the status is Value.
    RecvStatus recv_for(std::chrono::milliseconds timeout, T& out) {
        std::unique_lock lk(core_->mu);
        bool ready = core_->cv.wait_for(
            lk, timeout, [&] { return !core_->items.empty() || core_->senders == 0; });
        if (!ready) return RecvStatus::Timeout;
        auto v = pop_locked();
        if (!v) return RecvStatus::Closed;
        out = std::move(*v);
        return RecvStatus::Value;
    }

    std::optional<T> try_recv() {
        std::lock_guard lk(core_->mu);
        return pop_locked();
    }

    bool valid() const { return static_cast<bool>(core_); }

    // Drops the receiving end: later sends fail, queued values are discarded.
    void close() {
        if (!core_) return;
        std::lock_guard lk(core_->mu);
        core_->receiver_alive = false;
        core_->items.clear();
    }

private:
    std::optional<T> pop_locked() {
        if (core_->items.empty()) return std::nullopt;
        T v = std::move(core_->items.front());
        core_->items.pop_front();
        return v;
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace velmora
