// Short-locate commands: targets, "[sls]" lines and every failure text.

#include "rest_fixture.hpp"

namespace velmora::test {
namespace {

// Drives the issue, accept and decline commands of a handle against a loopback server and checks
// the request sent, the error returned and the lines written to standard error. Each case queues
// an answer, starts a capture, makes the call and ends the capture before it looks at the log. The
// failure tables cover refusals inside a 200 answer, HTTP error statuses and a server that cannot
// be reached. The last test calls the parser of broker refusals directly, without a server.
TEST(ShortLocate, IssuePostsAccountSymbolAndQuantityOnly) {
    ScriptedHttpServer server;
    server.enqueue(ScriptedResponse::json(200, "{}"));
    auto handle = make_handle(server.base_url(), {.account = "A 1", .cookies = {{"JSESSIONID", "s"}, {"dx", "t"}}});
    StderrCapture err;
    auto r = handle->request_short_locate("BRK&B", 100, "LOCATE_DESK");
    const std::string log = err.text();
    ASSERT_TRUE(r) << r.error().to_string();

    const auto req = server.request(0);
    EXPECT_EQ(req.method, "POST");
    // The space and the ampersand are percent-encoded, so a symbol such as BRK&B cannot split the
    // query. The third argument, LOCATE_DESK, appears in neither the target nor the body.
    EXPECT_EQ(req.target, "/api/shortlocate/issue?accountId=A%201&symbol=BRK%26B&quantity=100");
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(program_headers(req), xhr_headers(server.base_url(), "csrf-1", "T", "JSESSIONID=s; dx=t"));

    const std::string url = server.base_url() + req.target;
    const auto post = log.find("] [sls] POST " + url + " (issue)\n");
    // The line names the cookies and gives the length of the whole header: "JSESSIONID=s; dx=t" is
    // 12 + 2 + 4 = 18 characters.
    const auto keys = log.find(R"(] [sls] Cookie keys: ["JSESSIONID", "dx"] (len=18))" "\n");
    const auto tx = log.find("[wire/http-tx] method=POST url=" + url);
    const auto resp = log.find("] [sls] issue response (200): {}\n");
    ASSERT_NE(post, std::string::npos) << log;
    ASSERT_NE(keys, std::string::npos) << log;
    ASSERT_NE(tx, std::string::npos) << log;
    ASSERT_NE(resp, std::string::npos) << log;
    // The values are offsets into one log, so these comparisons fix the order: the command and its
    // cookies are logged before the request goes out, the answer after it.
    EXPECT_LT(post, keys);
    EXPECT_LT(keys, tx);
    EXPECT_LT(tx, resp);
}

// A missing account leaves the parameter in place with no value, and a negative quantity is passed
// on unchanged.
TEST(ShortLocate, IssueWithoutAccountSendsAnEmptyOne) {
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url(), {.account = std::nullopt});
    ASSERT_TRUE(handle->request_short_locate("XYZ", -5, ""));
    EXPECT_EQ(server.request(0).target, "/api/shortlocate/issue?accountId=&symbol=XYZ&quantity=-5");
}

TEST(ShortLocate, IssueFailures) {
    // The flag marks the cases that must also log "issue REJECTED by server". In the table those
    // are the 200 answers whose status is FAILED or ERROR; refusals sent with an HTTP error status
    // do not write it.
    struct Case {
        ScriptedResponse answer;
        std::string error;
        bool rejected_line;
    };
    const std::string html = "<html>" + std::string(700, 'p') + "</html>";
    // The two paths treat an empty message differently. In a 200 answer it is kept and gives "()",
    // and only a missing one becomes "unknown error". In a 4xx answer an empty message yields to
    // the error field, and with neither text the result is the plain "HTTP 400" form.
    const std::vector<Case> cases = {
        {ScriptedResponse::json(200, R"({"status":"FAILED","message":"No inventory"})"),
         "HTTP error: REJECTED: Short locate for XYZ rejected by broker (No inventory)", true},
        {ScriptedResponse::json(200, R"({"status":"ERROR"})"),
         "HTTP error: REJECTED: Short locate for XYZ rejected by broker (unknown error)", true},
        {ScriptedResponse::json(200, R"({"status":"ERROR","message":""})"),
         "HTTP error: REJECTED: Short locate for XYZ rejected by broker ()", true},
        {ScriptedResponse::json(400, R"({"message":"","error":"Bad symbol"})"),
         "HTTP error: REJECTED: Short locate for XYZ rejected by broker (Bad symbol)", false},
        {ScriptedResponse::json(409, R"({"message":"Duplicate","error":"x"})"),
         "HTTP error: REJECTED: Short locate for XYZ rejected by broker (Duplicate)", false},
        {ScriptedResponse::json(400, R"({"status":"FAILED"})"), "HTTP error: Short locate issue failed: HTTP 400", false},
        {ScriptedResponse::text(503, html), "HTTP error: Short locate issue failed: HTTP 503", false},
    };
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());
    for (const auto& c : cases) {
        server.enqueue(c.answer);
        // A fresh capture for each case keeps a line logged by an earlier one from satisfying this
        // one.
        StderrCapture err;
        auto r = handle->request_short_locate("XYZ", 100, "D");
        const std::string log = err.text();
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().to_string(), c.error);
        // The log holds at most the first 500 bytes of an answer, so the 713-byte page above is
        // cut there.
        const std::string body = c.answer.body.size() > 500 ? c.answer.body.substr(0, 500) : c.answer.body;
        EXPECT_NE(log.find(fmt::format("] [sls] issue response ({}): {}\n", c.answer.status, body)), std::string::npos)
            << log;
        EXPECT_EQ(log.find("[sls] issue REJECTED by server: ") != std::string::npos, c.rejected_line) << c.error;
    }
    // Answers that are not a failure report.
    for (const char* fine : {"", "not json", "[]", R"({"status":"failed"})", R"({"status":"OK","message":"x"})"}) {
        // The status is compared with its case, so "failed" is no refusal, and a message beside an
        // OK status is ignored. A 200 body that is empty, not JSON or not an object counts as
        // success too.
        server.enqueue(ScriptedResponse::text(200, fine));
        EXPECT_TRUE(handle->request_short_locate("XYZ", 1, "D")) << fine;
    }
}

