/*
 * Writes what the page receives as JSON text and reads back the configuration it sends. Flat
 * records go through a JsonWriter that appends to a local string; states, prints and the risk
 * tables are finished JSON and are spliced in as text. The configuration makes a round trip:
 * config_payload_from builds the page's view of the held Config, to_json writes it,
 * config_payload_from_json checks what comes back, and config_from_payload lays it over the held
 * Config. The readers stop at a problem and return its text, not a half-filled record.
 */
#include "lib/payloads.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_writer.hpp"
#include "lib/args.hpp"
#include "lib/seams.hpp"

namespace velmora::gui {

std::string to_json(const StatePayload& p) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("connected");
    w.boolean(p.connected);
    w.key("account");
    w.value(p.account);
    w.key("state");
    if (p.state) {
        // Appended straight to `out`, so the writer knows of the key but not of this value. It is
        // not used again after this, and the closing brace is pushed by hand for both branches.
        p.state->append_to(out);
    } else {
        w.null();
    }
    out.push_back('}');
    return out;
}

std::string to_json(const StateUpdatePayload& p) {
    std::string out;
    // The wrapper takes 9 characters before the state and 1 after it, so 16 spare bytes keep the
    // string from growing again while a whole state is copied in.
    out.reserve(p.state.size() + 16);
    out.append("{\"state\":");
    p.state.append_to(out);
    out.push_back('}');
    return out;
}

void EventSink::emit_state_update(StateJson state) {
    // The payload only refers to `state`. That holds because the text is written before this call
    // ends; a StateUpdatePayload must not outlive its state.
    emit(kStateUpdateEvent, to_json(StateUpdatePayload{state}));
}

void EventSink::emit_depth_update(std::string, std::string payload_json) {
    emit(kDepthUpdateEvent, std::move(payload_json));
}

void EventSink::emit_print(std::string print) {
    // A batch of one, because the page gets prints only inside the "prints" array.
    emit(kTimeAndSalesEvent, time_and_sales_json({std::move(print)}));
}

std::string market_data_error_json(const event::MarketDataError& e) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.literal_key("symbol");
    w.string(e.symbol);
    w.literal_key("code");
    w.integer(e.code);
    w.literal_key("message");
    w.string(e.message);
    w.end_object();
    return out;
}

std::string depth_update_json(const event::DepthUpdate& d) {
    std::string out;
    JsonWriter w(out);
    // Shared by both sides so that bids and asks keep the same shape. Levels and makers are
    // written in the order given, without sorting, so "best first" must already hold in the event.
    auto side = [&](const std::vector<event::DepthLevel>& levels) {
        w.begin_array();
        for (const auto& l : levels) {
            w.begin_object();
            w.literal_key("price");
            w.number(l.price);
            w.literal_key("size");
            w.integer(l.size);
            w.literal_key("makers");
            w.begin_array();
            for (const auto& m : l.market_makers) {
                w.begin_object();
                w.literal_key("name");
                w.string(m.market_maker);
                w.literal_key("size");
                w.integer(m.size);
                w.end_object();
            }
            w.end_array();
            w.end_object();
        }
        w.end_array();
    };
    w.begin_object();
    w.literal_key("symbol");
    w.string(d.symbol);
    w.literal_key("bids");
    side(d.bids);
    w.literal_key("asks");
    side(d.asks);
    w.end_object();
    return out;
}

// Builds one element for time_and_sales_json. The quote is whatever the caller passes, and either
// side of it may be null on its own.
std::string print_json(const event::Trade& t, std::optional<double> bid,
                       std::optional<double> ask) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.literal_key("symbol");
    w.string(t.symbol);
    w.literal_key("timeMs");
    w.integer(t.time_ms);
    w.literal_key("price");
    w.number(t.price);
    w.literal_key("size");
    w.number(t.size);
    w.literal_key("exchange");
    w.string(t.exchange);
    w.literal_key("bid");
    w.value(bid);
    w.literal_key("ask");
    w.value(ask);
    w.end_object();
    return out;
}

