/*
 * Runs one TWS connection: open() connects and shakes hands, then a reader thread decodes frames
 * and route() hands each message to whoever waits for it. Answers with a request id go to that
 * request's queue, answers without one to a slot with one waiter at a time, and order, position
 * and market data updates to their listeners. Client methods register a queue first, then send,
 * then read that queue until an end marker, a failure or the deadline. The maps and handshake
 * flags are shared under mu_, while sends are serialised by a lock of their own. The first shut()
 * fails every registered queue, so blocked callers return with the reason.
 */
#include "ibkr/tws/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "debug.hpp"
#include "ibkr/tws/wire.hpp"

namespace velmora::ibkr::tws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// One plain diagnostic line; notices and routine skips only with the debug switch on.
void log_line(const std::string& text, bool debug_only = false) {
    const std::string line = "[ibkr] tws: " + text;
    if (debug_only) {
        velmora::log_debug(line);
    } else {
        velmora::log_line(line);
    }
}

Error disconnected_error(const std::string& why) { return Error::make(Error::Kind::disconnected, why); }

// The request id an incoming message answers, when it carries one.
std::optional<std::int32_t> request_id_of(const Message& m) {
    return std::visit(
        [](const auto& x) -> std::optional<std::int32_t> {
            using T = std::decay_t<decltype(x)>;
            // These are the types route() delivers through by_req_. Market data messages carry an
            // id as well, but route() has taken them out before it asks here, so they count as
            // having none.
            if constexpr (std::is_same_v<T, AccountSummary> || std::is_same_v<T, AccountSummaryEnd> ||
                          std::is_same_v<T, PnL> || std::is_same_v<T, SymbolSamples> ||
                          std::is_same_v<T, ContractDetails> || std::is_same_v<T, ContractDataEnd>) {
                return x.req_id;
            } else {
                return std::nullopt;
            }
        },
        m);
}

}  // namespace

// All of these except 1102 also satisfy is_warning(). The difference matters for messages without
// an id: notices go to the debug log, other warnings to the normal one.
bool is_notice(int code) {
    switch (code) {
        case 2104: case 2106: case 2158:  // farm connection OK
        case 2107: case 2108: case 2159:  // farm inactive, available on demand
        case 2119:                        // farm connecting
        case 1102:                        // connectivity restored, data kept
        case 2100:                        // account data unsubscribed
            return true;
        default:
            return false;
    }
}

// Besides 399 this takes the whole range 2100 to 2169. A warning does not end the request or order
// it names.
bool is_warning(int code) { return code == 399 || (code >= 2100 && code <= 2169); }

// Shared state of one connection. The reader thread uses it through a raw
// pointer and never owns it, so the last Client reference always closes the
// socket and joins the reader from outside.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
public:
    explicit ClientCore(std::int32_t client_id) : client_id_(client_id) {}
    // close() joins the reader, so the last reference must not be dropped on the reader thread: a
    // thread cannot join itself.
    ~ClientCore() { close("client closed"); }

    std::expected<void, Error> open(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
    void close(const std::string& why);  // never from the reader thread
    // May run on any thread, the reader included, since it does not join.
    void shut(const std::string& why);
    std::expected<void, Error> send(const std::string& frame);

    bool connected() const { return !closed_.load(); }

    // closed_ is tested under mu_. shut() sets it before taking the same lock, so a new queue is
    // either in the map when shut() collects the queues, or is failed right here; no caller is
    // left waiting on a dead connection.
    std::shared_ptr<Queue<Message>> register_request(std::int32_t req_id) {
        auto q = std::make_shared<Queue<Message>>();
        std::lock_guard lock(mu_);
        if (closed_) {
            q->fail(disconnected_error(close_reason_));
        } else {
            by_req_[req_id] = q;
        }
        return q;
    }
    // Drops the map's reference only. Whoever still holds the queue can go on reading it, but
    // later answers for this id are logged as belonging to a finished request.
    void unregister_request(std::int32_t req_id) {
        std::lock_guard lock(mu_);
        by_req_.erase(req_id);
    }

    // One waiter at a time for the answers that carry no request id.
    enum class Slot { accounts, ids, positions, open_orders };
    // Replaces whatever the slot held, so the caller must hold slot_mutex(s) from here until
    // release_slot(); otherwise a second caller would take over the first one's answers.
    std::shared_ptr<Queue<Message>> take_slot(Slot s) {
        auto q = std::make_shared<Queue<Message>>();
        std::lock_guard lock(mu_);
        if (closed_) {
            q->fail(disconnected_error(close_reason_));
        } else {
            slot(s) = q;
        }
        return q;
    }
    void release_slot(Slot s) {
        std::lock_guard lock(mu_);
        slot(s).reset();
    }
    std::mutex& slot_mutex(Slot s) { return slot_mu_[static_cast<int>(s)]; }

    // The list keeps a weak reference, so a listener stays subscribed for as long as the caller
    // holds the queue. There is no unsubscribe call; expired entries are removed at the next
    // broadcast.
    std::shared_ptr<Queue<OrderUpdate>> add_order_listener() {
        auto q = std::make_shared<Queue<OrderUpdate>>();
        std::lock_guard lock(mu_);
        if (closed_) {
            q->fail(disconnected_error(close_reason_));
        } else {
            order_listeners_.push_back(q);
        }
        return q;
    }

    std::shared_ptr<Queue<PositionReport>> add_position_listener() {
        auto q = std::make_shared<Queue<PositionReport>>();
        std::lock_guard lock(mu_);
        if (closed_) {
            q->fail(disconnected_error(close_reason_));
        } else {
            position_listeners_.push_back(q);
            // Set before reqPositions goes out, so that a positions() call from now on leaves the
            // subscription open when it ends.
            positions_streaming_ = true;
        }
        return q;
    }
    bool positions_streaming() {
        std::lock_guard lock(mu_);
        return positions_streaming_;
    }

    // Stored as a plain tick count so that it fits an atomic: the reader writes it while other
    // threads read it without mu_.
    void heard_current_time() { last_current_time_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    std::chrono::steady_clock::time_point last_current_time() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_current_time_.load()));
    }

    std::shared_ptr<Queue<MarketData>> add_market_data_listener() {
        auto q = std::make_shared<Queue<MarketData>>();
        std::lock_guard lock(mu_);
        if (closed_) {
            q->fail(disconnected_error(close_reason_));
        } else {
            market_data_listeners_.push_back(q);
        }
        return q;
    }
    // Only ids in this set let data and errors through broadcast_market_data(), so an id must be
    // added before its request is sent.
    void add_market_data_id(std::int32_t req_id) {
        std::lock_guard lock(mu_);
        market_data_ids_.insert(req_id);
    }
    void remove_market_data_id(std::int32_t req_id) {
        std::lock_guard lock(mu_);
        market_data_ids_.erase(req_id);
    }

    std::int32_t next_request_id() { return next_req_id_.fetch_add(1); }
    std::int32_t next_order_id() { return next_order_id_.fetch_add(1); }
    // Raises the counter but never lowers it, so ids already handed out are not given again. With
    // the counter at 105, an id of 100 changes nothing and 120 moves it to 120. A failed exchange
    // reloads cur, and the loop ends once another thread has raised the counter far enough.
    void raise_order_id(std::int32_t id) {
        std::int32_t cur = next_order_id_.load();
        while (cur < id && !next_order_id_.compare_exchange_weak(cur, id)) {
        }
    }

    std::int32_t client_id_;
    // This and the connection time are written by the reader before it sets have_version_. A
    // Client is made only after open() has seen that flag, so its getters read them without the
    // lock.
    int server_version_ = 0;
    std::string connection_time_;

