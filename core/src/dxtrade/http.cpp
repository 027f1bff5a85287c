/*
 * Runs HTTP requests over libcurl and turns the answers into text that can be logged and parsed.
 * An execute() call borrows an easy handle from a small pool, then loops over the hops of a
 * redirect chain, each with its own Exchange that the curl callbacks fill, all under one deadline.
 * Once a final header block has arrived, the outcome is a response, even if the body could not be
 * read; before that it is a transport error. The raw response then goes through
 * http_consume_logged, which repairs the text and writes the trace. Handles share cookies, DNS
 * results and TLS sessions through a curl share guarded by mutexes.
 */
#include "dxtrade/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::dxtrade {

using namespace std::string_view_literals;

namespace {

// curl's global setup must run once, before other use of the library. Both the client's
// constructor and encode_query_value come through here, so either may be first.
void ensure_curl_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes ASCII letters only and ignores the process locale, so header names compare the same on
// every machine.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
}

// State of one request/response exchange (one hop of a redirect chain).
struct Exchange {
    // Stays 0 until a status line with a number has been read.
    int status = 0;
    HeaderList headers;
    bool headers_done = false;  // the final (non-1xx) header block is complete
    std::string body;
    // Set by on_body at the size limit, so that execute() can tell an oversized body from other
    // aborted transfers.
    bool too_large = false;
    // curl sends a request again, on a fresh connection, when a reused one
    // closes without answering. Only a GET may go out twice: a repeated POST
    // could place an order twice.
    bool may_repeat = false;
    int attempts = 0;
    bool repeat_refused = false;
};

// curl calls this once a connection is ready and before the request goes out on it, so a second
// call within one exchange means a resend. Aborting here stops the request before any of it is
// sent again.
int on_before_send(void* user, char*, char*, int, int) {
    auto* ex = static_cast<Exchange*>(user);
    if (++ex->attempts > 1 && !ex->may_repeat) {
        ex->repeat_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// curl hands over one header line per call, without a terminating NUL. The return value must equal
// the bytes received, or curl aborts the transfer; lines that cannot be parsed are therefore
// skipped and still counted as taken.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new header block: an interim 1xx answer or the next response.
        ex->headers.clear();
        // Starting afresh keeps an interim answer's headers out of the final set: after "HTTP/1.1
        // 100 Continue" and then "HTTP/1.1 200 OK", only the headers of the 200 remain.
        ex->headers_done = false;
        ex->status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int code = 0;
            // Reads digits up to the first other character, so both "HTTP/1.1 404 Not Found" and
            // "HTTP/2 404" give 404.
            for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                code = code * 10 + (line[i] - '0');
            ex->status = code;
        }
    } else if (line.empty()) {
        // The blank line after a 1xx block does not count as the end of the headers, since the
        // real answer is still to come.
        if (ex->status >= 200 || ex->status == 0) ex->headers_done = true;
    } else if ((line.front() == ' ' || line.front() == '\t') && !ex->headers.empty()) {
        // Obsolete line folding: continues the previous value.
        auto& v = ex->headers.back().second;
        v.push_back(' ');
        v.append(trim(line));
    } else {
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            ex->headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    // Checked before appending, so the stored body never grows past kMaxBodyBytes. The headers are
    // already complete by now, so execute() still returns the status, with the body marked
    // unreadable.
    if (ex->body.size() + n > kMaxBodyBytes) {
        ex->too_large = true;
        return 0;  // aborts the transfer
    }
    ex->body.append(data, n);
    return n;
}

// Decodes a gzip body (several members allowed). Empty result on failure.
std::optional<std::string> gunzip(std::string_view in) {
    // An answer can be labelled gzip and carry no body at all; that counts as an empty text and
    // not as corrupt data.
    if (in.empty()) return std::string{};
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept the gzip wrapper only, not a zlib or raw
    // deflate stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    std::array<char, 16384> buf;
    bool ok = false;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - zs.avail_out);
        // The limit applies to the decoded size as well, so a small compressed body cannot expand
        // without bound. It is tested after each chunk, so the buffer exceeds it by 16 KiB at most
        // before decoding stops.
        if (out.size() > kMaxBodyBytes) break;
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) {
                ok = true;
                break;
            }
            // Input is left after a finished member, so the next one starts here. The reset keeps
            // the input position and the output gathered so far; trailing bytes that are no gzip
            // member fail on the next inflate call.
            if (inflateReset(&zs) != Z_OK) break;
            continue;
        }
        if (rc != Z_OK) break;  // corrupt data, or truncated input (Z_BUF_ERROR)
    }
    inflateEnd(&zs);
    if (!ok) return std::nullopt;
    return out;
}

