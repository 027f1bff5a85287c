#pragma once
// The DXtrade connector's HTTP client and the response reading shared by every
// REST request (login, account switch, user settings, trading, short locate).
//
// One HttpClient is made per connection and kept by the handle. It behaves like
// the browser page the platform expects: browser user agent, 30-second limits,
// up to 5 redirects followed, TLS verified against the system's public roots,
// gzip bodies decoded, and an automatic cookie store that keeps cookies from
// every response it sees (redirect responses included) and sends them back on
// later requests as one extra Cookie line, next to the Cookie header the caller
// sets from its own jar.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "debug.hpp"
#include "dxtrade/tls.hpp"
#include "error.hpp"

namespace velmora::dxtrade {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

// Browser hint header values the platform's page sends.
inline constexpr std::string_view kSecChUa =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr std::string_view kSecChUaPlatform = R"("Linux")";
inline constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
inline constexpr std::string_view kBrowserAcceptEncoding = "gzip, deflate, br, zstd";
inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// Response bodies larger than this are treated as unreadable (empty).
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

struct HttpRequest {
    // "GET", "POST", "PUT", "DELETE"; any other name is sent as a GET that
    // carries the body. GET and DELETE never send a body.
    std::string method = "GET";
    std::string url;
    // Headers set by the program, sent in this order. An empty value is sent
    // as an empty header. The client adds User-Agent, Accept "*/*" and
    // Accept-Encoding "gzip" (not with Range) when they are not set here.
    HeaderList headers;
    std::string body;
};

// A response as it came off the wire (after redirects).
struct RawResponse {
    int status = 0;
    // Header lines of the final response in wire order, names as received.
    HeaderList headers;
    // The body after gzip decoding; empty when !body_readable.
    std::string body;
    // False when the body could not be read: connection lost or time limit
    // after the headers, over kMaxBodyBytes, or a broken gzip stream.
    bool body_readable = true;
    // The URL that answered (the last one of a redirect chain).
    std::string url;
};

// A response as the connector uses it: what http_consume_logged returns.
struct HttpResponse {
    int status = 0;
    // (lower-cased name, value) pairs: for each header line in order, its name
    // paired with every value the response carries under that name.
    HeaderList headers;
    // Body as text, invalid UTF-8 replaced by U+FFFD; empty when unreadable.
    std::string body;
};

// Transport failure: no response (connection, name resolution, TLS, time
// limit, too many redirects). Carries the client's error text.
struct TransportError {
    std::string text;
};

class HttpClient {
public:
    struct Limits {
        std::chrono::milliseconds total{30000};    // connect + send + receive, redirects included
        std::chrono::milliseconds connect{30000};
        int max_redirects = 5;
    };

    HttpClient();
    // Tests may shorten the limits; the product always uses the defaults.
    explicit HttpClient(Limits limits, TlsSettings tls = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request and reads the whole response. Safe to call from
    // several threads at once. Any HTTP status is a response, not a failure.
    // Redirects follow the browser's rules (301/302/303 continue as a GET
    // without body, 307/308 keep method and body; Cookie and X-CSRF-Token are
    // dropped when the redirect leaves the origin). A request other than GET
    // is never sent twice, not even when a kept-alive connection turns out to
    // be closed: that is reported as a transport failure. A secure connection
    // that cannot be made fails with a text starting "TLS: " (tls_failure_text).
    std::expected<RawResponse, TransportError> execute(const HttpRequest& request);

    const Limits& limits() const { return limits_; }

private:
    struct Impl;
    Limits limits_;
    std::unique_ptr<Impl> impl_;
};

// Turns a transport failure into the core error ("HTTP error: {text}").
inline Error to_error(const TransportError& e) { return Error::http(e.text); }

// Reads a response into (status, header list, body text) and writes the
// [wire/http-rx] line. `log_filter`, when given, rewrites the body for the
// trace only (to hide a secret the body carries).
HttpResponse http_consume_logged(
    RawResponse response, const std::function<std::string(const std::string&)>& log_filter = {});

// Percent-encodes one URL query value (everything but A-Z a-z 0-9 - . _ ~).
std::string encode_query_value(std::string_view value);

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart, as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

// The first `n` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n);

// True for status 400 and above.
inline bool is_error_status(int status) { return status >= 400; }

}  // namespace velmora::dxtrade
