#pragma once

// How TWS API reports become velmora's broker-neutral records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ibkr/tws/messages.hpp"
#include "../types.hpp"  // the core records (a plain "types.hpp" would name this file)

namespace velmora::ibkr {

// TWS order status -> "PENDING", "WORKING", "FILLED", "CANCELLED", "REJECTED";
// any other text unchanged.
std::string normalize_order_status(std::string_view tws_status);
// "MKT" -> "MARKET", "LMT" -> "LIMIT", "STP" -> "STOP_MARKET", "STP LMT" -> "STOP_LIMIT"; others unchanged.
std::string order_type_from_ibkr(std::string_view tws_type);
// "BUY" -> "BUY", anything else -> "SELL".
std::string side_from_ibkr(std::string_view action);
// GTC, IOC, GTD kept; everything else (DAY included) -> "DAY".
std::string tif_from_ibkr(std::string_view tif);
// "STK" -> "Stock", "OPT" -> "Option", ...; unknown codes unchanged.
std::string security_type_name(std::string_view sec_type);

Account account_from_ibkr(const std::string& account_id);
Position position_from_ibkr(const tws::Position& p);
Order order_from_ibkr(const tws::OpenOrder& order, const std::optional<tws::OrderStatus>& status);

// TWS counts order ids per API client, and orders placed in TWS itself all
// carry order id 0 (a negative one once bound to API client 0), so an order
// id alone does not name an order. The chain id does: "{clientId}:{orderId}"
// for an order placed through the API, "perm:{permId}" for one placed in TWS
// (order id 0 or below).
std::string order_chain_id(std::int32_t client_id, std::int32_t order_id, std::int64_t perm_id);

// What a chain id names. A bare order id (no client) means an order of the
// connection's own client.
struct OrderRef {
    std::optional<std::int32_t> client_id;
    std::int32_t order_id = 0;
    std::int64_t perm_id = 0;  // only for "perm:" ids
};
std::optional<OrderRef> parse_order_chain_id(std::string_view text);
// Account-summary values by tag -> metrics (members absent for missing tags).
AccountMetrics metrics_from_summary(const std::map<std::string, double>& values);
Instrument instrument_from_ibkr(const tws::ContractDetails& details);
SymbolSuggest suggest_from_ibkr(const tws::SymbolSample& sample);

}  // namespace velmora::ibkr