// True when the response's content coding is gzip (or x-gzip) alone.
bool is_gzip_encoded(const HeaderList& headers) {
    std::vector<std::string> codings;
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "content-encoding")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto token = trim(rest.substr(0, comma));
            if (!token.empty() && !iequals(token, "identity")) codings.push_back(lower(token));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip");
}

// Scheme, host and port, the three parts that decide whether two URLs belong to the same site.
// execute() compares them to see whether cookies may travel on to the next hop.
struct UrlOrigin {
    std::string scheme, host, port;
    bool operator==(const UrlOrigin&) const = default;
};

std::optional<UrlOrigin> origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlOrigin> result;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        UrlOrigin o;
        auto part = [&](CURLUPart p, std::string& out, unsigned flags) {
            char* s = nullptr;
            if (curl_url_get(u, p, &s, flags) == CURLUE_OK && s) {
                out = lower(s);
                curl_free(s);
            }
        };
        part(CURLUPART_SCHEME, o.scheme, 0);
        part(CURLUPART_HOST, o.host, 0);
        part(CURLUPART_PORT, o.port, CURLU_DEFAULT_PORT);
        result = o;
    }
    curl_url_cleanup(u);
    return result;
}

// Other 3xx answers, such as 304, go back to the caller as they are.
bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Header lines in curl's syntax. Values holding CR, LF or NUL are refused so
// that nothing read from a server can inject header lines.
std::expected<Slist, TransportError> build_header_lines(const HeaderList& headers) {
    Slist list;
    auto add = [&](const std::string& line) -> bool {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) return false;
        // curl_slist_append returns the head of the list, the same pointer as before once the list
        // has an entry. Without the release, reset would free the list just extended. When the
        // append fails, the old list is still owned and gets freed as usual.
        list.release();
        list.reset(next);
        return true;
    };
    for (const auto& [name, value] : headers) {
        // The sv suffix matters: it keeps the embedded NUL in the search set, where a plain C
        // string would end. The error text names the header but leaves out its value, which may be
        // a cookie or token.
        const bool bad_name = name.empty() || name.find_first_of(":\r\n\0 \t"sv) != std::string::npos;
        const bool bad_value = value.find_first_of("\r\n\0"sv) != std::string::npos;
        if (bad_name || bad_value)
            return std::unexpected(TransportError{fmt::format("invalid value for header {}", name)});
        // "Name;" is curl's way of sending a header with an empty value.
        if (!add(value.empty() ? name + ";" : name + ": " + value))
            return std::unexpected(TransportError{"out of memory"});
    }
    if (!has_header(headers, "Accept-Encoding") && !has_header(headers, "Range"))
        add("Accept-Encoding: gzip");
    // No "Expect: 100-continue" round trip before larger bodies.
    if (!has_header(headers, "Expect")) add("Expect:");
    return list;
}

// Only the text is lowered, so the phrase to look for must be given in lower case.
bool contains_lower(std::string_view text, std::string_view what) {
    return lower(text).find(what) != std::string::npos;
}

