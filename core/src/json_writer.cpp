#include "json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace velmora {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are refused).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t left = s.size() - i;
    auto cont = [&](std::size_t k) {
        return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
        if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Bytes that leave the fast copy loop: quote, backslash, controls, non-ASCII.
constexpr bool needs_attention(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Whether any byte of w needs attention (classic SWAR byte tests).
constexpr bool word_needs_attention(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return ((below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | (w & highs))) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view v) {
    out.push_back('"');
    std::size_t i = 0;
    const std::size_t n = v.size();
    while (i < n) {
        std::size_t run = i;
        // Eight bytes at a time while none of them needs attention.
        while (run + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, v.data() + run, 8);
            if (word_needs_attention(w)) break;
            run += 8;
        }
        while (run < n && !needs_attention(static_cast<unsigned char>(v[run]))) ++run;
        if (run > i) {
            out.append(v.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        const auto c = static_cast<unsigned char>(v[i]);
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(v, i);
            if (len == 0) {
                // Invalid UTF-8 cannot go into JSON text; it becomes U+FFFD.
                out.append("\xEF\xBF\xBD");
                ++i;
            } else {
                out.append(v.data() + i, len);
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, 6);
            }
        }
        ++i;
    }
    out.push_back('"');
}

void append_json_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    // Shortest digits that read back to v. Plain notation for the usual
    // magnitudes (100000, 0.0001), exponent form outside them (1e+21), as
    // JavaScript prints numbers; to_chars alone would give 1e+05 for 100000.
    const double mag = std::fabs(v);
    // Whole numbers (quantities, sizes, most prices) print fastest as integers.
    if (mag < 1e15 && v != 0 && v == static_cast<double>(static_cast<std::int64_t>(v))) {
        append_json_integer(out, static_cast<std::int64_t>(v));
        return;
    }
    char buf[64];
    const bool plain = mag == 0 || (mag >= 1e-7 && mag < 1e21);
    auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;  // 64 bytes hold every plain form below 1e21 and every exponent form
    out.append(buf, end);
}

void append_json_integer(std::string& out, std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

void JsonWriter::begin_object() {
    separator();
    out_.push_back('{');
    need_comma_ = false;
}

void JsonWriter::end_object() {
    out_.push_back('}');
    need_comma_ = true;
}

void JsonWriter::begin_array() {
    separator();
    out_.push_back('[');
    need_comma_ = false;
}

void JsonWriter::end_array() {
    out_.push_back(']');
    need_comma_ = true;
}

void JsonWriter::key(std::string_view k) {
    separator();
    append_json_string(out_, k);
    out_.push_back(':');
    need_comma_ = false;
}

void JsonWriter::null() {
    separator();
    out_.append("null");
    need_comma_ = true;
}

void JsonWriter::boolean(bool v) {
    separator();
    out_.append(v ? "true" : "false");
    need_comma_ = true;
}

void JsonWriter::integer(std::int64_t v) {
    separator();
    append_json_integer(out_, v);
    need_comma_ = true;
}

void JsonWriter::number(double v) {
    separator();
    append_json_number(out_, v);
    need_comma_ = true;
}

void JsonWriter::string(std::string_view v) {
    separator();
    append_json_string(out_, v);
    need_comma_ = true;
}

void JsonWriter::raw(const nlohmann::json& v) {
    separator();
    // Kept values come from the JSON reader, so they are valid; replace rather
    // than throw if a program-built value ever holds invalid UTF-8.
    out_.append(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    need_comma_ = true;
}

}  // namespace velmora
