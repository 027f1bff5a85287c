#pragma once

// Server-side encoders of the TWS API at server version 178: the messages a
// gateway sends, field for field as TWS lays them out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/messages.hpp"

namespace velmora::sim::tws {

using velmora::ibkr::tws::CommissionReport;
using velmora::ibkr::tws::Contract;
using velmora::ibkr::tws::ContractDetails;
using velmora::ibkr::tws::Execution;
using velmora::ibkr::tws::OpenOrder;
using velmora::ibkr::tws::OrderStatus;
using velmora::ibkr::tws::SymbolSample;

// Doubles as Java's Double.toString writes them ("0.0", "187.52", "1.5E7"):
// the form TWS uses for most price fields.
std::string java_double(double v);
// Non-ASCII characters as \uXXXX, the way TWS sends error texts and names.
std::string escape_text(std::string_view utf8);

std::string server_version(int version, std::string_view connection_time);
std::string managed_accounts(const std::vector<std::string>& accounts);
std::string next_valid_id(std::int32_t order_id);
std::string error(std::int32_t id, std::int32_t code, std::string_view message, std::string_view reject_json = {});
std::string account_summary(std::int32_t req_id, std::string_view account, std::string_view tag,
                            std::string_view value, std::string_view currency);
std::string account_summary_end(std::int32_t req_id);
std::string position(std::string_view account, const Contract& contract, double position, double avg_cost);
std::string position_end();
// Unset values (nullopt) go out as the largest double, like TWS does.
std::string pnl(std::int32_t req_id, std::optional<double> daily, std::optional<double> unrealized,
                std::optional<double> realized);
std::string open_order(const OpenOrder& order);
std::string order_status(const OrderStatus& status);
std::string exec_details(const Execution& execution);
std::string commission_report(const CommissionReport& report);
std::string open_order_end();
std::string symbol_samples(std::int32_t req_id, const std::vector<SymbolSample>& samples);
std::string contract_data(const ContractDetails& details);
std::string contract_data_end(std::int32_t req_id);
std::string current_time(std::int64_t epoch_seconds);
// updateMktDepth (one row of a book without market makers).
std::string market_depth(std::int32_t req_id, std::int32_t position, std::int32_t operation,
                         std::int32_t side, double price, double size);
// updateMktDepthL2: a row with its market maker (the exchange, for smart depth).
std::string market_depth_l2(std::int32_t req_id, std::int32_t position,
                            std::string_view market_maker, std::int32_t operation,
                            std::int32_t side, double price, double size, bool smart_depth);
// tickByTick of a trade (tick type 1 Last or 2 AllLast); `time` in seconds.
std::string tick_by_tick_last(std::int32_t req_id, std::int32_t tick_type, std::int64_t time,
                              double price, double size, std::int32_t mask,
                              std::string_view exchange, std::string_view special_conditions);

// Top-of-book ticks of reqMktData. tickPrice carries the size of its side
// (bid, ask or last); `mask` holds the price attributes (1 can auto-execute).
std::string tick_price(std::int32_t req_id, std::int32_t tick_type, double price, double size,
                       std::int32_t mask);
std::string tick_size(std::int32_t req_id, std::int32_t tick_type, double size);
std::string tick_string(std::int32_t req_id, std::int32_t tick_type, std::string_view value);
std::string tick_generic(std::int32_t req_id, std::int32_t tick_type, double value);
std::string market_data_type(std::int32_t req_id, std::int32_t type);
std::string tick_req_params(std::int32_t req_id, double min_tick, std::string_view bbo_exchange,
                            std::int32_t snapshot_permissions);

}  // namespace velmora::sim::tws