std::string time_and_sales_json(const std::vector<std::string>& prints) {
    // 16 covers the 13 characters of the wrapper, and each print counts one more for its comma.
    // Two prints of 10 characters reserve 16 + 22 = 38 and use 11 + 21 + 2 = 34.
    std::size_t n = 16;
    for (const auto& p : prints) n += p.size() + 1;
    std::string out;
    out.reserve(n);
    out.append("{\"prints\":[");
    for (std::size_t i = 0; i < prints.size(); ++i) {
        if (i) out.push_back(',');
        // Pasted in without escaping, so each entry must be a complete JSON value; one empty or
        // broken entry would spoil the whole batch.
        out.append(prints[i]);
    }
    out.append("]}");
    return out;
}

std::string to_json(const ConnectionStatusPayload& p) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("connected");
    w.boolean(p.connected);
    w.key("account");
    w.value(p.account);
    w.key("status");
    w.string(p.status);
    w.end_object();
    return out;
}

std::string to_json(const ConfigPayload& p) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("broker_type");
    w.string(p.broker_type);
    w.key("base_url");
    w.string(p.base_url);
    w.key("username");
    w.string(p.username);
    w.key("password");
    w.string(p.password);
    w.key("gateway_address");
    w.string(p.gateway_address);
    w.key("client_id");
    w.value(p.client_id);
    w.key("account_id");
    w.string(p.account_id);
    w.key("allow_live");
    w.boolean(p.allow_live);
    w.key("theme");
    w.value(p.theme);
    w.end_object();
    // The risk tables arrive as finished text, so the closing brace is taken off, the key added
    // and the brace put back: `"theme":null}` becomes `"theme":null,"risk":{...}}`. The leading
    // comma relies on the object already having keys.
    if (p.risk) {
        out.pop_back();
        out += ",\"risk\":" + risk_limits_json(*p.risk) + "}";
    }
    // Works with or without `risk` before it, since the text ends in the object's closing brace
    // either way.
    if (p.risk_entry) {
        out.pop_back();
        out += ",\"risk_entry\":" + risk_entry_json(*p.risk_entry) + "}";
    }
    return out;
}

std::string risk_entry_json(const RiskEntryConfig& r) {
    // A default-built nlohmann::json is null, so an unset value keeps its key in the text instead
    // of dropping out. The library sorts object keys, so they come out alphabetically and not in
    // the order below.
    auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    return nlohmann::json{{"risk_per_trade", opt(r.risk_per_trade)},
                          {"stop_offset", opt(r.stop_offset)},
                          {"stop_offset_percent", opt(r.stop_offset_percent)},
                          {"target_r", opt(r.target_r)},
                          {"max_shares", opt(r.max_shares)},
                          {"max_notional", opt(r.max_notional)},
                          {"require_stop", r.require_stop}}
        .dump();
}

// Checks each amount alone, then the two stop offsets together, then the flag. Keys not named here
// are ignored.
std::expected<RiskEntryConfig, std::string> risk_entry_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::unexpected(std::string("expected an object"));
    RiskEntryConfig r;
    for (auto [key, slot] : {std::pair{"risk_per_trade", &r.risk_per_trade}, std::pair{"stop_offset", &r.stop_offset},
                             std::pair{"stop_offset_percent", &r.stop_offset_percent}, std::pair{"target_r", &r.target_r},
                             std::pair{"max_shares", &r.max_shares}, std::pair{"max_notional", &r.max_notional}}) {
        auto it = j.find(key);
        // Missing and null both mean unset, so the nulls written by risk_entry_json read back as
        // they were.
        if (it == j.end() || it->is_null()) continue;
        // The type is tested first because get<double>() throws on a value that is not a number.
        // Zero is refused too; null is the way to leave an amount unset.
        if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0)
            return std::unexpected(fmt::format("`risk_entry.{}` must be a number above 0", key));
        *slot = it->get<double>();
    }
    if (r.stop_offset && r.stop_offset_percent)
        return std::unexpected(std::string("`risk_entry.stop_offset` and `risk_entry.stop_offset_percent` are both set; keep one"));
    // 99.5 passes and 100 does not: taking 100 percent off a price leaves 0.
    if (r.stop_offset_percent && *r.stop_offset_percent >= 100)
        return std::unexpected(std::string("`risk_entry.stop_offset_percent` must be below 100"));
    // Missing or null keeps the default of RiskEntryConfig. Numbers and texts such as 1 or "true"
    // are refused, not converted.
    if (auto it = j.find("require_stop"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected(std::string("`risk_entry.require_stop` must be true or false"));
        r.require_stop = it->get<bool>();
    }
    return r;
}

