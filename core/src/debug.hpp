#pragma once
// Diagnostics: everything goes to standard error, one write per line.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// The core's debug switch: VELMORA_DEBUG present with a valid UTF-8 value
// (the empty string counts). Computed once, cached for the process.
bool debug_enabled();

// "[YYYY-mm-dd HH:MM:SS.mmm] message\n" in local time (honours TZ), one write.
void log_always(std::string_view message);

// A plain line (no timestamp); the newline is added. One write.
void log_line(std::string_view line);

// A plain line written only when the core's debug switch is on.
void log_debug(std::string_view line);

// ---- diagnostic forms of values ----------------------------------------------

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Some("A1") / None.
std::string debug_optional_text(const std::optional<std::string>& v);
// A decimal as diagnostics show it: 100000.0, 10.01, -0.5.
std::string debug_number(double v);
// Some(10.01) / None.
std::string debug_optional_number(const std::optional<double>& v);

// ---- wire-trace rendering -------------------------------------------------

inline constexpr std::size_t kPayloadLimit = 16384;

// "text=\"...\"", "text(truncated 16384/N)=\"...\"", "hex=..", "hex(truncated 16384/N)=..".
std::string render_payload(std::string_view bytes);

// String-literal form: "..." with \" \\ \t \n \r escaped, other controls as \u{..}.
std::string quote_text(std::string_view text);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// True for Cookie, Set-Cookie and X-CSRF-Token in any letter case.
bool is_secret_header(std::string_view name);

// `name="value", ...` with secret header values as ***. With `binary_as_marker`,
// values that are not printable ASCII render as "<binary>" (handshake lines).
std::string render_headers(const HeaderList& headers, bool binary_as_marker = false);

// "[wire/http-tx] method={} url={} headers=[{}] {}" through log_always.
void log_http_tx(std::string_view method, std::string_view url, const HeaderList& headers,
                 std::string_view body);
// "[wire/http-rx] status={} headers=[{}] {}" through log_always. Header names
// are lower-cased; each header line lists all values of its name.
void log_http_rx(int status, const HeaderList& headers, std::string_view body);

}  // namespace velmora
