/*
 * Turns values into the bytes of TWS socket messages and back. Outgoing fields are collected as
 * NUL-terminated text and get a big-endian length in front. Incoming bytes go the other way:
 * FrameReader buffers them until a whole payload is present, split_fields cuts that at its NULs,
 * and FieldCursor converts the pieces in order through parse_int, parse_double and decode_text.
 * Bad lengths and unreadable fields come back as protocol errors, not exceptions. The cursor's
 * position is shared by its readers, so they must be called in the order the message lays out its
 * fields.
 */
#include "ibkr/tws/wire.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace velmora::ibkr::tws {

namespace {

void append_be32(std::string& out, std::uint32_t n) {
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
}

std::uint32_t read_be32(const char* p) {
    // Going through unsigned char matters where char is signed: byte 0xff would otherwise widen to
    // 0xffffffff and spoil the other bytes of the sum.
    auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Does no checking of its own, so callers must pass a real code point; decode_text swaps lone
// surrogates for U+FFFD first. Example: 0xe9 falls in the two-byte range and becomes 0xc3 0xa9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + 4, v, 16);
    // from_chars stops quietly at the first non-hex character, so the end pointer is compared too;
    // "00g1" is refused rather than read as 0.
    if (ec != std::errc{} || p != s.data() + at + 4) return std::nullopt;
    return v;
}

Error short_message(std::size_t count, const char* what) {
    return Error::make(Error::Kind::protocol,
                       "message ends after " + std::to_string(count) + " fields (wanted " + what + ")");
}

Error bad_value(std::size_t index, const char* what, std::string_view raw) {
    return Error::make(Error::Kind::protocol, "field " + std::to_string(index) + ": expected " + what +
                                                  ", got \"" + std::string(raw) + "\"");
}

}  // namespace

std::string encode_hello(std::string_view version_range) {
    std::string out("API", 3);
    out.push_back('\0');
    // The length covers the version range alone, not the "API" prefix: a 9-byte range gives 4 + 4
    // + 9 = 17 bytes in total.
    append_be32(out, static_cast<std::uint32_t>(version_range.size()));
    out.append(version_range);
    return out;
}

std::string format_double(double v) {
    // NaN and infinities become empty text, which FieldWriter::dbl then sends as an empty field.
    if (!std::isfinite(v)) return {};
    if (v == 0) return "0";  // also folds -0
    // Fixed notation can be long: the largest double has 309 digits before the point, and tiny
    // ones need over 320 characters, so 400 leaves room for the sign and digits.
    char buf[400];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc{}) return {};
    return std::string(buf, p);
}

FieldWriter& FieldWriter::str(std::string_view s) {
    // A NUL would split the field and shift every later one; never let it through.
    for (char ch : s) {
        if (ch != '\0') payload_.push_back(ch);
    }
    // The terminator is written even for empty text, because a field is known by its position and
    // an omitted one would move its successors.
    payload_.push_back('\0');
    ++count_;
    return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t v) { return str(std::to_string(v)); }

std::string FieldWriter::frame() const { return make_frame(payload_); }

std::string make_frame(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    // The length excludes its own four bytes, so a 5-byte payload is preceded by 00 00 00 05.
    // FrameReader::next adds the 4 back when it advances.
    append_be32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

std::optional<std::expected<std::string, Error>> FrameReader::next() {
    if (buffered() < 4) return std::nullopt;
    const std::uint32_t len = read_be32(buffer_.data() + offset_);
    // Checked before waiting for the body, so a huge length is refused at once instead of
    // buffering towards it. Nothing is consumed here, which means a repeated call reports the same
    // error: the stream cannot be resynchronised.
    if (len == 0 || len > kMaxFrameSize) {
        return std::unexpected(Error::make(Error::Kind::protocol,
                                           "invalid frame length " + std::to_string(len)));
    }
    // Header and body are consumed together or not at all; after a partial read the next call
    // parses the same length again.
    if (buffered() < 4 + static_cast<std::size_t>(len)) return std::nullopt;
    std::string payload = buffer_.substr(offset_ + 4, len);
    offset_ += 4 + len;
    // Compact once the consumed prefix dominates, so long sessions do not grow the buffer.
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > 64 * 1024 && offset_ * 2 > buffer_.size()) {
        // More than half of the buffer is consumed at this point, so the erase moves fewer bytes
        // than it drops and its cost stays small per byte received.
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    return payload;
}

std::expected<std::vector<std::string>, Error> split_fields(std::string_view payload) {
    if (payload.empty() || payload.back() != '\0') {
        return std::unexpected(Error::make(Error::Kind::protocol, "payload does not end with NUL"));
    }
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < payload.size()) {
        // The final byte is known to be NUL, so find cannot fail here. Adjacent NULs yield empty
        // fields: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
        const std::size_t nul = payload.find('\0', start);
        fields.emplace_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return fields;
}

// The lead byte sets the number of continuation bytes n and the first payload bits; each
// continuation byte then adds six more. The range test afterwards needs the finished code point.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last byte needed is at i + n, so a sequence cut off by the end of the text is
        // rejected before the loop reads past it.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

std::string decode_text(std::string_view raw) {
    std::string in;
    if (is_valid_utf8(raw)) {
        in.assign(raw);
    } else {
        // Latin-1 byte values equal their code points, so each byte can be encoded directly. This
        // runs before the escape pass so that the pass works on valid UTF-8.
        for (unsigned char c : raw) append_utf8(in, c);
    }
    if (in.find("\\u") == std::string::npos) return in;

    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] == 'u') {
            if (auto hi = hex4(in, i + 2)) {
                std::uint32_t cp = *hi;
                std::size_t used = 6;
                if (cp >= 0xd800 && cp <= 0xdbff && i + 12 <= in.size() && in.compare(i + 6, 2, "\\u") == 0) {
                    if (auto lo = hex4(in, i + 8); lo && *lo >= 0xdc00 && *lo <= 0xdfff) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (*lo - 0xdc00);
                        used = 12;
                    }
                }
                if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;  // lone surrogate
                append_utf8(out, cp);
                i += used;
                continue;
            }
        }
        out.push_back(in[i]);
        ++i;
    }
    return out;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed: "12x", surrounding spaces and out-of-range numbers give
    // nullopt instead of a partial result.
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Advances only on success, so readers find the field they just took at pos_ - 1. The view points
// into the caller's vector, which must outlive the cursor and stay unchanged.
std::expected<std::string_view, Error> FieldCursor::take(const char* what) {
    if (pos_ >= fields_.size()) return std::unexpected(short_message(fields_.size(), what));
    return std::string_view(fields_[pos_++]);
}

