// The simulator writes the server's messages byte for byte as recorded at
// server version 178.

#include <gtest/gtest.h>

#include <functional>

#include "ibkr/tws/wire.hpp"
#include "sim/tws_encode.hpp"
#include "vectors.hpp"

namespace tws = velmora::sim::tws;
namespace wire = velmora::ibkr::tws;
using tws_test::read_vector;

namespace {

// Builds the one contract most cases share. con_id, symbol and local_symbol are fixed to XYZ, so a
// case for another instrument has to replace all three, as the ABC position does. primary_exchange
// is left unset; the contract data case fills it in itself.
wire::Contract xyz(std::string exchange, std::string trading_class = "NMS") {
    wire::Contract c;
    c.con_id = 1001;
    c.symbol = "XYZ";
    c.sec_type = "STK";
    c.exchange = std::move(exchange);
    c.currency = "USD";
    c.local_symbol = "XYZ";
    c.trading_class = std::move(trading_class);
    return c;
}

// Takes what differs between the recorded orders and fixes the rest. The perm id is derived from
// the order id, so 43 gives 1888000043, the same number the execution case writes out by hand. The
// commission fields stay at their defaults, which suits a working order; the filled one sets them
// afterwards. A market order passes 0 as its limit.
wire::OpenOrder open_order(std::int32_t id, std::string action, double qty, std::string type, double limit,
                           std::string tif, std::string status) {
    wire::OpenOrder o;
    o.order_id = id;
    o.contract = xyz("SMART");
    o.action = std::move(action);
    o.total_quantity = qty;
    o.order_type = std::move(type);
    o.limit_price = limit;
    o.tif = std::move(tif);
    o.account = "DU123";
    o.client_id = 7;
    o.perm_id = 1888000000 + id;
    o.status = std::move(status);
    return o;
}

// The one price goes into both avg_fill_price and last_fill_price, so this fits orders filled at a
// single price, or not at all with a price of 0. client_id and the perm id rule must stay the same
// as in open_order, since both describe the same orders 42 and 43.
wire::OrderStatus status(std::int32_t id, std::string text, double filled, double remaining, double price) {
    wire::OrderStatus s;
    s.order_id = id;
    s.status = std::move(text);
    s.filled = filled;
    s.remaining = remaining;
    s.avg_fill_price = price;
    s.perm_id = 1888000000 + id;
    s.last_fill_price = price;
    s.client_id = 7;
    return s;
}

TEST(SimEncode, ServerMessagesMatchTheRecordings) {
    // Each entry pairs a recording with a function that builds the same message. The call is
    // deferred so that it runs inside the loop, where the trace already names the recording; a
    // failure while encoding is then reported under the right file.
    const std::vector<std::pair<const char*, std::function<std::string()>>> cases = {
        {"in_01_server_version.bin",
         [] { return tws::server_version(178, "20250115 09:30:00 EST"); }},
        {"in_02_managedAccounts.bin",
         [] {
             return tws::managed_accounts({"DU123", "DU456"});
         }},
        {"in_03_nextValidId_42.bin", [] { return tws::next_valid_id(42); }},
        {"in_35_currentTime.bin", [] { return tws::current_time(1765800000); }},
        {"in_04_error_notice_2104.bin",
         [] { return tws::error(-1, 2104, "Market data farm connection is OK:usfarm"); }},
        {"in_07_accountSummary_NetLiquidation.bin",
         [] { return tws::account_summary(9001, "DU123", "NetLiquidation", "100000.00", "USD"); }},
        {"in_09_accountSummary_AccountType_nocurrency.bin",
         [] { return tws::account_summary(9001, "DU123", "AccountType", "INDIVIDUAL", ""); }},
        {"in_10_accountSummaryEnd.bin", [] { return tws::account_summary_end(9001); }},
        {"in_32_updateMktDepth_bid_insert.bin",
         [] { return tws::market_depth(9005, 0, 0, 1, 10.01, 300); }},
        {"in_33_updateMktDepthL2_ask_update_smart.bin",
         [] { return tws::market_depth_l2(9005, 2, "ARCA", 1, 0, 10.04, 200, true); }},
        {"in_34_tickByTick_AllLast.bin",
         [] { return tws::tick_by_tick_last(9006, 2, 1765800000, 10.02, 150, 2, "NSDQ", ""); }},
        {"in_36_tickPrice_bid.bin", [] { return tws::tick_price(9008, 1, 10.01, 300, 1); }},
        {"in_37_tickSize_volume.bin", [] { return tws::tick_size(9008, 8, 125000); }},
        {"in_38_tickString_lastTimestamp.bin", [] { return tws::tick_string(9008, 45, "1765800000"); }},
        {"in_39_marketDataType_delayed.bin", [] { return tws::market_data_type(9008, 3); }},
        {"in_40_tickReqParams.bin", [] { return tws::tick_req_params(9008, 0.01, "9c0001", 3); }},
        {"in_41_tickPrice_delayedLast.bin", [] { return tws::tick_price(9008, 68, 10.02, 100, 0); }},
        {"in_42_tickGeneric_halted.bin", [] { return tws::tick_generic(9008, 49, 0); }},
        {"in_11_position_XYZ_long.bin",
         [] { return tws::position("DU123", xyz("NASDAQ"), 100, 185.25); }},
        {"in_12_position_ABC_short_fractional.bin",
         [] {
             // Starts from the XYZ contract and replaces every field that identifies the
             // instrument. The quantity of -25.5 covers two things at once: a negative sign for a
             // short position and a fractional share count.
             wire::Contract c = xyz("NYSE", "ABC");
             c.con_id = 1003;
             c.symbol = c.local_symbol = "ABC";
             return tws::position("DU123", c, -25.5, 55.1034);
         }},
        {"in_13_positionEnd.bin", [] { return tws::position_end(); }},
        {"in_14_pnl.bin", [] { return tws::pnl(9002, 125.5, 310.25, -15.0); }},
        {"in_15_pnl_realized_unset.bin", [] { return tws::pnl(9002, 0.0, 310.25, std::nullopt); }},
        {"in_16_openOrder_lmt_sell_working.bin",
         [] {
             // The inner call is the helper above, which fills the struct; the outer one,
             // qualified with tws, turns it into bytes.
             return tws::open_order(open_order(42, "SELL", 100, "LMT", 187.5, "DAY", "Submitted"));
         }},
        {"in_17_orderStatus_lmt_working.bin",
         [] { return tws::order_status(status(42, "Submitted", 0, 100, 0)); }},
        {"in_18_execDetails_mkt_buy.bin",
         [] {
             // The values belong together with other cases: the order id, perm id and price are
             // those of the filled market order, and exec_id is repeated in the commission report.
             wire::Execution e;
             e.req_id = -1;
             e.order_id = 43;
             e.contract = xyz("ISLAND");
             e.exec_id = "0000e0d5.67fe667b.01.01";
             // There are two spaces between date and time here, while server_version above has
             // one. The comparison is byte for byte, so the spacing counts.
             e.time = "20250115  09:31:02";
             e.account = "DU123";
             e.exchange = "ISLAND";
             e.side = "BOT";
             e.shares = 10;
             e.price = 187.52;
             e.perm_id = 1888000043;
             e.client_id = 7;
             e.cum_qty = 10;
             e.avg_price = 187.52;
             e.last_liquidity = 2;
             return tws::exec_details(e);
         }},
        {"in_19_openOrder_mkt_buy_filled.bin",
         [] {
             // Same order 43 as in the execution case. The commission and its currency are set
             // here because the helper leaves them at their defaults.
             auto o = open_order(43, "BUY", 10, "MKT", 0, "GTC", "Filled");
             o.commission = 1.0;
             o.commission_currency = "USD";
             return tws::open_order(o);
         }},
        {"in_20_orderStatus_mkt_filled.bin",
         [] { return tws::order_status(status(43, "Filled", 10, 0, 187.52)); }},
        {"in_21_commissionReport.bin",
         [] {
             wire::CommissionReport r;
             r.exec_id = "0000e0d5.67fe667b.01.01";
             r.commission = 1.0;
             r.currency = "USD";
             return tws::commission_report(r);
         }},
        {"in_22_openOrderEnd.bin", [] { return tws::open_order_end(); }},
        {"in_23_symbolSamples_XY.bin",
         [] {
             // The two samples differ on purpose: a lists three derivative types and b lists none,
             // so one message covers both a filled and an empty list.
             wire::SymbolSample a, b;
             a.contract.con_id = 1001;
             a.contract.symbol = "XYZ";
             a.contract.sec_type = "STK";
             a.contract.primary_exchange = "NASDAQ";
             a.contract.currency = "USD";
             a.derivative_sec_types = {"CFD", "OPT", "WAR"};
             a.description = "XYZ CORP";
             b.contract.con_id = 1002;
             b.contract.symbol = "XYZW";
             b.contract.sec_type = "STK";
             b.contract.primary_exchange = "ARCA";
             b.contract.currency = "USD";
             b.description = "XYZ WIDGETS INC";
             return tws::symbol_samples(9003, {a, b});
         }},
        {"in_24_contractData_XYZ.bin",
         [] {
             // Everything but the contract is copied from the recording's own fields.
             auto f = wire::split_fields(tws_test::payload_of("in_24_contractData_XYZ.bin")).value();
             // Only five values are taken from f, the ones at 15, 16, 26, 27 and 36; the others
             // are literals. For those five the test therefore proves that the encoder puts them
             // in the right place, not what they contain.
             wire::ContractDetails d;
             d.req_id = 9004;
             d.contract = xyz("SMART");
             d.contract.primary_exchange = "NASDAQ";
             d.market_name = "NMS";
             d.min_tick = 0.01;
             // The index is the field's position in the payload as split_fields returns it. A
             // change in the field layout shifts these indexes as well.
             d.order_types = f[15];
             d.valid_exchanges = f[16];
             d.price_magnifier = 1;
             d.long_name = "XYZ CORP";
             d.industry = "Technology";
             d.category = d.subcategory = "Computers";
             d.time_zone_id = "US/Eastern";
             d.trading_hours = f[26];
             d.liquid_hours = f[27];
             d.ev_multiplier = 0;
             d.sec_ids = {{"ISIN", "US0000XYZ001"}};
             d.agg_group = 1;
             d.market_rule_ids = f[36];
             d.stock_type = "COMMON";
             d.min_size = d.size_increment = 0.0001;
             d.suggested_size_increment = 100;
             return tws::contract_data(d);
         }},
        {"in_25_contractDataEnd.bin", [] { return tws::contract_data_end(9004); }},
        {"in_26_orderStatus_cancelled.bin",
         [] { return tws::order_status(status(42, "Cancelled", 0, 100, 0)); }},
        {"in_27_error_202_order_cancelled.bin",
         [] { return tws::error(42, 202, "Order Canceled - reason:"); }},
        {"in_31_error_unicode_escape.bin",
         [] {
             return tws::error(
                 43, 201, "Order rejected - reason:Pr\u00e9-trade check \u2014 insufficient funds");
         }},
    };
    for (const auto& [file, encode] : cases) {
        SCOPED_TRACE(file);
        const std::string want = read_vector(file);
        // An empty recording ends the whole test here, whereas a mismatch below is only noted and
        // the loop goes on to the next file.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(encode(), want);
    }
}

TEST(SimEncode, DoublesAsJavaWritesThem) {
    // Java writes a double in plain notation from 0.001 up to, but not including, 10000000, and
    // with an exponent outside that range. The cases sit on both edges: 0.001 stays plain and
    // 0.0001 becomes 1.0E-4, while 1e7 is the first to become 1.0E7. At least one digit follows
    // the point, hence 0.0 and -15.0.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"}, {187.5, "187.5"}, {-15.0, "-15.0"}, {0.001, "0.001"},
        {0.0001, "1.0E-4"}, {12345678.9, "1.23456789E7"}, {1e7, "1.0E7"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(tws::java_double(v), want);
}

}  // namespace