// A failed https exchange whose cause lies in setting up TLS, as the text a
// trader can act on; nothing for any other failure.
std::optional<std::string> tls_failure(CURL* h, CURLcode rc, std::string_view detail,
                                       const std::string& url, std::chrono::milliseconds connect_limit) {
    // Returning nothing lets execute() fall back to its general error text. The curl_easy_getinfo
    // calls below read the transfer that just failed, so this has to run before the handle is used
    // again.
    const auto target = url_host(url);
    if (!target || target->scheme != "https") return std::nullopt;
    TlsFailure f;
    switch (rc) {
        case CURLE_PEER_FAILED_VERIFICATION: {
            // A verify result of 0 means the certificate chain was accepted, so the host name is
            // what remains to blame. A non-zero code is passed on as the chain's fault unless
            // curl's text speaks of the host name.
            long verify = 0;
            curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
            // curl checks the host name itself, after the chain passed.
            f.name_mismatch = verify == 0 || contains_lower(detail, "host name");
            f.verify_result = f.name_mismatch ? 0 : verify;
            break;
        }
        case CURLE_SSL_CONNECT_ERROR:
            if (contains_lower(detail, "protocol version") || contains_lower(detail, "unsupported protocol") ||
                contains_lower(detail, "no protocols available") || contains_lower(detail, "version too low"))
                f.old_protocol = true;
            else
                f.detail = std::string(detail);
            break;
        case CURLE_OPERATION_TIMEDOUT: {
            // Both times are in microseconds and stay 0 until their step is done. With tcp at
            // 40000 and secure at 0, the connection was open after 40 ms and the handshake never
            // finished; with both at 0 the server was not reached, which is no TLS matter.
            curl_off_t tcp = 0, secure = 0;
            curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &tcp);
            curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &secure);
            // curl says so itself; its connect timer may only start once TLS is up.
            const bool in_handshake = contains_lower(detail, "ssl connection timeout") || (tcp > 0 && secure == 0);
            if (!in_handshake) return std::nullopt;
            f.stalled = true;
            f.limit = connect_limit;
            break;
        }
        default: return std::nullopt;
    }
    return tls_failure_text(target->host, f);
}

}  // namespace

// The share keeps a pointer to this object and the easy handles keep one to its tls member, so it
// must stay at one address for its whole life. HttpClient holds it through a unique_ptr.
struct HttpClient::Impl {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by curl's own enum, so a DNS look-up in one
    // thread does not hold up a cookie access in another.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_mutex;
    std::vector<CURL*> idle;  // easy handles with warm connections

    // Limits the handles kept for reuse, not the requests in flight: with six running at once, six
    // handles exist, and the last two to finish are freed.
    static constexpr size_t kMaxIdle = 4;

    TlsSettings tls;

    explicit Impl(TlsSettings tls_settings) : tls(std::move(tls_settings)) {
        ensure_curl_global_init();
        share = curl_share_init();
        if (share) {
            // The lock callbacks are set before any easy handle is attached, since curl calls them
            // as soon as handles in several threads touch the shared data.
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }

    ~Impl() {
        // Easy handles go first: curl refuses to free a share that is still in use by one.
        for (CURL* h : idle) curl_easy_cleanup(h);
        idle.clear();
        if (share) curl_share_cleanup(share);
    }

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
    }

