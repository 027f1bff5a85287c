#pragma once
// The DXtrade web session: the cookie jar and the three requests that set it
// up the way the platform's browser page does (start page, login, account
// switch). The routines keep no state; the caller owns client and jar.

#include <map>
#include <string>
#include <string_view>

#include "debug.hpp"
#include "dxtrade/http.hpp"
#include "error.hpp"

namespace velmora::dxtrade {

// The session cookies as name -> value. Attributes (domain, path, expiry,
// flags) are not kept, and nothing is ever removed: a cookie the server clears
// keeps whatever value its Set-Cookie line carries.
class CookieJar {
public:
    CookieJar() = default;

    // "name=value; name2=value2" (empty text for an empty jar).
    std::string to_header_string() const;

    // Stores the name=value pair before the first ";" of one Set-Cookie value
    // (names and values trimmed, later values replace earlier ones). A value
    // without "=" is ignored.
    void merge_set_cookie_header(std::string_view value);

    const std::map<std::string, std::string>& cookies() const { return cookies_; }
    bool empty() const { return cookies_.empty(); }

private:
    std::map<std::string, std::string> cookies_;
};

// Merges every "set-cookie" header (any letter case) of the list, in order.
void merge_set_cookies(CookieJar& jar, const HeaderList& headers);

// The jar's cookie names as a bracketed list of quoted names, e.g.
// ["JSESSIONID", "dx"] (an empty jar gives [""]), and the length in bytes of
// its Cookie header text. Used by the cookie-keys diagnostic lines.
struct CookieKeys {
    std::string list;
    std::size_t header_length = 0;
};
CookieKeys cookie_keys(const CookieJar& jar);

// Loads the start page like a browser navigation, merges its cookies into the
// jar and returns the CSRF token scraped from it (empty when the page has
// none). A transport failure or a status of 400 or above is an Http error.
Result<std::string> preflight(HttpClient& client, std::string_view url, CookieJar& jar);

// The CSRF token of a start page: the value of the first content="..." after
// the first name="csrf"; empty when either is missing.
std::string scrape_csrf_token(std::string_view page);

// Posts the credentials to base_url + "/api/auth/login". Succeeds only when the
// answer holds the boolean true at /loginInfoTO/successful. The password never
// appears in the wire trace.
Result<void> login(HttpClient& client, std::string_view base_url, std::string_view username,
                   std::string_view password, CookieJar& jar);

// Moves the web session to another account. Only a transport failure fails:
// an error status is reported with an "[auth]" line and counts as done (the
// account actually in effect comes from the push channel).
Result<void> switch_account(HttpClient& client, std::string_view base_url,
                            std::string_view csrf_token, std::string_view account_id,
                            CookieJar& jar);

}  // namespace velmora::dxtrade
