/*
 * Formats diagnostic text and sends it to standard error. The HTTP trace functions render their
 * headers and body to strings, pass one finished line to log_always, and that, like log_line, ends
 * in write_stderr, where a process-wide mutex keeps lines whole. The UTF-8 check and the quoting
 * share one sequence decoder, so they agree on what counts as valid text. Header values are masked
 * here by header name, while a body is printed as it was handed in, so a caller with a secret in a
 * body must mask it first.
 */
#include "debug.hpp"

#include "json_writer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace velmora {

namespace {

// Serialises every diagnostic line of the process. One write(2) is atomic on
// a pipe only up to PIPE_BUF (4096) bytes; a longer wire-trace line is taken
// in pieces when the reader is slow (`velmora-gui 2>&1 | tee log`), and
// another thread's line could land between them.
std::mutex& stderr_mutex() {
    static std::mutex m;
    return m;
}

// Writes the whole buffer to standard error; one write(2) unless the kernel
// takes it in parts. Failures are dropped: logging never fails its caller.
void write_stderr(std::string_view s) {
    // Held across the whole loop, not per write, so that the pieces of one line stay together.
    const std::lock_guard lock(stderr_mutex());
    while (!s.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return;
        }
        // After a partial write the rest follows: if 4096 of 10000 bytes went out, the next pass
        // offers the remaining 5904.
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
std::size_t utf8_len(std::string_view s, std::size_t i) {
    // The caller guarantees i < s.size(). The casts matter because plain char may be signed, and a
    // byte such as 0xC3 would then compare as negative.
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t left = s.size() - i;
    // Reads s[i + k] without a bounds check, so each use below tests `left` first and relies on
    // short-circuit evaluation.
    auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (b0 < 0x80) return 1;
    // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        // E0 followed by a byte below A0 is an overlong form; ED followed by A0 or more is a
        // surrogate (ED A0 80 would be U+D800).
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        // F0 followed by a byte below 90 is overlong; F4 followed by 90 or more lies above
        // U+10FFFF.
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) return 0;
        return 4;
    }
    // Reached by stray continuation bytes (80 to BF) and by C0, C1 and F5 to FF, which cannot
    // start a sequence.
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_len(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool debug_enabled() {
    static std::once_flag once;
    static bool enabled = false;
    // call_once also synchronises the threads, so `enabled` can be read afterwards without a lock.
    std::call_once(once, [] {
        const char* v = std::getenv("VELMORA_DEBUG");
        // The content is not interpreted: VELMORA_DEBUG=0 switches debugging on as well.
        enabled = v != nullptr && is_valid_utf8(v);
    });
    return enabled;
}

void log_always(std::string_view message) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    ::tzset();  // pick up TZ as it is now
    std::tm tm{};
    ::localtime_r(&ts.tv_sec, &tm);
    char stamp[64];
    std::size_t len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line;
    // Ten spare bytes cover the eight added around stamp and message: "[", the six of ".mmm] " and
    // the newline.
    line.reserve(len + message.size() + 10);
    line.push_back('[');
    line.append(stamp, len);
    // Whole milliseconds, cut rather than rounded and padded to three digits: 7,900,000 ns gives
    // "007".
    fmt::format_to(std::back_inserter(line), ".{:03}] ", ts.tv_nsec / 1000000);
    line.append(message);
    line.push_back('\n');
    write_stderr(line);
}

void log_line(std::string_view text) {
    // Text and newline go into one buffer, since with two write_stderr calls another thread's line
    // could fall between them.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    write_stderr(line);
}

void log_debug(std::string_view line) {
    if (debug_enabled()) log_line(line);
}

// ---- diagnostic forms ---------------------------------------------------------

std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_len(text, i);
            if (n == 0) {
                out.append("\xEF\xBF\xBD");  // U+FFFD, as a lossy text conversion would give
                // Skips one byte, not the presumed sequence, so valid text right after a bad byte
                // survives: E2 41 gives U+FFFD and then "A".
                ++i;
                continue;
            }
            if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                // C1 control character
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                               static_cast<unsigned char>(text[i + 1]));
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\0': out.append("\\0"); break;
            default:
                if (c < 0x20 || c == 0x7f)
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

std::string debug_optional_text(const std::optional<std::string>& v) {
    if (!v) return "None";
    return "Some(" + quote_text(*v) + ")";
}