// The two endpoints take the same id under different parameter names, shortLocateOrderId and
// locateId; swapping them would fail here. Nothing is queued, so both calls also show that an
// empty 200 answer is a success.
TEST(ShortLocate, AcceptAndDeclineNameTheLocateIdDifferently) {
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url(), {.account = "A1"});
    StderrCapture err;
    ASSERT_TRUE(handle->accept_short_locate("123"));
    ASSERT_TRUE(handle->decline_short_locate("12 3"));
    const std::string log = err.text();
    EXPECT_EQ(server.request(0).target, "/api/shortlocate/accept?accountId=A1&shortLocateOrderId=123");
    EXPECT_EQ(server.request(1).target, "/api/shortlocate/decline?accountId=A1&locateId=12%203");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(server.request(i).method, "POST");
        EXPECT_EQ(server.request(i).body, "");
    }
    EXPECT_NE(log.find("] [sls] POST " + server.base_url() + server.request(0).target + " (accept)\n"), std::string::npos);
    EXPECT_NE(log.find("] [sls] accept response (200): \n"), std::string::npos) << log;
    EXPECT_NE(log.find("] [sls] POST " + server.base_url() + server.request(1).target + " (decline)\n"), std::string::npos);
    EXPECT_NE(log.find("] [sls] decline response (200): \n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "[sls] Cookie keys: "), 2u);
}

TEST(ShortLocate, AcceptAndDeclineFailures) {
    struct Case {
        bool accept;
        ScriptedResponse answer;
        std::string error;
    };
    // A refusal in a 200 answer reads "accept rejected: reason", without the id or the REJECTED
    // mark. With a 4xx status the text carries both, as in "REJECTED: Short locate accept (L7)",
    // and without a readable reason it falls back to the status.
    const std::vector<Case> cases = {
        {true, ScriptedResponse::json(200, R"({"status":"FAILED"})"), "HTTP error: Short locate accept rejected: unknown error"},
        {false, ScriptedResponse::json(200, R"({"status":"ERROR","message":"gone"})"),
         "HTTP error: Short locate decline rejected: gone"},
        {true, ScriptedResponse::json(400, R"({"error":"Offer expired"})"),
         "HTTP error: REJECTED: Short locate accept (L7) rejected by broker (Offer expired)"},
        {false, ScriptedResponse::json(400, R"({"message":"Not yours"})"),
         "HTTP error: REJECTED: Short locate decline (L7) rejected by broker (Not yours)"},
        {true, ScriptedResponse::text(500, "<html/>"), "HTTP error: Short locate accept failed: HTTP 500"},
        {false, ScriptedResponse::text(404, ""), "HTTP error: Short locate decline failed: HTTP 404"},
    };
    ScriptedHttpServer server;
    auto handle = make_handle(server.base_url());
    for (const auto& c : cases) {
        server.enqueue(c.answer);
        StderrCapture err;
        auto r = c.accept ? handle->accept_short_locate("L7") : handle->decline_short_locate("L7");
        const std::string log = err.text();
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_EQ(log.find("REJECTED by server"), std::string::npos) << "only the issue writes that line";
    }
}

TEST(ShortLocate, TransportFailures) {
    auto handle = make_handle(closed_base_url());
    StderrCapture err;
    auto issue = handle->request_short_locate("XYZ", 1, "D");
    auto accept = handle->accept_short_locate("1");
    auto decline = handle->decline_short_locate("1");
    const std::string log = err.text();
    ASSERT_FALSE(issue);
    ASSERT_FALSE(accept);
    ASSERT_FALSE(decline);
    // Pointers are stored so that one loop can check the three results by name; they refer to the
    // locals above, which outlive the loop.
    const std::vector<std::pair<std::string, const Result<void>*>> ops = {
        {"issue", &issue}, {"accept", &accept}, {"decline", &decline}};
    for (const auto& [word, result] : ops) {
        const std::string prefix = "Short locate " + word + " failed: error sending request for url (";
        EXPECT_TRUE(result->error().detail().starts_with(prefix)) << result->error().detail();
        // Cutting off the prefix leaves the HTTP client's own text, which the log line must repeat
        // word for word.
        const std::string client_text = result->error().detail().substr(("Short locate " + word + " failed: ").size());
        EXPECT_NE(log.find("] [sls] " + word + " FAILED (network): " + client_text + "\n"), std::string::npos) << log;
    }
}

TEST(ShortLocate, ParseSlsError) {
    const std::string label = "Short locate for XYZ";
    // The first non-empty string wins, message before error: the number 5 and an empty message are
    // both passed over for E. Without a usable text, or when the body is not a JSON object, there
    // is no result and the caller picks its own wording.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"error":"Not available"})", "REJECTED: Short locate for XYZ rejected by broker (Not available)"},
        {R"({"message":"M","error":"E"})", "REJECTED: Short locate for XYZ rejected by broker (M)"},
        {R"({"message":"","error":"E"})", "REJECTED: Short locate for XYZ rejected by broker (E)"},
        {R"({"message":5,"error":"E"})", "REJECTED: Short locate for XYZ rejected by broker (E)"},
        {R"({"message":"","error":""})", std::nullopt},
        {R"({"status":"FAILED"})", std::nullopt},
        {R"(["error"])", std::nullopt},
        {R"("error")", std::nullopt},
        {"<html>503</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(dxtrade::parse_sls_error(body, label), want) << body;
}

}  // namespace
}  // namespace velmora::test
