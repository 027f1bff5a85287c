// Start page, login and account switch against a scripted server.

#include <thread>

#include "rest_fixture.hpp"

namespace velmora::test {
namespace {

using dxtrade::CookieJar;
using dxtrade::HttpClient;

// The viewport tag stands first on purpose: it also has a content attribute, so a scraper that
// took the first content it met would return "width=device-width" instead of "tok-123".
const char* kStartPage =
    R"(<html><head><meta name="viewport" content="width=device-width">)"
    R"(<meta name="csrf" content="tok-123"></head></html>)";

TEST(Preflight, LoadsTheStartPageLikeABrowserNavigation) {
    ScriptedHttpServer server;
    // The page is gzipped, so finding the token below also proves that the body was decoded before
    // it was scraped.
    server.enqueue(ScriptedResponse::text(200, kStartPage).set_cookie("JSESSIONID=s1; Path=/; HttpOnly").gzipped());
    HttpClient client;
    CookieJar jar;
    auto token = dxtrade::preflight(client, server.base_url(), jar);
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(*token, "tok-123");
    EXPECT_EQ(jar.to_header_string(), "JSESSIONID=s1");

    const auto req = server.request(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/");
    // The lists are compared for equality, so an additional header fails the test just as a
    // missing or changed one does.
    const Headers want = {
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", kSecChUa},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", kPlatform},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
    EXPECT_EQ(program_headers(req), want);
    // The comparison above takes both values from the constants, so the lengths are pinned
    // separately: a quote or space lost from a constant would change the count.
    EXPECT_EQ(std::string(kSecChUa).size(), 65u);
    EXPECT_EQ(std::string(kPlatform).size(), 7u);
}

TEST(Preflight, ScrapesTheCsrfToken) {
    // The scraper reports "no token" as an empty string, the same result as an empty content
    // attribute. The match on the name is case-sensitive, so "CSRF" finds nothing. The content is
    // looked for after the name: in the second case "x" stands before it and is passed over, and
    // "after" is returned. A value without its closing quote yields "" rather than the rest of the
    // page.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kStartPage, "tok-123"},
        {R"(<meta content="x" name="csrf" data-a="1" content="after">)", "after"},
        {R"(<meta name="csrf" content="">)", ""},
        {R"(<meta name="CSRF" content="upper">)", ""},
        {R"(<meta name="csrf">)", ""},
        {R"(<meta name="csrf" content="unterminated)", ""},
        {"", ""},
    };
    for (const auto& [page, token] : cases) EXPECT_EQ(dxtrade::scrape_csrf_token(page), token) << page;
}

TEST(Preflight, ErrorStatusAndTransportFailure) {
    ScriptedHttpServer server;
    // The answer arrives complete, yet preflight turns the 503 into an error whose text joins the
    // status, the URL with its "/" and the body.
    server.enqueue(ScriptedResponse::text(503, "down for maintenance").set_cookie("x=1"));
    HttpClient client;
    CookieJar jar;
    auto r = dxtrade::preflight(client, server.base_url(), jar);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "HTTP error: HTTP 503 from " + server.base_url() + "/: down for maintenance");