private:
    // Callers hold mu_.
    std::shared_ptr<Queue<Message>>& slot(Slot s) { return slots_[static_cast<int>(s)]; }
    void reader_loop();
    void on_payload(std::string payload);
    void route(Message&& m);
    void route_error(ErrorMessage&& e);
    void route_decode_failure(const DecodeError& e, std::string_view payload);
    void broadcast_order(const OrderUpdate& u);
    void broadcast_position(const PositionReport& p);
    // False when `req_id` is no market data request of ours (e.g. cancelled).
    bool broadcast_market_data(std::int32_t req_id, MarketData&& m);
    // Ticks of reqMktData go to the market data streams; true when `m` was one.
    bool route_quote_tick(Message& m);
    void handshake_failed(Error e);

    // Runs only inside open(), for the timed connect. Afterwards the socket is used through
    // blocking calls and nothing runs this context.
    asio::io_context io_;
    tcp::socket sock_{io_};
    // Held for a whole write, so frames from different threads do not mix on the stream. It is
    // separate from mu_, so a slow write does not hold up the reader's routing.
    std::mutex write_mu_;
    std::thread reader_;
    // Lets several threads call close() at once: one joins, the others wait here and then find the
    // reader no longer joinable.
    std::mutex join_mu_;
    std::atomic<bool> closed_{false};
    std::atomic<std::int32_t> next_order_id_{0};
    // Request ids start at kFirstRequestId, and route_error() takes ids below it for order ids.
    // Both kinds share one id field in TWS errors, so the ranges must stay apart.
    std::atomic<std::int32_t> next_req_id_{kFirstRequestId};
    std::atomic<std::chrono::steady_clock::rep> last_current_time_{0};

    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::string close_reason_ = "not connected";
    bool have_version_ = false;
    bool have_next_id_ = false;
    std::optional<Error> handshake_error_;
    std::unordered_map<std::int32_t, std::shared_ptr<Queue<Message>>> by_req_;
    // Indexed by Slot, so this array and the one below need as many elements as Slot has values.
    std::shared_ptr<Queue<Message>> slots_[4];
    // Held by a caller for its whole exchange, unlike mu_, which is taken only for short lookups.
    // It is a lock in its own right and not guarded by mu_.
    std::mutex slot_mu_[4];
    std::vector<std::weak_ptr<Queue<OrderUpdate>>> order_listeners_;
    std::vector<std::weak_ptr<Queue<MarketData>>> market_data_listeners_;
    std::vector<std::weak_ptr<Queue<PositionReport>>> position_listeners_;
    bool positions_streaming_ = false;  // reqPositions was left open
    std::unordered_set<std::int32_t> market_data_ids_;
};

// Returns success once nextValidId has arrived. On failure the reader may already be running, so
// the caller still has to close(). The deadline spans connect and handshake together: with a
// timeout of 5000 ms and a connect that took 2000, about 3000 remain for the version and the first
// order id.
std::expected<void, Error> ClientCore::open(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    boost::system::error_code ec = asio::error::timed_out;
    tcp::resolver resolver(io_);
    resolver.async_resolve(host, std::to_string(port), [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
        if (e) {
            ec = e;
            return;
        }
        asio::async_connect(sock_, r, [&](const boost::system::error_code& e2, const tcp::endpoint&) { ec = e2; });
    });
    io_.run_for(timeout);
    // The context stops by itself when it runs out of work, so not being stopped means that a
    // resolve or connect is still pending.
    if (!io_.stopped()) {
        // Timed out: abandon the pending operations before the locals go away.
        resolver.cancel();
        boost::system::error_code ignore;
        sock_.close(ignore);
        // The cancelled handlers still have to run, and they write to ec and use the resolver by
        // reference. Running the context to its end here lets them finish while those locals
        // exist.
        io_.restart();
        io_.run();
        return std::unexpected(Error::make(Error::Kind::connect, "connect timed out after " +
                                                                     std::to_string(timeout.count()) + " ms"));
    }
    if (ec) return std::unexpected(Error::make(Error::Kind::connect, ec.message()));
    // Without this, small request frames could be held back until earlier ones are acknowledged.
    sock_.set_option(tcp::no_delay(true), ec);

    {
        std::lock_guard lock(mu_);
        close_reason_ = "connection closed";
    }
    // The hello must be the first thing on the wire, and on_payload() takes the first frame that
    // comes back for the server version.
    if (auto s = send(encode_hello("v" + std::to_string(kMinClientVersion) + ".." + std::to_string(kServerVersion)));
        !s) {
        return std::unexpected(Error::make(Error::Kind::connect, s.error().text));
    }
    reader_ = std::thread([this] { reader_loop(); });

    std::unique_lock lock(mu_);
    // The reader reports progress through cv_. An error ends the wait too, so a refused handshake
    // fails at once instead of at the deadline.
    if (!cv_.wait_until(lock, deadline, [&] { return have_version_ || handshake_error_; })) {
        return std::unexpected(Error::make(Error::Kind::connect, "no server version from TWS within " +
                                                                     std::to_string(timeout.count()) + " ms"));
    }
    if (handshake_error_) return std::unexpected(*handshake_error_);
    // send() locks mu_ when the connection is already closed, and the mutex is not recursive:
    // holding it across the call could deadlock.
    lock.unlock();
    if (auto s = send(encode_start_api(client_id_)); !s) return std::unexpected(s.error());
    lock.lock();
    // Requests sent before nextValidId may be dropped by TWS, so wait for it.
    if (!cv_.wait_until(lock, deadline, [&] { return have_next_id_ || handshake_error_; })) {
        return std::unexpected(Error::make(Error::Kind::connect, "no nextValidId from TWS within " +
                                                                     std::to_string(timeout.count()) + " ms"));
    }
    if (handshake_error_) return std::unexpected(*handshake_error_);
    lock.unlock();
    heard_current_time();  // TWS has just answered
    return {};
}