    // curl passes its SSL_CTX here before the handshake of a new TLS connection.
    static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
        prepare_client_context(static_cast<SSL_CTX*>(ssl_ctx), *static_cast<const TlsSettings*>(user));
        return CURLE_OK;
    }

    CURL* acquire() {
        {
            std::lock_guard lk(pool_mutex);
            if (!idle.empty()) {
                // Takes the handle returned last, whose connection is the most likely to be still
                // open. A new one is created outside the lock; the result is null when curl cannot
                // make one.
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        CURL* h = curl_easy_init();
        if (h) configure(h);
        return h;
    }

    void release(CURL* h) {
        // Drop the pointers into the finished request.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
        {
            std::lock_guard lk(pool_mutex);
            if (idle.size() < kMaxIdle) {
                idle.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }

    // The settings every request shares; set once per easy handle.
    void configure(CURL* h) {
        curl_easy_setopt(h, CURLOPT_SHARE, share);
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
        // Keeps curl from using signals for time limits, which is required when several threads
        // make requests.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Redirect targets are requested through the same handle, so a Location with another
        // scheme, such as "file:", is refused as well.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Sets the lowest version accepted; TLS 1.3 can still be negotiated.
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        // Extra roots are added to the context curl has filled with the
        // system's; CURLOPT_CAINFO would replace those instead.
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls);
        // Redirects are followed by execute(), so that the method and headers
        // of the next hop follow the browser's rules (curl would repeat a
        // custom method such as PUT after a 303).
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Only gzip is decoded, by execute(); other codings pass through.
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        // curl copies string options, so the temporary may end with this statement. The same goes
        // for the URL set per hop.
        curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_before_send);
    }
};

HttpClient::HttpClient() : HttpClient(Limits{}) {}

HttpClient::HttpClient(Limits limits, TlsSettings tls)
    : limits_(limits), impl_(std::make_unique<Impl>(std::move(tls))) {}

HttpClient::~HttpClient() = default;

std::expected<RawResponse, TransportError> HttpClient::execute(const HttpRequest& request) {
    if (!impl_->share) return std::unexpected(TransportError{"HTTP client could not be initialised"});

    using clock = std::chrono::steady_clock;
    // One deadline covers the whole redirect chain: with a total of 30 s and a first hop that took
    // 12 s, the second hop has 18 s left.
    const auto deadline = clock::now() + limits_.total;

    std::string method = request.method;
    std::string url = request.url;
    HeaderList headers = request.headers;
    std::string body = request.body;
    bool sends_body = method != "GET" && method != "DELETE";

    CURL* h = impl_->acquire();
    if (!h) return std::unexpected(TransportError{"HTTP client could not be initialised"});
    // Hands the handle back on each way out of the loop below, early returns and exceptions
    // included.
    struct Releaser {
        Impl* impl;
        CURL* h;
        ~Releaser() { impl->release(h); }
    } releaser{impl_.get(), h};

    for (int redirects = 0;; ++redirects) {
        auto lines = build_header_lines(headers);
        if (!lines) return std::unexpected(lines.error());

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // Must be caught here, because curl reads a time limit of 0 as no limit at all. Less than
        // a millisecond left is cut to 0 and ends here too.
        if (left.count() <= 0)
            return std::unexpected(
                TransportError{fmt::format("error sending request for url ({}): operation timed out", url)});

        Exchange ex;
        ex.may_repeat = method == "GET";
        std::array<char, CURL_ERROR_SIZE> errbuf{};
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min(left, limits_.connect).count()));
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines->get());
        // A pooled handle, or the previous hop, may have left "PUT" or "DELETE" set. Clearing it
        // first lets the method chosen below take effect.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        if (!sends_body) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            if (method == "DELETE") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
        } else {
            // The size has to be set before the copy: it tells curl how many bytes to take, where
            // it would otherwise stop at the first NUL.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.data());
            if (method == "PUT")
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            else if (method != "POST")
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
        }

        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // Separates "the server answered" from "no answer came". If the connection breaks in the
        // middle of a body, the caller still gets the status and can tell that the request reached
        // the server.
        const bool got_response = ex.headers_done && status > 0;
        if (rc != CURLE_OK && !got_response) {
            if (auto tls = tls_failure(h, rc, errbuf[0] ? errbuf.data() : curl_easy_strerror(rc), url,
                                       std::min(left, limits_.connect)))
                return std::unexpected(TransportError{std::move(*tls)});
            const std::string detail =
                ex.repeat_refused ? std::string("connection closed without a response; the request is not sent again")
                : errbuf[0]       ? std::string(errbuf.data())
                                  : std::string(curl_easy_strerror(rc));
            return std::unexpected(
                TransportError{fmt::format("error sending request for url ({}): {}", url, detail)});
        }

        if (is_followed_redirect(static_cast<int>(status))) {
            char* location = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
            // A redirect status without a Location is returned as an ordinary response.
            if (location) {
                // With max_redirects at 3, three redirects are followed and the fourth is an
                // error.
                if (redirects >= limits_.max_redirects)
                    return std::unexpected(TransportError{fmt::format(
                        "error following redirect for url ({}): too many redirects", url)});
                // The text behind the pointer belongs to the handle and does not outlast its next
                // transfer, so it is copied.
                std::string next = location;
                // 307 and 308 keep the method, body and Content-Type, so a POST is sent as a POST
                // again to the new address.
                if (status != 307 && status != 308) {
                    // 301/302/303: the next hop is a GET without body.
                    method = "GET";
                    sends_body = false;
                    body.clear();
                    std::erase_if(headers, [](const auto& hd) { return iequals(hd.first, "Content-Type"); });
                }
                // Compared with the hop just made, not with the first URL. The headers are erased
                // from this call's own copy, so they stay away for the rest of the chain, even if
                // it leads back to the first site.
                if (origin_of(next) != origin_of(url)) {
                    // Session secrets stay with the origin they belong to.
                    std::erase_if(headers, [](const auto& hd) {
                        return iequals(hd.first, "Cookie") || iequals(hd.first, "X-CSRF-Token");
                    });
                }
                url = std::move(next);
                continue;
            }
        }

        RawResponse out;
        out.status = static_cast<int>(status);
        out.headers = std::move(ex.headers);
        char* effective = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        out.url = effective ? std::string(effective) : url;
        // An oversized, broken-off or undecodable body leaves body empty and this flag false;
        // callers need the flag to tell that from an answer that was really empty.
        out.body_readable = rc == CURLE_OK && !ex.too_large;
        if (out.body_readable) {
            if (is_gzip_encoded(out.headers)) {
                auto decoded = gunzip(ex.body);
                if (decoded)
                    out.body = std::move(*decoded);
                else
                    out.body_readable = false;
            } else {
                out.body = std::move(ex.body);
            }
        }
        return out;
    }
}

