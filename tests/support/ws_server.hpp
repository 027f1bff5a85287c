#pragma once
// A scripted HTTP + WebSocket server on 127.0.0.1 for tests (header-only).
//
// One port serves both, as a DXtrade site does: plain HTTP requests are
// recorded and answered as ScriptedHttpServer answers them (ScriptedRoutes of
// http_server.hpp; delay, gzip and raw are not supported here); a WebSocket upgrade is recorded, accepted (or refused with
// a status), and the new session is handed to the next session script, which
// runs on a thread of its own so it may block, sleep and wait for the client.
//
//   velmora::test::ScriptedWsServer server;
//   server.add_session_script([](velmora::test::WsSession& s) {
//       s.send_text("0f3c...|52|{...}");
//       s.wait_closed(std::chrono::seconds(5));
//   });
//
// All socket work happens on the server's I/O thread; the session methods
// post to it and wait for completion.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"

namespace velmora::test {

// What a session saw from the client.
struct WsReceived {
    enum class Kind { Text, Binary, Ping, Pong, Close, Error };
    Kind kind = Kind::Text;
    std::string payload;          // message or control payload; error text for Error
    std::uint16_t close_code = 0;  // Close: 0 when the frame had no code
};

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    using tcp = boost::asio::ip::tcp;
    using Ws = boost::beast::websocket::stream<tcp::socket>;

    WsSession(tcp::socket socket, std::atomic<bool>& stopping)
        : ws_(std::move(socket)), stopping_(stopping) {}

    // ---- called from script or test threads ----

    // Sends a text message; false when the connection is gone.
    bool send_text(std::string text) {
        return run([text = std::move(text)](WsSession& s, std::function<void(bool)> done) {
            auto buf = std::make_shared<std::string>(std::move(text));
            s.ws_.text(true);
            s.ws_.async_write(boost::asio::buffer(*buf),
                              [buf, done](boost::beast::error_code ec, std::size_t) { done(!ec); });
        });
    }
    bool send_binary(std::string bytes) {
        return run([bytes = std::move(bytes)](WsSession& s, std::function<void(bool)> done) {
            auto buf = std::make_shared<std::string>(std::move(bytes));
            s.ws_.binary(true);
            s.ws_.async_write(boost::asio::buffer(*buf),
                              [buf, done](boost::beast::error_code ec, std::size_t) { done(!ec); });
        });
    }
    bool send_ping(std::string payload) {
        return run([payload = std::move(payload)](WsSession& s, std::function<void(bool)> done) {
            boost::beast::websocket::ping_data d;
            d.assign(payload.data(), std::min<std::size_t>(payload.size(), d.max_size()));
            s.ws_.async_ping(d, [done](boost::beast::error_code ec) { done(!ec); });
        });
    }
    // Starts the closing handshake with a code and reason (code 0: no code).
    bool send_close(std::uint16_t code, std::string reason) {
        return run([code, reason = std::move(reason)](WsSession& s, std::function<void(bool)> done) {
            boost::beast::websocket::close_reason cr;
            if (code != 0) {
                cr.code = code;
                cr.reason = reason;
            }
            s.ws_.async_close(cr, [done](boost::beast::error_code ec) { done(!ec); });
        });
    }
    // Closes the TCP connection without a Close frame.
    void drop() {
        run([](WsSession& s, std::function<void(bool)> done) {
            boost::beast::error_code ignored;
            s.ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            s.ws_.next_layer().close(ignored);
            done(true);
        });
    }