// The order matters: shut() wakes the reader out of its blocking read, the join waits until it has
// left the socket, and only then is the socket closed. A later call changes nothing, and the first
// reason given is the one that stays.
void ClientCore::close(const std::string& why) {
    shut(why);
    std::lock_guard join_lock(join_mu_);
    if (reader_.joinable()) {
        reader_.join();
        boost::system::error_code ec;
        sock_.close(ec);
    }
}

void ClientCore::shut(const std::string& why) {
    bool expected = false;
    // Only the first caller gets past this exchange, so the queues are failed once, and with one
    // reason, even when the reader and an owner shut down at the same moment.
    if (closed_.compare_exchange_strong(expected, true)) {
        boost::system::error_code ec;
        // Ends the reader's blocking read but keeps the socket open, since the reader may still be
        // using it.
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        // The queues are gathered under mu_ and failed after it is released, so no queue is called
        // with the lock held. The strong references keep them alive in between.
        std::vector<std::shared_ptr<Queue<Message>>> reqs;
        std::vector<std::shared_ptr<Queue<OrderUpdate>>> listeners;
        std::vector<std::shared_ptr<Queue<MarketData>>> md_listeners;
        std::vector<std::shared_ptr<Queue<PositionReport>>> position_listeners;
        {
            std::lock_guard lock(mu_);
            close_reason_ = why;
            // Lets an open() still in its handshake return. An error already recorded stays,
            // because it says more than the close reason.
            if (!handshake_error_ && !have_next_id_) handshake_error_ = Error::make(Error::Kind::connect, why);
            for (auto& [id, q] : by_req_) reqs.push_back(q);
            by_req_.clear();
            // Slots are read but not emptied; the caller holding one releases it when its exchange
            // ends.
            for (auto& s : slots_) {
                if (s) reqs.push_back(s);
            }
            for (auto& w : order_listeners_) {
                if (auto q = w.lock()) listeners.push_back(q);
            }
            order_listeners_.clear();
            for (auto& w : market_data_listeners_) {
                if (auto q = w.lock()) md_listeners.push_back(q);
            }
            market_data_listeners_.clear();
            for (auto& w : position_listeners_) {
                if (auto q = w.lock()) position_listeners.push_back(q);
            }
            position_listeners_.clear();
        }
        cv_.notify_all();
        for (auto& q : reqs) q->fail(disconnected_error(why));
        for (auto& q : listeners) q->fail(disconnected_error(why));
        for (auto& q : md_listeners) q->fail(disconnected_error(why));
        for (auto& q : position_listeners) q->fail(disconnected_error(why));
    }
}

// Blocks until all of the frame is written or the write fails. Success means that the bytes were
// handed to the socket, not that TWS accepted the request. A failed write is reported to this
// caller only and does not mark the connection closed.
std::expected<void, Error> ClientCore::send(const std::string& frame) {
    if (closed_) {
        std::lock_guard lock(mu_);
        return std::unexpected(disconnected_error(close_reason_));
    }
    std::lock_guard lock(write_mu_);
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(frame), ec);
    if (ec) return std::unexpected(disconnected_error("send failed: " + ec.message()));
    return {};
}

void ClientCore::handshake_failed(Error e) {
    {
        std::lock_guard lock(mu_);
        // The first error wins, so the connection loss that follows a refusal does not hide TWS's
        // own explanation.
        if (!handshake_error_) handshake_error_ = e;
    }
    cv_.notify_all();
}

// The reader thread's body: reads bytes, cuts them into frames and routes each one before taking
// the next, so messages are handled in the order they arrive. Whatever ends the loop, shut() runs
// last and fails everyone still waiting.
void ClientCore::reader_loop() {
    FrameReader frames;
    char buf[8192];
    std::string why = "connection closed by TWS";
    while (!closed_) {
        boost::system::error_code ec;
        const std::size_t n = sock_.read_some(asio::buffer(buf), ec);
        if (ec) {
            // An orderly end of the stream keeps the default text, and so does an error brought
            // about by our own shut().
            if (ec != asio::error::eof && !closed_) why = "connection to TWS lost: " + ec.message();
            break;
        }
        frames.feed(std::string_view(buf, n));
        bool broken = false;
        // One read can bring several frames or just part of one, so all complete frames are taken
        // out before reading again.
        while (auto f = frames.next()) {
            if (!*f) {
                why = "unreadable stream from TWS: " + f->error().text;
                // After a bad frame the start of the next one is unknown, so the whole connection
                // is given up.
                broken = true;
                break;
            }
            on_payload(std::move(**f));
        }
        if (broken) break;
    }
    {
        std::lock_guard lock(mu_);
        if (!have_next_id_) {
            // TWS drops a connection it refuses (client id in use, API disabled) without a word.
            why = handshake_error_ ? handshake_error_->text : "connection reset by TWS/Gateway during the handshake";
        }
    }
    // Nothing is logged when closed_ is already set, since then the connection was ended from this
    // side.
    if (!closed_) log_line(why);
    // The reader only marks the connection closed; its owner joins it.
    shut(why);
}