std::string risk_limits_json(const RiskConfig& r) {
    // Generic because the amounts are doubles while the trade count is an integer. The count stays
    // an integer in the text, which risk_limits_from_json insists on.
    auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    return nlohmann::json{{"max_daily_loss", opt(r.max_daily_loss)},
                          {"max_trades_per_day", opt(r.max_trades_per_day)},
                          {"max_order_shares", opt(r.max_order_shares)},
                          {"max_order_notional", opt(r.max_order_notional)},
                          {"max_position_shares", opt(r.max_position_shares)}}
        .dump();
}

std::expected<RiskConfig, std::string> risk_limits_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::unexpected(std::string("expected an object"));
    RiskConfig r;
    // Returns the error text, so a value means failure and nullopt success. `out` is written only
    // once the checks have passed.
    auto amount = [&](const char* key, std::optional<double>& out) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return std::nullopt;
        if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0)
            return fmt::format("`{}` must be a number above 0", key);
        out = it->get<double>();
        return std::nullopt;
    };
    for (auto [key, slot] : {std::pair{"max_daily_loss", &r.max_daily_loss}, std::pair{"max_order_shares", &r.max_order_shares},
                             std::pair{"max_order_notional", &r.max_order_notional},
                             std::pair{"max_position_shares", &r.max_position_shares}}) {
        if (auto e = amount(key, *slot)) return std::unexpected(*e);
    }
    if (auto it = j.find("max_trades_per_day"); it != j.end() && !it->is_null()) {
        // The JSON type counts, not just the value: 5 passes, while 5.0 is parsed as a
        // floating-point number and refused. An integer too big for int64_t, such as 2^63, turns
        // negative in the conversion and fails the second test.
        if (!it->is_number_integer() || it->get<std::int64_t>() <= 0)
            return std::unexpected(std::string("`max_trades_per_day` must be a whole number above 0"));
        r.max_trades_per_day = it->get<std::int64_t>();
    }
    return r;
}

std::string to_json(const SymbolInfo& p) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("symbol");
    w.string(p.symbol);
    w.key("description");
    w.string(p.description);
    if (p.borrow_status) {
        w.key("borrow_status");
        w.string(*p.borrow_status);
    }
    w.end_object();
    return out;
}

std::string to_json(const std::vector<HotkeyBinding>& hotkeys) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    for (const auto& h : hotkeys) {
        w.begin_object();
        w.key("key");
        w.string(h.key);
        w.key("action");
        w.string(h.action);
        w.key("quantity");
        w.value(h.quantity);
        w.key("price_offset");
        w.value(h.price_offset);
        if (h.price_base) {  // only stop keys carry it
            w.key("price_base");
            w.string(*h.price_base);
        }
        w.end_object();
    }
    w.end_array();
    return out;
}

std::string to_json(const std::vector<std::string>& texts) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    for (const auto& t : texts) w.string(t);
    w.end_array();
    return out;
}

std::string json_string(std::string_view text) {
    std::string out;
    JsonWriter w(out);
    w.string(text);
    return out;
}

