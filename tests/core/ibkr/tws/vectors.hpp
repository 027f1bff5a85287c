/*
 * Loads test vectors from the TWS_VECTOR_DIR directory as raw bytes, with or without the 4-byte
 * length prefix, plus a JSON manifest that is parsed once and shared.
 */
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace tws_test {

inline std::string vector_path(const std::string& name) { return std::string(TWS_VECTOR_DIR) + "/" + name; }

// A file that cannot be opened reads as an empty string, which makes payload_of throw
// std::out_of_range.
inline std::string read_vector(const std::string& name) {
    std::ifstream in(vector_path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Payload of a one-frame vector (the 4 length bytes dropped).
inline std::string payload_of(const std::string& name) { return read_vector(name).substr(4); }

inline const nlohmann::json& manifest() {
    static const nlohmann::json m = [] {
        std::ifstream in(vector_path("manifest.json"));
        return nlohmann::json::parse(in);
    }();
    return m;
}

}  // namespace tws_test
