/*
 * Opens one WebSocket connection and gives it blocking calls with time limits. Each channel has
 * its own io_context, which runs only inside a call: an operation is started asynchronously, and
 * handlers are run until it completes or its deadline passes. ws_connect resolves, connects,
 * secures and upgrades; handshake then reads the first messages into an AppState and hands the
 * channel on. The flags and the queue of a channel have no lock, so one thread at a time may use
 * it.
 */
#include "dxtrade/ws.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "debug.hpp"

namespace velmora::dxtrade {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// The text searched for must not be empty, or the loop would match forever. The position moves
// past the inserted text, so a replacement that contains the searched text is not replaced again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// A header value must not carry line breaks or other control characters.
bool valid_header_value(std::string_view v) {
    // A line break in a cookie could otherwise start a header of its own. Bytes from 0x80 up pass,
    // as c is unsigned.
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::string io_kind_name(const beast::error_code& ec) {
    // Asio keeps eof in a category of its own, so it has to be caught before the category test
    // turns it into "Other".
    if (ec == net::error::eof) return "UnexpectedEof";
    if (ec.category() != boost::system::system_category()) return "Other";
    switch (ec.value()) {
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ECONNREFUSED: return "ConnectionRefused";
        case EPIPE: return "BrokenPipe";
        case ETIMEDOUT: return "TimedOut";
        case ENOTCONN: return "NotConnected";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ECANCELED: return "Interrupted";
        default: return "Other";
    }
}

// The order matters: closed belongs to the same category as the other WebSocket errors and would
// come out as "Protocol" if tested second. The result is the text a failed read carries in its
// WsReadError.
std::string error_category(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "ConnectionClosed";
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
        return "Protocol";
    if (ec.category() == net::error::get_ssl_category() || ec == ssl::error::stream_truncated)
        return "Tls";
    if (ec == net::error::eof || ec.category() == boost::system::system_category())
        return "Io/" + io_kind_name(ec);
    return "Other";
}

struct ParsedUrl {
    bool secure = false;
    std::string host;    // for resolving and SNI (no brackets)
    std::string port;
    std::string target;  // path and query
};

std::optional<ParsedUrl> parse_ws_url(std::string_view url, std::string& why) {
    ParsedUrl u;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        u.secure = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        why = "URL scheme not supported";
        return std::nullopt;
    }
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            why = "invalid IPv6 host";
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                why = "invalid authority";
                return std::nullopt;
            }
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        why = "empty host";
        return std::nullopt;
    }
    for (char c : port) {
        if (c < '0' || c > '9') {
            why = "invalid port number";
            return std::nullopt;
        }
    }
    u.host = std::string(host);
    u.port = port.empty() ? (u.secure ? "443" : "80") : std::string(port);
    return u;
}

template <class Stream>
void log_handshake_response(const http::response<Stream>& res) {
    HeaderList headers;
    for (const auto& f : res) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers.emplace_back(std::move(name), std::string(f.value()));
    }
    log_always(fmt::format("[wire/ws-handshake] status={} headers=[{}]", res.result_int(),
                           render_headers(headers, true)));
}

