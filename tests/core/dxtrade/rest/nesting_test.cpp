// REST answers nested without limit must be refused, not read: copying and
// writing a value back recurse once per level, so ~100 KB of brackets used to
// overflow the stack.

#include "rest_fixture.hpp"

#include "dxtrade/auth.hpp"
#include "dxtrade/rest_answers.hpp"

namespace velmora {
namespace {

using test::ScriptedHttpServer;
using test::ScriptedResponse;

// Feeds JSON nested far past the limit to the code that reads REST answers and expects an error or
// no result each time. Two small builders make the bodies, which are shared by a test that sends
// them through a loopback server and one that calls the readers directly. The second test also
// pins the limit itself, with 128 levels accepted and 129 refused.
std::string nested(std::size_t levels, bool closed) {
    std::string s(levels, '[');
    if (closed) s.append(levels, ']');
    return s;
}

std::string nested_objects(std::size_t levels) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += R"({"a":)";
    s += "1";
    s.append(levels, '}');
    return s;
}

// Each object level takes five bytes to open and one to close, so with the inner 1 the third body
// is 120,001 bytes long.
const std::vector<std::pair<std::string, std::string>> kDeepBodies = {
    {"open brackets", nested(100'000, false)},
    {"balanced brackets", nested(50'000, true)},
    {"objects", nested_objects(20'000)},
};

TEST(RestNesting, DeepAnswersFailEveryReaderOverTheWire) {
    ScriptedHttpServer server;
    auto handle = test::make_handle(server.base_url());
    dxtrade::HttpClient client;
    const std::string too_deep = "nesting deeper than 128 levels";
    for (const auto& [name, body] : kDeepBodies) {
        test::StderrCapture quiet;  // the wire trace of 100 KB bodies is noise here
        server.enqueue(ScriptedResponse::json(200, body));
        dxtrade::CookieJar jar;
        auto login = dxtrade::login(client, server.base_url(), "u", "p", jar);
        server.enqueue(ScriptedResponse::json(200, body));
        auto suggest = handle->search_symbol("X");
        server.enqueue(ScriptedResponse::json(200, body));
        auto info = handle->get_instrument_info("X");
        // With a 500 status the depth error does not surface: no reason is read from the body, so
        // the locate reports the bare status.
        server.enqueue(ScriptedResponse::json(500, body));
        auto locate = handle->request_short_locate("X", 100, "");
        quiet.text();

        ASSERT_FALSE(login) << name;
        EXPECT_EQ(login.error().to_string(), "login failed: Failed to parse login response: " + too_deep) << name;
        ASSERT_FALSE(suggest) << name;
        EXPECT_EQ(suggest.error().to_string(), "HTTP error: search_symbol parse error: " + too_deep) << name;
        ASSERT_FALSE(info) << name;
        EXPECT_EQ(info.error().to_string(), "HTTP error: get_instrument_info parse error: " + too_deep) << name;
        ASSERT_FALSE(locate) << name;
        EXPECT_EQ(locate.error().to_string(), "HTTP error: Short locate issue failed: HTTP 500") << name;
    }
}

TEST(RestNesting, TheBoundIsTheDepthThePushSideAllows) {
    // 128 levels are read; 129 are not. Brackets inside strings do not count.
    EXPECT_TRUE(dxtrade::parse_rest_json(nested(128, true)));
    EXPECT_EQ(dxtrade::parse_rest_json(nested(129, true)).error(), "nesting deeper than 128 levels");
    // The depth is 2: the outer array and the object. The escaped quote keeps the first string
    // open, so its brackets are skipped; the double backslash is one escaped backslash, so the
    // quote after it does close the last string.
    EXPECT_TRUE(dxtrade::json_depth_within(R"(["[[[\"[[[", {"k{{":"]\\"}])", 2));
    EXPECT_FALSE(dxtrade::json_depth_within(R"([[["]"]]])", 2));

    // The object adds one level to the 127 arrays, so this answer sits exactly on the limit and
    // must still be parsed.
    const std::string deep_login = R"({"loginInfoTO":)" + nested(127, true) + "}";
    auto r = dxtrade::read_login_answer(deep_login);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("login failed: Login failed: {")) << "128 levels are written back";

    for (const auto& [name, body] : kDeepBodies) {
        EXPECT_EQ(dxtrade::pre_check_line(200, body), std::nullopt) << name;
        EXPECT_EQ(dxtrade::sls_rejected_reason(body), std::nullopt) << name;
        EXPECT_EQ(dxtrade::parse_sls_error(body, "L"), std::nullopt) << name;
    }
}

}  // namespace
}  // namespace velmora
