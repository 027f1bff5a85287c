// The shared reading rules: string-or-number, number-or-nothing, epoch to text.

#include <gtest/gtest.h>

#include <limits>

#include "types.hpp"

using nlohmann::json;
using namespace velmora;

// Runs the shared conversion helpers over tables of input and expected output. The two JSON
// helpers take a pointer, and a null pointer gives no value, just as a JSON null does. Out of
// range instants give empty text instead of an error, so callers of epoch_ms_to_iso have to expect
// that.
TEST(StringOrNumber, ReadsEachJsonKind) {
    struct Case {
        const char* json_text;
        std::optional<std::string> expected;
    };
    // An empty string is still a value, and spaces are not trimmed. Arrays and objects become
    // their compact JSON text.
    const Case cases[] = {
        {"null", std::nullopt},
        {"12345", "12345"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"12.5", "12.5"},
        {"\"abc\"", "abc"},
        {"\"\"", ""},
        {"\"  42 \"", "  42 "},
        {"true", "true"},
        {"false", "false"},
        {"[1, 2]", "[1,2]"},
        {"{\"a\": [true, null]}", "{\"a\":[true,null]}"},
    };
    for (const auto& c : cases) {
        const json j = json::parse(c.json_text);
        EXPECT_EQ(string_or_number(&j), c.expected) << c.json_text;
    }
    EXPECT_EQ(string_or_number(nullptr), std::nullopt);
}

// Nothing is parsed out of a string: "12" gives no value, and neither does true. 2^64 - 1 is
// accepted but rounded to the nearest double.
TEST(NanAsNone, OnlyNumbersGiveAValue) {
    struct Case {
        const char* json_text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"100", 100.0},   {"-0.25", -0.25}, {"1e3", 1000.0},     {"18446744073709551615", 18446744073709551615.0},
        {"null", std::nullopt},  {"\"12\"", std::nullopt}, {"true", std::nullopt},
        {"[1]", std::nullopt},   {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        const json j = json::parse(c.json_text);
        EXPECT_EQ(nan_as_none(&j), c.expected) << c.json_text;
    }
    EXPECT_EQ(nan_as_none(nullptr), std::nullopt);
}

TEST(EpochMsToIso, FormatsUtcAndCutsMilliseconds) {
    struct Case {
        std::int64_t ms;
        const char* expected;
    };
    // Seconds come from rounding down, not toward zero: -1 ms belongs to second -1, which is
    // 23:59:59, and -1001 ms to second -2, which is 23:59:58. Years outside 0000 to 9999 carry a
    // sign, and one millisecond past either end of the range gives empty text.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {999, "1970-01-01T00:00:00Z"},              // cut, not rounded
        {1765809000999, "2025-12-15T14:30:00Z"},
        {951782400000, "2000-02-29T00:00:00Z"},     // leap day
        {-1, "1969-12-31T23:59:59Z"},               // before 1970 the cut goes down too
        {-1000, "1969-12-31T23:59:59Z"},
        {-1001, "1969-12-31T23:59:58Z"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {-62167219200001, "-0001-12-31T23:59:59Z"},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {253402300800000, "+10000-01-01T00:00:00Z"},
        {8210298412799999, "+262143-12-31T23:59:59Z"},    // last representable instant
        {8210298412800000, ""},
        {-8334632851200000, "-262144-01-01T00:00:00Z"},   // first representable instant
        {-8334632851200001, ""},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(epoch_ms_to_iso(c.ms), c.expected) << c.ms;
}

TEST(ShortLocateStatusText, JsonAndDiagnosticForms) {
    using S = ShortLocateStatus;
    // Each status has two spellings: upper case for JSON and capitalized for diagnostics.
    const std::pair<S, std::pair<const char*, const char*>> cases[] = {
        {S::Pending, {"PENDING", "Pending"}},   {S::Quoted, {"QUOTED", "Quoted"}},
        {S::Accepted, {"ACCEPTED", "Accepted"}}, {S::Declined, {"DECLINED", "Declined"}},
        {S::Expired, {"EXPIRED", "Expired"}},   {S::Failed, {"FAILED", "Failed"}},
    };
    for (const auto& [s, texts] : cases) {
        EXPECT_EQ(short_locate_status_json(s), texts.first);
        EXPECT_EQ(short_locate_status_name(s), texts.second);
    }
}
