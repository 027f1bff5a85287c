#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests (header-only).
//
// It runs in-process on its own thread, records every request exactly as it
// arrived (method, target, headers in wire order with their names as sent,
// body) and answers from a script:
//   1. the FIFO queue of the request's path (target without query), if any,
//   2. the global FIFO queue,
//   3. the handler, if set,
//   4. the default answer (200 with an empty body unless changed).
// Answers can carry repeated headers (Set-Cookie), redirects, gzip-encoded
// bodies, a delay, or raw bytes (for broken responses). Connections are kept
// alive as the client asks, and several connections are served at once.
//
//   velmora::test::ScriptedHttpServer server;
//   server.enqueue(velmora::test::ScriptedResponse::json(200, R"({"ok":true})"));
//   ... client talks to server.base_url() ...
//   auto req = server.request(0);

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline bool header_name_equals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query, as sent
    Headers headers;     // wire order, names as sent
    std::string body;

    std::string path() const { return target.substr(0, target.find('?')); }
    std::string query() const {
        const auto q = target.find('?');
        return q == std::string::npos ? std::string{} : target.substr(q + 1);
    }
    // Every value of a header (any letter case), in order.
    std::vector<std::string> header_values(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers)
            if (header_name_equals(n, name)) out.push_back(v);
        return out;
    }
    // The first value of a header, if present.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (header_name_equals(n, name)) return v;
        return std::nullopt;
    }
    bool has_header(std::string_view name) const { return header(name).has_value(); }
    // The headers without those named (any letter case).
    Headers headers_without(std::initializer_list<std::string_view> names) const {
        Headers out;
        for (const auto& h : headers)
            if (std::none_of(names.begin(), names.end(),
                             [&](std::string_view n) { return header_name_equals(h.first, n); }))
                out.push_back(h);
        return out;
    }
};

// gzip-compresses bytes (a single gzip member).
inline std::string gzip_compress(std::string_view in) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

struct ScriptedResponse {
    int status = 200;
    Headers headers;  // sent in this order; repeats allowed
    std::string body;
    // Compress the body with gzip and add "Content-Encoding: gzip".
    bool gzip = false;
    // Wait this long before answering.
    std::chrono::milliseconds delay{0};
    // Write these bytes instead of a response, then close the connection.
    std::optional<std::string> raw;

    static ScriptedResponse text(int status, std::string body) {
        ScriptedResponse r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static ScriptedResponse json(int status, std::string body) {
        auto r = text(status, std::move(body));
        r.headers.emplace_back("Content-Type", "application/json");
        return r;
    }
    static ScriptedResponse redirect(int status, std::string location) {
        ScriptedResponse r;
        r.status = status;
        r.headers.emplace_back("Location", std::move(location));
        return r;
    }
    static ScriptedResponse raw_bytes(std::string bytes) {
        ScriptedResponse r;
        r.raw = std::move(bytes);
        return r;
    }
    ScriptedResponse& header(std::string name, std::string value) & {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    ScriptedResponse&& header(std::string name, std::string value) && {
        headers.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }
    ScriptedResponse&& set_cookie(std::string value) && {
        return std::move(*this).header("Set-Cookie", std::move(value));
    }
    ScriptedResponse&& with_delay(std::chrono::milliseconds d) && {
        delay = d;
        return std::move(*this);
    }
    ScriptedResponse&& gzipped() && {
        gzip = true;
        return std::move(*this);
    }
};

// The scripted answers and the record of requests, shared by the servers.
class ScriptedRoutes {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    // Answer the next request (any path) with `r`.
    void enqueue(ScriptedResponse r) {
        std::lock_guard lk(routes_mu_);
        queue_.push_back(std::move(r));
    }
    // Answer the next request for `path` (target without query) with `r`.
    void enqueue_for(std::string path, ScriptedResponse r) {
        std::lock_guard lk(routes_mu_);
        path_queues_[std::move(path)].push_back(std::move(r));
    }
    // Called (on the server thread) when no queued answer applies.
    void set_handler(Handler h) {
        std::lock_guard lk(routes_mu_);
        handler_ = std::move(h);
    }
    void set_default(ScriptedResponse r) {
        std::lock_guard lk(routes_mu_);
        default_ = std::move(r);
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lk(routes_mu_);
        return requests_;
    }
    std::size_t request_count() const {
        std::lock_guard lk(routes_mu_);
        return requests_.size();
    }
    RecordedRequest request(std::size_t i) const {
        std::lock_guard lk(routes_mu_);
        if (i >= requests_.size()) throw std::out_of_range("no such request recorded");
        return requests_[i];
    }
    // The requests made to one path, in order.
    std::vector<RecordedRequest> requests_for(std::string_view path) const {
        std::vector<RecordedRequest> out;
        for (auto& r : requests())
            if (r.path() == path) out.push_back(r);
        return out;
    }
    // Blocks until at least n requests were recorded or the time is up.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lk(routes_mu_);
        return requests_cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
    }
    void clear_requests() {
        std::lock_guard lk(routes_mu_);
        requests_.clear();
    }

protected:
    ScriptedResponse next_response(const RecordedRequest& req) {
        Handler handler;
        {
            std::lock_guard lk(routes_mu_);
            requests_.push_back(req);
            requests_cv_.notify_all();
            if (auto it = path_queues_.find(req.path()); it != path_queues_.end() && !it->second.empty()) {
                auto r = std::move(it->second.front());
                it->second.pop_front();
                return r;
            }
            if (!queue_.empty()) {
                auto r = std::move(queue_.front());
                queue_.pop_front();
                return r;
            }
            if (!handler_) return default_;
            handler = handler_;
        }
        return handler(req);
    }

private:
    mutable std::mutex routes_mu_;
    std::condition_variable requests_cv_;
    std::vector<RecordedRequest> requests_;
    std::deque<ScriptedResponse> queue_;
    std::map<std::string, std::deque<ScriptedResponse>> path_queues_;
    Handler handler_;
    ScriptedResponse default_;
};

// A parsed request as the servers record it.
inline RecordedRequest record_request(
    const boost::beast::http::request<boost::beast::http::string_body>& req) {
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    return rec;
}

// A listening socket on 127.0.0.1 (a free port) and the one thread that runs
// the servers' I/O; every accepted connection goes to `on_connection`.
class LoopbackServer {
public:
    using tcp = boost::asio::ip::tcp;

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

protected:
    LoopbackServer() : acceptor_(ioc_) {
        const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
    }
    ~LoopbackServer() { stop_io(); }