// Runs on the reader thread. The first payload is the server's version answer, which has a format
// of its own; all later ones are ordinary messages.
void ClientCore::on_payload(std::string payload) {
    bool have_version;
    {
        std::lock_guard lock(mu_);
        have_version = have_version_;
    }
    if (!have_version) {
        auto v = decode_server_version(payload);
        if (!v) {
            handshake_failed(Error::make(Error::Kind::connect, "handshake failed: " + v.error().text));
            boost::system::error_code ec;
            // The reader cannot close and join itself. Shutting the socket down makes its next
            // read end, and the loop then leaves by the usual way.
            sock_.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        // The hello offers a range of versions, but only the newest is accepted: a lower answer
        // means an older gateway, a higher one lies outside the offer.
        if (v->version != kServerVersion) {
            std::string text =
                v->version < kServerVersion
                    ? "gateway too old: TWS/Gateway negotiated API version " + std::to_string(v->version) +
                          ", this client needs " + std::to_string(kServerVersion)
                    : "protocol error: TWS/Gateway answered API version " + std::to_string(v->version) +
                          ", outside the offered range v100.." + std::to_string(kServerVersion);
            handshake_failed(Error::make(Error::Kind::connect, std::move(text)));
            boost::system::error_code ec;
            sock_.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        {
            // The version data and the flag change under one lock, so whoever sees have_version_
            // also sees the values.
            std::lock_guard lock(mu_);
            server_version_ = v->version;
            connection_time_ = v->connection_time;
            have_version_ = true;
        }
        cv_.notify_all();
        return;
    }
    auto m = decode_message(payload);
    if (!m) {
        route_decode_failure(m.error(), payload);
        return;
    }
    route(std::move(*m));
}

// Uses the message id kept in the decode error to find the waiter. If none is found, for instance
// for a broadcast-only message, the log line is all that happens.
void ClientCore::route_decode_failure(const DecodeError& e, std::string_view payload) {
    log_line("dropped malformed message: " + e.text);
    // Fail the request that was waiting for it, so it does not just time out.
    auto fields = split_fields(payload);
    std::shared_ptr<Queue<Message>> target;
    {
        std::lock_guard lock(mu_);
        // Looks up the request whose id stands in the given field. A payload that cannot be split,
        // has too few fields or holds no number there leaves target empty.
        auto by_field = [&](std::size_t index) {
            if (fields && fields->size() > index) {
                if (auto id = parse_int((*fields)[index]); id) {
                    if (auto it = by_req_.find(static_cast<std::int32_t>(*id)); it != by_req_.end()) {
                        target = it->second;
                    }
                }
            }
        };
        // The place of the request id depends on the message: field 2 in the first group, field 1
        // in the second. Messages without an id fail the waiter of their slot instead.
        switch (e.msg_id) {
            case in::account_summary: case in::account_summary_end: case in::contract_data_end: by_field(2); break;
            case in::pnl: case in::symbol_samples: case in::contract_data: by_field(1); break;
            case in::position: case in::position_end: target = slot(Slot::positions); break;
            case in::open_order: case in::order_status: case in::open_order_end:
                target = slot(Slot::open_orders);
                break;
            case in::managed_accounts: target = slot(Slot::accounts); break;
            case in::next_valid_id: target = slot(Slot::ids); break;
            default: break;
        }
    }
    if (target) target->fail(Error::make(Error::Kind::protocol, "malformed answer from TWS: " + e.text));
}

// Takes strong references under mu_, dropping listeners that are gone, and pushes after releasing
// it. A listener destroyed meanwhile stays valid until its push is done. Every listener gets its
// own copy.
void ClientCore::broadcast_order(const OrderUpdate& u) {
    std::vector<std::shared_ptr<Queue<OrderUpdate>>> targets;
    {
        std::lock_guard lock(mu_);
        std::erase_if(order_listeners_, [&](const std::weak_ptr<Queue<OrderUpdate>>& w) {
            auto q = w.lock();
            if (!q) return true;
            targets.push_back(std::move(q));
            return false;
        });
    }
    for (auto& q : targets) q->push(u);
}

void ClientCore::broadcast_position(const PositionReport& p) {
    std::vector<std::shared_ptr<Queue<PositionReport>>> targets;
    {
        std::lock_guard lock(mu_);
        std::erase_if(position_listeners_, [&](const std::weak_ptr<Queue<PositionReport>>& w) {
            auto q = w.lock();
            if (!q) return true;
            targets.push_back(std::move(q));
            return false;
        });
    }
    for (auto& q : targets) q->push(p);
}

// The result tells whether the id is known, not whether anyone received the message: with no
// listeners left it is still true and the message is dropped.
bool ClientCore::broadcast_market_data(std::int32_t req_id, MarketData&& m) {
    std::vector<std::shared_ptr<Queue<MarketData>>> targets;
    {
        std::lock_guard lock(mu_);
        if (!market_data_ids_.contains(req_id)) return false;
        std::erase_if(market_data_listeners_, [&](const std::weak_ptr<Queue<MarketData>>& w) {
            auto q = w.lock();
            if (!q) return true;
            targets.push_back(std::move(q));
            return false;
        });
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // The last listener takes the original and the others get copies, so the usual single
        // listener costs no copy.
        if (i + 1 == targets.size()) {
            targets[i]->push(std::move(m));
        } else {
            targets[i]->push(m);
        }
    }
    return true;
}

bool ClientCore::route_quote_tick(Message& m) {
    return std::visit(
        [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, TickPrice> || std::is_same_v<T, TickSize> ||
                          std::is_same_v<T, TickString> || std::is_same_v<T, TickGeneric> ||
                          std::is_same_v<T, MarketDataType> || std::is_same_v<T, TickReqParams>) {
                // Read before the move below, because the log line still needs it.
                const auto id = x.req_id;
                if (!broadcast_market_data(id, std::move(x)))
                    log_line("ignored tick of cancelled request " + std::to_string(id), true);
                return true;
            } else {
                // Nothing has been moved in this case, so route() can go on with the intact
                // message.
                return false;
            }
        },
        m);
}

// Tries the destinations in turn: market data by its id set, then answers by request id, then
// messages known by type alone. All of it runs on the reader thread, so slow work here would delay
// every later message.
void ClientCore::route(Message&& m) {
    if (auto* d = std::get_if<MarketDepth>(&m)) {
        const auto id = d->req_id;
        // Rows still on the way when a subscription was cancelled are dropped.
        if (!broadcast_market_data(id, std::move(*d)))
            log_line("ignored depth of cancelled request " + std::to_string(id), true);
        return;
    }
    if (auto* t = std::get_if<TickByTick>(&m)) {
        const auto id = t->req_id;
        if (!broadcast_market_data(id, std::move(*t)))
            log_line("ignored tick of cancelled request " + std::to_string(id), true);
        return;
    }
    if (route_quote_tick(m)) return;
    if (auto rid = request_id_of(m)) {
        std::shared_ptr<Queue<Message>> q;
        {
            std::lock_guard lock(mu_);
            if (auto it = by_req_.find(*rid); it != by_req_.end()) q = it->second;
        }
        if (!q) {
            log_line("ignored an answer for finished request " + std::to_string(*rid), true);
            return;
        }
        // End messages are not passed on; they only finish the queue, which the reader sees as the
        // end marker. Symbol samples come as one message without an end, so they are pushed and
        // finished together. P&L does neither and streams on until it is unregistered.
        const bool ends = std::holds_alternative<AccountSummaryEnd>(m) || std::holds_alternative<ContractDataEnd>(m);
        const bool single = std::holds_alternative<SymbolSamples>(m);
        if (!ends) q->push(std::move(m));
        if (ends || single) q->finish();
        return;
    }

    auto to_slot = [&](Slot s, Message&& msg, bool end) {
        std::shared_ptr<Queue<Message>> q;
        {
            std::lock_guard lock(mu_);
            q = slot(s);
        }
        // Without a waiter the message is dropped. This is normal for what TWS sends unasked, such
        // as the account list after connecting.
        if (!q) return;
        if (!end) q->push(std::move(msg));
        if (end) q->finish();
    };

    std::visit(
        [&](auto&& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ManagedAccounts>) {
                to_slot(Slot::accounts, std::move(x), false);
            } else if constexpr (std::is_same_v<T, NextValidId>) {
                // The counter is raised before the flag is set, so once open() returns,
                // next_order_id() starts no lower than TWS's id.
                raise_order_id(x.order_id);
                {
                    std::lock_guard lock(mu_);
                    have_next_id_ = true;
                }
                cv_.notify_all();
                to_slot(Slot::ids, std::move(x), false);
            } else if constexpr (std::is_same_v<T, ErrorMessage>) {
                route_error(std::move(x));
            } else if constexpr (std::is_same_v<T, Position>) {
                // The broadcast copies, so it must come before to_slot(), which moves the message
                // away. The order branch below depends on the same sequence.
                broadcast_position(x);
                to_slot(Slot::positions, std::move(x), false);
            } else if constexpr (std::is_same_v<T, PositionEnd>) {
                // Listeners get the end as well, which tells them that the list sent so far is
                // complete.
                broadcast_position(x);
                to_slot(Slot::positions, std::move(x), true);
            } else if constexpr (std::is_same_v<T, CurrentTime>) {
                heard_current_time();
            } else if constexpr (std::is_same_v<T, OpenOrder> || std::is_same_v<T, OrderStatus>) {
                // Serves two readers: listeners following orders live, and an all_open_orders()
                // call that may be collecting at the same time.
                broadcast_order(x);
                to_slot(Slot::open_orders, std::move(x), false);
            } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
                to_slot(Slot::open_orders, std::move(x), true);
            } else if constexpr (std::is_same_v<T, Execution> || std::is_same_v<T, CommissionReport>) {
                broadcast_order(std::move(x));
            } else if constexpr (std::is_same_v<T, UnknownMessage>) {
                log_line("skipped message id " + std::to_string(x.msg_id) + " (" + std::to_string(x.field_count) +
                             " fields)",
                         true);
            }
        },
        std::move(m));
}

