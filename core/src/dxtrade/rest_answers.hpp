#pragma once
// Readers of the platform's REST answers (login, symbol suggestions,
// instrument info, buying-power pre-check, short-locate acknowledgements).
// They take the raw body and never touch the network, so they can be tested
// and fuzzed on their own.
//
// Every body is refused when it nests deeper than the push channel allows:
// nlohmann reads any depth, but copying and writing a value back are
// recursive, and a hostile or broken server must not be able to overflow
// the stack with a body of brackets.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "types.hpp"

namespace velmora::dxtrade {

// Deepest nesting of arrays and objects a REST answer may have.
inline constexpr int kMaxRestDepth = 128;

// True when no array or object of the text sits deeper than `max_depth`
// levels (the outermost value is level 1). Only counts brackets outside
// strings, so it is exact for JSON and a safe bound for anything else.
bool json_depth_within(std::string_view text, int max_depth);

// The body as JSON, or why it is not: the reader's message for a syntax
// error, a fixed text for nesting beyond kMaxRestDepth.
std::expected<nlohmann::json, std::string> parse_rest_json(std::string_view body);

// Login answer: success when /loginInfoTO/successful is true. Otherwise a
// login error with "Failed to parse login response: {}" (not JSON) or
// "Login failed: {}" with the answer written out.
Result<void> read_login_answer(std::string_view body);

// /api/suggest/multiasset answer; errors carry the reason only.
Result<std::vector<SymbolSuggest>> read_suggestions(std::string_view body);

// /api/instruments/info answer; errors carry the reason only.
Result<Instrument> read_instrument_info(std::string_view body);

// "[order] pre-check ({status}): resultingBP=..., estimatedBPEffect=..., PDT=..."
// when the body carries a numeric resultingBP; nothing otherwise.
std::optional<std::string> pre_check_line(int status, std::string_view body);

// The reason of a 2xx/3xx short-locate answer that still reports a failure:
// {"status":"FAILED"|"ERROR", "message": ...}.
std::optional<std::string> sls_rejected_reason(std::string_view body);

// The rejection text of a short-locate error answer, "REJECTED: {label}
// rejected by broker ({reason})", the reason being the non-empty `message`,
// else the non-empty `error` of a JSON object body; nothing otherwise.
std::optional<std::string> parse_sls_error(std::string_view body, std::string_view label);

}  // namespace velmora::dxtrade
