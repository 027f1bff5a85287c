#pragma once
// The folded picture of one broker session. Events are per account; the state
// shows one account and sets the others' data aside (metrics cache, buffers).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "state_json.hpp"
#include "types.hpp"

namespace velmora {

class AppState {
public:
    // Written to JSON, in this order.
    std::optional<Account> current_account;
    std::vector<Account> accounts;
    std::optional<AccountMetrics> metrics;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::vector<Instrument> instruments;  // at most one per symbol
    std::map<std::string, PriceQuote> prices;
    bool connected = false;
    std::string status = "Disconnected";
    std::vector<ShortLocateRequest> short_locate_requests;

    // Never written.
    std::vector<std::string> short_locate_destinations;
    std::map<std::string, AccountMetrics> metrics_cache;
    std::map<std::string, std::map<std::string, std::string>> default_routes;
    std::map<std::string, std::string> user_settings;
    std::map<std::string, std::vector<Position>> buffered_positions;
    std::map<std::string, std::vector<Order>> buffered_orders;

    // Folds one event; true when the page should be sent the new state.
    bool apply(BrokerEvent event);

    std::optional<std::string> current_account_id() const;
    bool is_current_account(std::string_view account_id) const;
    bool has_user_route() const;

    // The state's JSON, brought up to date from the pieces `apply` kept current:
    // the same text as to_json_string, at a fraction of its cost. Changing a
    // written member other than through `apply` must be followed by
    // `json_changed()`, or the pieces go stale.
    StateJson json() { return json_.snapshot(*this); }
    void json_changed() { json_.clear(); }

    bool operator==(const AppState&) const = default;

private:
    StateJsonCache json_;  // empty in a copy; ignored by ==
};

class JsonWriter;
// A fresh, full write of the state (no pieces kept).
// The members before "positions" (current_account, accounts, metrics), without braces around them.
void write_state_head(JsonWriter& w, const AppState& s);
void write_json(JsonWriter& w, const AppState& s);
std::string to_json_string(const AppState& s);

}  // namespace velmora