// Sorts an error by its id: none means the whole connection, a registered request gets it as its
// failure, another id from kFirstRequestId up goes to the market data streams, and what remains is
// about an order.
void ClientCore::route_error(ErrorMessage&& e) {
    const std::string desc = "TWS error " + std::to_string(e.code) + " (id " + std::to_string(e.id) + "): " + e.message;
    if (e.id < 0 || e.id == kUnsetInt) {
        if (is_notice(e.code)) {
            log_line("notice " + std::to_string(e.code) + ": " + e.message, true);
            return;
        }
        bool during_handshake;
        {
            std::lock_guard lock(mu_);
            during_handshake = !have_next_id_;
        }
        // Only while nextValidId is outstanding can such an error fail open(). Later ones without
        // an id are just logged, and the connection stays up.
        if (during_handshake && !is_warning(e.code)) {
            // e.g. 326 (client id in use): the connection attempt fails with TWS's own words.
            handshake_failed(Error::make(Error::Kind::connect, e.message + " (TWS error " + std::to_string(e.code) + ")",
                                         e.code));
        }
        log_line(desc);
        return;
    }
    std::shared_ptr<Queue<Message>> q;
    {
        std::lock_guard lock(mu_);
        if (auto it = by_req_.find(e.id); it != by_req_.end()) q = it->second;
    }
    if (q) {
        // A warning leaves the request running, so its queue must not be failed.
        if (is_warning(e.code) || is_notice(e.code)) {
            log_line(desc, true);
        } else {
            q->fail(Error::make(Error::Kind::server, e.message, e.code));
        }
        return;
    }
    if (e.id >= kFirstRequestId) {
        // Market data errors go to whoever streams it; they concern no order.
        if (broadcast_market_data(e.id, ErrorMessage(e))) return;
        log_line(desc, true);  // answer to a request that already finished
        return;
    }
    // Sent to all order listeners; each compares the id with the order it waits for.
    broadcast_order(std::move(e));
}

