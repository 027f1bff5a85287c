#pragma once
// Streaming compact JSON writer used for every JSON form the core emits (the
// whole state is written after each changing event, so this is a hot path).
// Numbers: shortest text that reads back to the same double; non-finite -> null.
// Strings: escaped like a standard JSON writer (", \, control characters).

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

// Low-level appenders shared by the writer and by hand-rolled fast paths.
// Invalid UTF-8 in a string becomes U+FFFD so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view v);
void append_json_number(std::string& out, double v);  // shortest round-trip form; non-finite -> null
void append_json_integer(std::string& out, std::int64_t v);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    // A member name fixed in the program (e.g. "orderId"): written without the
    // escaping scan, so it must not contain '"', '\\' or control characters.
    void literal_key(std::string_view k) {
        // One append per member: this runs for every member of the state.
        char buf[64];
        if (k.size() > sizeof buf - 4) return key(k);
        std::size_t n = 0;
        if (need_comma_) buf[n++] = ',';
        buf[n++] = '"';
        std::memcpy(buf + n, k.data(), k.size());
        n += k.size();
        buf[n++] = '"';
        buf[n++] = ':';
        out_.append(buf, n);
        need_comma_ = false;
    }

    void null();
    void boolean(bool v);
    void integer(std::int64_t v);
    void number(double v);  // non-finite -> null
    void string(std::string_view v);
    void raw(const nlohmann::json& v);  // compact dump of an arbitrary value

    void value(const std::optional<std::string>& v) { v ? string(*v) : null(); }
    void value(const std::optional<double>& v) { v ? number(*v) : null(); }
    void value(const std::optional<std::int64_t>& v) { v ? integer(*v) : null(); }
    void value(const std::optional<std::int32_t>& v) { v ? integer(*v) : null(); }
    void value(const std::optional<bool>& v) { v ? boolean(*v) : null(); }
    void value(const std::optional<nlohmann::json>& v) { v ? raw(*v) : null(); }

    std::string& out() { return out_; }

private:
    void separator() {
        if (need_comma_) out_.push_back(',');
    }
    std::string& out_;
    // True right after a complete value: the next value or key needs a comma.
    // (A key, '{' or '[' resets it; no per-container stack is needed.)
    bool need_comma_ = false;
};

}  // namespace velmora
