#pragma once

// The network side of the DXtrade front: one loopback port serving HTTP/1.1
// requests and the WebSocket upgrade of the push channel, plain or over TLS,
// as the platform's web server does. Everything here runs on the one I/O thread of
// the io_context it is given; the platform logic (dxtrade_server) plugs in
// through the handlers and never sees a socket.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::sim::dxtrade {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;   // path and query as sent
    std::string path;     // target without its query
    HeaderPairs headers;  // wire order
    std::string body;

    // The first value of a header (any letter case).
    std::optional<std::string> header(std::string_view name) const;
    // A query parameter, percent-decoded; the first when repeated.
    std::optional<std::string> query(std::string_view name) const;
    // Every value of a repeated query parameter, percent-decoded.
    std::vector<std::string> query_all(std::string_view name) const;
    // Cookies of every Cookie header line; a later line wins on a repeated name.
    std::map<std::string, std::string> cookies() const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type;
    HeaderPairs headers;  // extra headers, e.g. Set-Cookie (repeats allowed)
    std::string body;

    static HttpResponse json(int status, std::string body);
    static HttpResponse html(int status, std::string body);
    static HttpResponse text(int status, std::string body);
};

// One accepted push channel. Sends are queued and written in order.
class PushChannel : public std::enable_shared_from_this<PushChannel> {
  public:
    virtual ~PushChannel() = default;
    virtual void send_text(std::string text) = 0;
    // Closing handshake with a normal close code.
    virtual void close() = 0;
    virtual bool open() const = 0;

    // Set by the owner on opening; identifies the channel on the platform side.
    std::string tracking_id;
    std::string session_id;
};

struct WebHandlers {
    // Every plain request.
    std::function<HttpResponse(const HttpRequest&)> http;
    // An upgrade request: an answer refuses it, nothing accepts it.
    std::function<std::optional<HttpResponse>(const HttpRequest&)> upgrade_check;
    // Called once the upgrade completed.
    std::function<void(const std::shared_ptr<PushChannel>&, const HttpRequest&)> opened;
    // A text message from the client.
    std::function<void(const std::shared_ptr<PushChannel>&, std::string)> text;
    // The channel ended (either side, or broken).
    std::function<void(const std::shared_ptr<PushChannel>&)> closed;
};

class WebFront {
  public:
    WebFront(boost::asio::io_context& io, WebHandlers handlers);
    ~WebFront();
    WebFront(const WebFront&) = delete;
    WebFront& operator=(const WebFront&) = delete;

    // Serve https/wss with this certificate chain and key (PEM files) instead
    // of plain http/ws; called before listen.
    std::expected<void, std::string> use_tls(const std::string& cert_file, const std::string& key_file);
    std::expected<std::uint16_t, std::string> listen(const std::string& host, std::uint16_t port);
    // I/O thread: stop accepting and drop every connection.
    void shutdown();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

std::string percent_decode(std::string_view s, bool plus_is_space);

}  // namespace velmora::sim::dxtrade
