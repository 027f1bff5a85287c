#pragma once

// Typed records of the TWS API messages we exchange at server version 178,
// the encoders of our requests and the strict decoder of incoming messages.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ibkr/tws/error.hpp"

namespace velmora::ibkr::tws {

// Outgoing message ids.
namespace out {
inline constexpr int req_mkt_data = 1;
inline constexpr int cancel_mkt_data = 2;
inline constexpr int place_order = 3;
inline constexpr int cancel_order = 4;
inline constexpr int req_ids = 8;
inline constexpr int req_contract_details = 9;
inline constexpr int req_mkt_depth = 10;
inline constexpr int cancel_mkt_depth = 11;
inline constexpr int req_all_open_orders = 16;
inline constexpr int req_managed_accts = 17;
inline constexpr int req_current_time = 49;
inline constexpr int req_positions = 61;
inline constexpr int req_account_summary = 62;
inline constexpr int cancel_account_summary = 63;
inline constexpr int cancel_positions = 64;
inline constexpr int start_api = 71;
inline constexpr int req_market_data_type = 59;
inline constexpr int req_matching_symbols = 81;
inline constexpr int req_pnl = 92;
inline constexpr int cancel_pnl = 93;
inline constexpr int req_tick_by_tick_data = 97;
inline constexpr int cancel_tick_by_tick_data = 98;
}  // namespace out

// Incoming message ids.
namespace in {
inline constexpr int tick_price = 1;
inline constexpr int tick_size = 2;
inline constexpr int order_status = 3;
inline constexpr int error = 4;
inline constexpr int open_order = 5;
inline constexpr int next_valid_id = 9;
inline constexpr int contract_data = 10;
inline constexpr int exec_details = 11;
inline constexpr int market_depth = 12;
inline constexpr int market_depth_l2 = 13;
inline constexpr int managed_accounts = 15;
inline constexpr int current_time = 49;
inline constexpr int contract_data_end = 52;
inline constexpr int open_order_end = 53;
inline constexpr int commission_report = 59;
inline constexpr int position = 61;
inline constexpr int position_end = 62;
inline constexpr int account_summary = 63;
inline constexpr int account_summary_end = 64;
inline constexpr int tick_generic = 45;
inline constexpr int tick_string = 46;
inline constexpr int market_data_type = 58;
inline constexpr int symbol_samples = 79;
inline constexpr int tick_req_params = 81;
inline constexpr int pnl = 94;
inline constexpr int tick_by_tick = 99;
}  // namespace in

struct Contract {
    std::int32_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    double strike = 0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;

