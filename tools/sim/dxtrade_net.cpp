/*
 * Accepts connections on one port and turns them into parsed requests, hand-written answers and
 * WebSocket channels, calling the platform's handlers in between. The accept loop gives a socket
 * to a TLS handshake object or straight to an HTTP connection, and an upgrade request moves the
 * stream on into a push channel. These objects live through the shared pointer held by their own
 * pending operation, while the front lists them weakly so that shutdown can reach them. There are
 * no locks, so handlers, sends and shutdown must run on the io_context's thread.
 */
#include "sim/dxtrade_net.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <list>

namespace velmora::sim::dxtrade {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Compares header names without regard to letter case. The size check comes first because
// std::equal reads b for the whole length of a. The casts are needed since tolower is undefined
// for a negative char.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs only. The result is a view into the caller's text, so it must not outlive
// it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Gives the value of one hex digit, for example 'b' is 1 + 10 = 11, or -1 for any other character,
// which percent_decode takes as a sign to leave the text alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// (name, value) pairs of the query, both decoded.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view target) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        // The raw text is split at '&' and '=' before decoding, so an encoded %26 or %3D stays
        // part of its value. For "/x?a=1&&b" the result is (a, 1) and (b, empty): the empty item
        // between the two '&' is skipped, and a name without '=' gets an empty value.
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(percent_decode(item, true), std::string{});
        else
            out.emplace_back(percent_decode(item.substr(0, eq), true),
                             percent_decode(item.substr(eq + 1), true));
    }
    return out;
}

HttpRequest to_request(const http::request<http::string_body>& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // Without a '?' find returns npos, and substr then takes the whole target as the path.
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& f : req)
        r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    return r;
}

std::string reason_phrase(int status) {
    const auto s = http::obsolete_reason(static_cast<http::status>(status));
    return s.empty() ? std::string("Unknown") : std::string(s);
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // An escape is decoded only when two hex digits follow: "%41" gives 4 * 16 + 1 = 65, the
        // letter A. A cut or malformed one, such as "%4" at the end or "%zz", is copied as it
        // stands instead of failing the request.
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the loop's own increment steps over the '%'.
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::optional<std::string> HttpRequest::query(std::string_view name) const {
    for (auto& [n, v] : query_pairs(target))
        if (n == name) return v;
    return std::nullopt;
}

std::vector<std::string> HttpRequest::query_all(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [n, v] : query_pairs(target))
        if (n == name) out.push_back(v);
    return out;
}