std::expected<std::string, Error> FieldCursor::str() {
    auto f = take("text");
    if (!f) return std::unexpected(f.error());
    if (is_valid_utf8(*f)) return std::string(*f);
    return decode_text(*f);
}

std::expected<std::string, Error> FieldCursor::text() {
    auto f = take("text");
    if (!f) return std::unexpected(f.error());
    return decode_text(*f);
}

std::expected<std::int32_t, Error> FieldCursor::int32() {
    auto v = opt_int32();
    if (!v) return std::unexpected(v.error());
    // opt_int32 reports both an empty field and the marker as unset, so the raw field is looked at
    // again to tell them apart.
    if (!*v) {
        // An explicit unset marker in a plain int field keeps its value.
        return fields_[pos_ - 1].empty() ? 0 : kUnsetInt;
    }
    return **v;
}

std::expected<std::optional<std::int32_t>, Error> FieldCursor::opt_int32() {
    auto f = take("int");
    if (!f) return std::unexpected(f.error());
    if (f->empty()) return std::optional<std::int32_t>{};
    auto v = parse_int(*f);
    // Parsing in 64 bits first lets 2147483648 be reported as an error instead of wrapping.
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(bad_value(pos_ - 1, "int", *f));
    }
    if (*v == kUnsetInt) return std::optional<std::int32_t>{};
    return std::optional<std::int32_t>{static_cast<std::int32_t>(*v)};
}

std::expected<std::int64_t, Error> FieldCursor::int64() {
    auto f = take("long");
    if (!f) return std::unexpected(f.error());
    if (f->empty()) return 0;
    auto v = parse_int(*f);
    if (!v) return std::unexpected(bad_value(pos_ - 1, "long", *f));
    return *v;
}

std::expected<std::optional<double>, Error> FieldCursor::opt_dbl() {
    auto f = take("double");
    if (!f) return std::unexpected(f.error());
    if (f->empty() || *f == kUnsetDoubleText) return std::optional<double>{};
    auto v = parse_double(*f);
    if (!v) return std::unexpected(bad_value(pos_ - 1, "double", *f));
    // Catches the marker in other spellings, such as a lowercase "e", which parse to the same
    // largest double.
    if (*v == std::numeric_limits<double>::max()) return std::optional<double>{};
    return std::optional<double>{*v};
}

std::expected<double, Error> FieldCursor::dbl() {
    auto v = opt_dbl();
    if (!v) return std::unexpected(v.error());
    return v->value_or(0.0);
}

std::expected<double, Error> FieldCursor::decimal() {
    auto f = take("decimal");
    if (!f) return std::unexpected(f.error());
    if (f->empty()) return 0.0;
    std::string cleaned;
    cleaned.reserve(f->size());
    for (char c : *f) {
        // "1,234.5" is parsed as 1234.5, while the error below still quotes the field as received.
        if (c != ',') cleaned.push_back(c);  // thousands separators seen in some quantities
    }
    auto v = parse_double(cleaned);
    if (!v) return std::unexpected(bad_value(pos_ - 1, "decimal", *f));
    if (*v == std::numeric_limits<double>::max()) return 0.0;
    return *v;
}

std::expected<bool, Error> FieldCursor::boolean() {
    auto f = take("bool");
    if (!f) return std::unexpected(f.error());
    if (f->empty() || *f == "0" || *f == "false") return false;
    if (*f == "1" || *f == "true") return true;
    // Other text is an error rather than false, since it suggests the cursor is not at the field
    // the caller expects.
    return std::unexpected(bad_value(pos_ - 1, "bool", *f));
}

std::expected<void, Error> FieldCursor::skip(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // Skipped fields must exist; if they run out midway, the cursor stays at the end of the
        // list.
        auto f = take("field");
        if (!f) return std::unexpected(f.error());
    }
    return {};
}

}  // namespace velmora::ibkr::tws
