#pragma once
// The user's configuration file ($HOME/.config/velmora/config.toml).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace velmora {

enum class BrokerType { dxtrade, ibkr };

struct BrokerConfig {
    BrokerType broker_type = BrokerType::dxtrade;
    std::string base_url;
    std::optional<std::string> gateway_address;  // host:port
    std::optional<std::int32_t> client_id;
    bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;
    bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
    bool operator==(const TuiConfig&) const = default;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;
    bool operator==(const HotkeyBinding&) const = default;
};

std::vector<HotkeyBinding> default_hotkeys();

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;

    // Reads the default path.
    static Result<Config> load();
    // Writes to `path`, or to the default path when `path` is empty.
    static Result<void> save(const Config& config, const std::filesystem::path& path = {});

    bool operator==(const Config&) const = default;
};

// $HOME/.config/velmora/config.toml, or Config("Cannot determine home directory").
Result<std::filesystem::path> default_config_path();

}  // namespace velmora
