/*
 * Sends the REST calls of a logged-in web session and draws random UUIDs and request ids. A call
 * copies the cookies out of the shared jar under its lock, sends without the lock, then takes the
 * lock again to merge what the answer set, so parallel calls do not wait for one another's network
 * time. The account switch works differently: it keeps the jar locked until its exchange is over
 * and only then records the new account.
 */
#include "dxtrade/handle.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <random>

namespace velmora::dxtrade {

namespace {

std::array<unsigned char, 16> random_uuid_bytes() {
    std::array<unsigned char, 16> b{};
    // RAND_bytes reports success with 1. On any other result the whole buffer is filled again from
    // std::random_device.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // The two fixed fields take 6 bits and leave 122 random: 0xA7 in byte 6 becomes 0x47, and 0xFF
    // in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return b;
}

std::string uuid_text(const std::array<unsigned char, 16>& b) {
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give hex groups of 8-4-4-4-12, the 36 characters
        // reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        fmt::format_to(std::back_inserter(s), "{:02x}", b[i]);
    }
    return s;
}

}  // namespace

std::string random_uuid_v4() { return uuid_text(random_uuid_bytes()); }

std::string DxTradeHandle::request_id(std::string_view suffix) {
    // The UUID's 16 bytes as one big-endian 128-bit number, modulo 9000.
    unsigned remainder = 0;
    // Reducing at each byte keeps the value below 2,304,000, so it cannot overflow. A remainder of
    // 40 followed by byte 5 gives 10245, which becomes 1245.
    for (unsigned char byte : random_uuid_bytes()) remainder = (remainder * 256 + byte) % 9000;
    return fmt::format("gwt-uid-{}-{}", remainder + 1000, suffix);
}

DxTradeHandle::DxTradeHandle(Session s)
    : base_url_(std::move(s.base_url)),
      csrf_token_(std::move(s.csrf_token)),
      tracking_id_(std::move(s.tracking_id)),
      default_stock_route_(std::move(s.default_stock_route)),
      client_(s.client ? std::move(s.client) : std::make_shared<HttpClient>()),
      jar_(s.jar ? std::move(s.jar) : std::make_shared<Locked<CookieJar>>()),
      current_account_(s.current_account ? std::move(s.current_account)
                                         : std::make_shared<Locked<std::optional<std::string>>>()),
      allow_live_(s.allow_live) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

HeaderList DxTradeHandle::request_headers(std::string cookie_header) const {
    return {
        {"Content-Type", std::string(kJsonContentType)},
        {"Accept", "*/*"},
        {"Accept-Language", std::string(kAcceptLanguage)},
        {"Accept-Encoding", std::string(kBrowserAcceptEncoding)},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", csrf_token_},
        {"X-Atmosphere-tracking-id", tracking_id_},
        {"Sec-CH-UA", std::string(kSecChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", base_url_},
        {"Referer", base_url_ + "/"},
        {"Cookie", std::move(cookie_header)},
    };
}

Result<HttpReply> DxTradeHandle::http_send_logged(std::string_view method, const std::string& url,
                                                  std::string_view body) const {
    std::string cookie_header;
    {
        std::lock_guard lk(jar_->mutex);
        cookie_header = jar_->value.to_header_string();
    }
    HttpRequest req{.method = std::string(method),
                    .url = url,
                    .headers = request_headers(std::move(cookie_header)),
                    .body = std::string(body)};
    log_http_tx(req.method, req.url, req.headers, body);
    auto raw = client_->execute(req);
    if (!raw) return std::unexpected(to_error(raw.error()));
    HttpResponse resp = http_consume_logged(std::move(*raw));
    {
        // Merged for any HTTP status, as an error answer can set cookies too. After a transport
        // failure the jar stays as it was.
        std::lock_guard lk(jar_->mutex);
        merge_set_cookies(jar_->value, resp.headers);
    }
    return HttpReply{resp.status, std::move(resp.body)};
}

void DxTradeHandle::log_cookie_keys() const {
    CookieKeys keys;
    {
        std::lock_guard lk(jar_->mutex);
        keys = cookie_keys(jar_->value);
    }
    log_always(fmt::format("[sls] Cookie keys: {} (len={})", keys.list, keys.header_length));
}

Result<void> DxTradeHandle::switch_account(const std::string& account_id) {
    {
        std::lock_guard lk(jar_->mutex);
        // The qualified name picks the free function; the plain name would find this member. On
        // failure the current account keeps its old value.
        auto done = dxtrade::switch_account(*client_, base_url_, csrf_token_, account_id, jar_->value);
        if (!done) return done;
    }
    set_current_account(account_id);
    return {};
}

}  // namespace velmora::dxtrade