    // The next thing received from the client, if any arrives in time.
    std::optional<WsReceived> wait_received(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
        WsReceived r = std::move(inbox_.front());
        inbox_.pop_front();
        return r;
    }
    // The next text message, skipping control frames.
    std::optional<std::string> wait_text(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto r = wait_received(left);
            if (!r) return std::nullopt;
            if (r->kind == WsReceived::Kind::Text) return r->payload;
            if (r->kind == WsReceived::Kind::Close || r->kind == WsReceived::Kind::Error) {
                push_front(std::move(*r));
                return std::nullopt;
            }
        }
    }
    // Waits until the connection has ended (Close from the client or an error).
    std::optional<WsReceived> wait_closed(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, timeout, [&] { return ended_.has_value(); })) return std::nullopt;
        return ended_;
    }
    // Everything received so far (not consumed by the wait functions).
    std::vector<WsReceived> received() const {
        std::lock_guard lk(mu_);
        return {inbox_.begin(), inbox_.end()};
    }
    // Pongs received so far, consumed or not.
    std::vector<std::string> pongs() const {
        std::lock_guard lk(mu_);
        return pongs_;
    }

    // ---- server side ----

    Ws& stream() { return ws_; }

    // Closes the socket from the I/O thread without waiting (server shutdown).
    void abort() {
        boost::asio::post(ws_.get_executor(), [self = shared_from_this()] {
            boost::beast::error_code ignored;
            self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            self->ws_.next_layer().close(ignored);
        });
    }

    void start() {
        ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
            if (kind == boost::beast::websocket::frame_type::ping) {
                push({WsReceived::Kind::Ping, std::string(payload), 0});
            } else if (kind == boost::beast::websocket::frame_type::pong) {
                {
                    std::lock_guard lk(mu_);
                    pongs_.emplace_back(payload);
                }
                push({WsReceived::Kind::Pong, std::string(payload), 0});
            }
        });
        read();
    }

private:
    using Op = std::function<void(WsSession&, std::function<void(bool)>)>;

    // Runs one outgoing operation on the I/O thread, one at a time, and waits for it.
    bool run(Op op) {
        if (stopping_) return false;
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        boost::asio::post(ws_.get_executor(), [self = shared_from_this(), op = std::move(op), promise]() mutable {
            self->queue_.push_back({std::move(op), promise});
            if (!self->busy_) self->next();
        });
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
        return future.get();
    }

    void next() {
        if (queue_.empty()) {
            busy_ = false;
            return;
        }
        busy_ = true;
        auto [op, promise] = std::move(queue_.front());
        queue_.pop_front();
        op(*this, [self = shared_from_this(), promise](bool ok) {
            promise->set_value(ok);
            self->next();
        });
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
            if (ec) {
                WsReceived r;
                if (ec == boost::beast::websocket::error::closed) {
                    r.kind = WsReceived::Kind::Close;
                    r.close_code = static_cast<std::uint16_t>(self->ws_.reason().code);
                    r.payload = std::string(self->ws_.reason().reason.data(), self->ws_.reason().reason.size());
                } else {
                    r.kind = WsReceived::Kind::Error;
                    r.payload = ec.message();
                }
                {
                    std::lock_guard lk(self->mu_);
                    self->ended_ = r;
                }
                self->push(std::move(r));
                return;
            }
            const bool text = self->ws_.got_text();
            self->push({text ? WsReceived::Kind::Text : WsReceived::Kind::Binary,
                        boost::beast::buffers_to_string(self->buffer_.data()), 0});
            self->buffer_.clear();
            self->read();
        });
    }

    void push(WsReceived r) {
        {
            std::lock_guard lk(mu_);
            inbox_.push_back(std::move(r));
        }
        cv_.notify_all();
    }
    void push_front(WsReceived r) {
        {
            std::lock_guard lk(mu_);
            inbox_.push_front(std::move(r));
        }
        cv_.notify_all();
    }

    Ws ws_;
    std::atomic<bool>& stopping_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::pair<Op, std::shared_ptr<std::promise<bool>>>> queue_;
    bool busy_ = false;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<WsReceived> inbox_;
    std::vector<std::string> pongs_;
    std::optional<WsReceived> ended_;
};

class ScriptedWsServer : public ScriptedRoutes, public LoopbackServer {
public:
    using SessionScript = std::function<void(WsSession&)>;

    ScriptedWsServer() {
        serve([this](tcp::socket socket) { std::make_shared<Connection>(std::move(socket), *this)->start(); });
    }

    ~ScriptedWsServer() {
        stopping_ = true;
        {
            std::lock_guard lk(mu_);
            for (auto& s : sessions_) s->abort();
        }
        for (auto& t : script_threads_)
            if (t.joinable()) t.join();
        stop_io();
    }