HttpResponse http_consume_logged(RawResponse response,
                                 const std::function<std::string(const std::string&)>& log_filter) {
    HttpResponse out;
    out.status = response.status;
    for (const auto& line : response.headers) {
        const std::string name = lower(line.first);
        for (const auto& other : response.headers)
            if (iequals(other.first, name)) out.headers.emplace_back(name, other.second);
    }
    // An unreadable body becomes an empty text here. The filter below changes only what is logged,
    // and the returned body keeps its full text.
    if (response.body_readable) out.body = utf8_lossy(response.body);
    // The trace line does its own expansion, so it is given the lines as received.
    log_http_rx(out.status, response.headers, log_filter ? log_filter(out.body) : out.body);
    return out;
}

std::string encode_query_value(std::string_view value) {
    ensure_curl_global_init();
    std::string out;
    // curl_easy_escape takes an int length; split longer input.
    while (!value.empty()) {
        // Escaping works byte by byte, so a cut in the middle of a character does no harm:
        // 2,500,000 bytes go as two parts of 1,048,576 and one of 402,848. The loop never passes
        // an empty part, since curl would take length 0 as a request to measure the string itself.
        const auto part = value.substr(0, 1 << 20);
        char* s = curl_easy_escape(nullptr, part.data(), static_cast<int>(part.size()));
        if (s) {
            out.append(s);
            curl_free(s);
        }
        value.remove_prefix(part.size());
    }
    return out;
}

// Returns valid UTF-8 for any input. Valid sequences are copied unchanged, and each broken one
// becomes a single U+FFFD. As that takes three bytes, the result can be longer than the input.
std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        const unsigned char b0 = byte(i);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // The lead byte gives the sequence length. Bytes that cannot start a character, such as a
        // stray 0x80 or 0xC0, keep length 0 and are replaced one at a time.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            // The narrower ranges shut out overlong forms (after E0 and F0), surrogates (after ED)
            // and values above U+10FFFF (after F4).
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // Length of the valid prefix starting at i (the maximal subpart).
        size_t k = 1;
        while (k < len && i + k < n) {
            const unsigned char b = byte(i + k);
            const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++k;
        }
        if (k == len) {
            out.append(s.substr(i, len));
        } else {
            out.append(kReplacement);
        }
        // Moves past the accepted bytes only, so the byte that broke the sequence is read again as
        // a new start: E2 82 41 gives U+FFFD and then "A". k is at least 1, so the loop always
        // advances.
        i += k;
    }
    return out;
}

// Counts code points, not bytes, and never cuts inside one: for "aé€b" and n = 2 it stops at byte
// 3 and returns "aé". The result is a view into text and is valid only as long as text is.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == n) return text.substr(0, i);
        ++count;
    }
    return text;
}

}  // namespace velmora::dxtrade