std::string debug_number(double v) {
    // NaN and the infinities are handled first because JSON has no number form for them.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s;
    append_json_number(s, v);
    // A whole number still reads as a decimal: 100000.0; 1e+21 stays as is.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string debug_optional_number(const std::optional<double>& v) {
    if (!v) return "None";
    return "Some(" + debug_number(*v) + ")";
}

// ---- wire-trace rendering -------------------------------------------------------

std::string render_payload(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (is_valid_utf8(bytes)) {
        // Full length after replacing line breaks, without building all of it.
        std::size_t full = bytes.size();
        for (char c : bytes)
            if (c == '\n' || c == '\r') ++full;
        std::string text;
        // A few bytes past the limit show whether the cut splits a character.
        text.reserve(std::min(full, kPayloadLimit + 4));
        for (char c : bytes) {
            // The input may be huge, so copying stops a little past the limit; `full` already
            // holds the total length.
            if (text.size() >= kPayloadLimit + 4) break;
            if (c == '\n')
                text.append("\\n");
            else if (c == '\r')
                text.append("\\r");
            else
                text.push_back(c);
        }
        // If the full length fits, the loop above cannot have stopped early, so `text` is
        // complete.
        if (full <= kPayloadLimit) return "text=" + quote_text(text);
        // Cut at the limit, moved back so no character is split.
        std::size_t cut = kPayloadLimit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        // `text` is longer than the limit here, so text[cut] was a valid read. A three-byte
        // character starting at 16383 has a continuation byte at 16384, so the cut moves back to
        // 16383 and drops the character whole.
        text.resize(cut);
        return fmt::format("text(truncated {}/{})={}", kPayloadLimit, full, quote_text(text));
    }
    // In this form the limit counts input bytes, so up to 32768 hex digits can appear.
    const std::size_t shown = std::min(bytes.size(), kPayloadLimit);
    std::string hex;
    hex.reserve(shown * 2);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0xF]);
    }
    if (bytes.size() <= kPayloadLimit) return "hex=" + hex;
    return fmt::format("hex(truncated {}/{})={}", kPayloadLimit, bytes.size(), hex);
}

bool is_secret_header(std::string_view name) {
    // Folds the case of `a` alone, so the names passed as `b` must be written in lower case.
    auto iequals = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    };
    return iequals(name, "cookie") || iequals(name, "set-cookie") || iequals(name, "x-csrf-token");
}

std::string render_headers(const HeaderList& headers, bool binary_as_marker) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : headers) {
        if (!first) out.append(", ");
        first = false;
        out.append(name);
        out.push_back('=');
        // Tested before the binary check, so a secret value shows as *** whatever bytes it holds.
        if (is_secret_header(name)) {
            out.append(quote_text("***"));
            continue;
        }
        if (binary_as_marker) {
            bool printable = true;
            for (char ch : value) {
                const auto c = static_cast<unsigned char>(ch);
                // One byte outside tab and 0x20 to 0x7e marks the whole value as binary, including
                // any non-ASCII UTF-8 text.
                if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) {
                    printable = false;
                    break;
                }
            }
            if (!printable) {
                out.append(quote_text("<binary>"));
                continue;
            }
        }
        out.append(quote_text(value));
    }
    return out;
}

void log_http_tx(std::string_view method, std::string_view url, const HeaderList& headers,
                 std::string_view body) {
    log_always(fmt::format("[wire/http-tx] method={} url={} headers=[{}] {}", method, url,
                           render_headers(headers), body.empty() ? "<no-body>" : render_payload(body)));
}

void log_http_rx(int status, const HeaderList& headers, std::string_view body) {
    HeaderList lower = headers;
    for (auto& [name, value] : lower)
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Each header line lists every value of its name, so a repeated name shows
    // all its values once per line (two set-cookie lines give four entries).
    HeaderList entries;
    // Enough when no name repeats; repeated names make the list longer than this and it grows.
    entries.reserve(lower.size());
    for (const auto& [name, value] : lower)
        for (const auto& [other, other_value] : lower)
            if (other == name) entries.emplace_back(name, other_value);
    log_always(fmt::format("[wire/http-rx] status={} headers=[{}] {}", status, render_headers(entries),
                           render_payload(body)));
}

}  // namespace velmora
