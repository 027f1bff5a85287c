#pragma once

// Framing and field encoding of the TWS API socket protocol: every message is a
// 4-byte big-endian length followed by NUL-terminated text fields.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/error.hpp"

namespace velmora::ibkr::tws {

// The only server version whose message layouts this code speaks.
inline constexpr int kServerVersion = 178;
inline constexpr int kMinClientVersion = 100;
// Frames above this are treated as a broken stream rather than buffered.
inline constexpr std::size_t kMaxFrameSize = 16 * 1024 * 1024;
// "No value" markers used by TWS for ints and doubles.
inline constexpr std::int32_t kUnsetInt = 2147483647;
inline constexpr std::string_view kUnsetDoubleText = "1.7976931348623157E308";

// Client hello: "API\0" + length-prefixed version range, without a frame NUL.
std::string encode_hello(std::string_view version_range);

// Shortest decimal text without exponent ("187.5", "0", "0.0001").
std::string format_double(double v);

// Builds the payload of one outgoing message field by field.
class FieldWriter {
public:
    FieldWriter& str(std::string_view s);
    FieldWriter& integer(std::int64_t v);
    FieldWriter& dbl(double v) { return str(format_double(v)); }
    FieldWriter& dbl(std::optional<double> v) { return v ? dbl(*v) : empty(); }
    FieldWriter& boolean(bool b) { return str(b ? "1" : "0"); }
    FieldWriter& empty() { return str({}); }

    const std::string& payload() const { return payload_; }
    // 4-byte length + payload, ready for the socket.
    std::string frame() const;
    std::size_t field_count() const { return count_; }

private:
    std::string payload_;
    std::size_t count_ = 0;
};

// Wraps a finished payload into a frame.
std::string make_frame(std::string_view payload);

// Cuts a byte stream into frame payloads; tolerates partial and coalesced reads.
class FrameReader {
public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // Next complete payload; nullopt when more bytes are needed; an error when
    // the stream cannot be framed (oversized or empty frame).
    std::optional<std::expected<std::string, Error>> next();
    std::size_t buffered() const { return buffer_.size() - offset_; }

private:
    std::string buffer_;
    std::size_t offset_ = 0;
};

// Splits a payload at its NULs. A payload that does not end in NUL is malformed.
std::expected<std::vector<std::string>, Error> split_fields(std::string_view payload);

// Turns "\uXXXX" escapes into UTF-8, and reads text that is not valid UTF-8 as Latin-1.
std::string decode_text(std::string_view raw);
bool is_valid_utf8(std::string_view s);

// Reads typed values from a field list in order; every read fails once the
// fields run out, so a short message is never misread.
class FieldCursor {
public:
    explicit FieldCursor(const std::vector<std::string>& fields, std::size_t start = 0)
        : fields_(fields), pos_(start) {}

    std::expected<std::string, Error> str();
    // Text that may carry \uXXXX escapes (error texts, long names, descriptions).
    std::expected<std::string, Error> text();
    std::expected<std::int32_t, Error> int32();       // empty reads as 0
    std::expected<std::int64_t, Error> int64();       // empty reads as 0
    std::expected<std::optional<std::int32_t>, Error> opt_int32();  // empty / 2^31-1 -> unset
    std::expected<double, Error> dbl();               // empty reads as 0, unset marker as 0
    std::expected<std::optional<double>, Error> opt_dbl();  // empty / unset marker -> unset
    std::expected<double, Error> decimal();           // quantities; empty reads as 0
    std::expected<bool, Error> boolean();             // empty reads as false
    std::expected<void, Error> skip(std::size_t n = 1);

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return fields_.size() - pos_; }
    std::size_t size() const { return fields_.size(); }

private:
    std::expected<std::string_view, Error> take(const char* what);

    const std::vector<std::string>& fields_;
    std::size_t pos_;
};

// Plain parsers shared by the cursor and the simulator.
std::optional<std::int64_t> parse_int(std::string_view s);
std::optional<double> parse_double(std::string_view s);

}  // namespace velmora::ibkr::tws
