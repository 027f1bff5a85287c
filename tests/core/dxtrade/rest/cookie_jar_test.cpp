// The session cookie jar: Set-Cookie merging and the Cookie header text.

#include "rest_fixture.hpp"

namespace velmora::test {
namespace {

using dxtrade::CookieJar;

TEST(CookieJar, MergesSetCookieValues) {
    struct Case {
        std::vector<std::string> set_cookies;
        std::string header;
    };
    // Each list is fed to one jar in order. The output is sorted by cookie name, not by arrival:
    // "b=2" then "a=1" comes out as "a=1; b=2".
    const std::vector<Case> cases = {
        {{"sid=abc; Path=/; HttpOnly"}, "sid=abc"},        // attributes dropped
        {{"  sid  =  abc  ; Secure"}, "sid=abc"},          // spaces trimmed
        {{"sid=1", "sid=2"}, "sid=2"},                     // later value wins
        {{"sid=1", "garbage; Path=/", ""}, "sid=1"},       // no "=" before ";": ignored
        {{"sid=1", "sid=; Max-Age=0"}, "sid="},            // clearing keeps the cookie
        {{"tok=a=b=c"}, "tok=a=b=c"},                      // value after the first "="
        {{"=anon"}, "=anon"},                              // an empty name is a name
        {{"b=2", "a=1"}, "a=1; b=2"},
    };
    for (const auto& c : cases) {
        CookieJar jar;
        for (const auto& v : c.set_cookies) jar.merge_set_cookie_header(v);
        EXPECT_EQ(jar.to_header_string(), c.header) << c.set_cookies.front();
    }
    EXPECT_EQ(CookieJar{}.to_header_string(), "");
}

TEST(CookieJar, MergesOnlySetCookieHeadersOfAList) {
    CookieJar jar;
    // Header names match in full and regardless of case, so "cookie" and "x-set-cookie" are passed
    // over. The third entry replaces a=1 with a=3.
    dxtrade::merge_set_cookies(jar, {{"set-cookie", "a=1"},
                                     {"Set-Cookie", "b=2"},
                                     {"SET-COOKIE", "a=3"},
                                     {"cookie", "c=4"},
                                     {"x-set-cookie", "d=5"}});
    EXPECT_EQ(jar.to_header_string(), "a=3; b=2");
}

TEST(CookieJar, KeyListForDiagnostics) {
    CookieJar jar;
    // An empty jar is listed as one empty name, [""], and not as [].
    EXPECT_EQ(dxtrade::cookie_keys(jar).list, R"([""])");
    EXPECT_EQ(dxtrade::cookie_keys(jar).header_length, 0u);
    jar.merge_set_cookie_header("JSESSIONID=secret-1");
    jar.merge_set_cookie_header("dx=secret-2");
    const auto keys = dxtrade::cookie_keys(jar);
    EXPECT_EQ(keys.list, R"(["JSESSIONID", "dx"])");
    // The length covers the values as well, though the list shows names alone: 19 characters for
    // the first cookie, 2 for "; " and 11 for the second make 32.
    EXPECT_EQ(keys.header_length, std::string("JSESSIONID=secret-1; dx=secret-2").size());
}

}  // namespace
}  // namespace velmora::test