    // A stock routed through SMART in US dollars: what every order and lookup uses.
    static Contract stock(std::string symbol);
};

// The parts of an order that we set; everything else goes out at its default.
struct OrderRequest {
    std::string action;          // "BUY" / "SELL"
    double total_quantity = 0;
    std::string order_type;      // "MKT" / "LMT" / "STP" / "STP LMT"
    std::optional<double> limit_price;  // LMT and STP LMT
    std::string tif;             // "DAY" / "GTC" / "IOC"
    std::string account;
    bool outside_rth = false;
    std::optional<double> aux_price{};  // the stop price of STP and STP LMT
    // A bracket: children name their parent; TWS holds orders sent with
    // transmit false until one with transmit true sends the whole chain.
    bool transmit = true;
    std::int32_t parent_id = 0;
    std::string oca_group{};   // orders of one group cancel or reduce each other
    std::int32_t oca_type = 0; // 1 cancel with block, 2 reduce with block, 3 reduce without block
};

// ---- incoming records ----

struct ServerVersion {
    int version = 0;
    std::string connection_time;
};

struct ManagedAccounts {
    std::vector<std::string> accounts;
};

struct NextValidId {
    std::int32_t order_id = 0;
};

// The answer to reqCurrentTime: TWS's clock, in seconds since the Unix epoch.
struct CurrentTime {
    std::int64_t time = 0;
};

struct ErrorMessage {
    std::int32_t id = -1;  // request or order id; -1 for the connection
    std::int32_t code = 0;
    std::string message;
    std::string advanced_order_reject_json;
};

struct AccountSummary {
    std::int32_t req_id = 0;
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};

struct AccountSummaryEnd {
    std::int32_t req_id = 0;
};

struct Position {
    std::string account;
    Contract contract;
    double position = 0;
    double avg_cost = 0;
};

struct PositionEnd {};

struct PnL {
    std::int32_t req_id = 0;
    std::optional<double> daily_pnl;
    std::optional<double> unrealized_pnl;
    std::optional<double> realized_pnl;
};

struct OpenOrder {
    std::int32_t order_id = 0;
    Contract contract;
    std::string action;
    double total_quantity = 0;
    std::string order_type;
    std::optional<double> limit_price;
    std::optional<double> aux_price;
    std::string tif;
    std::string oca_group;
    std::string account;
    std::int32_t client_id = 0;
    std::int64_t perm_id = 0;
    bool outside_rth = false;
    std::int32_t oca_type = 0;
    std::int32_t parent_id = 0;
    // order state
    std::string status;
    std::optional<double> commission;
    std::string commission_currency;
    std::string warning_text;
};

struct OrderStatus {
    std::int32_t order_id = 0;
    std::string status;
    double filled = 0;
    double remaining = 0;
    double avg_fill_price = 0;
    std::int64_t perm_id = 0;
    std::int32_t parent_id = 0;
    double last_fill_price = 0;
    std::int32_t client_id = 0;
    std::string why_held;
    double mkt_cap_price = 0;
};

struct Execution {
    std::int32_t req_id = -1;
    std::int32_t order_id = 0;
    Contract contract;
    std::string exec_id;
    std::string time;
    std::string account;
    std::string exchange;
    std::string side;  // "BOT" / "SLD"
    double shares = 0;
    double price = 0;
    std::int64_t perm_id = 0;
    std::int32_t client_id = 0;
    std::int32_t liquidation = 0;
    double cum_qty = 0;
    double avg_price = 0;
    std::string order_ref;
    std::string ev_rule;
    std::optional<double> ev_multiplier;
    std::string model_code;
    std::int32_t last_liquidity = 0;
    bool pending_price_revision = false;
};

struct CommissionReport {
    std::string exec_id;
    double commission = 0;
    std::string currency;
    std::optional<double> realized_pnl;
    std::optional<double> yield;
    std::optional<std::int32_t> yield_redemption_date;
};

struct OpenOrderEnd {};

struct SymbolSample {
    Contract contract;  // con_id, symbol, sec_type, primary_exchange, currency
    std::vector<std::string> derivative_sec_types;
    std::string description;
    std::string issuer_id;
};

struct SymbolSamples {
    std::int32_t req_id = 0;
    std::vector<SymbolSample> samples;
};

struct ContractDetails {
    std::int32_t req_id = 0;
    Contract contract;
    std::string market_name;
    double min_tick = 0;
    std::string order_types;
    std::string valid_exchanges;
    std::int32_t price_magnifier = 0;
    std::int32_t under_con_id = 0;
    std::string long_name;
    std::string contract_month;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;
    std::string liquid_hours;
    std::string ev_rule;
    std::optional<double> ev_multiplier;
    std::vector<std::pair<std::string, std::string>> sec_ids;
    std::int32_t agg_group = 0;
    std::string under_symbol;
    std::string under_sec_type;
    std::string market_rule_ids;
    std::string real_expiration_date;
    std::string stock_type;
    double min_size = 0;
    double size_increment = 0;
    double suggested_size_increment = 0;
};

struct ContractDataEnd {
    std::int32_t req_id = 0;
};

// One row change of a market depth book: updateMktDepth, or updateMktDepthL2
// when `market_maker` came with it (the exchange, for smart depth).
struct MarketDepth {
    std::int32_t req_id = 0;
    std::int32_t position = 0;
    std::string market_maker;    // empty for updateMktDepth
    std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
    std::int32_t side = 0;       // 0 ask, 1 bid
    double price = 0;
    double size = 0;
    bool l2 = false;
    bool smart_depth = false;
};

namespace depth {
inline constexpr int insert = 0;
inline constexpr int update = 1;
inline constexpr int remove = 2;
inline constexpr int ask = 0;
inline constexpr int bid = 1;
}  // namespace depth

// One tick-by-tick message. Only trades (Last, AllLast) carry the trade
// fields; bid/ask and midpoint ticks are read and left out.
struct TickByTick {
    std::int32_t req_id = 0;
    std::int32_t tick_type = 0;  // 1 Last, 2 AllLast, 3 BidAsk, 4 MidPoint
    std::int64_t time = 0;       // seconds since the Unix epoch
    double price = 0;
    double size = 0;
    bool past_limit = false;
    bool unreported = false;
    std::string exchange;
    std::string special_conditions;

