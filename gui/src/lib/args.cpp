/*
 * Looks up one key at a time in a JSON object, checks the value's type and returns a copy of it. A
 * wrong or missing field does not stop the reader: the accessor returns nothing and the later ones
 * still work, so a caller can read all its fields and ask for the error once. In the accessors
 * with two optionals, an empty outer one means the read failed, while a full outer one around an
 * empty inner one means the field was left out or null.
 */
#include "lib/args.hpp"

#include <limits>

#include <fmt/format.h>

namespace velmora::gui {

// An argument that is no object at all behaves like one without the key. The pointer leads into
// the caller's JSON, so it holds only as long as that object does.
const nlohmann::json* FieldReader::find(std::string_view key, bool required) {
    if (obj_.is_object()) {
        auto it = obj_.find(key);
        if (it != obj_.end()) return &*it;
    }
    if (required) fail(fmt::format("missing field `{}`", key));
    return nullptr;
}

void FieldReader::wrong_type(std::string_view key, std::string_view expected) {
    fail(fmt::format("invalid type for field `{}`: expected {}", key, expected));
}

std::optional<std::string> FieldReader::string(std::string_view key) {
    auto* v = find(key, true);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        wrong_type(key, "a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<double> FieldReader::number(std::string_view key) {
    auto* v = find(key, true);
    if (!v) return std::nullopt;
    if (!v->is_number()) {
        wrong_type(key, "a number");
        return std::nullopt;
    }
    return v->get<double>();
}

// Fractions are refused even when whole, so 3 passes and 3.0 does not. The JSON library keeps
// integers as signed or unsigned; an unsigned one above 9223372036854775807 would turn negative in
// the cast, hence the check before it.
std::optional<std::int64_t> FieldReader::i64(std::string_view key) {
    auto* v = find(key, true);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) {
        if (v->is_number_unsigned() &&
            v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            wrong_type(key, "a signed 64-bit integer");
            return std::nullopt;
        }
        return v->get<std::int64_t>();
    }
    wrong_type(key, "an integer");
    return std::nullopt;
}

std::optional<bool> FieldReader::boolean(std::string_view key) {
    auto* v = find(key, true);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
        wrong_type(key, "a boolean");
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<std::vector<std::string>> FieldReader::string_list(std::string_view key) {
    auto* v = find(key, true);
    if (!v) return std::nullopt;
    if (!v->is_array()) {
        wrong_type(key, "a list of strings");
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string()) {
            wrong_type(key, "a list of strings");
            return std::nullopt;
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

// string_list looks the key up again, which is harmless here because the key is known to be
// present and not null, so a failure can only be a wrong type.
std::optional<std::optional<std::vector<std::string>>> FieldReader::optional_string_list(std::string_view key) {
    auto* v = find(key, false);
    if (!v || v->is_null()) return std::optional<std::vector<std::string>>();
    auto list = string_list(key);
    if (!list) return std::nullopt;
    return std::optional<std::vector<std::string>>(std::move(*list));
}

std::optional<nlohmann::json> FieldReader::value(std::string_view key) {
    auto* v = find(key, true);
    if (!v) return std::nullopt;
    return *v;
}

// The required lookup serves only to record the missing key; optional_string then treats null as
// an accepted empty value.
std::optional<std::optional<std::string>> FieldReader::nullable_string(std::string_view key) {
    if (!find(key, true)) return std::nullopt;
    return optional_string(key);
}

std::optional<std::optional<std::string>> FieldReader::optional_string(std::string_view key) {
    auto* v = find(key, false);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) {
        wrong_type(key, "a string or null");
        return std::nullopt;
    }
    return std::optional<std::string>(v->get<std::string>());
}

std::optional<std::optional<double>> FieldReader::optional_number(std::string_view key) {
    auto* v = find(key, false);
    if (!v || v->is_null()) return std::optional<double>();
    if (!v->is_number()) {
        wrong_type(key, "a number or null");
        return std::nullopt;
    }
    return std::optional<double>(v->get<double>());
}

// The range test follows the stored signedness, because comparing a large unsigned value as signed
// could make it look small. 2147483647 fits and 2147483648 does not. Fractions skip the test and
// end in the same error.
std::optional<std::optional<std::int32_t>> FieldReader::optional_i32(std::string_view key) {
    auto* v = find(key, false);
    if (!v || v->is_null()) return std::optional<std::int32_t>();
    if (v->is_number_integer()) {
        bool fits = v->is_number_unsigned()
                        ? v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                        : (v->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                           v->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
        if (fits) return std::optional<std::int32_t>(static_cast<std::int32_t>(v->get<std::int64_t>()));
    }
    wrong_type(key, "a signed 32-bit integer or null");
    return std::nullopt;
}

}  // namespace velmora::gui
