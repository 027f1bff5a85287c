#pragma once
// The DXtrade push-channel message model: one text frame -> an optional
// tracking id and the decoded messages, and each message -> BrokerEvents.
// Pure functions without I/O, except the "[ws] ORDER REJECTED" line written
// for every order rejection found in a MESSAGE envelope.
//
// Decoding never fails as a whole: a frame part that is no usable envelope is
// skipped, and an envelope whose body does not have the expected shape becomes
// an Unknown message, which yields no events.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dxtrade/json_doc.hpp"
#include "events.hpp"
#include "types.hpp"

namespace velmora::dxtrade {

// null -> "", number -> its JSON text (1234 -> 1234), string -> itself,
// booleans, arrays and objects -> compact JSON text.
std::string value_to_string(const nlohmann::json& v);
std::string value_to_string(const JsonDoc& doc, JsonDoc::Index i);

// ---- wire records --------------------------------------------------------------

struct DxTradeAccount {
    nlohmann::json id;  // any JSON; normalized with value_to_string
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;

    Account into_normalized() &&;
    bool operator==(const DxTradeAccount&) const = default;
};

struct LadderExchangeWire {
    std::string exchangeCode;
    std::int64_t size = 0;
    bool operator==(const LadderExchangeWire&) const = default;
};

struct LadderLevelWire {
    double price = 0;
    std::int64_t size = 0;
    std::vector<LadderExchangeWire> marketMakerTOs;
    bool operator==(const LadderLevelWire&) const = default;
};

struct LadderSymbolWire {
    std::string symbol;
    std::string modelFilter;
    bool operator==(const LadderSymbolWire&) const = default;
};

struct LadderBookWire {
    LadderSymbolWire orderBookSymbol;
    std::vector<LadderLevelWire> bids;
    std::vector<LadderLevelWire> asks;
    bool operator==(const LadderBookWire&) const = default;
};

struct TimeAndSaleEntryWire {
    std::int64_t time = 0;
    std::optional<std::string> exchangeCode;
    double price = 0;
    double size = 0;
    std::optional<std::string> type;
    bool operator==(const TimeAndSaleEntryWire&) const = default;
};

struct TimeAndSaleSymbolWire {
    std::string symbol;
    std::vector<TimeAndSaleEntryWire> list;
    bool operator==(const TimeAndSaleSymbolWire&) const = default;
};

using OrderRejection = event::OrderRejection;

// ---- decoded messages ------------------------------------------------------------

namespace msg {
struct Accounts {
    std::optional<DxTradeAccount> current_account;
    std::vector<DxTradeAccount> available_accounts;
};
// Where the wire message carries just what the event does, it is the event.
using AccountSwitched = event::AccountSwitched;
using AccountMetrics = event::AccountMetrics;
using Orders = event::Orders;
using Positions = event::Positions;
using Instruments = event::Instruments;
struct Quotes {
    std::vector<PriceQuote> quotes;
};
struct Trades {
    std::vector<PriceQuote> quotes;
};
struct Summaries {
    std::vector<PriceQuote> quotes;  // always empty: summaries are read, not used
};
using ShortLocateDestinations = event::ShortLocateDestinations;
using ShortLocateUpdate = event::ShortLocateUpdate;
struct ShortLocateOrders {
    std::vector<ShortLocateRequest> requests;
};
using DefaultRoutes = event::DefaultRoutes;
using UserSettings = event::UserSettings;
struct Ladder {
    std::vector<LadderBookWire> books;
};
struct TimeAndSale {
    std::vector<TimeAndSaleSymbolWire> symbols;
};
struct OrderRejectReasons {
    std::vector<OrderRejection> rejections;
};
// Any other envelope type, and every body that failed to decode. The body
// itself is not kept: nothing reads it beyond the kind name.
struct Unknown {
    std::string msg_type;
};
}  // namespace msg

class DxTradeMessage {
public:
    using Variant =
        std::variant<msg::Accounts, msg::AccountSwitched, msg::AccountMetrics, msg::Orders,
                     msg::Positions, msg::Instruments, msg::Quotes, msg::Trades, msg::Summaries,
                     msg::ShortLocateDestinations, msg::ShortLocateUpdate, msg::ShortLocateOrders,
                     msg::DefaultRoutes, msg::UserSettings, msg::Ladder, msg::TimeAndSale,
                     msg::OrderRejectReasons, msg::Unknown>;

    template <class T>
    DxTradeMessage(T v) : v_(std::move(v)) {}

    const Variant& value() const { return v_; }
    Variant& value() { return v_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T& as() const {
        return std::get<T>(v_);
    }

    // The variant's name ("Quotes", ...); for Unknown the envelope type.
    std::string_view kind_name() const;

    // Converts the message, consuming it; events are appended in order.
    void into_broker_events(std::vector<BrokerEvent>& out) &&;
    std::vector<BrokerEvent> into_broker_events() &&;

private:
    Variant v_;
};

// One envelope of a frame, read from a parsed part. `accountId` and `body`
// default to null when absent.
struct WsEnvelope {
    std::string_view type;
    const JsonDoc* doc = nullptr;
    JsonDoc::Index account_id = JsonDoc::npos;
    JsonDoc::Index body = JsonDoc::npos;

    // The root of `doc` as an envelope (an object, or the array form
    // [type, accountId, body]); absent when it is none.
    static std::optional<WsEnvelope> read(const JsonDoc& doc);

    DxTradeMessage into_message() &&;
};

struct ParsedFrame {
    std::optional<std::string> tracking_id;
    std::vector<DxTradeMessage> messages;
};

// Splits one Atmosphere text frame at "|" and decodes its parts in order.
ParsedFrame parse_atmosphere_frame(std::string_view text);

// The SAVE_USER_SETTINGS message: {"body":{"settings":{...}},"type":"SAVE_USER_SETTINGS"}.
std::string save_user_settings_text(const std::map<std::string, std::string>& settings);

// Server locate states -> ShortLocateStatus (exact, case-sensitive).
ShortLocateStatus locate_status_from_order_state(std::string_view state);
ShortLocateStatus locate_status_from_update_status(const std::optional<std::string>& status);

}  // namespace velmora::dxtrade
