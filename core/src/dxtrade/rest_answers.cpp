/*
 * Turns raw REST bodies into typed values or into a reason for refusing them. Every body passes
 * through parse_rest_json, which measures the bracket depth on the plain text before nlohmann
 * builds a tree, and hands back syntax errors as values instead of exceptions. The readers on top
 * of it come in two kinds: login, suggestions and instrument info answer with a Result whose error
 * says what was wrong, while the pre-check and short-locate readers answer with an optional and
 * treat an unfit body as nothing to report. No state is shared, so the readers can be called in
 * any order.
 */
#include "dxtrade/rest_answers.hpp"

#include <fmt/format.h>

namespace velmora::dxtrade {

using nlohmann::json;

// One pass with a counter and no recursion, so the check itself cannot exhaust the stack. For
// {"a":[1]} the depth reaches 2, so a max_depth of 1 returns false at the square bracket.
bool json_depth_within(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets inside a string are data and must not count: {"a":"[[["} has depth 1.
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                // A surplus closing bracket leaves the depth at 0. If it went negative, text such
                // as ]][[ would hide two real levels from the limit.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

std::expected<json, std::string> parse_rest_json(std::string_view body) {
    // Has to come before the parse: once a deep tree exists, copying it or dumping it already
    // recurses.
    if (!json_depth_within(body, kMaxRestDepth))
        return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxRestDepth));
    try {
        return json::parse(body);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Result<void> read_login_answer(std::string_view body) {
    auto answer = parse_rest_json(body);
    if (!answer)
        return std::unexpected(Error::login(fmt::format("Failed to parse login response: {}", answer.error())));
    static const json::json_pointer successful("/loginInfoTO/successful");
    bool ok = false;
    try {
        // The boolean test precedes get, so "successful":"true" or 1 is a failed login rather than
        // a type exception.
        ok = answer->contains(successful) && answer->at(successful).is_boolean() &&
             answer->at(successful).get<bool>();
    } catch (const json::exception&) {
        ok = false;  // e.g. the pointer runs through an array with a non-numeric index
    }
    if (ok) return {};
    // The replace handler substitutes invalid UTF-8 while writing, where the default handler would
    // throw from inside the error path.
    return std::unexpected(Error::login(
        fmt::format("Login failed: {}", answer->dump(2, ' ', false, json::error_handler_t::replace))));
}

std::optional<std::string> pre_check_line(int status, std::string_view body) {
    const auto j = parse_rest_json(body);
    if (!j || !j->is_object()) return std::nullopt;
    const auto bp = j->find("resultingBP");
    // Without a numeric resultingBP there is no line at all, whereas the other two values fall
    // back to 0 and false. Status 200 with {"resultingBP":1500.5} gives resultingBP=1500.50,
    // estimatedBPEffect=0.0000, PDT=false.
    if (bp == j->end() || !bp->is_number()) return std::nullopt;
    const auto effect = j->find("estimatedBPEffect");
    const double effect_value = effect != j->end() && effect->is_number() ? effect->get<double>() : 0.0;
    bool pdt = false;
    if (const auto m = j->find("metrics"); m != j->end() && m->is_object()) {
        const auto p = m->find("potentialDayTrader");
        pdt = p != m->end() && p->is_boolean() && p->get<bool>();
    }
    return fmt::format("[order] pre-check ({}): resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}",
                       status, bp->get<double>(), effect_value, pdt);
}

namespace {

std::string kind_error(std::string_view member, std::string_view expected) {
    return fmt::format("invalid type for `{}`: expected {}", member, expected);
}

// A member that must be a string when present (null counts as absent).
Result<std::optional<std::string>> opt_string(const json& obj, const char* name) {
    // Three outcomes: an empty optional for absent or null, the text for a string, and an error
    // naming the member for any other type.
    const auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(Error::http(kind_error(name, "a string")));
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

// A missing or null root or suggests is an empty result, not an error. A wrong type anywhere fails
// the whole answer, so hits collected before a bad entry are discarded.
Result<std::vector<SymbolSuggest>> read_suggestions(std::string_view body) {
    auto parsed = parse_rest_json(body);
    if (!parsed) return std::unexpected(Error::http(std::move(parsed.error())));
    const json& j = *parsed;
    if (!j.is_object()) return std::unexpected(Error::http(kind_error("MultiAssetSuggestResponse", "an object")));
    std::vector<SymbolSuggest> out;
    const auto root = j.find("root");
    if (root == j.end() || root->is_null()) return out;
    if (!root->is_object()) return std::unexpected(Error::http(kind_error("root", "an object")));
    const auto suggests = root->find("suggests");
    if (suggests == root->end() || suggests->is_null()) return out;
    if (!suggests->is_array()) return std::unexpected(Error::http(kind_error("suggests", "an array")));
    for (const json& s : *suggests) {
        if (!s.is_object()) return std::unexpected(Error::http(kind_error("suggests[]", "an object")));
        SymbolSuggest hit;
        if (const auto id = s.find("id"); id != s.end()) hit.id = string_or_number(&*id);
        if (const auto t = s.find("tickSize"); t != s.end() && !t->is_null()) {
            if (!t->is_number()) return std::unexpected(Error::http(kind_error("tickSize", "a number")));
            hit.tick_size = t->get<double>();
        }
        // All four members are read first and checked together below, so the error returned is the
        // first one in the order name, description, type, exchange.
        auto name = opt_string(s, "name");
        auto description = opt_string(s, "description");
        auto type = opt_string(s, "type");
        auto exchange = opt_string(s, "exchange");
        for (auto* r : {&name, &description, &type, &exchange})
            if (!*r) return std::unexpected(r->error());
        // The wire's name becomes the symbol and its type the instrument_type. The moves are valid
        // only after the loop above has ruled out errors.
        hit.symbol = std::move(*name);
        hit.description = std::move(*description);
        hit.instrument_type = std::move(*type);
        hit.exchange = std::move(*exchange);
        out.push_back(std::move(hit));
    }
    return out;
}

Result<Instrument> read_instrument_info(std::string_view body) {
    auto parsed = parse_rest_json(body);
    if (!parsed) return std::unexpected(Error::http(std::move(parsed.error())));
    return instrument_from_json(*parsed);
}

// Nothing means that no failure was reported, which also covers a body that is not JSON, not an
// object or has no string status. Callers go on to treat that as success.
std::optional<std::string> sls_rejected_reason(std::string_view body) {
    const auto j = parse_rest_json(body);
    if (!j || !j->is_object()) return std::nullopt;
    const auto status = j->find("status");
    if (status == j->end() || !status->is_string()) return std::nullopt;
    const auto& s = status->get_ref<const std::string&>();
    // The comparison is exact, so "failed" in lower case does not count as a rejection.
    if (s != "FAILED" && s != "ERROR") return std::nullopt;
    const auto message = j->find("message");
    if (message != j->end() && message->is_string()) return message->get<std::string>();
    // A failure without a string message still has to return a value, since an empty optional
    // would read as success.
    return std::string("unknown error");
}

std::optional<std::string> parse_sls_error(std::string_view body, std::string_view label) {
    const auto j = parse_rest_json(body);
    if (!j || !j->is_object()) return std::nullopt;
    // The order sets the priority, and an empty text passes on to the next member. With the label
    // "Short locate for ABC", {"message":"","error":"No shares"} gives "REJECTED: Short locate for
    // ABC rejected by broker (No shares)".
    for (const char* member : {"message", "error"}) {
        const auto it = j->find(member);
        if (it != j->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return fmt::format("REJECTED: {} rejected by broker ({})", label,
                               it->get_ref<const std::string&>());
    }
    return std::nullopt;
}

}  // namespace velmora::dxtrade
