// The HTTP client under the connector: default headers, body decoding and
// limits, redirects with their cookies, failures, and concurrent use.

#include <thread>

#include "rest_fixture.hpp"

namespace velmora::test {
namespace {

using dxtrade::HttpClient;
using dxtrade::HttpRequest;

HttpRequest get(const std::string& url, HeaderList headers = {}) {
    return HttpRequest{.method = "GET", .url = url, .headers = std::move(headers), .body = {}};
}

TEST(HttpClient, AddsBrowserDefaultsOnlyWhereTheRequestSetsNone) {
    ScriptedHttpServer server;
    HttpClient client;
    ASSERT_TRUE(client.execute(get(server.base_url() + "/a")));
    // A header given by the caller replaces the default instead of being added next to it, which
    // is why the checks below compare the complete list of values.
    ASSERT_TRUE(client.execute(get(server.base_url() + "/b", {{"Accept", "text/html"}, {"Range", "bytes=0-1"}})));
    ASSERT_TRUE(client.execute(get(server.base_url() + "/c", {{"X-Empty", ""}, {"Accept-Encoding", "br"}})));

    const auto a = server.request(0);
    EXPECT_EQ(a.header_values("User-Agent"),
              std::vector<std::string>{std::string(dxtrade::kUserAgent)});
    EXPECT_EQ(a.header_values("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(a.header_values("Accept-Encoding"), std::vector<std::string>{"gzip"});
    EXPECT_FALSE(a.has_header("Cookie"));
    EXPECT_FALSE(a.has_header("Expect"));

    const auto b = server.request(1);
    EXPECT_EQ(b.header_values("Accept"), std::vector<std::string>{"text/html"});
    // A byte range cuts the encoded data, and a slice of a gzip stream cannot in general be
    // unpacked, so compression is not requested here.
    EXPECT_FALSE(b.has_header("Accept-Encoding")) << "no gzip default next to a Range header";

    const auto c = server.request(2);
    EXPECT_EQ(c.header_values("X-Empty"), std::vector<std::string>{""}) << "empty values are sent, not dropped";
    EXPECT_EQ(c.header_values("Accept-Encoding"), std::vector<std::string>{"br"});
}

TEST(HttpClient, RefusesHeaderValuesThatWouldInjectLines) {
    ScriptedHttpServer server;
    HttpClient client;
    // The CR LF in the value would end the header line and start a second header, X-Evil. The
    // client refuses before sending, as the request count of zero shows, and keeps the value out
    // of the error because such a header can hold a token.
    auto r = client.execute(get(server.base_url(), {{"X-CSRF-Token", "a\r\nX-Evil: 1"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.find("a\r\n"), std::string::npos) << "the value itself is not echoed";
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, MethodsAndBodies) {
    ScriptedHttpServer server;
    HttpClient client;
    // Each method is given the same body, so differences at the server come from the method alone.
    for (const char* m : {"GET", "DELETE", "POST", "PUT", "PATCH"})
        ASSERT_TRUE(client.execute(HttpRequest{.method = m, .url = server.base_url() + "/m", .headers = {}, .body = "B"}));
    ASSERT_TRUE(client.execute(HttpRequest{.method = "POST", .url = server.base_url() + "/m", .headers = {}, .body = ""}));
    const auto reqs = server.requests();
    const std::vector<std::pair<std::string, std::string>> seen = {
        {reqs[0].method, reqs[0].body}, {reqs[1].method, reqs[1].body}, {reqs[2].method, reqs[2].body},
        {reqs[3].method, reqs[3].body}, {reqs[4].method, reqs[4].body}, {reqs[5].method, reqs[5].body}};
    // GET and DELETE drop their body without an error. The fifth request, made as PATCH, is
    // expected to arrive as a GET that still carries its body.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"GET", ""}, {"DELETE", ""}, {"POST", "B"}, {"PUT", "B"}, {"GET", "B"}, {"POST", ""}};
    EXPECT_EQ(seen, want);
    // A POST with an empty body still states a length of 0, so the server need not guess whether a
    // body follows.
    EXPECT_EQ(reqs[5].header("Content-Length"), "0");
}

TEST(HttpClient, DecodesGzipAndPassesOtherEncodingsThrough) {
    ScriptedHttpServer server;
    HttpClient client;
    const std::string text = R"({"answer":"packed"})";
    // The four replies are used up in this order, one for each execute call below.
    server.enqueue(ScriptedResponse::json(200, text).gzipped());
    // "x-gzip" is the older name for the same format and must be decoded likewise.
    server.enqueue(ScriptedResponse::text(200, gzip_compress(text)).header("Content-Encoding", "x-gzip"));
    // The client does not unpack br, so a caller that asks for it receives the raw bytes. The \x80
    // escape ends before "raw" because "r" is not a hex digit.
    server.enqueue(ScriptedResponse::text(200, "\x0b\x02\x80raw").header("Content-Encoding", "br"));
    server.enqueue(ScriptedResponse::text(200, "not gzip at all").header("Content-Encoding", "gzip"));

    auto gz = client.execute(get(server.base_url()));
    ASSERT_TRUE(gz);
    EXPECT_TRUE(gz->body_readable);
    EXPECT_EQ(gz->body, text);
    auto xgz = client.execute(get(server.base_url()));
    ASSERT_TRUE(xgz);
    EXPECT_EQ(xgz->body, text);
    auto br = client.execute(get(server.base_url()));
    ASSERT_TRUE(br);
    EXPECT_EQ(br->body, "\x0b\x02\x80raw");
    auto broken = client.execute(get(server.base_url()));
    // A body that cannot be unpacked does not fail the request: the status stays usable,
    // body_readable turns false, and consuming the response yields an empty body.
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 200);
    EXPECT_FALSE(broken->body_readable);
    EXPECT_EQ(dxtrade::http_consume_logged(std::move(*broken)).body, "");
}

TEST(HttpClient, UnreadableBodiesBecomeEmptyButKeepStatusAndHeaders) {
    ScriptedHttpServer server;
    HttpClient client;
    // Cut off after 5 of 100 promised bytes.
    server.enqueue(ScriptedResponse::raw_bytes(
        "HTTP/1.1 502 Bad Gateway\r\nSet-Cookie: s=1\r\nContent-Length: 100\r\n\r\nshort"));
    // Over the 10 MiB limit, and exactly at it.
    server.enqueue(ScriptedResponse::text(200, std::string(dxtrade::kMaxBodyBytes + 1, 'x')));
    server.enqueue(ScriptedResponse::text(200, std::string(dxtrade::kMaxBodyBytes, 'y')));

    auto cut = client.execute(get(server.base_url()));
    // The header block arrived whole, so the call succeeds and keeps status 502 and the cookie
    // although the body broke off.
    ASSERT_TRUE(cut) << cut.error().text;
    EXPECT_EQ(cut->status, 502);
    EXPECT_FALSE(cut->body_readable);
    const auto consumed = dxtrade::http_consume_logged(std::move(*cut));
    EXPECT_EQ(consumed.body, "");
    // Consuming turns header names to lower case; the raw response keeps the spelling the server
    // used.
    EXPECT_EQ(consumed.headers, (HeaderList{{"set-cookie", "s=1"}, {"content-length", "100"}}));

    auto big = client.execute(get(server.base_url()));
    ASSERT_TRUE(big);
    EXPECT_FALSE(big->body_readable);
    // An oversized body is dropped as a whole, not cut at the limit.
    EXPECT_EQ(big->body, "");
    auto limit = client.execute(get(server.base_url()));
    ASSERT_TRUE(limit);
    // The limit is inclusive: kMaxBodyBytes bytes pass, one more does not.
    EXPECT_TRUE(limit->body_readable);
    EXPECT_EQ(limit->body.size(), dxtrade::kMaxBodyBytes);
}

TEST(HttpClient, ConsumedHeadersRepeatEveryValueOfARepeatedName) {
    ScriptedHttpServer server;
    HttpClient client;
    // The two bytes that are not valid UTF-8 test the text conversion, and X-Kind between the
    // cookies tests how repeated names are listed.
    server.enqueue(ScriptedResponse::text(401, "bad \xff\xfe body")
                       .set_cookie("a=1; Path=/")
                       .header("X-Kind", "k")
                       .set_cookie("b=2"));
    auto raw = client.execute(get(server.base_url()));
    ASSERT_TRUE(raw);
    StderrCapture err;
    const auto r = dxtrade::http_consume_logged(std::move(*raw));
    const std::string log = err.text();

    EXPECT_EQ(r.status, 401);
    // Each invalid byte turns into one replacement character of three bytes. The content-length in
    // the log stays at 11, the size as sent.
    EXPECT_EQ(r.body, "bad \xEF\xBF\xBD\xEF\xBF\xBD body");
    // For each header received, all values of its name are listed. The reply has Set-Cookie,
    // X-Kind, Set-Cookie, which gives a and b, then k, then a and b again. Merging this list into
    // a jar ends with the same cookies as merging each once, since the order is kept and later
    // values win.
    const HeaderList want = {{"set-cookie", "a=1; Path=/"}, {"set-cookie", "b=2"}, {"x-kind", "k"},
                             {"set-cookie", "a=1; Path=/"}, {"set-cookie", "b=2"}};
    // Five entries cover the headers the test set; content-length, visible in the log line, comes
    // after them.
    const HeaderList got(r.headers.begin(), r.headers.begin() + 5);
    EXPECT_EQ(got, want);
    EXPECT_NE(log.find(R"([wire/http-rx] status=401 headers=[set-cookie="***", set-cookie="***", x-kind="k", set-cookie="***", set-cookie="***", content-length="11"] text="bad )"),
              std::string::npos)
        << log;
}

TEST(HttpClient, FollowsRedirectsKeepingTheirCookies) {
    ScriptedHttpServer server;
    HttpClient client;
    server.enqueue_for("/start", ScriptedResponse::redirect(302, "/next").set_cookie("hop=1; Path=/"));
    server.enqueue_for("/next", ScriptedResponse::text(200, "landed").set_cookie("final=2"));
    auto r = client.execute(get(server.base_url() + "/start"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "landed");
    EXPECT_EQ(r->url, server.base_url() + "/next");
    // Only the final answer's headers are the response's.
    EXPECT_EQ(r->headers.front(), (std::pair<std::string, std::string>{"Set-Cookie", "final=2"}));

    // The request had no Cookie header of its own, so this one comes from the client's store,
    // filled by the redirect just before.
    EXPECT_EQ(server.request(1).header_values("Cookie"), std::vector<std::string>{"hop=1"});
    // Later requests carry the client's own cookie line next to the program's.
    ASSERT_TRUE(client.execute(get(server.base_url() + "/later", {{"Cookie", "mine=3"}})));
    const auto later = server.request(2).header_values("Cookie");
    ASSERT_EQ(later.size(), 2u);
    EXPECT_NE(later[0].find("hop=1"), std::string::npos);
    EXPECT_NE(later[0].find("final=2"), std::string::npos);
    EXPECT_EQ(later[1], "mine=3");
}

TEST(HttpClient, RedirectMethodRulesAndLimit) {
    ScriptedHttpServer server;
    HttpClient client;
    // Both requests below are PUTs with the same body and headers, so what differs at /target is
    // due to the status: 303 turns the request into a GET without body or Content-Type, while 307
    // repeats it unchanged.
    server.enqueue_for("/see-other", ScriptedResponse::redirect(303, "/target"));
    server.enqueue_for("/temporary", ScriptedResponse::redirect(307, "/target"));
    auto post = client.execute(HttpRequest{.method = "PUT",
                                           .url = server.base_url() + "/see-other",
                                           .headers = {{"Content-Type", "application/json"}},
                                           .body = "{}"});
    ASSERT_TRUE(post);
    auto put = client.execute(HttpRequest{.method = "PUT",
                                          .url = server.base_url() + "/temporary",
                                          .headers = {{"Content-Type", "application/json"}},
                                          .body = "{}"});
    ASSERT_TRUE(put);
    const auto reqs = server.requests_for("/target");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_FALSE(reqs[0].has_header("Content-Type"));
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].body, "{}");

    // Five redirects are followed; a sixth is a failure.
    server.set_handler([](const RecordedRequest& r) {
        // "/loop/" is six characters long, so substr(6) leaves the number. Starting at 0, the
        // replies for 0 to 4 redirect, which makes five hops, and /loop/5 answers "end".
        const int n = std::stoi(r.path().substr(6));  // "/loop/N"
        return n < 5 ? ScriptedResponse::redirect(302, "/loop/" + std::to_string(n + 1))
                     : ScriptedResponse::text(200, "end");
    });
    auto five = client.execute(get(server.base_url() + "/loop/0"));
    ASSERT_TRUE(five);
    EXPECT_EQ(five->body, "end");
    // This handler redirects without end, so the client's own limit has to stop the chain.
    server.set_handler([](const RecordedRequest& r) {
        const int n = std::stoi(r.path().substr(6));
        return ScriptedResponse::redirect(302, "/loop/" + std::to_string(n + 1));
    });
    auto six = client.execute(get(server.base_url() + "/loop/0"));
    ASSERT_FALSE(six);
    EXPECT_NE(six.error().text.find("too many redirects"), std::string::npos) << six.error().text;
}

TEST(HttpClient, CrossOriginRedirectDropsSessionHeaders) {
    // Two servers running at once have different addresses, which makes the redirect from a to b a
    // change of origin.
    ScriptedHttpServer a, b;
    HttpClient client;
    // A 307 keeps the method and body, so the headers missing at b were removed because of the new
    // origin, not because the POST became a GET.
    a.enqueue(ScriptedResponse::redirect(307, b.base_url() + "/elsewhere"));
    ASSERT_TRUE(client.execute(HttpRequest{.method = "POST",
                                           .url = a.base_url() + "/x",
                                           .headers = {{"Cookie", "sid=1"}, {"X-CSRF-Token", "t"}, {"X-Other", "o"}},
                                           .body = "{}"}));
    const auto hop = b.request(0);
    EXPECT_FALSE(hop.has_header("Cookie"));
    EXPECT_FALSE(hop.has_header("X-CSRF-Token"));
    // The removal is selective: a header that is not tied to the session is passed on.
    EXPECT_EQ(hop.header("X-Other"), "o");
}

TEST(HttpClient, OnlyAGetIsSentAgainWhenAKeptConnectionDrops) {
    ScriptedHttpServer server;
    HttpClient client;
    // The first reply leaves a connection open for reuse. The empty one then closes it without an
    // answer, which to the client looks like a kept connection that had gone stale.
    server.enqueue(ScriptedResponse::text(200, "warm"));
    server.enqueue(ScriptedResponse::raw_bytes(""));
    server.enqueue(ScriptedResponse::text(200, "again"));
    ASSERT_TRUE(client.execute(get(server.base_url())));
    auto repeated = client.execute(get(server.base_url()));
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->body, "again");
    // The three requests are the warm-up, the dropped GET and its repeat.
    EXPECT_EQ(server.request_count(), 3u);

    server.enqueue(ScriptedResponse::raw_bytes(""));
    server.enqueue(ScriptedResponse::text(200, "duplicate"));
    // The server may have acted on a POST before the connection dropped, so sending it again could
    // carry it out twice. The client reports an error instead.
    auto post = client.execute(HttpRequest{.method = "POST", .url = server.base_url(), .headers = {}, .body = "{}"});
    ASSERT_FALSE(post);
    EXPECT_NE(post.error().text.find("not sent again"), std::string::npos) << post.error().text;
    // One more request than before, so the "duplicate" reply was left unused; a silent repeat
    // would have made the count 5 and the call succeed.
    EXPECT_EQ(server.request_count(), 4u);
}

TEST(HttpClient, TransportFailuresCarryTheClientsText) {
    HttpClient client;
    const std::string dead = closed_base_url();
    auto refused = client.execute(get(dead + "/x"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find(dead + "/x"), std::string::npos) << refused.error().text;
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(dxtrade::to_error(refused.error()).to_string().rfind("HTTP error: ", 0), 0u);

    ScriptedHttpServer server;
    // The reply is held back for 1500 ms against a total limit of 200 ms, a margin wide enough for
    // a slow machine.
    server.enqueue(ScriptedResponse::text(200, "late").with_delay(std::chrono::milliseconds(1500)));
    HttpClient quick(HttpClient::Limits{.total = std::chrono::milliseconds(200),
                                        .connect = std::chrono::milliseconds(200),
                                        .max_redirects = 5});
    auto timed_out = quick.execute(get(server.base_url()));
    ASSERT_FALSE(timed_out);
    EXPECT_NE(timed_out.error().text.find("timed out"), std::string::npos) << timed_out.error().text;

    // The client has no kept connection to this new server, so the rule for repeating a GET does
    // not apply. A repeat would find the queue empty, get the default 200 reply and make the call
    // succeed.
    ScriptedHttpServer rude;
    rude.enqueue(ScriptedResponse::raw_bytes(""));
    auto empty = client.execute(get(rude.base_url()));
    ASSERT_FALSE(empty) << "a connection closed without an answer is no response";
}

TEST(HttpClient, ServesSeveralThreadsWithOneCookieStore) {
    ScriptedHttpServer server;
    server.set_handler([](const RecordedRequest& r) {
        // Each path sets a cookie named after its number, so /14 sets c14=v, and the body echoes
        // the target, which lets a thread notice if it were handed another thread's reply.
        return ScriptedResponse::text(200, r.target).set_cookie("c" + r.path().substr(1) + "=v");
    });
    HttpClient client;
    std::vector<std::thread> threads;
    // Atomic because six threads count into it. Successes are counted instead of asserted in the
    // threads, and 6 threads with 5 requests each make 30.
    std::atomic<int> ok{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string target = "/" + std::to_string(t * 10 + i);
                auto r = client.execute(get(server.base_url() + target));
                if (r && r->status == 200 && r->body == target) ++ok;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 30);
    // Every cookie set along the way is now sent back.
    ASSERT_TRUE(client.execute(get(server.base_url() + "/99")));
    // All threads have been joined, so the last recorded request is the one to /99.
    const auto last = server.requests().back().header_values("Cookie");
    ASSERT_EQ(last.size(), 1u);
    // One cookie from each thread is sampled, the one from its last request: c4, c14 and so on up
    // to c54. The leading "c" and the "=" keep c4 from matching inside c14 or c40.
    for (int t = 0; t < 6; ++t)
        EXPECT_NE(last[0].find("c" + std::to_string(t * 10 + 4) + "=v"), std::string::npos) << last[0];
}

TEST(HttpText, QueryValuesAndLossyUtf8) {
    // Letters, digits and "-", ".", "_", "~" stay as they are; other characters are encoded byte
    // by byte in upper-case hex. A space becomes %20, not "+", and the two bytes of "é" become
    // %C3%A9.
    EXPECT_EQ(dxtrade::encode_query_value("A&B #C"), "A%26B%20%23C");
    EXPECT_EQ(dxtrade::encode_query_value("a-b.c_d~e"), "a-b.c_d~e");
    EXPECT_EQ(dxtrade::encode_query_value("x=1+2/é?"), "x%3D1%2B2%2F%C3%A9%3F");
    EXPECT_EQ(dxtrade::encode_query_value(""), "");

    const std::string r = "\xEF\xBF\xBD";
    // The number of marks depends on how far a sequence was valid. F0 9F 98 is a proper beginning,
    // so its three bytes share one mark. After E0 the next byte must be at least A0, so 80 cannot
    // continue it and each of the three bytes gets its own. ED followed by A0 and F4 followed by
    // 90 break off in the same way.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF", r},
        {"a\xF0\x9F\x98", "a" + r},            // truncated 4-byte sequence: one replacement
        {"\xE0\x80\x80", r + r + r},           // overlong start: every byte replaced
        {"\xED\xA0\x80", r + r + r},           // surrogate
        {"\xE2\x82x", r + "x"},                // broken 3-byte sequence
        {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(dxtrade::utf8_lossy(in), want) << in;

    // The count is in characters, not bytes: two characters of "héllo" take three bytes, and "é"
    // is not split.
    EXPECT_EQ(dxtrade::first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    // Asking for more characters than there are returns the whole text.
    EXPECT_EQ(dxtrade::first_chars("abc", 5), "abc");
}

}  // namespace
}  // namespace velmora::test