    // Called last in the server's constructor, once it can take connections.
    void serve(std::function<void(tcp::socket)> on_connection) {
        on_connection_ = std::move(on_connection);
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    void stop_io() {
        ioc_.stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    void accept() {
        acceptor_.async_accept([this](boost::beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            on_connection_(std::move(socket));
            accept();
        });
    }

    boost::asio::io_context ioc_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::function<void(tcp::socket)> on_connection_;
};

class ScriptedHttpServer : public ScriptedRoutes, public LoopbackServer {
public:
    ScriptedHttpServer() {
        serve([this](tcp::socket socket) { std::make_shared<Session>(std::move(socket), *this)->start(); });
    }

private:

    class Session : public std::enable_shared_from_this<Session> {
    public:
        Session(tcp::socket socket, ScriptedHttpServer& server)
            : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server) {}

        void start() { read(); }

    private:
        void read() {
            parser_.emplace();
            parser_->body_limit(64 * 1024 * 1024);
            parser_->header_limit(256 * 1024);
            boost::beast::http::async_read(socket_, buffer_, *parser_,
                             [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                 if (!ec) self->on_request();
                             });
        }

        void on_request() {
            auto req = parser_->release();
            const RecordedRequest rec = record_request(req);
            keep_alive_ = req.keep_alive();
            auto answer = std::make_shared<ScriptedResponse>(server_.next_response(rec));
            if (answer->delay.count() > 0) {
                timer_.expires_after(answer->delay);
                timer_.async_wait([self = shared_from_this(), answer](boost::beast::error_code ec) {
                    if (!ec) self->respond(*answer);
                });
            } else {
                respond(*answer);
            }
        }

        void respond(const ScriptedResponse& r) {
            if (r.raw) {
                auto bytes = std::make_shared<std::string>(*r.raw);
                boost::asio::async_write(socket_, boost::asio::buffer(*bytes),
                                         [self = shared_from_this(), bytes](boost::beast::error_code, std::size_t) {
                                             boost::beast::error_code ignored;
                                             self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
                                             self->socket_.close(ignored);
                                         });
                return;
            }
            // Serialised by hand so that headers go out exactly in script
            // order (Beast would group repeated names together).
            const std::string body = r.gzip ? gzip_compress(r.body) : r.body;
            auto bytes = std::make_shared<std::string>();
            *bytes += "HTTP/1.1 " + std::to_string(r.status) + " " +
                      std::string(boost::beast::http::obsolete_reason(
                          static_cast<boost::beast::http::status>(r.status))) +
                      "\r\n";
            bool has_length = false;
            for (const auto& [n, v] : r.headers) {
                *bytes += n + ": " + v + "\r\n";
                if (header_name_equals(n, "Content-Length") || header_name_equals(n, "Transfer-Encoding"))
                    has_length = true;
            }
            if (r.gzip) *bytes += "Content-Encoding: gzip\r\n";
            if (!has_length) *bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            if (!keep_alive_) *bytes += "Connection: close\r\n";
            *bytes += "\r\n" + body;
            boost::asio::async_write(socket_, boost::asio::buffer(*bytes),
                                     [self = shared_from_this(), bytes](boost::beast::error_code ec, std::size_t) {
                                         if (ec) return;
                                         if (self->keep_alive_) {
                                             self->read();
                                         } else {
                                             boost::beast::error_code ignored;
                                             self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                                         }
                                     });
        }

        tcp::socket socket_;
        boost::asio::steady_timer timer_;
        ScriptedHttpServer& server_;
        boost::beast::flat_buffer buffer_;
        std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
        bool keep_alive_ = true;
    };

};

}  // namespace velmora::test
