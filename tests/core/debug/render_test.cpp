// Rendering of payloads, texts and headers for the wire trace.

#include <gtest/gtest.h>

#include "debug.hpp"

using namespace velmora;

namespace {
std::string rep(std::size_t n, char c) { return std::string(n, c); }
}  // namespace

// The expected results fix the order of steps: line breaks are replaced, the 16384-byte limit is
// applied to that text, and quoting comes last. Escapes added by quoting do not count toward the
// limit.
TEST(RenderPayload, TextHexAndTruncation) {
    struct Case {
        std::string name, bytes, expected;
    };
    const std::string le = rep(16380 - 10, 'a');
    std::string ten_lf = le;
    // Each insert lands in the already grown string, so the line feeds sit at 0, 100, up to 900,
    // well before the cut. The length is 16370 + 10 = 16380.
    for (int i = 0; i < 10; ++i) ten_lf.insert(ten_lf.begin() + i * 100, '\n');
    std::string ten_lf_replaced;
    // Builds the final quoted form, where a line feed takes three characters: two backslashes and
    // an n. Only two of them count toward the limit, so a cut at 16384 leaves 16384 + 10
    // characters here.
    for (char c : ten_lf) c == '\n' ? (void)ten_lf_replaced.append("\\\\n") : ten_lf_replaced.push_back(c);

    // A cut never splits a UTF-8 character but may split a replaced line break: 16383 letters and
    // a line feed make 16385, and the lone backslash left at the end is doubled by quoting. For
    // hex output the limit counts input bytes, not digits.
    const Case cases[] = {
        {"empty", "", R"(text="")"},
        {"plain", "hello", R"(text="hello")"},
        {"line breaks become \\n and \\r before quoting", "a\nb\r\n", R"(text="a\\nb\\r\\n")"},
        {"quote, backslash, tab, controls", "say \"hi\"\\\t\x01\x7f", R"(text="say \"hi\"\\\t\u{1}\u{7f}")"},
        {"utf-8 passes through", "caf\xc3\xa9", "text=\"caf\xc3\xa9\""},
        {"exactly the limit", rep(16384, 'a'), "text=\"" + rep(16384, 'a') + "\""},
        {"one past the limit", rep(16385, 'a'), "text(truncated 16384/16385)=\"" + rep(16384, 'a') + "\""},
        {"line feeds push it over the limit", ten_lf,
         // 16380 bytes, ten of them line feeds: 16390 after replacement.
         "text(truncated 16384/16390)=\"" + ten_lf_replaced.substr(0, 16384 + 10) + "\""},
        {"cut moves back before a split character", rep(16383, 'a') + "\xc3\xa9",
         "text(truncated 16384/16385)=\"" + rep(16383, 'a') + "\""},
        {"cut inside a four-byte character", rep(16382, 'a') + "\xf0\x9f\x98\x80",
         "text(truncated 16384/16386)=\"" + rep(16382, 'a') + "\""},
        {"cut between the two characters of a replaced line feed", rep(16383, 'a') + "\n",
         "text(truncated 16384/16385)=\"" + rep(16383, 'a') + "\\\\\""},
        {"not utf-8", "\xff", "hex=ff"},
        {"not utf-8, several bytes", std::string("\x00\x10\xab\xc3", 4), "hex=0010abc3"},
        {"not utf-8 at the limit", "\xff" + rep(16383, 'a'), "hex=ff" + [] {
             // One invalid byte turns the whole payload into hex, so the letters after it appear
             // as 61 each.
             std::string h;
             for (int i = 0; i < 16383; ++i) h += "61";
             return h;
         }()},
        {"not utf-8 past the limit", rep(16385, '\xfe'), "hex(truncated 16384/16385)=" + [] {
             // 16384 bytes are kept, which makes 32768 digits.
             std::string h;
             for (int i = 0; i < 16384; ++i) h += "fe";
             return h;
         }()},
        {"surrogate is not utf-8", "\xed\xa0\x80", "hex=eda080"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_payload(c.bytes), c.expected) << c.name;
}

TEST(QuoteText, StringLiteralForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"\"\\\t\n\r", R"("\"\\\t\n\r")"},
        {std::string("\0", 1), R"("\0")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\xc2\x85", R"("\u{85}")"},  // C1 control
        {"\xe2\x82\xac'", "\"\xe2\x82\xac'\""},
        {"bad \xff", "\"bad \xef\xbf\xbd\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_text(in), out) << in;
}

TEST(DebugForms, OptionalsAndNumbers) {
    EXPECT_EQ(debug_optional_text(std::nullopt), "None");
    EXPECT_EQ(debug_optional_text("A\"1"), R"(Some("A\"1"))");
    EXPECT_EQ(debug_optional_number(std::nullopt), "None");
    // A whole number keeps its ".0", so it still reads as a floating-point value.
    EXPECT_EQ(debug_optional_number(100000.0), "Some(100000.0)");
    // The digits must read back as the same double; rounding to fewer would show 10.05.
    EXPECT_EQ(debug_optional_number(10.049999999999999), "Some(10.049999999999999)");
    EXPECT_EQ(debug_number(-0.5), "-0.5");
    EXPECT_EQ(debug_number(1e21), "1e+21");
}

TEST(RenderHeaders, SecretsMaskedInAnyCase) {
    const HeaderList headers = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Cookie", "JSESSIONID=s3cr3t; DXTFID=x"},
        {"x-csrf-token", "tok3n"},
        {"SET-COOKIE", "JSESSIONID=s3cr3t; Path=/"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"Cookie2", "not-masked"},
    };
    // Header order and the spelling of names are kept; only the values of matching names are
    // masked.
    EXPECT_EQ(render_headers(headers),
              R"(Content-Type="application/json; charset=UTF-8", Cookie="***", x-csrf-token="***", )"
              R"(SET-COOKIE="***", X-Requested-With="XMLHttpRequest", Cookie2="not-masked")");
    EXPECT_EQ(render_headers({}), "");
    for (const char* name : {"cookie", "COOKIE", "Set-Cookie", "X-CSRF-Token", "X-Csrf-Token"})
        EXPECT_TRUE(is_secret_header(name)) << name;
    // The whole name has to match: a longer name, a shortened one or one that merely ends in
    // Cookie is not masked.
    for (const char* name : {"", "Cookies", "X-CSRF", "Authorization-Cookie"})
        EXPECT_FALSE(is_secret_header(name)) << name;
}

TEST(RenderHeaders, BinaryMarkerForHandshakeLines) {
    const HeaderList headers = {{"upgrade", "websocket"},
                                {"x-bin", "caf\xc3\xa9"},
                                {"x-ctl", "a\x01"},
                                {"x-tab", "a\tb"},
                                {"set-cookie", "\xff"}};
    // With the flag set, a value with non-ASCII or control characters is replaced by the marker,
    // but a tab is only escaped. Masking comes first: the set-cookie value is not even UTF-8 and
    // still shows as "***".
    EXPECT_EQ(render_headers(headers, true),
              R"(upgrade="websocket", x-bin="<binary>", x-ctl="<binary>", x-tab="a\tb", set-cookie="***")");
    // Without the flag the same value is printed as text.
    EXPECT_EQ(render_headers({{"x-bin", "caf\xc3\xa9"}}), "x-bin=\"caf\xc3\xa9\"");
}
