#pragma once
// Reading the JSON arguments the page sends with a command. Each accessor
// returns nullopt after recording the first problem; `first_error` then gives
// a text naming the key, e.g. "missing field `symbol`".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::gui {

class FieldReader {
public:
    explicit FieldReader(const nlohmann::json& object) : obj_(object) {}

    // Required keys.
    std::optional<std::string> string(std::string_view key);
    std::optional<double> number(std::string_view key);
    std::optional<std::int64_t> i64(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<std::vector<std::string>> string_list(std::string_view key);
    std::optional<nlohmann::json> value(std::string_view key);

    // A key that must be there and may be null.
    std::optional<std::optional<std::string>> nullable_string(std::string_view key);

    // Keys that may be missing or null.
    std::optional<std::optional<std::string>> optional_string(std::string_view key);
    std::optional<std::optional<double>> optional_number(std::string_view key);
    std::optional<std::optional<std::int32_t>> optional_i32(std::string_view key);
    std::optional<std::optional<std::vector<std::string>>> optional_string_list(std::string_view key);

    const std::optional<std::string>& first_error() const { return error_; }

private:
    const nlohmann::json* find(std::string_view key, bool required);
    void fail(std::string text) {
        if (!error_) error_ = std::move(text);
    }
    void wrong_type(std::string_view key, std::string_view expected);

    const nlohmann::json& obj_;
    std::optional<std::string> error_;
};

}  // namespace velmora::gui