std::expected<ConfigPayload, std::string> config_payload_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::unexpected(std::string("expected an object"));
    FieldReader r(j);
    ConfigPayload p;
    auto broker_type = r.optional_string("broker_type");
    auto base_url = r.string("base_url");
    auto username = r.string("username");
    auto password = r.string("password");
    auto gateway = r.optional_string("gateway_address");
    auto client_id = r.optional_i32("client_id");
    auto account_id = r.string("account_id");
    auto allow_live = r.boolean("allow_live");
    auto theme = r.optional_string("theme");
    // The fields above may be dereferenced only after this check; using one earlier could read a
    // value that failed to parse.
    if (auto e = r.first_error()) return std::unexpected(*e);
    // Optional fields have two layers: the outer one tells whether the read worked, the inner one
    // whether the page gave a value. The default applies to the inner one.
    p.broker_type = broker_type->value_or("dxtrade");
    p.base_url = *base_url;
    p.username = *username;
    p.password = *password;
    p.gateway_address = gateway->value_or("");
    p.client_id = *client_id;
    p.account_id = *account_id;
    p.allow_live = *allow_live;
    p.theme = *theme;
    // Missing or null leaves `risk` empty, which config_from_payload takes as "keep the held
    // limits"; an object, even {}, replaces them. A bad limit reads "field `risk`:
    // `max_daily_loss` must be a number above 0".
    if (auto it = j.find("risk"); it != j.end() && !it->is_null()) {
        auto risk = risk_limits_from_json(*it);
        if (!risk) return std::unexpected(fmt::format("field `risk`: {}", risk.error()));
        p.risk = std::move(*risk);
    }
    if (auto it = j.find("risk_entry"); it != j.end() && !it->is_null()) {
        auto re = risk_entry_from_json(*it);
        if (!re) return std::unexpected(fmt::format("field `risk_entry`: {}", re.error()));
        p.risk_entry = std::move(*re);
    }
    return p;
}

ConfigPayload config_payload_from(const std::optional<Config>& config, std::string username,
                                  std::string password) {
    ConfigPayload p;
    p.username = std::move(username);
    p.password = std::move(password);
    // The credentials are set before this return, so they reach the page even when no
    // configuration is held; the rest then keeps the defaults of ConfigPayload.
    if (!config) return p;
    p.broker_type = config->broker.broker_type == BrokerType::ibkr ? "ibkr" : "dxtrade";
    p.base_url = config->broker.base_url;
    // Unset is shown as an empty text here and for the account id; config_from_payload turns empty
    // back into unset.
    p.gateway_address = config->broker.gateway_address.value_or("");
    p.client_id = config->broker.client_id;
    p.account_id = config->account.id.value_or("");
    p.allow_live = config->account.allow_live;
    p.theme = config->theme;
    if (config->risk.any()) p.risk = config->risk;  // no key when no limit is set
    if (config->risk_entry.any()) p.risk_entry = config->risk_entry;
    return p;
}

Config config_from_payload(const ConfigPayload& p, const std::optional<Config>& held) {
    Config c;
    // Any text other than "ibkr" selects dxtrade, without an error.
    c.broker.broker_type = p.broker_type == "ibkr" ? BrokerType::ibkr : BrokerType::dxtrade;
    c.broker.base_url = p.base_url;
    if (!p.gateway_address.empty()) c.broker.gateway_address = p.gateway_address;
    c.broker.client_id = p.client_id;
    if (!p.account_id.empty()) c.account.id = p.account_id;
    c.account.allow_live = p.allow_live;
    c.tui = TuiConfig{};
    // The dialog does not show the transport settings; they stay as the file has them.
    if (held) {
        c.broker.tls_ca_file = held->broker.tls_ca_file;
        c.broker.allow_insecure_http = held->broker.allow_insecure_http;
    }
    if (held) {
        // Hotkeys, theme and trading settings are taken from here alone: a theme in the payload is
        // not applied. The two risk tables are only a starting point for the lines below.
        c.hotkeys = held->hotkeys;
        c.theme = held->theme;
        c.trading = held->trading;
        c.risk = held->risk;
        c.risk_entry = held->risk_entry;
    } else {
        c.hotkeys.clear();
        c.theme.reset();
    }
    // Must follow the copy from `held`, which would otherwise overwrite the page's edits. A table
    // is replaced whole, not key by key: with 500 held for max_daily_loss and 200 for
    // max_order_shares, a page sending only max_daily_loss 300 leaves 300 and no share limit.
    if (p.risk) c.risk = *p.risk;
    if (p.risk_entry) c.risk_entry = *p.risk_entry;
    return c;
}

std::optional<std::string> borrow_status_from(
    const std::optional<std::map<std::string, std::string>>& additional_fields) {
    if (!additional_fields) return std::nullopt;
    for (const auto& [key, value] : *additional_fields) {
        // Matches the name anywhere in the key, and the first match in the map's order decides.
        // Exactly "true" gives ETB, any other value HTB.
        if (key.find("EASY_TO_BORROW") != std::string::npos) {
            return std::string(value == "true" ? "ETB" : "HTB");
        }
    }
    return std::nullopt;
}

}  // namespace velmora::gui