// ---- subscriptions ----

PnlSubscription::~PnlSubscription() {
    // The reference is weak, so a subscription does not keep the connection alive and may outlive
    // it. The id is unregistered before the cancel goes out, so updates still on the way are
    // ignored.
    if (auto core = core_.lock()) {
        core->unregister_request(req_id_);
        if (core->connected()) (void)core->send(encode_cancel_pnl(req_id_));
    }
}

// An end marker is reported as a disconnect, because a P&L stream has no regular end.
std::expected<PnL, Error> PnlSubscription::next(std::chrono::milliseconds timeout) {
    auto r = q_->next(timeout);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(disconnected_error("P&L subscription ended"));
    return std::get<PnL>(**r);
}

// ---- Client ----

Client::Client(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
Client::~Client() { core_->close("client closed"); }

std::expected<std::shared_ptr<Client>, Error> Client::connect(const std::string& host, std::uint16_t port,
                                                              std::int32_t client_id,
                                                              std::chrono::milliseconds timeout) {
    auto core = std::make_shared<ClientCore>(client_id);
    if (auto r = core->open(host, port, timeout); !r) {
        // open() may have started the reader before it failed, so it has to be joined here.
        core->close(r.error().text);
        return std::unexpected(r.error());
    }
    return std::shared_ptr<Client>(new Client(std::move(core)));
}

int Client::server_version() const { return core_->server_version_; }
const std::string& Client::connection_time() const { return core_->connection_time_; }
std::int32_t Client::client_id() const { return core_->client_id_; }
bool Client::is_connected() const { return core_->connected(); }
void Client::disconnect(const std::string& why) { core_->close(why); }
std::int32_t Client::next_order_id() { return core_->next_order_id(); }

namespace {

// Sends `frame` and hands each answer on `q` to `collect` until the end
// marker, `collect` returning true, a failure or the deadline; then sends the
// cancel frame, if any, while still connected.
template <class Queue, class Collect>
std::expected<void, Error> exchange(ClientCore& core, Queue& q, const std::string& frame,
                                    const std::string& cancel_frame, std::chrono::milliseconds timeout,
                                    Collect&& collect) {
    if (auto r = core.send(frame); !r) return std::unexpected(r.error());
    // The time starts after the send, so a slow write does not shorten the wait for the answer.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::expected<void, Error> result;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left can be negative when collecting took long, so it is raised to zero.
        auto m = q->next(std::max(left, 0ms));
        if (!m) {
            result = std::unexpected(m.error());
            break;
        }
        // Leaves result at its default, which is success.
        if (!*m) break;  // end marker
        if (collect(std::move(**m))) break;
    }
    // Also sent after a timeout or failure, so that TWS does not go on serving a request nobody
    // reads. Its own outcome is ignored and result stays as it was.
    if (!cancel_frame.empty() && core.connected()) (void)core.send(cancel_frame);
    return result;
}

// Runs `f` when the scope ends, so a registration is undone on every return path.
template <class F>
struct OnExit {
    // Built from a lambda that captures by reference, so the object must not outlive the variables
    // it uses.
    F f;
    ~OnExit() { f(); }
};

// Sends a request whose answer has no request id and collects it through `slot`.
template <class Collect>
std::expected<void, Error> with_slot(ClientCore& core, ClientCore::Slot s, const std::string& frame,
                                     const std::string& cancel_frame, std::chrono::milliseconds timeout,
                                     Collect&& collect) {
    // Declared first and therefore released last: the slot is emptied before the next caller may
    // take it. The wait for this lock is not counted in the timeout.
    std::lock_guard serial(core.slot_mutex(s));
    auto q = core.take_slot(s);
    OnExit release{[&] { core.release_slot(s); }};
    return exchange(core, q, frame, cancel_frame, timeout, std::forward<Collect>(collect));
}

// Sends a request and collects every answer carrying its id until the end marker.
template <class Collect>
std::expected<void, Error> with_request(ClientCore& core, std::int32_t req_id, const std::string& frame,
                                        const std::string& cancel_frame, std::chrono::milliseconds timeout,
                                        Collect&& collect) {
    // Registered before the send; otherwise a fast answer would find no queue and be dropped.
    auto q = core.register_request(req_id);
    OnExit release{[&] { core.unregister_request(req_id); }};
    return exchange(core, q, frame, cancel_frame, timeout, [&](Message&& m) {
        collect(std::move(m));
        // Keeps collecting; only the finished queue, a failure or the deadline ends the exchange.
        return false;
    });
}

}  // namespace

// Returns TWS's next id without reserving it. The same answer also raises the local counter, from
// which next_order_id() hands out ids.
std::expected<std::int32_t, Error> Client::request_ids(std::chrono::milliseconds timeout) {
    std::int32_t got = 0;
    auto r = with_slot(*core_, ClientCore::Slot::ids, encode_req_ids(), {}, timeout, [&](Message&& m) {
        got = std::get<NextValidId>(m).order_id;
        return true;
    });
    if (!r) return std::unexpected(r.error());
    return got;
}

std::expected<std::vector<std::string>, Error> Client::managed_accounts(std::chrono::milliseconds timeout) {
    std::vector<std::string> accounts;
    auto r = with_slot(*core_, ClientCore::Slot::accounts, encode_req_managed_accts(), {}, timeout, [&](Message&& m) {
        accounts = std::move(std::get<ManagedAccounts>(m).accounts);
        return true;
    });
    if (!r) return std::unexpected(r.error());
    return accounts;
}