    // ---- WebSocket ----
    // Scripts for the coming upgrades, in order; once they are used up, later
    // sessions get the last one again (or none: the session just stays open).
    void add_session_script(SessionScript s) {
        std::lock_guard lk(mu_);
        scripts_.push_back(std::move(s));
    }
    // Refuse upgrades with this HTTP status instead of accepting them.
    void refuse_upgrades(int status) {
        std::lock_guard lk(mu_);
        refuse_status_ = status;
    }
    std::vector<RecordedRequest> upgrade_requests() const {
        std::lock_guard lk(mu_);
        return upgrades_;
    }
    std::size_t session_count() const {
        std::lock_guard lk(mu_);
        return sessions_.size();
    }
    std::shared_ptr<WsSession> session(std::size_t i) const {
        std::lock_guard lk(mu_);
        return i < sessions_.size() ? sessions_[i] : nullptr;
    }
    bool wait_for_sessions(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return sessions_.size() >= n; });
    }

private:
    class Connection : public std::enable_shared_from_this<Connection> {
    public:
        Connection(tcp::socket socket, ScriptedWsServer& server) : socket_(std::move(socket)), server_(server) {}
        void start() { read(); }

    private:
        void read() {
            parser_.emplace();
            parser_->body_limit(64 * 1024 * 1024);
            boost::beast::http::async_read(socket_, buffer_, *parser_,
                                           [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                               if (!ec) self->on_request();
                                           });
        }

        void on_request() {
            auto req = parser_->release();
            const RecordedRequest rec = record_request(req);
            if (boost::beast::websocket::is_upgrade(req)) {
                const int refuse = server_.record_upgrade(rec);
                if (refuse != 0) {
                    respond(ScriptedResponse::text(refuse, "refused"), false);
                    return;
                }
                auto session = std::make_shared<WsSession>(std::move(socket_), server_.stopping_);
                auto request = std::make_shared<decltype(req)>(std::move(req));
                session->stream().async_accept(*request, [session, request, &server = server_](boost::beast::error_code ec) {
                    if (ec) return;
                    session->start();
                    server.on_session(session);
                });
                return;
            }
            keep_alive_ = req.keep_alive();
            respond(server_.next_response(rec), keep_alive_);
        }

        void respond(const ScriptedResponse& r, bool keep_alive) {
            auto res = std::make_shared<boost::beast::http::response<boost::beast::http::string_body>>();
            res->version(11);
            res->result(static_cast<unsigned>(r.status));
            for (const auto& [n, v] : r.headers) res->insert(n, v);
            res->body() = r.body;
            res->keep_alive(keep_alive);
            res->content_length(res->body().size());
            boost::beast::http::async_write(socket_, *res,
                                            [self = shared_from_this(), res, keep_alive](boost::beast::error_code ec, std::size_t) {
                                                if (ec) return;
                                                if (keep_alive) {
                                                    self->read();
                                                } else {
                                                    boost::beast::error_code ignored;
                                                    self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                                                }
                                            });
        }

        tcp::socket socket_;
        ScriptedWsServer& server_;
        boost::beast::flat_buffer buffer_;
        std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
        bool keep_alive_ = true;
    };

    int record_upgrade(const RecordedRequest& rec) {
        std::lock_guard lk(mu_);
        upgrades_.push_back(rec);
        return refuse_status_;
    }

    void on_session(std::shared_ptr<WsSession> session) {
        SessionScript script;
        {
            std::lock_guard lk(mu_);
            const std::size_t n = sessions_.size();
            sessions_.push_back(session);
            if (!scripts_.empty()) script = scripts_[std::min(n, scripts_.size() - 1)];
            if (script)
                script_threads_.emplace_back([script, session] { script(*session); });
        }
        cv_.notify_all();
    }

    std::atomic<bool> stopping_{false};

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SessionScript> scripts_;
    int refuse_status_ = 0;
    std::vector<RecordedRequest> upgrades_;
    std::vector<std::shared_ptr<WsSession>> sessions_;
    std::vector<std::thread> script_threads_;
};

}  // namespace velmora::test
