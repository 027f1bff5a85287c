#pragma once
// The shell's own debug switch and the small text helpers of its diagnostic
// lines. The switch reads VELMORA_DEBUG once, independently of the core's copy.

#include <optional>
#include <string>
#include <string_view>

#include "events.hpp"

namespace velmora::gui {

// True when VELMORA_DEBUG is set to valid UTF-8 text (empty included). Cached.
bool debug_enabled();

// Writes `line` (a newline is added) to standard error when debug is on.
void debug_line(std::string_view line);

// Diagnostic forms: Some("text") / None, Some(12.5) / None, 100.0.
std::string debug_opt(const std::optional<std::string>& v);
std::string debug_opt(const std::optional<double>& v);
std::string debug_f64(double v);

// The first `n` Unicode scalar values of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n);

// Upper case by the Unicode simple case mapping.
std::string to_upper(std::string_view text);

// A readable one-line rendering of an event for "[gui-ws]" lines.
std::string render_event(const BrokerEvent& event);

}  // namespace velmora::gui