// All or nothing: rows received before a timeout or error are discarded. The cancel frame ends the
// summary subscription, which TWS would otherwise keep updating.
std::expected<std::vector<AccountSummary>, Error> Client::account_summary(const std::string& group,
                                                                          const std::string& tags,
                                                                          std::chrono::milliseconds timeout) {
    const std::int32_t id = core_->next_request_id();
    std::vector<AccountSummary> rows;
    auto r = with_request(*core_, id, encode_req_account_summary(id, group, tags), encode_cancel_account_summary(id),
                          timeout, [&](Message&& m) {
                              if (auto* a = std::get_if<AccountSummary>(&m)) rows.push_back(std::move(*a));
                          });
    if (!r) return std::unexpected(r.error());
    return rows;
}

std::expected<std::vector<Position>, Error> Client::positions(std::chrono::milliseconds timeout) {
    std::vector<Position> list;
    // cancelPositions would end the open subscription too: TWS keeps one per connection.
    const bool streaming = core_->positions_streaming();
    // With a subscription open, cancel and request go out as one write, so no other frame gets
    // between them, and TWS sends the full list again. The position listeners receive that list
    // too.
    const std::string request =
        streaming ? encode_cancel_positions() + encode_req_positions() : encode_req_positions();
    // Empty while streaming, so the renewed subscription is left running for the listeners.
    const std::string cancel = streaming ? std::string() : encode_cancel_positions();
    auto r = with_slot(*core_, ClientCore::Slot::positions, request, cancel, timeout,
                       [&](Message&& m) {
                           if (auto* p = std::get_if<Position>(&m)) list.push_back(std::move(*p));
                           return false;
                       });
    if (!r) return std::unexpected(r.error());
    return list;
}

std::expected<std::shared_ptr<PositionUpdates>, Error> Client::subscribe_positions() {
    // The listener exists before the request goes out, so it gets the list from its first row. If
    // the send fails, dropping it ends the registration.
    auto updates = std::make_shared<PositionUpdates>(core_->add_position_listener());
    if (auto r = core_->send(encode_req_positions()); !r) return std::unexpected(r.error());
    return updates;
}

// Makes TWS send the full list again; it reaches the listeners that already exist, followed by the
// end message.
std::expected<void, Error> Client::renew_positions() {
    return core_->send(encode_cancel_positions() + encode_req_positions());
}

// The answer is not returned here. When it arrives it moves last_current_time() forward, so a
// caller can tell a live connection from a silent one by comparing times.
std::expected<void, Error> Client::request_current_time() { return core_->send(encode_req_current_time()); }

std::chrono::steady_clock::time_point Client::last_current_time() const { return core_->last_current_time(); }

std::expected<std::shared_ptr<PnlSubscription>, Error> Client::subscribe_pnl(const std::string& account,
                                                                             const std::string& model_code) {
    const std::int32_t id = core_->next_request_id();
    auto q = core_->register_request(id);
    // Until the subscription object exists, nothing else would undo the registration, so a failed
    // send has to do it here.
    if (auto r = core_->send(encode_req_pnl(id, account, model_code)); !r) {
        core_->unregister_request(id);
        return std::unexpected(r.error());
    }
    return std::make_shared<PnlSubscription>(core_, id, std::move(q));
}

// Orders and their statuses are kept in one list in order of arrival; a caller pairs them up
// itself.
std::expected<std::vector<OpenOrderReport>, Error> Client::all_open_orders(std::chrono::milliseconds timeout) {
    std::vector<OpenOrderReport> list;
    auto r = with_slot(*core_, ClientCore::Slot::open_orders, encode_req_all_open_orders(), {}, timeout,
                       [&](Message&& m) {
                           if (auto* o = std::get_if<OpenOrder>(&m)) list.emplace_back(std::move(*o));
                           if (auto* s = std::get_if<OrderStatus>(&m)) list.emplace_back(std::move(*s));
                           return false;
                       });
    if (!r) return std::unexpected(r.error());
    return list;
}

std::shared_ptr<OrderUpdates> Client::subscribe_order_updates() {
    return std::make_shared<OrderUpdates>(core_->add_order_listener());
}

// An order that cannot be encoded fails before anything is sent. Success means only that the frame
// was written; a rejection by TWS arrives later through the order listeners.
std::expected<void, Error> Client::place_order(std::int32_t order_id, const Contract& contract,
                                               const OrderRequest& order) {
    auto frame = encode_place_order(order_id, contract, order);
    if (!frame) return std::unexpected(frame.error());
    return core_->send(*frame);
}

std::expected<void, Error> Client::cancel_order(std::int32_t order_id) {
    return core_->send(encode_cancel_order(order_id));
}

namespace {

// Reads order updates from `q` until `answer` makes one of them the answer,
// the time runs out or the updates end.
template <class T, class Queue, class Answer>
std::expected<T, Error> await_order_answer(Queue& q, std::chrono::milliseconds timeout, Answer answer) {
    // One deadline for the whole wait, so a stream of unrelated updates cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto u = q->next(std::max(left, 0ms));
        if (!u) return std::unexpected(u.error());
        if (!*u) return std::unexpected(disconnected_error("order updates ended"));
        // Updates that are not the answer are skipped. They are lost to this queue only, since
        // each listener has its own.
        if (std::optional<T> a = answer(**u)) return std::move(*a);
    }
}

}  // namespace

