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
    // PEM file of certificates trusted for the DXtrade server in addition to
    // the system's roots (a broker's private CA, a company's TLS inspection).
    std::optional<std::string> tls_ca_file;
    // Lets the login go over plain http to a host that is not this computer.
    bool allow_insecure_http = false;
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

struct TradingConfig {
    // Lets a limit hotkey take its price from a delayed (15-minute old) quote;
    // by default it refuses and says so.
    bool allow_delayed_quotes = false;
    bool operator==(const TradingConfig&) const = default;
};

// The trader's own daily limits; each is off when absent.
struct RiskConfig {
    std::optional<double> max_daily_loss;  // $, realised plus open, as a positive amount
    std::optional<std::int64_t> max_trades_per_day;
    std::optional<double> max_order_shares;
    std::optional<double> max_order_notional;  // $
    std::optional<double> max_position_shares;  // per symbol
    bool any() const {
        return max_daily_loss || max_trades_per_day || max_order_shares || max_order_notional || max_position_shares;
    }
    bool operator==(const RiskConfig&) const = default;
};

// Risk-sized entries (the risk keys and the order bar's "Risk $"); each
// amount is off when absent.
struct RiskEntryConfig {
    std::optional<double> risk_per_trade;       // $ lost at the stop
    std::optional<double> stop_offset;          // $ from the entry when no stop is set
    std::optional<double> stop_offset_percent;  // or % of the entry (one of the two)
    std::optional<double> target_r;             // the target as a multiple of the risk; none: no target
    std::optional<double> max_shares;
    std::optional<double> max_notional;  // $
    // Refuses opening orders sent without a stop (a plain entry key).
    bool require_stop = false;
    bool any() const {
        return risk_per_trade || stop_offset || stop_offset_percent || target_r || max_shares || max_notional ||
               require_stop;
    }
    bool operator==(const RiskEntryConfig&) const = default;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;
    // What a stop key's offset is taken from: "last" (the last price, the
    // default) or "quote" (the ask for a buy stop, the bid for a sell stop).
    std::optional<std::string> price_base = std::nullopt;
    bool operator==(const HotkeyBinding&) const = default;
};

std::vector<HotkeyBinding> default_hotkeys();

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    TradingConfig trading;
    RiskConfig risk;
    RiskEntryConfig risk_entry;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;

    // Reads the default path.
    static Result<Config> load();
    // Reads `path` (same errors as load(); user name and password are dropped).
    static Result<Config> load_from(const std::filesystem::path& path);
    // Writes to `path`, or to the default path when `path` is empty.
    static Result<void> save(const Config& config, const std::filesystem::path& path = {});

    bool operator==(const Config&) const = default;
};

// $HOME/.config/velmora/config.toml, or Config("Cannot determine home directory").
Result<std::filesystem::path> default_config_path();

// A configuration as read from the file, with the broker user name and password
// that older files still carry in [broker]. They are never kept in Config.
struct LoadedConfig {
    Config config;
    std::optional<std::string> username;
    std::optional<std::string> password;
};
Result<LoadedConfig> load_config_with_credentials(const std::filesystem::path& path);

// Start-up: loads the default file and moves plain-text credentials found in it
// into the credential store (rewriting the file only once the store took them).
// Any failure leaves the configuration absent; nothing is printed.
std::optional<Config> load_config_at_startup();
// The same for an explicit file.
std::optional<Config> load_config_at_startup(const std::filesystem::path& path);

}  // namespace velmora
