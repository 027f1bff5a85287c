#pragma once
// A small strict JSON reader for the push channel. Every text frame goes
// through it, so it avoids the allocation-heavy DOM of nlohmann::json: the
// document is one flat vector of nodes in document order, strings without
// escapes are views into the input, and numbers keep their kind (an integer
// literal stays an integer; a fraction or an exponent makes a double).
//
// It is stricter than nlohmann in one deliberate way: an object that repeats
// a member name makes the whole text unreadable, instead of silently keeping
// the last value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::dxtrade {

class JsonDoc {
public:
    enum class Kind : std::uint8_t { Null, False, True, Int, Uint, Double, String, Array, Object };

    struct Node {
        Kind kind = Kind::Null;
        std::uint32_t end = 0;    // index one past the last node of this subtree
        std::uint32_t count = 0;  // number of children (arrays and objects)
        std::string_view key;     // member name, for children of an object
        std::string_view str;     // value of a String
        union {
            std::int64_t i;
            std::uint64_t u;
            double d;
        };
        Node() : i(0) {}
    };

    using Index = std::uint32_t;
    static constexpr Index npos = 0xFFFFFFFFu;
    // Nesting deeper than this is refused (keeps recursion bounded).
    static constexpr int kMaxDepth = 128;

    // Reads exactly one JSON value (white space around it allowed). False when
    // the text is not JSON, repeats a member name, nests too deep or holds a
    // number outside the range of a double. The input must outlive the document.
    bool parse(std::string_view text);

    const Node& operator[](Index i) const { return nodes_[i]; }
    Index root() const { return 0; }
    std::size_t size() const { return nodes_.size(); }

    // Children: first_child(i) then next(c) while c != nodes[i].end.
    static Index first_child(Index i) { return i + 1; }
    Index next(Index i) const { return nodes_[i].end; }
    Index end_of(Index i) const { return nodes_[i].end; }

    // Member of an object by name, npos when absent or when `obj` is no object.
    Index member(Index obj, std::string_view name) const;

    bool is_number(Index i) const {
        const Kind k = nodes_[i].kind;
        return k == Kind::Int || k == Kind::Uint || k == Kind::Double;
    }
    double as_double(Index i) const;

    // The subtree as an nlohmann value (for the record readers shared with
    // the rest of the core).
    nlohmann::json to_json(Index i) const;

private:
    bool parse_value(int depth);
    bool parse_string(std::string_view& out);
    bool parse_string_slow(const char* start, std::string_view& out);
    bool parse_number(Node& n);
    bool parse_literal(std::string_view word);
    bool members_unique(Index obj) const;
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    std::vector<Node> nodes_;
    // Unescaped strings; reserved to the input size before parsing so that
    // views into it stay valid (an unescaped string is never longer than its source).
    std::string arena_;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
};

}  // namespace velmora::dxtrade
