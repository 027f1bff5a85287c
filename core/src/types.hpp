#pragma once
// Broker-neutral domain records. Their JSON forms (member names, order, the
// reading rules) are fixed: the DXtrade push messages are read straight into
// them and the page reads them back out of the state JSON. All reading and
// writing rules live in types.cpp / json_writer.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace velmora {

class JsonWriter;

struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> positionEffect;
    std::optional<double> price;              // number-or-nothing
    std::optional<double> legRatio;           // number-or-nothing
    std::optional<double> quantity;           // number-or-nothing
    std::optional<double> filledQuantity;     // number-or-nothing
    std::optional<double> remainingQuantity;  // number-or-nothing
    std::optional<double> averagePrice;       // number-or-nothing
    bool operator==(const OrderLeg&) const = default;
};

struct Order {
    std::optional<std::string> account;
    std::optional<std::string> orderId;  // string-or-number
    std::optional<std::string> orderCode;
    std::optional<std::int64_t> version;
    std::optional<std::string> clientOrderId;
    std::optional<std::string> actionCode;
    std::optional<std::int64_t> legCount;
    std::optional<std::string> type;
    std::optional<std::string> instrument;
    std::optional<std::string> status;
    std::optional<bool> finalStatus;
    std::optional<std::string> side;
    std::optional<std::string> tif;
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<std::string> issueTime;
    std::optional<std::string> transactionTime;
    std::optional<std::string> orderChainId;  // string-or-number
    std::optional<double> quantity;           // number-or-nothing
    std::optional<double> limitPrice;         // number-or-nothing
    std::optional<double> stopPrice;          // number-or-nothing
    std::optional<double> averagePrice;       // number-or-nothing
    std::optional<double> filledQuantity;     // number-or-nothing
    std::optional<double> remainingQuantity;  // number-or-nothing
    std::optional<std::string> rejectReason;
    std::optional<std::string> timeInForce;
    // Read and kept, never written to the page.
    std::optional<nlohmann::json> instruments;
    std::optional<std::int64_t> createdTime;
    std::optional<std::int64_t> modifiedTime;
    std::optional<std::int64_t> lastFillTime;
    bool operator==(const Order&) const = default;
};

struct PositionKey {
    std::optional<std::string> instrumentId;  // string-or-number
    std::optional<std::string> positionCode;
    bool operator==(const PositionKey&) const = default;
};

struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> accountId;
    std::optional<PositionKey> positionKey;
    std::optional<double> quantity;  // signed: positive long, negative short
    std::optional<double> cost;
    std::optional<double> costBasis;
    std::optional<double> openCost;
    std::optional<double> marginRate;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> modifiedTime;
    std::optional<std::string> userLogin;
    std::optional<nlohmann::json> takeProfit;  // kept exactly as read
    std::optional<nlohmann::json> stopLoss;    // kept exactly as read
    std::optional<std::string> symbol;
    bool operator==(const Position&) const = default;
};

struct Instrument {
    std::optional<std::string> id;  // string-or-number
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> subtype;
    std::optional<std::string> currency;
    std::optional<std::int32_t> currencyPrecision;
    std::optional<std::int32_t> precision;
    std::optional<double> pipsSize;
    std::optional<double> quantityIncrement;
    std::optional<std::int32_t> quantityPrecision;
    std::optional<double> priceIncrement;
    std::optional<double> lotSize;
    std::optional<double> multiplier;
    std::optional<bool> open;
    std::optional<std::string> tradingHours;
    // Ordered by key when written (a JSON object; key order carries no meaning).
    std::optional<std::map<std::string, std::string>> additionalFields;
    bool operator==(const Instrument&) const = default;
};