std::map<std::string, std::string> HttpRequest::cookies() const {
    std::map<std::string, std::string> out;
    for (const auto& [n, v] : headers) {
        if (!iequals(n, "Cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            const std::string_view item = trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            const auto eq = item.find('=');
            // Items without a name or without '=' are dropped. Only the first '=' splits, so
            // "k=a=b" gives k the value "a=b".
            if (eq == std::string_view::npos || eq == 0) continue;
            out[std::string(trim(item.substr(0, eq)))] = std::string(trim(item.substr(eq + 1)));
        }
    }
    return out;
}

HttpResponse HttpResponse::json(int status, std::string body) {
    return {status, "application/json;charset=UTF-8", {}, std::move(body)};
}
HttpResponse HttpResponse::html(int status, std::string body) {
    return {status, "text/html;charset=UTF-8", {}, std::move(body)};
}
HttpResponse HttpResponse::text(int status, std::string body) {
    return {status, "text/plain;charset=UTF-8", {}, std::move(body)};
}

// ---------------------------------------------------------------------------

namespace {

using TlsStream = ssl::stream<tcp::socket>;

// What the front drops on shutdown: a connection or a channel, plain or TLS.
struct Droppable {
    virtual ~Droppable() = default;
    virtual void abort() = 0;
};

// Closes the TCP socket under whatever layers sit on it, without a TLS or WebSocket goodbye.
// Pending operations then complete with an error, and as their handlers let go of the shared
// pointers the object is freed. Errors are ignored because the peer may be gone already.
template <class Stream>
void drop_socket(Stream& s) {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(s);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
}

}  // namespace

// State shared by the accept loop and the connections, which hold it by shared pointer. It can
// therefore outlive the WebFront until their last handlers have run.
struct WebFront::Impl : std::enable_shared_from_this<WebFront::Impl> {
    Impl(asio::io_context& io, WebHandlers h) : io(io), handlers(std::move(h)), acceptor(io) {}

    asio::io_context& io;
    WebHandlers handlers;
    tcp::acceptor acceptor;
    // Set when the front serves https/wss.
    std::optional<ssl::context> tls;
    bool stopped = false;
    // Weak, so that the list keeps no finished connection alive.
    std::list<std::weak_ptr<Droppable>> connections;

    // Purges expired entries on each addition, so the list does not grow with the number of
    // connections ever made.
    void track(const std::shared_ptr<Droppable>& d) {
        connections.remove_if([](auto& w) { return w.expired(); });
        connections.push_back(d);
    }
    void accept();
};

namespace {

// A push channel over an accepted WebSocket. One read is always pending while the channel lives,
// and its failure is the single place where the end is reported. Writes go through a queue because
// Beast allows one write at a time on a stream.
template <class Stream>
class WsChannel final : public PushChannel, public Droppable {
  public:
    WsChannel(Stream stream, std::shared_ptr<WebFront::Impl> front)
        : ws_(std::move(stream)), front_(std::move(front)) {}

    websocket::stream<Stream>& stream() { return ws_; }

    void start() {
        // With Beast's suggested server timeouts an idle peer is pinged and a silent one is
        // dropped, so the pending read ends even when the client vanishes without closing.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.auto_fragment(false);
        read();
    }
    void send_text(std::string text) override {
        if (!open_) return;
        // Only the front element is being written. A deque keeps its elements in place on
        // push_back, so the buffer in use stays valid while more messages are queued.
        out_.push_back(std::move(text));
        if (!writing_) write();
    }
    void close() override {
        if (!open_ || closing_) return;
        // With a write under way the close is left to the write handler, which starts it once the
        // queue is empty. Messages queued before the call therefore still go out.
        closing_ = true;
        if (!writing_) do_close();
    }
    bool open() const override { return open_; }
    void abort() override { drop_socket(ws_); }

  private:
    std::shared_ptr<WsChannel> self() { return std::static_pointer_cast<WsChannel>(shared_from_this()); }

    void read() {
        ws_.async_read(buffer_, [self = self()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->ended();
                return;
            }
            if (self->ws_.got_text()) {
                std::string text = beast::buffers_to_string(self->buffer_.data());
                // The buffer must be emptied after each message, or the next one would be appended
                // to it. Binary messages are read and discarded.
                self->buffer_.clear();
                if (self->open_ && self->front_->handlers.text)
                    self->front_->handlers.text(self, std::move(text));
            } else {
                self->buffer_.clear();
            }
            self->read();
        });
    }
    void write() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(out_.front()), [self = self()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) {
                self->out_.clear();
                // Dropping the socket makes the pending read fail, and that leads to ended(), so a
                // write error is reported through the same path as any other end.
                self->abort();
                return;
            }
            self->out_.pop_front();
            if (!self->out_.empty() && self->open_) {
                self->write();
            } else if (self->closing_) {
                self->do_close();
            }
        });
    }
    void do_close() {
        out_.clear();
        ws_.async_close(websocket::close_code::normal, [self = self()](beast::error_code) {});
    }
    // Reports the end at most once, since open_ is cleared before the handler is called.
    void ended() {
        if (!open_) return;
        open_ = false;
        out_.clear();
        if (front_->handlers.closed) front_->handlers.closed(shared_from_this());
    }

    websocket::stream<Stream> ws_;
    std::shared_ptr<WebFront::Impl> front_;
    beast::flat_buffer buffer_;
    std::deque<std::string> out_;
    bool writing_ = false;
    bool open_ = true;
    bool closing_ = false;
};

// Serves one client connection, one request at a time: the next read starts after the answer has
// been written, so answers leave in request order. It ends by being released when no operation is
// left that holds it.
template <class Stream>
class HttpConnection : public Droppable, public std::enable_shared_from_this<HttpConnection<Stream>> {
  public:
    HttpConnection(Stream stream, std::shared_ptr<WebFront::Impl> front)
        : stream_(std::move(stream)), front_(std::move(front)) {}
    void start() { read(); }
    void abort() override { drop_socket(stream_); }

