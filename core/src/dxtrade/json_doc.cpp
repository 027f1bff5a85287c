#include "dxtrade/json_doc.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmora::dxtrade {

namespace {

// Length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), 0 when invalid
// (overlong forms, surrogates and code points above U+10FFFF are refused).
std::size_t utf8_len(const char* p, const char* end) {
    const auto b0 = static_cast<unsigned char>(p[0]);
    const std::size_t left = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        const auto b1 = static_cast<unsigned char>(p[1]);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;
        if (b0 == 0xED && b1 >= 0xA0) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        const auto b1 = static_cast<unsigned char>(p[1]);
        if (b0 == 0xF0 && b1 < 0x90) return 0;
        if (b0 == 0xF4 && b1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Whether a well-formed number literal that from_chars found out of range is
// too small (it then reads as zero) rather than too large. Decided from the
// position of its first significant digit and its exponent.
bool out_of_range_is_underflow(std::string_view lit) {
    std::size_t i = 0;
    if (i < lit.size() && lit[i] == '-') ++i;
    std::int64_t magnitude = 0;  // decimal exponent of the first significant digit
    bool found = false;
    std::int64_t int_digits = 0;
    while (i < lit.size() && is_digit(lit[i])) {
        if (found || lit[i] != '0') {
            found = true;
            ++int_digits;
        }
        ++i;
    }
    if (found) {
        magnitude = int_digits - 1;
    } else if (i < lit.size() && lit[i] == '.') {
        ++i;
        std::int64_t zeros = 0;
        while (i < lit.size() && lit[i] == '0') {
            ++zeros;
            ++i;
        }
        magnitude = -zeros - 1;
    }
    while (i < lit.size() && lit[i] != 'e' && lit[i] != 'E') ++i;
    std::int64_t exp = 0;
    if (i < lit.size()) {
        ++i;
        bool neg = false;
        if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
        while (i < lit.size()) {
            if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
            ++i;
        }
        if (neg) exp = -exp;
    }
    return magnitude + exp < 0;
}

}  // namespace

bool JsonDoc::parse(std::string_view text) {
    nodes_.clear();
    arena_.clear();
    arena_.reserve(text.size());
    p_ = text.data();
    end_ = text.data() + text.size();
    if (!parse_value(0)) return false;
    skip_ws();
    return p_ == end_;
}

bool JsonDoc::parse_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
}

bool JsonDoc::parse_value(int depth) {
    skip_ws();
    if (p_ == end_) return false;
    const Index idx = static_cast<Index>(nodes_.size());
    if (idx == npos) return false;
    nodes_.emplace_back();
    switch (*p_) {
        case '{': {
            if (depth >= kMaxDepth) return false;
            nodes_[idx].kind = Kind::Object;
            ++p_;
            skip_ws();
            std::uint32_t count = 0;
            if (p_ != end_ && *p_ == '}') {
                ++p_;
            } else {
                for (;;) {
                    skip_ws();
                    if (p_ == end_ || *p_ != '"') return false;
                    std::string_view key;
                    if (!parse_string(key)) return false;
                    skip_ws();
                    if (p_ == end_ || *p_ != ':') return false;
                    ++p_;
                    const Index child = static_cast<Index>(nodes_.size());
                    if (!parse_value(depth + 1)) return false;
                    nodes_[child].key = key;
                    ++count;
                    skip_ws();
                    if (p_ == end_) return false;
                    if (*p_ == ',') {
                        ++p_;
                        continue;
                    }
                    if (*p_ != '}') return false;
                    ++p_;
                    break;
                }
            }
            nodes_[idx].count = count;
            nodes_[idx].end = static_cast<Index>(nodes_.size());
            return members_unique(idx);
        }
        case '[': {
            if (depth >= kMaxDepth) return false;
            nodes_[idx].kind = Kind::Array;
            ++p_;
            skip_ws();
            std::uint32_t count = 0;
            if (p_ != end_ && *p_ == ']') {
                ++p_;
            } else {
                for (;;) {
                    if (!parse_value(depth + 1)) return false;
                    ++count;
                    skip_ws();
                    if (p_ == end_) return false;
                    if (*p_ == ',') {
                        ++p_;
                        continue;
                    }
                    if (*p_ != ']') return false;
                    ++p_;
                    break;
                }
            }
            nodes_[idx].count = count;
            nodes_[idx].end = static_cast<Index>(nodes_.size());
            return true;
        }
        case '"': {
            std::string_view s;
            if (!parse_string(s)) return false;
            nodes_[idx].kind = Kind::String;
            nodes_[idx].str = s;
            nodes_[idx].end = idx + 1;
            return true;
        }
        case 't':
            nodes_[idx].kind = Kind::True;
            nodes_[idx].end = idx + 1;
            return parse_literal("true");
        case 'f':
            nodes_[idx].kind = Kind::False;
            nodes_[idx].end = idx + 1;
            return parse_literal("false");
        case 'n':
            nodes_[idx].kind = Kind::Null;
            nodes_[idx].end = idx + 1;
            return parse_literal("null");
        default: {
            nodes_[idx].end = idx + 1;
            return parse_number(nodes_[idx]);
        }
    }
}

bool JsonDoc::parse_string(std::string_view& out) {
    ++p_;  // opening quote
    const char* start = p_;
    for (;;) {
        if (p_ == end_) return false;
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            out = std::string_view(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return true;
        }
        if (c == '\\') return parse_string_slow(start, out);
        if (c < 0x20) return false;
        if (c < 0x80) {
            ++p_;
            continue;
        }
        const std::size_t len = utf8_len(p_, end_);
        if (len == 0) return false;
        p_ += len;
    }
}

// A string with escapes: unescaped into the arena.
bool JsonDoc::parse_string_slow(const char* start, std::string_view& out) {
    const std::size_t from = arena_.size();
    arena_.append(start, static_cast<std::size_t>(p_ - start));
    for (;;) {
        if (p_ == end_) return false;
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            out = std::string_view(arena_.data() + from, arena_.size() - from);
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const std::size_t len = utf8_len(p_, end_);
            if (len == 0) return false;
            arena_.append(p_, len);
            p_ += len;
            continue;
        }
        if (c != '\\') {
            arena_.push_back(static_cast<char>(c));
            ++p_;
            continue;
        }
        ++p_;
        if (p_ == end_) return false;
        switch (*p_++) {
            case '"': arena_.push_back('"'); break;
            case '\\': arena_.push_back('\\'); break;
            case '/': arena_.push_back('/'); break;
            case 'b': arena_.push_back('\b'); break;
            case 'f': arena_.push_back('\f'); break;
            case 'n': arena_.push_back('\n'); break;
            case 'r': arena_.push_back('\r'); break;
            case 't': arena_.push_back('\t'); break;
            case 'u': {
                auto read4 = [&](std::uint32_t& v) {
                    if (end_ - p_ < 4) return false;
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hex_value(p_[k]);
                        if (h < 0) return false;
                        v = (v << 4) | static_cast<std::uint32_t>(h);
                    }
                    p_ += 4;
                    return true;
                };
                std::uint32_t cp = 0;
                if (!read4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                    p_ += 2;
                    std::uint32_t lo = 0;
                    if (!read4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(arena_, cp);
                break;
            }
            default: return false;
        }
    }
}

bool JsonDoc::parse_number(Node& n) {
    const char* s = p_;
    bool neg = false;
    if (*p_ == '-') {
        neg = true;
        ++p_;
    }
    if (p_ == end_) return false;
    const char* digits = p_;
    if (*p_ == '0') {
        ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
        while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
        return false;
    }
    const char* digits_end = p_;
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
        integral = false;
        ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        integral = false;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (integral) {
        std::uint64_t acc = 0;
        bool overflow = false;
        for (const char* q = digits; q != digits_end; ++q) {
            const auto d = static_cast<std::uint64_t>(*q - '0');
            if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                overflow = true;
                break;
            }
            acc = acc * 10 + d;
        }
        if (!overflow) {
            constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            if (!neg) {
                if (acc <= kMax) {
                    n.kind = Kind::Int;
                    n.i = static_cast<std::int64_t>(acc);
                } else {
                    n.kind = Kind::Uint;
                    n.u = acc;
                }
                return true;
            }
            if (acc <= kMax + 1) {
                n.kind = Kind::Int;
                n.i = acc == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(acc);
                return true;
            }
        }
        // Integers beyond 64 bits read as doubles, as nlohmann does.
    }
    double d = 0;
    const auto r = std::from_chars(s, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
        const std::string_view lit(s, static_cast<std::size_t>(p_ - s));
        if (!out_of_range_is_underflow(lit)) return false;
        d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) {
        return false;
    }
    n.kind = Kind::Double;
    n.d = d;
    return true;
}