    bool is_trade() const { return tick_type == 1 || tick_type == 2; }
};

// Top-of-book ticks of a reqMktData subscription. TWS bundles the size with
// the bid, ask and last prices (`size`); other sizes come as TickSize.
struct TickPrice {
    std::int32_t req_id = 0;
    std::int32_t tick_type = 0;
    std::optional<double> price;  // unset when TWS has none (-1 or the unset marker)
    std::optional<double> size;
    std::int32_t attrib_mask = 0;  // 1 can auto-execute, 2 past limit, 4 pre-open
};

struct TickSize {
    std::int32_t req_id = 0;
    std::int32_t tick_type = 0;
    std::optional<double> size;
};

// Text ticks, e.g. the last trade's time in epoch seconds (45, delayed 88).
struct TickString {
    std::int32_t req_id = 0;
    std::int32_t tick_type = 0;
    std::string value;
};

struct TickGeneric {
    std::int32_t req_id = 0;
    std::int32_t tick_type = 0;
    std::optional<double> value;
};

// Which kind of data a subscription now delivers: 1 live, 2 frozen, 3 delayed, 4 delayed frozen.
struct MarketDataType {
    std::int32_t req_id = 0;
    std::int32_t type = 0;
};

// What TWS tells about a new subscription: its price step and the exchange its bid/ask come from.
struct TickReqParams {
    std::int32_t req_id = 0;
    std::optional<double> min_tick;
    std::string bbo_exchange;
    std::int32_t snapshot_permissions = 0;
};

namespace tick {
inline constexpr int bid_size = 0;
inline constexpr int bid = 1;
inline constexpr int ask = 2;
inline constexpr int ask_size = 3;
inline constexpr int last = 4;
inline constexpr int last_size = 5;
inline constexpr int volume = 8;
inline constexpr int last_timestamp = 45;
inline constexpr int delayed_bid = 66;
inline constexpr int delayed_ask = 67;
inline constexpr int delayed_last = 68;
inline constexpr int delayed_bid_size = 69;
inline constexpr int delayed_ask_size = 70;
inline constexpr int delayed_last_size = 71;
inline constexpr int delayed_volume = 74;
inline constexpr int delayed_last_timestamp = 88;
}  // namespace tick

namespace market_data_type {
inline constexpr int live = 1;
inline constexpr int frozen = 2;
inline constexpr int delayed = 3;
inline constexpr int delayed_frozen = 4;
}  // namespace market_data_type

// A message id we do not use; skipped whole.
struct UnknownMessage {
    std::int32_t msg_id = 0;
    std::size_t field_count = 0;
};

using Message =
    std::variant<ManagedAccounts, NextValidId, ErrorMessage, AccountSummary, AccountSummaryEnd,
                 Position, PositionEnd, PnL, OpenOrder, OrderStatus, Execution, CommissionReport,
                 OpenOrderEnd, SymbolSamples, ContractDetails, ContractDataEnd, MarketDepth,
                 TickByTick, CurrentTime, TickPrice, TickSize, TickString, TickGeneric, MarketDataType,
                 TickReqParams, UnknownMessage>;

// A message that did not match its layout. `msg_id` is 0 when not even that was readable.
struct DecodeError {
    std::int32_t msg_id = 0;
    std::string text;
};

// The first frame after the hello: negotiated version and connection time.
std::expected<ServerVersion, DecodeError> decode_server_version(std::string_view payload);
// Every later frame. Strict: too few or too many fields is an error.
std::expected<Message, DecodeError> decode_message(std::string_view payload);

const char* message_name(int incoming_msg_id);

// ---- outgoing requests (each returns a whole frame) ----

std::string encode_start_api(std::int32_t client_id, std::string_view optional_capabilities = {});
std::string encode_req_managed_accts();
std::string encode_req_ids(std::int32_t num_ids = 1);
std::string encode_req_current_time();
std::string encode_req_account_summary(std::int32_t req_id, std::string_view group, std::string_view tags);
std::string encode_cancel_account_summary(std::int32_t req_id);
std::string encode_req_positions();
std::string encode_cancel_positions();
std::string encode_req_pnl(std::int32_t req_id, std::string_view account, std::string_view model_code = {});
std::string encode_cancel_pnl(std::int32_t req_id);
std::expected<std::string, Error> encode_place_order(std::int32_t order_id, const Contract& contract,
                                                     const OrderRequest& order);
std::string encode_cancel_order(std::int32_t order_id);
std::string encode_req_all_open_orders();
std::string encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern);
std::string encode_req_contract_details(std::int32_t req_id, const Contract& contract);
// reqMktDepth with no options; smart depth aggregates every exchange (SMART contracts).
std::string encode_req_mkt_depth(std::int32_t req_id, const Contract& contract,
                                 std::int32_t num_rows, bool smart_depth);
std::string encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth);
// tick_type: "Last", "AllLast", "BidAsk" or "MidPoint" (case sensitive at TWS).
std::string encode_req_tick_by_tick_data(std::int32_t req_id, const Contract& contract,
                                         std::string_view tick_type,
                                         std::int32_t number_of_ticks = 0,
                                         bool ignore_size = false);
std::string encode_cancel_tick_by_tick_data(std::int32_t req_id);
// reqMktData: streaming top-of-book ticks (no snapshot) with the default tick types
// plus those of `generic_tick_list` (comma-separated ids).
std::string encode_req_mkt_data(std::int32_t req_id, const Contract& contract,
                                std::string_view generic_tick_list = {});
std::string encode_cancel_mkt_data(std::int32_t req_id);
// reqMarketDataType: what later reqMktData requests get (see market_data_type).
std::string encode_req_market_data_type(std::int32_t type);

}  // namespace velmora::ibkr::tws