  private:
    void read() {
        // A Beast parser handles a single message, so each request gets a new one. The buffer is
        // kept, as it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(8 * 1024 * 1024);
        parser_->header_limit(64 * 1024);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             // Comparing the error category rather than one code catches the HTTP
                             // parser's errors in general, the size limits included. The end of
                             // the stream is in that category too but is just a client hanging up
                             // between requests.
                             if (ec) {
                                 // A malformed request is answered as a web server does, then dropped.
                                 if (ec != http::error::end_of_stream &&
                                     ec.category() == http::make_error_code(http::error::bad_target).category() &&
                                     beast::get_lowest_layer(self->stream_).is_open())
                                     self->respond(HttpResponse::text(400, "Bad Request"), false);
                                 return;
                             }
                             self->on_request();
                         });
    }

    void on_request() {
        auto req = parser_->release();
        const HttpRequest rec = to_request(req);
        auto& front = *front_;
        if (websocket::is_upgrade(req)) {
            if (auto refusal = front.handlers.upgrade_check(rec)) {
                respond(*refusal, false);
                return;
            }
            // The stream moves into the channel, so this connection must not touch it again. It
            // starts no further operation and is freed once this handler returns; the channel is
            // tracked in its place, before the handshake, so that shutdown can drop it at that
            // stage too.
            auto channel = std::make_shared<WsChannel<Stream>>(std::move(stream_), front_);
            front.track(channel);
            auto request = std::make_shared<http::request<http::string_body>>(std::move(req));
            channel->stream().set_option(websocket::stream_base::decorator(
                [](websocket::response_type& res) { res.set(http::field::server, "velmora-sim"); }));
            channel->stream().async_accept(
                *request, [channel, request, rec, front = front_](beast::error_code ec) {
                    if (ec || front->stopped) return;
                    // The opened handler runs before the first read, so the ids it sets on the
                    // channel are there before a text or closed callback can come. If the
                    // handshake failed, neither opened nor closed is called.
                    front->handlers.opened(channel, rec);
                    channel->start();
                });
            return;
        }
        const bool keep_alive = req.keep_alive();
        respond(front.handlers.http(rec), keep_alive);
    }

    void respond(const HttpResponse& r, bool keep_alive) {
        // Written by hand so that repeated headers (Set-Cookie) go out as given.
        auto bytes = std::make_shared<std::string>();
        *bytes += "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
        *bytes += "Server: velmora-sim\r\n";
        if (!r.content_type.empty()) *bytes += "Content-Type: " + r.content_type + "\r\n";
        for (const auto& [n, v] : r.headers) *bytes += n + ": " + v + "\r\n";
        *bytes += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        if (!keep_alive) *bytes += "Connection: close\r\n";
        *bytes += "\r\n" + r.body;
        // The handler holds the bytes, because asio does not copy the buffer and it must live
        // until the write is done.
        asio::async_write(stream_, asio::buffer(*bytes),
                          [self = this->shared_from_this(), bytes, keep_alive](beast::error_code ec, std::size_t) {
                              if (ec) return;
                              if (keep_alive && !self->front_->stopped) {
                                  self->read();
                              } else {
                                  beast::error_code ignored;
                                  beast::get_lowest_layer(self->stream_).shutdown(tcp::socket::shutdown_send,
                                                                                  ignored);
                              }
                          });
    }

    Stream stream_;
    std::shared_ptr<WebFront::Impl> front_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

// A TLS connection still in its handshake, so that shutdown can drop it too.
class TlsHandshake : public Droppable, public std::enable_shared_from_this<TlsHandshake> {
  public:
    TlsHandshake(tcp::socket socket, std::shared_ptr<WebFront::Impl> front)
        : stream_(std::move(socket), *front->tls), front_(std::move(front)) {}
    void start() {
        stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->front_->stopped) return;  // the client gave up or spoke no TLS
            // The finished TLS stream moves into a normal connection, which is tracked itself.
            // This object is freed when the handler returns.
            auto conn = std::make_shared<HttpConnection<TlsStream>>(std::move(self->stream_), self->front_);
            self->front_->track(conn);
            conn->start();
        });
    }
    void abort() override { drop_socket(stream_); }

  private:
    TlsStream stream_;
    std::shared_ptr<WebFront::Impl> front_;
};

}  // namespace

void WebFront::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec || self->stopped) return;
        socket.set_option(tcp::no_delay(true), ec);
        if (self->tls) {
            auto hs = std::make_shared<TlsHandshake>(std::move(socket), self);
            self->track(hs);
            hs->start();
        } else {
            auto conn = std::make_shared<HttpConnection<tcp::socket>>(std::move(socket), self);
            self->track(conn);
            conn->start();
        }
        // Waits for the next client. The loop ends when shutdown closes the acceptor and the
        // pending accept fails.
        self->accept();
    });
}

WebFront::WebFront(asio::io_context& io, WebHandlers handlers)
    : impl_(std::make_shared<Impl>(io, std::move(handlers))) {}

WebFront::~WebFront() = default;

// Each step runs only if those before it succeeded, so the error reported is that of the first
// failure. The port is read back from the socket because with port 0 the system picks a free one.
std::expected<std::uint16_t, std::string> WebFront::listen(const std::string& host,
                                                           std::uint16_t port) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return std::unexpected("not an IP address: " + host);
    const tcp::endpoint ep(address, port);
    impl_->acceptor.open(ep.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                               ec.message());
    const auto bound = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    return bound;
}

void WebFront::shutdown() {
    // Set before anything is dropped, so that handlers still to run start no new work.
    impl_->stopped = true;
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& w : impl_->connections)
        if (auto c = w.lock()) c->abort();
}

std::expected<void, std::string> WebFront::use_tls(const std::string& cert_file, const std::string& key_file) {
    // The context is created first and removed again on failure, since its mere presence makes the
    // accept loop treat sockets as TLS.
    auto& ctx = impl_->tls.emplace(ssl::context::tls_server);
    beast::error_code ec;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.use_certificate_chain_file(cert_file, ec);
    if (ec) {
        impl_->tls.reset();
        return std::unexpected("cannot use the certificate " + cert_file + ": " + ec.message());
    }
    ctx.use_private_key_file(key_file, ssl::context::pem, ec);
    if (ec) {
        impl_->tls.reset();
        return std::unexpected("cannot use the key " + key_file + ": " + ec.message());
    }
    return {};
}

}  // namespace velmora::sim::dxtrade
