#pragma once
// The records the page receives as command results and event payloads, with
// their fixed JSON keys, and the names of the events.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "events.hpp"
#include "state.hpp"
#include "types.hpp"

namespace velmora::gui {

inline constexpr std::string_view kStateUpdateEvent = "state-update";
inline constexpr std::string_view kConnectionStatusEvent = "connection-status";
inline constexpr std::string_view kShortLocateUpdateEvent = "short-locate-update";
inline constexpr std::string_view kShortLocateDestinationsEvent = "short-locate-destinations";
inline constexpr std::string_view kHotkeysUpdatedEvent = "hotkeys-updated";
inline constexpr std::string_view kDepthUpdateEvent = "depth-update";
inline constexpr std::string_view kTimeAndSalesEvent = "time-and-sales";
inline constexpr std::string_view kMarketDataErrorEvent = "market-data-error";

// Result of get_state.
struct StatePayload {
    bool connected = false;
    std::optional<std::string> account;
    std::optional<StateJson> state;  // taken under the state's lock, written outside it
};

// Payload of "state-update".
struct StateUpdatePayload {
    const StateJson& state;
};

// Payload of "connection-status".
struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> account;
    std::string status;
};

// Result of get_config; the `config` argument of save_config.
struct ConfigPayload {
    std::string broker_type = "dxtrade";
    std::string base_url;
    std::string username;
    std::string password;
    std::string gateway_address;
    std::optional<std::int32_t> client_id;
    std::string account_id;
    bool allow_live = false;
    std::optional<std::string> theme;
    // The [risk] limits; a page that leaves the key out keeps the held ones.
    std::optional<RiskConfig> risk;
    // The [risk_entry] table, kept the same way.
    std::optional<RiskEntryConfig> risk_entry;
};

// Result of search_symbol (null when nothing was found).
struct SymbolInfo {
    std::string symbol;
    std::string description;
    std::optional<std::string> borrow_status;  // "ETB" / "HTB"; key left out when unknown
};

std::string to_json(const StatePayload& p);
std::string to_json(const StateUpdatePayload& p);
std::string to_json(const ConnectionStatusPayload& p);
std::string to_json(const ConfigPayload& p);
std::string to_json(const SymbolInfo& p);
std::string to_json(const std::vector<HotkeyBinding>& hotkeys);
std::string to_json(const std::vector<std::string>& texts);
std::string json_string(std::string_view text);

// Payload of "depth-update": {"symbol","bids","asks"}, levels best first, each
// {"price","size","makers":[{"name","size"}]}.
std::string depth_update_json(const event::DepthUpdate& depth);
// Payload of "market-data-error": {"symbol","code","message"}.
std::string market_data_error_json(const event::MarketDataError& e);
// One print of a "time-and-sales" batch, with the quote it traded against
// (null members when the state knows no quote for the symbol).
std::string print_json(const event::Trade& trade, std::optional<double> bid,
                       std::optional<double> ask);
// Payload of "time-and-sales": {"prints":[...]} from prints written by print_json.
std::string time_and_sales_json(const std::vector<std::string>& prints);
inline constexpr std::string_view kJsonNull = "null";

// Reads a ConfigPayload sent by the page. The error names the offending key.
std::expected<ConfigPayload, std::string> config_payload_from_json(const nlohmann::json& j);

// {"max_daily_loss": number or null, ...}: the [risk] keys as the dialog edits them.
std::string risk_limits_json(const RiskConfig& r);
// Reads them back; each must be missing, null or above 0 (trades: a whole number).
std::expected<RiskConfig, std::string> risk_limits_from_json(const nlohmann::json& j);

// {"risk_per_trade": number or null, ..., "require_stop": bool}: [risk_entry] as the dialog edits it.
std::string risk_entry_json(const RiskEntryConfig& r);
// Reads it back with the file's rules; the error names the key.
std::expected<RiskEntryConfig, std::string> risk_entry_from_json(const nlohmann::json& j);

// The payload seen from the held configuration and the stored credentials.
ConfigPayload config_payload_from(const std::optional<Config>& config, std::string username,
                                  std::string password);

// The configuration save_config writes: broker and account from the dialog,
// hotkeys and theme from what is held (none held: no hotkeys, no theme).
Config config_from_payload(const ConfigPayload& p, const std::optional<Config>& held);

// "ETB" / "HTB" from an instrument's extra fields, when they say.
std::optional<std::string> borrow_status_from(
    const std::optional<std::map<std::string, std::string>>& additional_fields);

}  // namespace velmora::gui