struct AccountMetrics {
    std::optional<double> availableFunds;
    std::optional<double> openPl;
    std::optional<double> equity;
    std::optional<double> initialMargin;
    std::optional<double> maintenanceMargin;
    std::optional<double> netLiquidation;
    std::optional<double> cashWithoutLoan;
    std::optional<double> stockBuyingPower;
    std::optional<double> settledFunds;
    std::optional<double> dayClosedPl;
    std::optional<double> dayNetPl;
    std::optional<double> dayOpenPl;
    bool operator==(const AccountMetrics&) const = default;
};

struct Account {
    std::string id;
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;
    bool operator==(const Account&) const = default;
};

struct PriceQuote {
    std::string symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<std::int64_t> timestamp;
    std::optional<std::int64_t> volume;
    // Written only when present (brokers that send no sizes keep their JSON as it was).
    std::optional<double> bidSize;
    std::optional<double> askSize;
    std::optional<double> lastSize;
    // Written only when true: the prices come late (15 min) because the
    // account has no live data, or come from before a lost connection.
    std::optional<bool> delayed;
    std::optional<bool> stale;
    bool operator==(const PriceQuote&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "PENDING", "QUOTED", ... (JSON form).
std::string_view short_locate_status_json(ShortLocateStatus s);
// "Pending", "Quoted", ... (diagnostic form).
std::string_view short_locate_status_name(ShortLocateStatus s);

struct ShortLocateQuote {
    std::int64_t availableQuantity = 0;
    double ratePerShare = 0;
    double totalCost = 0;
    std::string expiresAt;
    bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    std::int64_t requestedQuantity = 0;
    std::string destination;
    ShortLocateStatus status = ShortLocateStatus::Pending;
    std::optional<ShortLocateQuote> quote;
    std::string createdAt;
    bool operator==(const ShortLocateRequest&) const = default;
};

// One hit of a broker-side symbol search; never read from or written to JSON.
struct SymbolSuggest {
    std::optional<double> tick_size;
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> instrument_type;
    std::optional<std::string> exchange;
    bool operator==(const SymbolSuggest&) const = default;
};

// ---- shared reading rules -------------------------------------------------

// string-or-number: missing/null -> absent; number -> its JSON text; string ->
// unchanged; bool/array/object -> compact JSON text.
std::optional<std::string> string_or_number(const nlohmann::json* v);
// number-or-nothing: a number -> its value; anything else -> absent, never an error.
std::optional<double> nan_as_none(const nlohmann::json* v);
// UTC "%Y-%m-%dT%H:%M:%SZ", milliseconds cut off; empty when out of calendar range.
std::string epoch_ms_to_iso(std::int64_t ms);

// Parses JSON text; a syntax error becomes Error::Json with the reader's message.
Result<nlohmann::json> parse_json(std::string_view text);

// ---- reading records from JSON (unknown members ignored) -------------------
Result<Order> order_from_json(const nlohmann::json& j);
Result<OrderLeg> order_leg_from_json(const nlohmann::json& j);
Result<Position> position_from_json(const nlohmann::json& j);
Result<PositionKey> position_key_from_json(const nlohmann::json& j);
Result<Instrument> instrument_from_json(const nlohmann::json& j);
Result<AccountMetrics> account_metrics_from_json(const nlohmann::json& j);

// ---- writing records (members in table order, absent -> null) ---------------
void write_json(JsonWriter& w, const Order& v);
void write_json(JsonWriter& w, const OrderLeg& v);
void write_json(JsonWriter& w, const Position& v);
void write_json(JsonWriter& w, const PositionKey& v);
void write_json(JsonWriter& w, const Instrument& v);
void write_json(JsonWriter& w, const AccountMetrics& v);
void write_json(JsonWriter& w, const Account& v);
void write_json(JsonWriter& w, const PriceQuote& v);
void write_json(JsonWriter& w, const ShortLocateQuote& v);
void write_json(JsonWriter& w, const ShortLocateRequest& v);

// Compact JSON text of one record.
template <class T>
std::string to_json_string(const T& v);

}  // namespace velmora
