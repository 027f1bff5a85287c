// The handle's common REST path: header set, cookies, wire trace and masking.

#include "rest_fixture.hpp"

namespace velmora::test {
namespace {

TEST(HttpSendLogged, SendsTheXhrHeaderSetInOrder) {
    ScriptedHttpServer server;
    server.enqueue(ScriptedResponse::json(200, R"({"ok":1})"));
    // The base URL is passed with two trailing slashes, and the handle must strip both; otherwise
    // paths appended to base_url() would contain a run of slashes.
    auto handle = make_handle(server.base_url() + "//", {.csrf_token = "tok-9",
                                                          .tracking_id = "0f3c",
                                                          .cookies = {{"JSESSIONID", "s1"}, {"dx", "v2"}}});
    EXPECT_EQ(handle->base_url(), server.base_url());
    auto r = handle->http_send_logged("POST", server.base_url() + "/api/x", R"({"a":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":1})");

    const auto req = server.request(0);
    EXPECT_EQ(req.body, R"({"a":1})");
    EXPECT_EQ(program_headers(req), xhr_headers(server.base_url(), "tok-9", "0f3c", "JSESSIONID=s1; dx=v2"));
}

TEST(HttpSendLogged, EmptySessionValuesAreStillSent) {
    ScriptedHttpServer server;
    // Here an empty token and tracking id still go out as headers with empty values, in contrast
    // to login, which leaves the two headers out.
    auto handle = make_handle(server.base_url(), {.csrf_token = "", .tracking_id = ""});
    ASSERT_TRUE(handle->http_send_logged("GET", server.base_url() + "/q", ""));
    EXPECT_EQ(program_headers(server.request(0)), xhr_headers(server.base_url(), "", "", ""));
}

TEST(HttpSendLogged, ErrorStatusIsAReplyAndItsCookiesAreMerged) {
    ScriptedHttpServer server;
    server.enqueue(ScriptedResponse::text(401, "expired").set_cookie("JSESSIONID=s2; Path=/").set_cookie("new=1"));
    auto handle = make_handle(server.base_url(), {.cookies = {{"JSESSIONID", "s1"}}});
    auto r = handle->http_send_logged("GET", server.base_url() + "/x", "");
    // On this path a 401 is a successful result that carries the status, unlike in preflight,
    // login and switch_account, so callers have to look at the status themselves.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "expired");
    // The jar is shared and guarded by its own mutex, which must be held to read the value. Taking
    // it here works because http_send_logged has released it by the time it returns.
    std::lock_guard lk(handle->jar()->mutex);
    EXPECT_EQ(handle->jar()->value.to_header_string(), "JSESSIONID=s2; new=1");
}

TEST(HttpSendLogged, DeleteSendsNoBodyButTracesIt) {
    // Nothing is queued, so the server answers both requests with its default reply; the count of
    // status=200 lines at the end relies on that.
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());
    StderrCapture err;
    // The trace shows the body the caller passed, not what went out: "payload" is logged although
    // the server receives an empty body.
    ASSERT_TRUE(handle->http_send_logged("DELETE", server.base_url() + "/d", "payload"));
    ASSERT_TRUE(handle->http_send_logged("GET", server.base_url() + "/g", ""));
    const std::string log = err.text();
    EXPECT_EQ(server.request(0).method, "DELETE");
    EXPECT_EQ(server.request(0).body, "");
    EXPECT_NE(log.find("[wire/http-tx] method=DELETE url=" + server.base_url() + "/d headers=["), std::string::npos);
    // Cookie is the last header in the trace, so this one search ties the masked value to the body
    // text that follows it. The value is masked even though the jar is empty.
    EXPECT_NE(log.find(R"(Cookie="***"] text="payload")"), std::string::npos) << log;
    EXPECT_NE(log.find("[wire/http-tx] method=GET url=" + server.base_url() + "/g"), std::string::npos);
    EXPECT_NE(log.find(R"(Cookie="***"] <no-body>)"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "[wire/http-rx] status=200 headers=["), 2u) << log;
}