    auto dead = dxtrade::preflight(client, closed_base_url(), jar);
    ASSERT_FALSE(dead);
    // A refused connection has the same kind as an error status gets in account switching, so the
    // kind alone does not tell the two apart.
    EXPECT_EQ(dead.error().kind(), Error::Kind::Http);
}

TEST(Preflight, CookiesOfARedirectReachLaterRequests) {
    ScriptedHttpServer server;
    // Replies are tied to paths here because the client requests /app by itself while preflight is
    // still running. The lb cookie is set on the first hop alone, which lets the checks below tell
    // the client's own cookie store from the caller's jar.
    server.enqueue_for("/", ScriptedResponse::redirect(302, "/app").set_cookie("lb=node7; Path=/"));
    server.enqueue_for("/app", ScriptedResponse::text(200, kStartPage).set_cookie("JSESSIONID=s1"));
    server.enqueue_for("/api/auth/login", ScriptedResponse::json(200, R"({"loginInfoTO":{"successful":true}})"));
    HttpClient client;
    CookieJar jar;
    ASSERT_TRUE(dxtrade::preflight(client, server.base_url(), jar));
    EXPECT_EQ(jar.to_header_string(), "JSESSIONID=s1") << "the jar takes the final answer's cookies";
    ASSERT_TRUE(dxtrade::login(client, server.base_url(), "u", "p", jar));

    const auto login = server.requests_for("/api/auth/login").at(0);
    const auto cookies = login.header_values("Cookie");
    // The size check is fatal because both entries are indexed next. JSESSIONID goes out twice:
    // once from the client's store, which also kept lb from the redirect, and once from the jar.
    // The first line is searched piece by piece, so the order of its cookies does not matter; the
    // second must equal the jar's text.
    ASSERT_EQ(cookies.size(), 2u) << "the client's own cookie line plus the program's";
    EXPECT_NE(cookies[0].find("lb=node7"), std::string::npos) << cookies[0];
    EXPECT_NE(cookies[0].find("JSESSIONID=s1"), std::string::npos) << cookies[0];
    EXPECT_EQ(cookies[1], "JSESSIONID=s1");
}

TEST(Login, PostsCompactCredentialsWithTheXhrHeaders) {
    ScriptedHttpServer server;
    server.enqueue(ScriptedResponse::json(200, R"({"loginInfoTO":{"successful":true},"x":1})").set_cookie("dx=after"));
    HttpClient client;
    CookieJar jar;
    jar.merge_set_cookie_header("JSESSIONID=s1");
    StderrCapture err;
    // The quotes and the backslash in the credentials force the request body and the masked log
    // line to cope with JSON escaping.
    auto r = dxtrade::login(client, server.base_url(), "trader\"1", "s3cr\"et\\PW", jar);
    const std::string log = err.text();
    ASSERT_TRUE(r) << r.error().to_string();
    // Login adds the reply's cookies to the jar it was given; the cookie from before the login
    // stays.
    EXPECT_EQ(jar.to_header_string(), "JSESSIONID=s1; dx=after");

    const auto req = server.request(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/auth/login");
    // The text is compared, not the parsed JSON, so key order (password before username) and the
    // absence of spaces are part of the expectation.
    EXPECT_EQ(req.body, R"({"password":"s3cr\"et\\PW","username":"trader\"1"})");
    Headers want = xhr_headers(server.base_url(), "", "", "JSESSIONID=s1");
    // Login is called without a CSRF token or tracking id, and the two headers must be absent
    // rather than empty. The expected set is therefore the full XHR set with both removed.
    std::erase_if(want, [](const auto& h) {
        return h.first == "X-CSRF-Token" || h.first == "X-Atmosphere-tracking-id";
    });
    EXPECT_EQ(program_headers(req), want);

    // The password is searched for in two pieces, since the quote and backslash between them could
    // appear in the log with varying levels of escaping and hide a leak from a search for the
    // whole string.
    EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
    EXPECT_EQ(log.find("PW"), std::string::npos) << log;
    // The body is escaped a second time for the log: trader"1 is trader\"1 in the JSON and
    // trader\\\"1 in the trace.
    EXPECT_NE(log.find(R"(text="{\"password\":\"***\",\"username\":\"trader\\\"1\"}")"), std::string::npos) << log;
}

TEST(Login, AnswersThatFail) {
    struct Case {
        int status;
        std::string body;
        std::string error_prefix;
    };
    ScriptedHttpServer server;
    const std::string url = server.base_url() + "/api/auth/login";
    // Status 200 is not enough: "successful" has to be the boolean true, so the string "true", a
    // missing field and a reply that is not an object all fail. A rejected JSON reply is quoted in
    // the message re-indented by two spaces, while the 401 body is quoted as received.
    const std::vector<Case> cases = {
        {401, R"({"error":"bad credentials"})", "HTTP error: HTTP 401 from " + url + R"(: {"error":"bad credentials"})"},
        {200, R"({"loginInfoTO":{"successful":"true"}})",
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}"},
        {200, R"({"loginInfoTO":{}})", "login failed: Login failed: {\n  \"loginInfoTO\": {}\n}"},
        {200, "[1]", "login failed: Login failed: [\n  1\n]"},
        {200, "<html>login</html>", "login failed: Failed to parse login response: "},
    };
    HttpClient client;
    for (const auto& c : cases) {
        server.enqueue(ScriptedResponse::text(c.status, c.body));
        // Each case gets a new jar, so no cookie from one attempt can be sent from the jar in the
        // next.
        CookieJar jar;
        auto r = dxtrade::login(client, server.base_url(), "u", "p", jar);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().to_string().substr(0, c.error_prefix.size()), c.error_prefix) << r.error().to_string();
        // This picks out the HTML case. The parser's own wording is not pinned; something has to
        // follow the prefix.
        if (c.body.starts_with("<")) {
            EXPECT_GT(r.error().to_string().size(), c.error_prefix.size()) << "the reader's error text follows";
        }
    }
}

TEST(SwitchAccount, PostsWithoutBodyAndFailsOnAnErrorStatusWithTheServersText) {
    ScriptedHttpServer server;
    // The refusal sets a cookie to show that the jar is updated even when the call returns an
    // error.
    server.enqueue(ScriptedResponse::text(403, "not yours").set_cookie("sw=1"));
    HttpClient client;
    CookieJar jar;
    jar.merge_set_cookie_header("JSESSIONID=s1");
    StderrCapture err;
    auto r = dxtrade::switch_account(client, server.base_url(), "tok", "A 1&x#", jar);
    const std::string log = err.text();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Http);
    // The account id is percent-encoded for the URL: "A 1&x#" becomes A%201%26x%23. Unencoded, the
    // "&" would start another parameter and the "#" would end the query. The log line checked
    // below shows the id as it was passed in.
    EXPECT_EQ(r.error().to_string(),
              "HTTP error: HTTP 403 from " + server.base_url() + "/api/accounts/switch?accountId=A%201%26x%23: not yours");
    EXPECT_EQ(jar.to_header_string(), "JSESSIONID=s1; sw=1");
    EXPECT_NE(log.find("[auth] switch_account got 403 for account A 1&x#: not yours\n"), std::string::npos) << log;

    const auto req = server.request(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/accounts/switch?accountId=A%201%26x%23");
    EXPECT_EQ(req.body, "");
    Headers want = xhr_headers(server.base_url(), "tok", "", "JSESSIONID=s1");
    // Unlike login, the switch sends the CSRF token, so just the tracking header is taken out of
    // the expected set.
    std::erase_if(want, [](const auto& h) { return h.first == "X-Atmosphere-tracking-id"; });
    EXPECT_EQ(program_headers(req), want);

    auto dead = dxtrade::switch_account(client, closed_base_url(), "tok", "A1", jar);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().kind(), Error::Kind::Http);
}

TEST(SwitchAccount, HandleSetsTheCurrentAccountOnlyWhenTheRequestWentThrough) {
    ScriptedHttpServer server;
    server.enqueue(ScriptedResponse::text(500, "oops"));
    auto handle = make_handle(server.base_url(), {.account = "A1"});
    auto refused = handle->switch_account("B2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "HTTP error: HTTP 500 from " + server.base_url() + "/api/accounts/switch?accountId=B2: oops");
    EXPECT_EQ(handle->current_account(), "A1") << "a refused switch leaves the account as it was";

    server.enqueue(ScriptedResponse::text(200, "{}"));
    ASSERT_TRUE(handle->switch_account("B2"));
    EXPECT_EQ(handle->current_account(), "B2");

    // The same rule is checked for a request that gets no answer at all: the account stays "A1".
    auto dead = make_handle(closed_base_url(), {.account = "A1"});
    ASSERT_FALSE(dead->switch_account("B2"));
    EXPECT_EQ(dead->current_account(), "A1");
}

TEST(SwitchAccount, HandleHoldsTheJarForTheWholeExchange) {
    ScriptedHttpServer server;
    // The delay keeps the switch unanswered long enough for the second request to be started
    // meanwhile.
    server.enqueue_for("/api/accounts/switch",
                       ScriptedResponse::text(200, "{}").set_cookie("acct=B2").with_delay(std::chrono::milliseconds(300)));
    auto handle = make_handle(server.base_url(), {.cookies = {{"JSESSIONID", "s1"}}});
    std::thread switcher([&] { ASSERT_TRUE(handle->switch_account("B2")); });
    // Once the server has seen the switch request, the switching thread is known to be inside its
    // exchange. Without this wait the other request could go first and would rightly lack the acct
    // cookie.
    ASSERT_TRUE(server.wait_for_requests(1));
    // Sent while the switch is in flight: must wait for it and carry its cookie.
    auto other = handle->http_send_logged("GET", server.base_url() + "/api/other", "");
    switcher.join();
    ASSERT_TRUE(other);
    const auto req = server.requests_for("/api/other").at(0);
    // The last Cookie line is the jar's; the client's own line comes before it and could hold
    // acct=B2 too, so it would prove nothing about the jar.
    EXPECT_EQ(req.header_values("Cookie").back(), "JSESSIONID=s1; acct=B2");
}

}  // namespace
}  // namespace velmora::test