// Control frames carry at most 125 bytes.
websocket::ping_data control_payload(std::string_view payload) {
    // A longer payload is cut to what the type can hold instead of throwing: 200 bytes become 125.
    websocket::ping_data d;
    d.assign(payload.data(), std::min<std::size_t>(payload.size(), d.max_size()));
    return d;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// ---- channel ----------------------------------------------------------------------------

struct WsChannel::Impl {
    // Declared first and so destroyed last: the sockets and streams below need it alive while they
    // go.
    net::io_context ioc;
    ssl::context tls{ssl::context::tls_client};
    // Exactly one of the two is set, by ws_connect, before anything uses with_ws or socket().
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> secure;
    Timings timings;
    std::chrono::milliseconds read_limit{15000};

    // One read is kept outstanding across time limits instead of being
    // cancelled, so a limit never cuts a message in half.
    beast::flat_buffer buffer;
    // Pending alone means a read is under way; pending and done together mean a result is waiting
    // for finish_read. read_ec is set together with read_done.
    bool read_pending = false;
    bool read_done = false;
    beast::error_code read_ec;
    // Pings and Pongs seen by the pending read, handed out before its result.
    std::deque<WsMessage> control;
    // The client answers every Ping itself while reading; the explicit Pong
    // for the Ping just returned is then the same Pong, not a second one.
    bool ping_answered = false;

    // Each of these ends the channel for good; nothing sets them back to false. They tell how it
    // ended: by the server's Close, by a local close(), or by an error.
    bool close_received = false;
    bool closed_locally = false;
    bool failed = false;

    template <class F>
    decltype(auto) with_ws(F&& f) {
        return plain ? f(*plain) : f(*secure);
    }

    tcp::socket& socket() {
        return plain ? beast::get_lowest_layer(*plain).socket()
                     : beast::get_lowest_layer(*secure).socket();
    }

    // Runs handlers until `done` or the deadline; false when the deadline came first.
    bool run_until(const bool& done, Clock::time_point deadline) {
        // An io_context that ran out of work stays stopped and would return at once, so it is
        // restarted before each turn. One turn runs one handler, which may belong to another
        // operation, such as the outstanding read; hence the loop on done.
        while (!done) {
            ioc.restart();
            if (ioc.run_one_until(deadline) == 0) return done;
        }
        return true;
    }

    // Closes the socket (aborting whatever is in flight) and lets the aborted
    // handlers run.
    void shut() {
        // Handlers point at locals of the function that started them. Running the aborted ones
        // here, while those locals still exist, is what lets a timed-out call return. Errors from
        // closing are ignored, so a socket that is already closed does no harm.
        beast::error_code ignored;
        socket().close(ignored);
        ioc.restart();
        ioc.poll();
    }

    void start_read() {
        // Only one read may be outstanding, and buffer must not be touched until it is done. The
        // handler keeps this pointer, so an Impl has to stay at its address while a read is
        // pending.
        buffer.clear();
        read_pending = true;
        read_done = false;
        with_ws([&](auto& ws) {
            ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
                read_ec = ec;
                read_done = true;
            });
        });
    }

    void install_control_callback() {
        with_ws([&](auto& ws) {
            // Beast calls this from inside a read, also while write() or close() is running the
            // handlers, so frames are queued rather than returned. The payload is a view that ends
            // with the call and is therefore copied.
            ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
                if (kind == websocket::frame_type::ping)
                    control.push_back({WsOpcode::Ping, std::string(payload), {}});
                else if (kind == websocket::frame_type::pong)
                    control.push_back({WsOpcode::Pong, std::string(payload), {}});
                // A Close ends the pending read, which reports it.
            });
        });
    }

    // Hands out one thing per call, in this order: a queued Ping or Pong, a result already
    // complete, the reason the channel ended, and only then something newly read. When the limit
    // passes, the error has timeout set and the read goes on. For a message that needs 7 s to
    // arrive, a first call with a 5 s limit times out and the next one returns it whole.
    std::expected<WsMessage, WsReadError> read(std::chrono::milliseconds limit) {
        // The mark covers only the Ping returned last, so its Pong has to be sent before the next
        // read; after that it would go out as a second one.
        ping_answered = false;
        auto take_control = [&] {
            WsMessage m = std::move(control.front());
            control.pop_front();
            if (m.opcode == WsOpcode::Ping) ping_answered = true;
            return m;
        };
        if (!control.empty()) return take_control();
        // A message or the server's Close that a read already took in (for
        // instance while a write was failing) goes out before the channel's
        // end is reported, so a Close keeps its code and reason.
        if (read_pending && read_done && (!read_ec || close_frame_seen())) return finish_read();
        // These errors have timeout false: the caller must take them as the end, not as silence.
        if (closed_locally)
            return std::unexpected(WsReadError{false, "AlreadyClosed", "Trying to work with closed connection"});
        if (close_received)
            return std::unexpected(WsReadError{false, "ConnectionClosed", "Connection closed normally"});
        if (failed)
            return std::unexpected(WsReadError{false, "AlreadyClosed", "Trying to work with closed connection"});

        // After a time limit the earlier read is still running and is picked up again.
        if (!read_pending) start_read();
        const auto deadline = Clock::now() + limit;
        while (!read_done && control.empty()) {
            ioc.restart();
            if (ioc.run_one_until(deadline) == 0) break;
        }
        // Control frames seen during the read came before its end, so they go out first; a
        // finished message waits for a later call.
        if (!control.empty()) return take_control();
        if (!read_done)
            return std::unexpected(WsReadError{true, "Io/TimedOut", "read timed out"});
        return finish_read();
    }

    // The read took in the server's Close: it ended with `closed`, or with the
    // error of a reply that could not go out because the connection broke
    // (a failing write); either way the frame's code and reason are known.
    bool close_frame_seen() {
        if (read_ec == websocket::error::closed) return true;
        return with_ws([](auto& ws) { return ws.reason().code != websocket::close_code::none; });
    }

    // The result of the completed read.
    std::expected<WsMessage, WsReadError> finish_read() {
        read_pending = false;
        read_done = false;
        if (!read_ec) {
            // got_text describes the latest message, so it is asked before another read begins.
            const bool is_text = with_ws([](auto& ws) { return ws.got_text(); });
            WsMessage m{is_text ? WsOpcode::Text : WsOpcode::Binary,
                        beast::buffers_to_string(buffer.data()), {}};
            buffer.clear();
            return m;
        }
        if (close_frame_seen()) {
            // The client answered the server's Close (or could not, the connection being gone).
            close_received = true;
            WsMessage m = WsMessage::close_without_code();
            const websocket::close_reason reason = with_ws([](auto& ws) { return ws.reason(); });
            if (reason.code != websocket::close_code::none)
                m.close = WsCloseFrame{static_cast<std::uint16_t>(reason.code),
                                       std::string(reason.reason.data(), reason.reason.size())};
            return m;
        }
        // From here on no new operation is started on the broken stream.
        failed = true;
        return std::unexpected(WsReadError{false, error_category(read_ec), read_ec.message()});
    }

    // Sends one message and waits until it is written, for at most write_timeout. The outstanding
    // read goes on meanwhile, and what it takes in is kept for the next read().
    std::expected<void, std::string> write(const WsMessage& m) {
        if (m.opcode == WsOpcode::Close) {
            close();
            return {};
        }
        // Example: read() returned a Ping and Beast answers it. The caller's Pong is dropped here
        // and reported as sent; a second Pong would go out.
        if (m.opcode == WsOpcode::Pong && ping_answered) {
            ping_answered = false;
            return {};
        }
        if (closed_locally || close_received || failed)
            return std::unexpected(std::string("Trying to work with closed connection"));
        bool done = false;
        beast::error_code result;
        // Holds references to done and result, so this function may return only once it has run.
        auto handler = [&](beast::error_code ec, std::size_t = 0) {
            result = ec;
            done = true;
        };
        with_ws([&](auto& ws) {
            switch (m.opcode) {
                case WsOpcode::Text:
                case WsOpcode::Binary:
                case WsOpcode::Frame:
                    ws.text(m.opcode == WsOpcode::Text);
                    // net::buffer does not copy: the payload must live until the handler has run,
                    // which the wait below ensures.
                    ws.async_write(net::buffer(m.payload), handler);
                    break;
                case WsOpcode::Ping:
                    ws.async_ping(control_payload(m.payload), [&](beast::error_code ec) { handler(ec); });
                    break;
                case WsOpcode::Pong:
                    ws.async_pong(control_payload(m.payload), [&](beast::error_code ec) { handler(ec); });
                    break;
                case WsOpcode::Close: break;
            }
        });
        if (!run_until(done, Clock::now() + timings.write_timeout)) {
            failed = true;
            // Part of the message may be on the wire, so the connection cannot be used for another
            // one. This also runs the aborted handler before done and result go.
            shut();
            return std::unexpected(std::string("write timed out"));
        }
        if (result) {
            failed = true;
            return std::unexpected(result.message());
        }
        return {};
    }

    void close() {
        // A second call does nothing, so close() may follow a Close sent through write().
        if (closed_locally) return;
        closed_locally = true;
        // Outlives shut(): a close the peer never answered completes there.
        bool done = false;
        // No Close frame is started when the server's own was received, which Beast answers while
        // reading, or when the connection is broken.
        if (!close_received && !failed) {
            with_ws([&](auto& ws) {
                ws.async_close(websocket::close_reason{}, [&](beast::error_code) { done = true; });
            });
            run_until(done, Clock::now() + timings.close_wait);
        }
        shut();
    }
};