std::expected<std::optional<ErrorMessage>, Error> Client::modify_order_and_wait(std::int32_t order_id,
                                                                                const Contract& contract,
                                                                                const OrderRequest& order,
                                                                                std::chrono::milliseconds timeout) {
    // Registered before the order is sent, so that even an immediate answer is seen.
    auto q = core_->add_order_listener();
    if (auto r = place_order(order_id, contract, order); !r) return std::unexpected(r.error());
    using Answer = std::optional<ErrorMessage>;  // empty: TWS took the change
    // Two levels of optional: an empty outer one means keep waiting, while a filled outer one with
    // an empty inner one means that TWS took the change.
    return await_order_answer<Answer>(q, timeout, [&](const OrderUpdate& u) -> std::optional<Answer> {
        if (auto* o = std::get_if<OpenOrder>(&u)) {
            // The client id is compared too, because another client's order may have the same
            // number.
            if (o->order_id == order_id && o->client_id == core_->client_id_) return Answer{};
        } else if (auto* e = std::get_if<ErrorMessage>(&u)) {
            if (e->id == order_id && !is_warning(e->code) && !is_notice(e->code)) return Answer{*e};
        }
        return std::nullopt;
    });
}

// Waits for TWS to confirm or refuse the cancel. Both come back as a CancelOutcome, holding either
// the status or the error message; an Error means that no verdict arrived, as after a timeout or a
// lost connection.
std::expected<CancelOutcome, Error> Client::cancel_order_and_wait(std::int32_t order_id,
                                                                  std::chrono::milliseconds timeout) {
    // Listen before sending so the confirmation cannot slip past.
    auto q = core_->add_order_listener();
    if (auto r = cancel_order(order_id); !r) return std::unexpected(r.error());
    return await_order_answer<CancelOutcome>(q, timeout, [&](const OrderUpdate& u) -> std::optional<CancelOutcome> {
        if (auto* s = std::get_if<OrderStatus>(&u)) {
            // Order ids repeat across clients (an open-order listing reports
            // other clients' orders on this connection too): only our own counts.
            if (s->order_id == order_id && s->client_id == core_->client_id_ &&
                (s->status == "Cancelled" || s->status == "ApiCancelled")) {
                return CancelOutcome{*s, std::nullopt};
            }
        } else if (auto* e = std::get_if<ErrorMessage>(&u)) {
            if (e->id == order_id && !is_warning(e->code)) return CancelOutcome{std::nullopt, *e};
        }
        return std::nullopt;
    });
}

// One stream for all market data requests of this connection: depth, tick by tick and quotes, with
// their errors. A reader tells them apart by request id.
std::shared_ptr<MarketDataUpdates> Client::subscribe_market_data() {
    return std::make_shared<MarketDataUpdates>(core_->add_market_data_listener());
}

std::int32_t Client::next_request_id() { return core_->next_request_id(); }

std::expected<void, Error> Client::request_market_depth(std::int32_t req_id,
                                                        const Contract& contract,
                                                        std::int32_t num_rows, bool smart_depth) {
    // Added before the send so that the first rows are not taken for those of a cancelled request;
    // taken back below if the send fails.
    core_->add_market_data_id(req_id);
    auto r = core_->send(encode_req_mkt_depth(req_id, contract, num_rows, smart_depth));
    if (!r) core_->remove_market_data_id(req_id);
    return r;
}

std::expected<void, Error> Client::cancel_market_depth(std::int32_t req_id, bool smart_depth) {
    // Removed before the cancel goes out, so rows stop at once even if the send fails.
    core_->remove_market_data_id(req_id);
    return core_->send(encode_cancel_mkt_depth(req_id, smart_depth));
}

std::expected<void, Error> Client::request_tick_by_tick(std::int32_t req_id,
                                                        const Contract& contract,
                                                        std::string_view tick_type) {
    core_->add_market_data_id(req_id);
    auto r = core_->send(encode_req_tick_by_tick_data(req_id, contract, tick_type));
    if (!r) core_->remove_market_data_id(req_id);
    return r;
}

std::expected<void, Error> Client::cancel_tick_by_tick(std::int32_t req_id) {
    core_->remove_market_data_id(req_id);
    return core_->send(encode_cancel_tick_by_tick_data(req_id));
}

// Ticks flow until cancel_market_data(). A refusal by TWS is not returned here but arrives as an
// ErrorMessage in the market data stream, and the id stays registered until it is cancelled.
std::expected<void, Error> Client::request_market_data(std::int32_t req_id, const Contract& contract) {
    core_->add_market_data_id(req_id);
    auto r = core_->send(encode_req_mkt_data(req_id, contract));
    if (!r) core_->remove_market_data_id(req_id);
    return r;
}

std::expected<void, Error> Client::cancel_market_data(std::int32_t req_id) {
    core_->remove_market_data_id(req_id);
    return core_->send(encode_cancel_mkt_data(req_id));
}

// Carries no request id: it applies to the connection, so it has to be sent before the requests it
// is meant for.
std::expected<void, Error> Client::request_market_data_type(std::int32_t type) {
    return core_->send(encode_req_market_data_type(type));
}

// The whole answer is one message, after which route() finishes the queue; no cancel is needed.
std::expected<std::vector<SymbolSample>, Error> Client::matching_symbols(const std::string& pattern,
                                                                         std::chrono::milliseconds timeout) {
    const std::int32_t id = core_->next_request_id();
    std::vector<SymbolSample> samples;
    auto r = with_request(*core_, id, encode_req_matching_symbols(id, pattern), {}, timeout, [&](Message&& m) {
        if (auto* s = std::get_if<SymbolSamples>(&m)) samples = std::move(s->samples);
    });
    if (!r) return std::unexpected(r.error());
    return samples;
}

// A loosely described contract can match several, each arriving as its own message. An unknown one
// is answered with TWS error 200, so it comes back as a failure and not as an empty list.
std::expected<std::vector<ContractDetails>, Error> Client::contract_details(const Contract& contract,
                                                                            std::chrono::milliseconds timeout) {
    const std::int32_t id = core_->next_request_id();
    std::vector<ContractDetails> list;
    auto r = with_request(*core_, id, encode_req_contract_details(id, contract), {}, timeout, [&](Message&& m) {
        if (auto* d = std::get_if<ContractDetails>(&m)) list.push_back(std::move(*d));
    });
    if (!r) return std::unexpected(r.error());
    return list;
}

}  // namespace velmora::ibkr::tws
