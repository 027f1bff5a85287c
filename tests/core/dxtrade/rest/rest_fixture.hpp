#pragma once
// Shared helpers of the DXtrade REST tests: a handle pointed at a scripted
// loopback server, stderr capture, and the expected browser header values.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>

#include "../../../support/http_server.hpp"

// Tests name only the fields a case is about; g++ 12 would warn for the rest.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "dxtrade/handle.hpp"
#include "dxtrade/rest_answers.hpp"

namespace velmora::test {

inline constexpr const char* kSecChUa =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr const char* kPlatform = R"("Linux")";

struct HandleOptions {
    std::string csrf_token = "csrf-1";
    std::string tracking_id = "T";
    std::optional<std::string> route;
    std::optional<std::string> account = "A1";
    std::map<std::string, std::string> cookies;
    dxtrade::HttpClient::Limits limits{};
};

inline std::shared_ptr<dxtrade::DxTradeHandle> make_handle(const std::string& base_url,
                                                           HandleOptions o = {}) {
    dxtrade::DxTradeHandle::Session s;
    s.base_url = base_url;
    s.csrf_token = o.csrf_token;
    s.tracking_id = o.tracking_id;
    s.default_stock_route = o.route;
    s.client = std::make_shared<dxtrade::HttpClient>(o.limits);
    s.jar = std::make_shared<dxtrade::Locked<dxtrade::CookieJar>>();
    for (const auto& [n, v] : o.cookies) s.jar->value.merge_set_cookie_header(n + "=" + v);
    s.current_account = std::make_shared<dxtrade::Locked<std::optional<std::string>>>();
    s.current_account->value = o.account;
    return std::make_shared<dxtrade::DxTradeHandle>(std::move(s));
}

// A loopback URL on which nothing listens.
inline std::string closed_base_url() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    return "http://127.0.0.1:" + std::to_string(port);
}

// Redirects standard error (fd 2) into a temporary file while alive.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() { restore(); }
    // Stops capturing and returns everything written meanwhile.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    FILE* file_ = nullptr;
};

inline Headers xhr_headers(const std::string& base_url, const std::string& csrf,
                           const std::string& tracking, const std::string& cookie) {
    return {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", csrf},
        {"X-Atmosphere-tracking-id", tracking},
        {"Sec-CH-UA", kSecChUa},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", kPlatform},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", base_url},
        {"Referer", base_url + "/"},
        {"Cookie", cookie},
    };
}

// The headers the program set: everything but what the HTTP client adds on
// its own (Host, User-Agent, the body length).
inline Headers program_headers(const RecordedRequest& r) {
    return r.headers_without({"Host", "User-Agent", "Content-Length"});
}

// Replaces the random request id of a body with a fixed text.
inline std::string with_request_id(const std::string& body, const std::string& id) {
    return std::regex_replace(body, std::regex(R"("requestId":"gwt-uid-\d{4}-[^"]*")"),
                              "\"requestId\":\"" + id + "\"");
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace velmora::test
