/*
 * Carries out the HTTP side of signing in: load the start page, post the credentials, select an
 * account. Cookies from the answers are merged into the caller's CookieJar, and the login and
 * switch requests send the jar's content at the moment they are built, so the calls must run in
 * that order on one jar. The CSRF token scraped by preflight is returned to the caller, who passes
 * it to switch_account. Requests are logged before they are sent, with the password replaced and
 * secret headers masked.
 */
#include "dxtrade/auth.hpp"

#include "dxtrade/rest_answers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmora::dxtrade {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    // Empty or all-blank input ends here; substr would throw if given npos as its start.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    // For "  a b " the bounds are 2 and 4, so three characters are kept: "a b".
    return s.substr(b, e - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal would otherwise read past the end of a
    // shorter `b`.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return low(x) == low(y); });
}

HeaderList preflight_headers() {
    return {
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/"
         "*;q=0.8"},
        {"Accept-Language", std::string(kAcceptLanguage)},
        {"Accept-Encoding", std::string(kBrowserAcceptEncoding)},
        {"Sec-CH-UA", std::string(kSecChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

// The XHR header set of the login and switch requests; the CSRF token goes
// after X-Requested-With when given.
HeaderList session_headers(std::string_view base_url, const std::string* csrf_token,
                           const CookieJar& jar) {
    HeaderList h{
        {"Content-Type", std::string(kJsonContentType)},
        {"Accept", "*/*"},
        {"Accept-Language", std::string(kAcceptLanguage)},
        {"Accept-Encoding", std::string(kBrowserAcceptEncoding)},
        {"X-Requested-With", "XMLHttpRequest"},
    };
    // A null pointer leaves the header out, as login does; a pointer to an empty string still
    // sends it with an empty value.
    if (csrf_token) h.emplace_back("X-CSRF-Token", *csrf_token);
    // A separate list, because the optional token has to sit between the two fixed groups.
    HeaderList rest{
        {"Sec-CH-UA", std::string(kSecChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", std::string(base_url)},
        {"Referer", std::string(base_url) + "/"},
        {"Cookie", jar.to_header_string()},
    };
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
}

std::string login_body(std::string_view username, std::string_view password) {
    // std::map-backed object: members come out in byte order (password, username).
    nlohmann::json body{{"password", password}, {"username", username}};
    // With the replace handler, invalid UTF-8 in the input becomes U+FFFD; the default handler
    // would throw from dump.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ---- CookieJar --------------------------------------------------------------

std::string CookieJar::to_header_string() const {
    std::string out;
    // The map iterates in name order, so the header text depends on the jar's content and not on
    // the order in which cookies arrived.
    for (const auto& [name, value] : cookies_) {
        if (!out.empty()) out.append("; ");
        out.append(name).append("=").append(value);
    }
    return out;
}

void CookieJar::merge_set_cookie_header(std::string_view value) {
    const auto pair = value.substr(0, value.find(';'));
    // Splits at the first "=", so a value may contain more of them: "dx=a=b; Path=/" stores dx
    // with the value "a=b".
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    cookies_[std::string(trim(pair.substr(0, eq)))] = std::string(trim(pair.substr(eq + 1)));
}

void merge_set_cookies(CookieJar& jar, const HeaderList& headers) {
    for (const auto& [name, value] : headers)
        if (iequals(name, "set-cookie")) jar.merge_set_cookie_header(value);
}

CookieKeys cookie_keys(const CookieJar& jar) {
    // `rest` and the pieces are views into this string, so it has to outlive the loop. Splitting
    // the joined text is unambiguous because merge_set_cookie_header cuts at the first ";", so no
    // stored name or value contains one.
    const std::string header = jar.to_header_string();
    std::string list = "[";
    std::string_view rest = header;
    bool first = true;
    for (;;) {
        // With "a=1; b=2" the separator is found at 3, five characters are dropped, and "b=2" is
        // the last piece; the result is ["a", "b"] with length 8.
        const auto sep = rest.find("; ");
        const auto piece = rest.substr(0, sep);
        if (!first) list.append(", ");
        first = false;
        list.append(quote_text(piece.substr(0, piece.find('='))));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 2);
    }
    list.push_back(']');
    return {std::move(list), header.size()};
}

// ---- preflight ----------------------------------------------------------------

std::string scrape_csrf_token(std::string_view page) {
    const auto name = page.find(R"(name="csrf")");
    if (name == std::string_view::npos) return {};
    constexpr std::string_view content = R"(content=")";
    // Searches onwards from the name attribute, so a content attribute placed before it is not
    // considered.
    const auto c = page.find(content, name);
    if (c == std::string_view::npos) return {};
    const auto start = c + content.size();
    const auto end = page.find('"', start);
    // Without a closing quote the token may be cut off, so it counts as missing.
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start, end - start));
}

Result<std::string> preflight(HttpClient& client, std::string_view url, CookieJar& jar) {
    HttpRequest req{.method = "GET", .url = std::string(url), .headers = preflight_headers(), .body = {}};
    log_http_tx(req.method, req.url, req.headers, "");
    // A failed transport or an error status returns before the merge below, leaving the jar
    // unchanged.
    auto raw = client.execute(req);
    if (!raw) return std::unexpected(to_error(raw.error()));
    if (is_error_status(raw->status))
        return std::unexpected(Error::http_status(raw->status, raw->url, utf8_lossy(raw->body)));
    // The page carries the CSRF token; the trace shows it masked like the header.
    const HttpResponse resp = http_consume_logged(std::move(*raw), [](const std::string& page) {
        const std::string token = scrape_csrf_token(page);
        // An empty token would match at the same position again and again, and the loop below
        // would never end.
        if (token.empty()) return page;
        std::string masked;
        std::size_t from = 0;
        // Masks each occurrence, since the page may repeat the token outside the tag it was
        // scraped from.
        for (auto at = page.find(token); at != std::string::npos; at = page.find(token, from)) {
            masked.append(page, from, at - from).append("***");
            from = at + token.size();
        }
        return masked.append(page, from);
    });
    merge_set_cookies(jar, resp.headers);
    return scrape_csrf_token(resp.body);
}

// ---- login --------------------------------------------------------------------

Result<void> login(HttpClient& client, std::string_view base_url, std::string_view username,
                   std::string_view password, CookieJar& jar) {
    HttpRequest req{.method = "POST",
                    .url = std::string(base_url) + "/api/auth/login",
                    .headers = session_headers(base_url, nullptr, jar),
                    .body = login_body(username, password)};
    // The body is built a second time with a placeholder, so the trace shows the same JSON shape
    // without the password.
    log_http_tx(req.method, req.url, req.headers, login_body(username, "***"));
    auto raw = client.execute(req);
    if (!raw) return std::unexpected(to_error(raw.error()));
    if (is_error_status(raw->status))
        return std::unexpected(Error::http_status(raw->status, raw->url, utf8_lossy(raw->body)));
    const HttpResponse resp = http_consume_logged(std::move(*raw));
    // Merged before the answer is judged, so the jar takes these cookies even when the body
    // reports a refused login.
    merge_set_cookies(jar, resp.headers);

    // A status below 400 is not enough; the body decides whether the login succeeded.
    return read_login_answer(resp.body);
}

// ---- account switch -------------------------------------------------------------

Result<void> switch_account(HttpClient& client, std::string_view base_url,
                            std::string_view csrf_token, std::string_view account_id,
                            CookieJar& jar) {
    // An owned copy, because session_headers takes a pointer to a std::string.
    const std::string token(csrf_token);
    // The account id travels encoded in the query string, and the POST body stays empty.
    HttpRequest req{.method = "POST",
                    .url = fmt::format("{}/api/accounts/switch?accountId={}", base_url,
                                       encode_query_value(account_id)),
                    .headers = session_headers(base_url, &token, jar),
                    .body = {}};
    log_http_tx(req.method, req.url, req.headers, "");
    auto raw = client.execute(req);
    if (!raw) return std::unexpected(to_error(raw.error()));
    // `raw` is moved from here, so the status check below reads `resp`. Unlike login, the cookies
    // are merged before that check, so a refused switch still updates the jar.
    const HttpResponse resp = http_consume_logged(std::move(*raw));
    merge_set_cookies(jar, resp.headers);
    // A refused switch leaves the server on the old account: orders sized for
    // the new one must not go out there, so it is a failure with the server's text.
    if (is_error_status(resp.status)) {
        log_line(fmt::format("[auth] switch_account got {} for account {}: {}", resp.status, account_id,
                             resp.body));
        return std::unexpected(Error::http_status(resp.status, req.url, resp.body));
    }
    return {};
}

}  // namespace velmora::dxtrade