WsChannel::WsChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops the connection without a Close frame; call close() first to send one. The aborted read
// runs its handler here, while the Impl it points to still exists.
WsChannel::~WsChannel() {
    if (impl_) impl_->shut();
}

void WsChannel::set_read_timeout(std::chrono::milliseconds limit) { impl_->read_limit = limit; }
std::chrono::milliseconds WsChannel::read_timeout() const { return impl_->read_limit; }

std::expected<WsMessage, WsReadError> WsChannel::read(std::optional<std::chrono::milliseconds> limit) {
    auto r = impl_->read(limit.value_or(impl_->read_limit));
    if (r)
        log_always(fmt::format("[wire/ws-rx] opcode={} len={} {}", opcode_name(r->opcode),
                               r->trace_len(), render_payload(r->trace_payload())));
    return r;
}

std::expected<void, std::string> WsChannel::send(const WsMessage& message) {
    // Traced before the write, so the line appears also for a Pong that write() drops and for a
    // message that fails.
    log_always(fmt::format("[wire/ws-tx] opcode={} len={} {}", opcode_name(message.opcode),
                           message.trace_len(), render_payload(message.trace_payload())));
    return impl_->write(message);
}

void WsChannel::close() { impl_->close(); }

// ---- messages ------------------------------------------------------------------------------