bool JsonDoc::members_unique(Index obj) const {
    const Node& o = nodes_[obj];
    if (o.count < 2) return true;
    if (o.count <= 16) {
        std::string_view keys[16];
        std::size_t k = 0;
        for (Index c = first_child(obj); c != o.end; c = nodes_[c].end) {
            for (std::size_t j = 0; j < k; ++j)
                if (keys[j] == nodes_[c].key) return false;
            keys[k++] = nodes_[c].key;
        }
        return true;
    }
    std::vector<std::string_view> keys;
    keys.reserve(o.count);
    for (Index c = first_child(obj); c != o.end; c = nodes_[c].end) keys.push_back(nodes_[c].key);
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

JsonDoc::Index JsonDoc::member(Index obj, std::string_view name) const {
    if (obj == npos || nodes_[obj].kind != Kind::Object) return npos;
    for (Index c = first_child(obj); c != nodes_[obj].end; c = nodes_[c].end)
        if (nodes_[c].key == name) return c;
    return npos;
}

double JsonDoc::as_double(Index i) const {
    const Node& n = nodes_[i];
    switch (n.kind) {
        case Kind::Int: return static_cast<double>(n.i);
        case Kind::Uint: return static_cast<double>(n.u);
        case Kind::Double: return n.d;
        default: return 0;
    }
}

nlohmann::json JsonDoc::to_json(Index i) const {
    const Node& n = nodes_[i];
    switch (n.kind) {
        case Kind::Null: return nullptr;
        case Kind::False: return false;
        case Kind::True: return true;
        case Kind::Int: return n.i;
        case Kind::Uint: return n.u;
        case Kind::Double: return n.d;
        case Kind::String: return std::string(n.str);
        case Kind::Array: {
            nlohmann::json a = nlohmann::json::array();
            a.get_ref<nlohmann::json::array_t&>().reserve(n.count);
            for (Index c = first_child(i); c != n.end; c = nodes_[c].end) a.push_back(to_json(c));
            return a;
        }
        case Kind::Object: {
            nlohmann::json o = nlohmann::json::object();
            auto& m = o.get_ref<nlohmann::json::object_t&>();
            for (Index c = first_child(i); c != n.end; c = nodes_[c].end)
                m.emplace(std::string(nodes_[c].key), to_json(c));
            return o;
        }
    }
    return nullptr;
}

}  // namespace velmora::dxtrade