TEST(HttpSendLogged, TransportFailureIsAnHttpError) {
    auto handle = make_handle(closed_base_url());
    auto r = handle->http_send_logged("GET", handle->base_url() + "/x", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Http);
    // The wording comes from the transport layer, so the test requires some text without fixing
    // it.
    EXPECT_FALSE(r.error().detail().empty());
}

// Nothing secret reaches standard error across a whole session's worth of
// requests: start page (CSRF token), login (password), REST calls with cookies
// (request and answer), and the short-locate cookie-keys line, which names the
// cookies.
TEST(Masking, SecretsNeverReachTheLogButCookieNamesDo) {
    ScriptedHttpServer server;
    // The planted values are distinctive words, and the three cookie values share the stem
    // COOKIESECRET, so a single search in the loop below covers them all.
    server.enqueue_for("/", ScriptedResponse::text(200, R"(<meta name="csrf" content="CSRFSECRET">)")
                                .set_cookie("JSESSIONID=COOKIESECRET1; HttpOnly"));
    server.enqueue_for("/api/auth/login", ScriptedResponse::json(200, R"({"loginInfoTO":{"successful":true}})")
                                              .set_cookie("DXSESSION=COOKIESECRET2"));
    server.enqueue_for("/api/shortlocate/issue",
                       ScriptedResponse::json(200, "{}").set_cookie("ROTATED=COOKIESECRET3"));

    // The capture has to begin before the first request; otherwise the traces of the start page
    // and login would escape the check.
    StderrCapture err;
    dxtrade::HttpClient client;
    dxtrade::CookieJar jar;
    auto token = dxtrade::preflight(client, server.base_url(), jar);
    ASSERT_TRUE(token);
    ASSERT_TRUE(dxtrade::login(client, server.base_url(), "trader", "PASSWORDSECRET", jar));
    // The session moves from the free functions to the handle here: the scraped token and a copy
    // of the jar's cookies become its starting state.
    auto handle = make_handle(server.base_url(), {.csrf_token = *token,
                                                  .cookies = {jar.cookies().begin(), jar.cookies().end()}});
    ASSERT_TRUE(handle->request_short_locate("XYZ", 100, "LOCATE1"));
    ASSERT_TRUE(handle->switch_account("A2"));
    // This comes last so that it lists the ROTATED cookie, which the short-locate reply added.
    handle->log_cookie_keys();
    const std::string log = err.text();

    for (const char* secret : {"CSRFSECRET", "COOKIESECRET", "PASSWORDSECRET"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " leaked:\n" << log;
    // Two names mean the line was written before the short-locate reply was merged; the list with
    // three names below was written after it.
    EXPECT_NE(log.find(R"([sls] Cookie keys: ["DXSESSION", "JSESSIONID"] (len=)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(["DXSESSION", "JSESSIONID", "ROTATED"])"), std::string::npos) << log;
    // These checks keep the secrecy test honest: the secrets must be missing because they were
    // masked, not because the requests went unlogged.
    EXPECT_NE(log.find(R"(X-CSRF-Token="***")"), std::string::npos);
    EXPECT_NE(log.find(R"(set-cookie="***")"), std::string::npos);
    EXPECT_NE(log.find(R"(\"password\":\"***\")"), std::string::npos);
}

TEST(DxTradeHandle, InterfaceDefaultsNeedNoNetwork) {
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());
    // The calls go through the base interface, as broker-neutral code would make them.
    BrokerHandle& broker = *handle;
    EXPECT_EQ(broker.broker_name(), "dxtrade");
    auto orders = broker.get_orders();
    ASSERT_TRUE(orders);
    EXPECT_TRUE(orders->empty());
    auto positions = broker.get_positions();
    ASSERT_TRUE(positions);
    EXPECT_TRUE(positions->empty());
    broker.disconnect();
    // The server is running and reachable, so a request made by one of the calls above, disconnect
    // included, would have been counted.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(handle->allow_live());
}

}  // namespace
}  // namespace velmora::test