std::string_view opcode_name(WsOpcode op) {
    // There is no default case, so the compiler can warn when an opcode is added; the return below
    // serves values outside the enum.
    switch (op) {
        case WsOpcode::Text: return "Text";
        case WsOpcode::Binary: return "Binary";
        case WsOpcode::Ping: return "Ping";
        case WsOpcode::Pong: return "Pong";
        case WsOpcode::Close: return "Close";
        case WsOpcode::Frame: return "Frame";
    }
    return "Frame";
}

std::string close_code_name(std::uint16_t code) {
    switch (code) {
        case 1000: return "Normal";
        case 1001: return "Away";
        case 1002: return "Protocol";
        case 1003: return "Unsupported";
        case 1005: return "Status";
        case 1006: return "Abnormal";
        case 1007: return "Invalid";
        case 1008: return "Policy";
        case 1009: return "Size";
        case 1010: return "Extension";
        case 1011: return "Error";
        case 1012: return "Restart";
        case 1013: return "Again";
        case 1015: return "Tls";
        default: return std::to_string(code);
    }
}

std::string WsMessage::trace_payload() const {
    if (opcode != WsOpcode::Close) return payload;
    if (!close) return {};
    return fmt::format("code={} reason={}", close_code_name(close->code), quote_text(close->reason));
}

// For a Close only the reason counts, not the two bytes of the code: reason "bye" gives 3, a Close
// without a code 0.
std::size_t WsMessage::trace_len() const {
    if (opcode != WsOpcode::Close) return payload.size();
    return close ? close->reason.size() : 0;
}

// ---- opening ----------------------------------------------------------------------------------

std::string ws_base_url(std::string_view base_url) {
    return replace_all(replace_all(std::string(base_url), "https://", "wss://"), "http://", "ws://");
}

std::string channel_url(std::string_view base_url, std::string_view tracking_id) {
    return fmt::format(
        "{}/client/connector?X-Atmosphere-tracking-id={}&X-Atmosphere-Framework=2.3.2-javascript"
        "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
        "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
        "&sessionState=dx-new&guest-mode=false",
        ws_base_url(base_url), tracking_id);
}

std::string host_header(std::string_view base_url) {
    std::string_view rest = base_url;
    if (const auto sep = rest.find("://"); sep != std::string_view::npos) rest.remove_prefix(sep + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

// Checks its input before touching the network. The steps after that share one deadline: with 30 s
// in total, a 10 s name lookup leaves 20 s for connecting, TLS and upgrade together. Their
// failures go through fail(), and the half-open channel is dropped with impl.
Result<std::unique_ptr<WsChannel>> ws_connect(std::string_view base_url,
                                              std::string_view cookie_header,
                                              const Timings& timings,
                                              const TlsSettings& tls) {
    const std::string url = channel_url(base_url, "0");
    auto build_error = [](std::string_view why) {
        return std::unexpected(Error::websocket(fmt::format("Failed to build WS request: {}", why)));
    };
    std::string why;
    const auto parsed = parse_ws_url(url, why);
    if (!parsed) return build_error(why);
    const std::string host = host_header(base_url);
    const HeaderList upgrade_headers = {
        {"host", host}, {"cookie", std::string(cookie_header)}, {"origin", std::string(base_url)}};
    for (const auto& [name, value] : upgrade_headers)
        if (!valid_header_value(value))
            return build_error(fmt::format("invalid HTTP header value for {}", name));

    auto impl = std::make_unique<WsChannel::Impl>();
    impl->timings = timings;
    impl->read_limit = timings.read_timeout;
    if (parsed->secure) {
        // The context is complete before the stream is made from it, since the stream's SSL object
        // takes its settings from the context at that moment.
        impl->tls.set_default_verify_paths();
        impl->tls.set_verify_mode(ssl::verify_peer);
        prepare_client_context(impl->tls.native_handle(), tls);
        impl->secure = std::make_unique<TlsWs>(impl->ioc, impl->tls);
    } else {
        impl->plain = std::make_unique<PlainWs>(impl->ioc);
    }
    const auto deadline = Clock::now() + timings.open_timeout;
    auto fail = [&](std::string text) {
        impl->shut();
        return std::unexpected(Error::websocket(std::move(text)));
    };

    // Resolve, then try the addresses in order.
    tcp::resolver resolver(impl->ioc);
    // Shared by the steps below and set back to false before each new one; left true, run_until
    // would return without waiting.
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(parsed->host, parsed->port,
                           [&](beast::error_code e, tcp::resolver::results_type r) {
                               ec = e;
                               endpoints = std::move(r);
                               done = true;
                           });
    if (!impl->run_until(done, deadline)) {
        resolver.cancel();
        // cancel() lets the lookup's handler come due; it is run here because it writes to ec,
        // endpoints and done.
        impl->ioc.restart();
        impl->ioc.poll();
        return fail("name resolution timed out");
    }
    if (ec) return fail(ec.message());

    done = false;
    net::async_connect(impl->socket(), endpoints, [&](beast::error_code e, const tcp::endpoint&) {
        ec = e;
        done = true;
    });
    if (!impl->run_until(done, deadline)) return fail("connection timed out");
    if (ec) return fail(ec.message());
    // Small messages go out without waiting to be merged. A failure here does not stop the
    // connection, as the next step overwrites ec.
    impl->socket().set_option(tcp::no_delay(true), ec);

    if (impl->secure) {
        auto& tls_stream = impl->secure->next_layer();
        SSL* ssl_handle = tls_stream.native_handle();
        // The name goes out as SNI and the certificate must carry it; an
        // address literal is checked against the certificate's addresses.
        beast::error_code not_ip;
        // Fails for a name and works for an address literal, which may not be sent as SNI.
        boost::asio::ip::make_address(parsed->host, not_ip);
        const bool named = not_ip ? SSL_set_tlsext_host_name(ssl_handle, parsed->host.c_str()) == 1 &&
                                        SSL_set1_host(ssl_handle, parsed->host.c_str()) == 1
                                  : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle),
                                                                  parsed->host.c_str()) == 1;
        if (!named) return fail("failed to set the TLS server name");
        done = false;
        tls_stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        if (!impl->run_until(done, deadline)) {
            TlsFailure f;
            f.stalled = true;
            f.limit = timings.open_timeout;
            return fail(tls_failure_text(parsed->host, f));
        }
        if (ec) {
            TlsFailure f;
            // Holds the certificate's fault if that ended the handshake, which tells the user more
            // than the library's general message.
            f.verify_result = SSL_get_verify_result(ssl_handle);
            // Only an error of the SSL category packs an OpenSSL reason; another category's number
            // would be misread.
            if (ec.category() == net::error::get_ssl_category())
                f.old_protocol = is_protocol_version_reason(ERR_GET_REASON(static_cast<unsigned long>(ec.value())));
            f.detail = ec.message();
            return fail(tls_failure_text(parsed->host, f));
        }
    }

    // The upgrade request: Host, Cookie and Origin first, then the standard
    // headers, and no user agent, as the platform page's own socket sends it.
    websocket::response_type response;
    done = false;
    impl->with_ws([&](auto& ws) {
        ws.read_message_max(kMaxMessageBytes);
        ws.set_option(websocket::stream_base::decorator(
            [url, upgrade_headers](websocket::request_type& req) {
                // Beast checks the server's answer against the key it generated, so the key is
                // copied out before clear() and put back.
                const std::string key(req[http::field::sec_websocket_key]);
                req.clear();
                req.set(http::field::host, upgrade_headers[0].second);
                req.set(http::field::cookie, upgrade_headers[1].second);
                req.set(http::field::origin, upgrade_headers[2].second);
                req.set(http::field::connection, "Upgrade");
                req.set(http::field::upgrade, "websocket");
                req.set(http::field::sec_websocket_version, "13");
                req.set(http::field::sec_websocket_key, key);
                HeaderList traced = upgrade_headers;
                traced.emplace_back("connection", "Upgrade");
                traced.emplace_back("upgrade", "websocket");
                traced.emplace_back("sec-websocket-version", "13");
                traced.emplace_back("sec-websocket-key", key);
                log_always(fmt::format("[wire/ws-handshake-tx] url={} headers=[{}]", url,
                                       render_headers(traced, true)));
            }));
        ws.async_handshake(response, host, parsed->target, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
    });
    if (!impl->run_until(done, deadline)) return fail("WebSocket upgrade timed out");
    // The server answered with something other than an upgrade, for example 403, so its status
    // tells more than ec.
    if (ec == websocket::error::upgrade_declined)
        return fail(fmt::format("HTTP error: {} {}", response.result_int(),
                                std::string(response.reason())));
    if (ec) return fail(ec.message());
    log_handshake_response(response);
    // Control frames are only seen while reading, so installing this before the first read misses
    // none.
    impl->install_control_callback();
    return std::unique_ptr<WsChannel>(new WsChannel(std::move(impl)));
}

Result<void> ws_send(WsChannel& ch, const WsMessage& message) {
    auto r = ch.send(message);
    if (!r) return std::unexpected(Error::websocket(std::move(r.error())));
    return {};
}

void log_ws_close_local(std::string_view reason) {
    log_always(fmt::format("[wire/ws-tx] opcode=Close len=0 local_initiated reason={}", reason));
}

void apply_message(AppState& state, DxTradeMessage message) {
    std::vector<BrokerEvent> events;
    // One message may give several events; they are applied in the order they were produced.
    std::move(message).into_broker_events(events);
    for (BrokerEvent& e : events) state.apply(std::move(e));
}

// ---- initial drain ---------------------------------------------------------------------------

Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header,
                                  const Timings& timings, const TlsSettings& tls) {
    // The drain has two phases. With 12 s for the account list and 3 s after it, a list that comes
    // at 4 s ends the drain at 7 s; without one it ends at 12 s at the latest.
    auto opened = ws_connect(base_url, cookie_header, timings, tls);
    if (!opened) return std::unexpected(opened.error());
    HandshakeResult out;
    out.channel = std::move(*opened);
    WsChannel& ch = *out.channel;
    ch.set_read_timeout(timings.read_timeout);

    // A read never runs past the phase's deadline.
    auto read_until = [&](Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // With 400 ms left and a 15 s read limit the read gets 400 ms. A deadline that has just
        // passed gives 1 ms, not a negative wait.
        return ch.read(std::clamp(left, std::chrono::milliseconds(1), ch.read_timeout()));
    };

    // Phase A: until the account list arrives.
    const auto deadline_a = Clock::now() + timings.drain_for_accounts;
    std::optional<Clock::time_point> deadline_b;
    while (!deadline_b && Clock::now() < deadline_a) {
        auto m = read_until(deadline_a);
        if (!m) {
            if (m.error().timeout) continue;
            break;
        }
        if (m->opcode == WsOpcode::Close)
            return std::unexpected(
                Error::websocket("server closed connection during handshake (stale session)"));
        if (m->opcode != WsOpcode::Text) continue;
        auto frame = parse_atmosphere_frame(m->payload);
        // In this phase a later id replaces an earlier one; phase B only fills in a missing one.
        if (frame.tracking_id) out.tracking_id = std::move(*frame.tracking_id);
        bool accounts = false;
        for (auto& msg : frame.messages) {
            accounts = accounts || msg.is<msg::Accounts>();
            apply_message(out.state, std::move(msg));
        }
        if (accounts) deadline_b = Clock::now() + timings.drain_after_accounts;
    }

    // Phase B: a little longer for what follows the account list.
    if (deadline_b) {
        while (Clock::now() < *deadline_b) {
            auto m = read_until(*deadline_b);
            if (!m) {
                if (m.error().timeout) continue;
                break;
            }
            // Not an error as it is in phase A: the account list is already here. Later reads on
            // the channel report that the connection is closed.
            if (m->opcode == WsOpcode::Close) break;
            if (m->opcode != WsOpcode::Text) continue;
            auto frame = parse_atmosphere_frame(m->payload);
            if (frame.tracking_id && out.tracking_id.empty()) out.tracking_id = std::move(*frame.tracking_id);
            for (auto& msg : frame.messages) apply_message(out.state, std::move(msg));
        }
    }

    // Set after the drain, so they override whatever the applied events may have put there.
    out.state.status = "Connected";
    out.state.connected = true;
    return out;
}

}  // namespace velmora::dxtrade
