// The wire codec against the byte-exact vectors recorded at server version 178.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/messages.hpp"
#include "ibkr/tws/wire.hpp"
#include "vectors.hpp"

using namespace velmora::ibkr::tws;
using tws_test::payload_of;
using tws_test::read_vector;

namespace {

// Pins the codec to recorded bytes in both directions and checks what it refuses. Requests are
// encoded and compared whole with their vector files; incoming payloads go through split_fields
// and decode_message and are compared with the manifest and with values written out here. The
// manifest also drives the coverage checks, so a new vector without a matching change here fails a
// count. Damaged messages are made by splitting a good payload, changing its fields and joining
// them again with reframe. FrameReader is tested apart, on one burst cut at different points,
// because framing must not depend on how the socket splits its reads.
struct OutCase {
    const char* file;
    std::function<std::string()> encode;
};

// Builds the requests for the encoder tests. The limit price is the fourth argument and the stop
// price the optional last one, stored as aux_price; fields not set here keep the defaults of
// OrderRequest.
OrderRequest order(std::string action, double qty, std::string type, std::optional<double> price, std::string tif,
                   std::optional<double> stop = std::nullopt) {
    OrderRequest o;
    o.action = std::move(action);
    o.total_quantity = qty;
    o.order_type = std::move(type);
    o.limit_price = price;
    o.aux_price = stop;
    o.tif = std::move(tif);
    // The account has to match the one in the recorded vectors, or the byte comparison fails for
    // the order messages.
    o.account = "DU123";
    return o;
}

TEST(TwsCodec, EncodesEveryRequestToTheRecordedBytes) {
    const std::vector<OutCase> cases = {
        {"out_01_hello_v100..178.bin", [] { return encode_hello("v100..178"); }},
        {"out_02_startApi.bin", [] { return encode_start_api(7); }},
        {"out_03_reqManagedAccts.bin", [] { return encode_req_managed_accts(); }},
        {"out_04_reqIds.bin", [] { return encode_req_ids(); }},
        {"out_21_reqCurrentTime.bin", [] { return encode_req_current_time(); }},
        {"out_05_reqAccountSummary.bin",
         [] {
             // 9001 and the later request ids are the ones in the recordings; a cancel has to
             // repeat the id of its request.
             return encode_req_account_summary(
                 9001, "All", "NetLiquidation,TotalCashValue,BuyingPower,AvailableFunds");
         }},
        {"out_06_cancelAccountSummary.bin", [] { return encode_cancel_account_summary(9001); }},
        {"out_07_reqPositions.bin", [] { return encode_req_positions(); }},
        {"out_08_cancelPositions.bin", [] { return encode_cancel_positions(); }},
        {"out_09_reqPnL.bin", [] { return encode_req_pnl(9002, "DU123"); }},
        {"out_10_cancelPnL.bin", [] { return encode_cancel_pnl(9002); }},
        {"out_11_placeOrder_lmt_sell_100_xyz_187.5_day.bin",
         [] {
             return encode_place_order(42, Contract::stock("XYZ"),
                                       order("SELL", 100, "LMT", 187.5, "DAY"))
                 .value();
         }},
        {"out_12_placeOrder_mkt_buy_10_xyz_gtc.bin",
         [] {
             // A market order has no limit price, so the price stays unset instead of being passed
             // as 0.
             return encode_place_order(43, Contract::stock("XYZ"),
                                       order("BUY", 10, "MKT", std::nullopt, "GTC"))
                 .value();
         }},
        {"out_13_cancelOrder_42.bin", [] { return encode_cancel_order(42); }},
        {"out_14_reqAllOpenOrders.bin", [] { return encode_req_all_open_orders(); }},
        {"out_15_reqMatchingSymbols_XY.bin",
         [] { return encode_req_matching_symbols(9003, "XY"); }},
        {"out_16_reqContractDetails_XYZ.bin",
         [] { return encode_req_contract_details(9004, Contract::stock("XYZ")); }},
        {"out_17_reqMktDepth_XYZ_smart.bin",
         [] { return encode_req_mkt_depth(9005, Contract::stock("XYZ"), 20, true); }},
        {"out_18_cancelMktDepth.bin", [] { return encode_cancel_mkt_depth(9005, true); }},
        {"out_19_reqTickByTickData_XYZ_AllLast.bin",
         [] { return encode_req_tick_by_tick_data(9006, Contract::stock("XYZ"), "AllLast"); }},
        {"out_20_cancelTickByTickData.bin", [] { return encode_cancel_tick_by_tick_data(9006); }},
        {"out_22_reqMktData_XYZ_smart.bin", [] { return encode_req_mkt_data(9008, Contract::stock("XYZ")); }},
        {"out_23_cancelMktData.bin", [] { return encode_cancel_mkt_data(9008); }},
        {"out_24_reqMarketDataType_delayed.bin", [] { return encode_req_market_data_type(3); }},
        {"out_25_placeOrder_stp_sell_100_xyz_182.5_gtc.bin",
         [] {
             return encode_place_order(44, Contract::stock("XYZ"),
                                       order("SELL", 100, "STP", std::nullopt, "GTC", 182.5))
                 .value();
         }},
        {"out_26_placeOrder_stplmt_buy_50_xyz_190.25_190.5_day.bin",
         [] {
             // The limit 190.5 comes fourth and the stop 190.25 last, the reverse of their order
             // in the file name.
             return encode_place_order(45, Contract::stock("XYZ"), order("BUY", 50, "STP LMT", 190.5, "DAY", 190.25))
                 .value();
         }},
        // A modification is the same message with the working order's id.
        {"out_27_placeOrder_modify_44_stp_sell_100_xyz_185_gtc.bin",
         [] {
             return encode_place_order(44, Contract::stock("XYZ"), order("SELL", 100, "STP", std::nullopt, "GTC", 185))
                 .value();
         }},
        // A bracket: the parent and the stop held (transmit 0), the target
        // sends all three; the exits share one OCA group.
        {"out_28_placeOrder_bracket_parent_lmt_buy_100_xyz_184.2.bin",
         [] {
             auto o = order("BUY", 100, "LMT", 184.2, "DAY");
             // Held back: the parent must not go live before its exits have been sent.
             o.transmit = false;
             return encode_place_order(50, Contract::stock("XYZ"), o).value();
         }},
        {"out_29_placeOrder_bracket_stop_stp_sell_100_xyz_183.8.bin",
         [] {
             auto o = order("SELL", 100, "STP", std::nullopt, "GTC", 183.8);
             o.transmit = false;
             // Ties the exit to the parent, which is encoded above under id 50.
             o.parent_id = 50;
             o.oca_group = "velmora-7-50-1766037600000";
             o.oca_type = 2;
             return encode_place_order(51, Contract::stock("XYZ"), o).value();
         }},
        {"out_30_placeOrder_bracket_target_lmt_sell_100_xyz_185.bin",
         [] {
             // `transmit` is left at its default, unlike in the parent and the stop; this is the
             // order that releases the bracket.
             auto o = order("SELL", 100, "LMT", 185.0, "GTC");
             o.parent_id = 50;
             // The same text as in the stop order. Orders belong to one group only if the name is
             // identical.
             o.oca_group = "velmora-7-50-1766037600000";
             o.oca_type = 2;
             return encode_place_order(52, Contract::stock("XYZ"), o).value();
         }},
    };
    // Every outgoing vector of the manifest has a case here.
    std::size_t outgoing = 0;
    for (const auto& v : tws_test::manifest()["vectors"]) {
        const std::string f = v["file"];
        // The out_00 vector has no encoder case, so it must not count; otherwise the comparison
        // below would be off by one.
        if (f.rfind("out_", 0) == 0 && f != "out_00_hello_as_sent_by_stoqey.bin") ++outgoing;
    }
    EXPECT_EQ(outgoing, cases.size());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string want = read_vector(c.file);
        // An empty string would mean that the vector holds nothing to compare with, so the test
        // stops here.
        ASSERT_FALSE(want.empty());
        // Compares the whole frame with the whole file, including the length prefix.
        EXPECT_EQ(c.encode(), want);
    }
}

// An order that lacks something its type needs, or holds a value the message cannot carry, must
// give an error and not a frame.
TEST(TwsCodec, RefusesOrdersItCannotEncodeFaithfully) {
    const Contract xyz = Contract::stock("XYZ");
    // A limit order without its limit price.
    EXPECT_FALSE(encode_place_order(1, xyz, order("SELL", 100, "LMT", std::nullopt, "DAY")));
    // SHORT is refused as an action; the encoded orders here use BUY and SELL.
    EXPECT_FALSE(encode_place_order(1, xyz, order("SHORT", 100, "MKT", std::nullopt, "DAY")));
    EXPECT_FALSE(encode_place_order(1, xyz, order("BUY", 0, "MKT", std::nullopt, "DAY")));
    EXPECT_FALSE(encode_place_order(1, xyz, order("BUY", 1, "STP", 10.0, "DAY")));  // a stop needs its stop price
    // A stop price alone is not enough for STP LMT, which needs its limit as well.
    EXPECT_FALSE(encode_place_order(1, xyz, order("BUY", 1, "STP LMT", std::nullopt, "DAY", 10.0)));
    // The stop price is present but not a number, so checking only that it is set would let it
    // through.
    EXPECT_FALSE(encode_place_order(1, xyz, order("BUY", 1, "STP", std::nullopt, "DAY", NAN)));
    EXPECT_FALSE(encode_place_order(1, xyz, order("BUY", 1, "TRAIL", std::nullopt, "DAY", 1.0)));
    auto bad_group = order("BUY", 1, "MKT", std::nullopt, "DAY");
    // The explicit length keeps the NUL in the name. Since NUL ends a field on the wire, "a" and
    // "b" would become two fields and shift everything after them.
    bad_group.oca_group = std::string("a\0b", 3);
    EXPECT_FALSE(encode_place_order(1, xyz, bad_group));
    // Restores a valid group name, so that the type 4 set next is the only reason for the refusal.
    bad_group.oca_group = "g";
    bad_group.oca_type = 4;
    EXPECT_FALSE(encode_place_order(1, xyz, bad_group));
    // Fractional quantities and prices are written without exponent.
    auto frame = encode_place_order(1, xyz, order("BUY", 0.5, "LMT", 0.0001, "DAY"));
    ASSERT_TRUE(frame);
    // The first four bytes are the length prefix, which is not part of the fields.
    auto fields = split_fields(frame->substr(4)).value();
    // Fixes the layout before fields are picked by index: one field more or less ahead of them
    // would make 17 and 19 point at something else.
    ASSERT_EQ(fields.size(), 114u);
    EXPECT_EQ(fields[17], "0.5");
    EXPECT_EQ(fields[19], "0.0001");
}

// Decodes one vector file and returns it as the expected message type. A failure is recorded with
// the file name and a default T is returned, because ASSERT cannot be used in a function that
// returns a value; the caller's checks still run.
template <class T>
T decoded(const char* file) {
    auto m = decode_message(payload_of(file));
    EXPECT_TRUE(m) << file << ": " << (m ? "" : m.error().text);
    if (!m) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(*m)) << file;
    return std::holds_alternative<T>(*m) ? std::get<T>(*m) : T{};
}

TEST(TwsCodec, DecodesEveryIncomingVector) {
    // Each in_* vector of the manifest decodes without missing or leftover fields.
    std::size_t count = 0;
    for (const auto& v : tws_test::manifest()["vectors"]) {
        const std::string f = v["file"];
        // Left out are the streams, which hold several frames, and the server version, which is no
        // ordinary message and goes through its own decoder below.
        if (f.rfind("in_", 0) != 0 || f.rfind("in_stream", 0) == 0 || f == "in_01_server_version.bin") continue;
        SCOPED_TRACE(f);
        const std::string payload = payload_of(f);
        auto fields = split_fields(payload);
        ASSERT_TRUE(fields);
        // Checked before the loop, which uses one index for both lists.
        ASSERT_EQ(fields->size(), v["fields"].size());
        for (std::size_t i = 0; i < fields->size(); ++i) EXPECT_EQ((*fields)[i], v["fields"][i]["value"]);
        auto m = decode_message(payload);
        EXPECT_TRUE(m) << (m ? "" : m.error().text);
        // An unknown message id also decodes successfully, so success alone would not show that
        // the type is supported.
        EXPECT_FALSE(m && std::holds_alternative<UnknownMessage>(*m));
        ++count;
    }
    // Vectors in_02 to in_42 make 41. The fixed number keeps the test from passing when the
    // manifest is empty or the filter drops too much.
    EXPECT_EQ(count, 41u);

    auto version = decode_server_version(payload_of("in_01_server_version.bin"));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->version, 178);
    EXPECT_EQ(version->connection_time, "20250115 09:30:00 EST");
}

TEST(TwsCodec, DecodedValuesMatchTheRecordings) {
    EXPECT_EQ(decoded<ManagedAccounts>("in_02_managedAccounts.bin").accounts, (std::vector<std::string>{"DU123", "DU456"}));
    EXPECT_EQ(decoded<NextValidId>("in_03_nextValidId_42.bin").order_id, 42);
    EXPECT_EQ(decoded<CurrentTime>("in_35_currentTime.bin").time, 1765800000);

    // File, request or order id, code and text. Notices that belong to no request carry the id -1.
    const std::vector<std::tuple<const char*, int, int, std::string>> errors = {
        {"in_04_error_notice_2104.bin", -1, 2104, "Market data farm connection is OK:usfarm"},
        {"in_05_error_notice_2106.bin", -1, 2106, "HMDS data farm connection is OK:ushmds"},
        {"in_06_error_notice_2158.bin", -1, 2158, "Sec-def data farm connection is OK:secdefnj"},
        {"in_27_error_202_order_cancelled.bin", 42, 202, "Order Canceled - reason:"},
        {"in_28_error_10147_cancel_unknown.bin", 41, 10147, "OrderId 41 that needs to be cancelled is not found."},
        {"in_29_error_200_no_security.bin", 9005, 200, "No security definition has been found for the request"},
        {"in_30_error_399_order_warning.bin", 42, 399,
         "Order Message:\nSELL 100 XYZ NASDAQ.NMS\nWarning: your order will not be placed at the exchange until "
         "2025-01-15 09:30:00 US/Eastern"},
        {"in_31_error_unicode_escape.bin", 43, 201, "Order rejected - reason:Pr\u00e9-trade check \u2014 insufficient funds"},
    };
    for (const auto& [file, id, code, text] : errors) {
        SCOPED_TRACE(file);
        auto e = decoded<ErrorMessage>(file);
        EXPECT_EQ(e.id, id);
        EXPECT_EQ(e.code, code);
        // The text is compared after decoding: the recorded unicode escapes must have become real
        // characters and the line breaks in the 399 warning must be kept.
        EXPECT_EQ(e.message, text);
    }
    EXPECT_TRUE(is_notice(2104) && is_notice(2106) && is_notice(2158));
    // Joined with ||, so the check fails if even one of these codes counts as a notice. They
    // concern an order or the connection attempt and must reach the caller as errors.
    EXPECT_FALSE(is_notice(202) || is_notice(10147) || is_notice(326));

    auto nl = decoded<AccountSummary>("in_07_accountSummary_NetLiquidation.bin");
    EXPECT_EQ(nl.req_id, 9001);
    EXPECT_EQ(nl.account, "DU123");
    EXPECT_EQ(nl.tag, "NetLiquidation");
    EXPECT_EQ(nl.value, "100000.00");
    EXPECT_EQ(nl.currency, "USD");
    EXPECT_EQ(decoded<AccountSummary>("in_08_accountSummary_TotalCashValue.bin").value, "50000.00");
    auto type = decoded<AccountSummary>("in_09_accountSummary_AccountType_nocurrency.bin");
    EXPECT_EQ(type.value, "INDIVIDUAL");
    // An account type has no currency; the field arrives empty and stays an empty string.
    EXPECT_EQ(type.currency, "");
    EXPECT_EQ(decoded<AccountSummaryEnd>("in_10_accountSummaryEnd.bin").req_id, 9001);

    auto xyz = decoded<Position>("in_11_position_XYZ_long.bin");
    EXPECT_EQ(xyz.account, "DU123");
    EXPECT_EQ(xyz.contract.con_id, 1001);
    EXPECT_EQ(xyz.contract.symbol, "XYZ");
    EXPECT_EQ(xyz.contract.sec_type, "STK");
    EXPECT_EQ(xyz.contract.exchange, "NASDAQ");
    EXPECT_EQ(xyz.contract.trading_class, "NMS");
    EXPECT_DOUBLE_EQ(xyz.position, 100);
    EXPECT_DOUBLE_EQ(xyz.avg_cost, 185.25);
    auto abc = decoded<Position>("in_12_position_ABC_short_fractional.bin");
    EXPECT_EQ(abc.contract.con_id, 1003);
    // A short position is negative, and the fraction must survive the decoding.
    EXPECT_DOUBLE_EQ(abc.position, -25.5);
    EXPECT_DOUBLE_EQ(abc.avg_cost, 55.1034);
    // The message has no values to check; the call itself verifies that it decodes to this type.
    decoded<PositionEnd>("in_13_positionEnd.bin");

    auto pnl = decoded<PnL>("in_14_pnl.bin");
    EXPECT_EQ(pnl.req_id, 9002);
    EXPECT_EQ(pnl.daily_pnl, 125.5);
    EXPECT_EQ(pnl.unrealized_pnl, 310.25);
    EXPECT_EQ(pnl.realized_pnl, -15.0);
    auto unset = decoded<PnL>("in_15_pnl_realized_unset.bin");
    // A real zero, which has to stay apart from the unset realized value in the same message.
    EXPECT_EQ(unset.daily_pnl, 0.0);
    EXPECT_EQ(unset.unrealized_pnl, 310.25);
    EXPECT_FALSE(unset.realized_pnl.has_value());

    auto lmt = decoded<OpenOrder>("in_16_openOrder_lmt_sell_working.bin");
    EXPECT_EQ(lmt.order_id, 42);
    EXPECT_EQ(lmt.contract.con_id, 1001);
    EXPECT_EQ(lmt.contract.symbol, "XYZ");
    EXPECT_EQ(lmt.action, "SELL");
    EXPECT_DOUBLE_EQ(lmt.total_quantity, 100);
    EXPECT_EQ(lmt.order_type, "LMT");
    EXPECT_EQ(lmt.limit_price, 187.5);
    EXPECT_EQ(lmt.tif, "DAY");
    EXPECT_EQ(lmt.account, "DU123");
    EXPECT_EQ(lmt.client_id, 7);
    EXPECT_EQ(lmt.perm_id, 1888000042);
    EXPECT_EQ(lmt.oca_group, "");
    // The type is filled in even though the group is empty, so it does not show by itself that an
    // order belongs to a group.
    EXPECT_EQ(lmt.oca_type, 3);
    EXPECT_EQ(lmt.parent_id, 0);
    EXPECT_EQ(lmt.status, "Submitted");
    // No commission is known while the order works; the filled order below reports 1.0.
    EXPECT_FALSE(lmt.commission.has_value());
    auto mkt = decoded<OpenOrder>("in_19_openOrder_mkt_buy_filled.bin");
    EXPECT_EQ(mkt.order_id, 43);
    EXPECT_EQ(mkt.action, "BUY");
    EXPECT_EQ(mkt.order_type, "MKT");
    // For a market order the limit price decodes as a set 0.0, not as an empty optional.
    EXPECT_EQ(mkt.limit_price, 0.0);
    EXPECT_EQ(mkt.tif, "GTC");
    EXPECT_EQ(mkt.status, "Filled");
    EXPECT_EQ(mkt.commission, 1.0);
    EXPECT_EQ(mkt.commission_currency, "USD");

    auto working = decoded<OrderStatus>("in_17_orderStatus_lmt_working.bin");
    EXPECT_EQ(working.order_id, 42);
    EXPECT_EQ(working.status, "Submitted");
    EXPECT_DOUBLE_EQ(working.filled, 0);
    EXPECT_DOUBLE_EQ(working.remaining, 100);
    EXPECT_EQ(working.perm_id, 1888000042);
    EXPECT_EQ(working.client_id, 7);
    auto filled = decoded<OrderStatus>("in_20_orderStatus_mkt_filled.bin");
    EXPECT_EQ(filled.status, "Filled");
    EXPECT_DOUBLE_EQ(filled.filled, 10);
    EXPECT_DOUBLE_EQ(filled.remaining, 0);
    EXPECT_DOUBLE_EQ(filled.avg_fill_price, 187.52);
    EXPECT_DOUBLE_EQ(filled.last_fill_price, 187.52);
    EXPECT_EQ(decoded<OrderStatus>("in_26_orderStatus_cancelled.bin").status, "Cancelled");

    auto exec = decoded<Execution>("in_18_execDetails_mkt_buy.bin");
    // -1 marks an execution that was not sent in answer to a request.
    EXPECT_EQ(exec.req_id, -1);
    EXPECT_EQ(exec.order_id, 43);
    EXPECT_EQ(exec.contract.exchange, "ISLAND");
    EXPECT_EQ(exec.exec_id, "0000e0d5.67fe667b.01.01");
    // The two spaces between date and time are kept as received.
    EXPECT_EQ(exec.time, "20250115  09:31:02");
    EXPECT_EQ(exec.account, "DU123");
    EXPECT_EQ(exec.side, "BOT");
    EXPECT_DOUBLE_EQ(exec.shares, 10);
    EXPECT_DOUBLE_EQ(exec.price, 187.52);
    EXPECT_EQ(exec.perm_id, 1888000043);
    EXPECT_DOUBLE_EQ(exec.cum_qty, 10);
    EXPECT_EQ(exec.last_liquidity, 2);
    EXPECT_FALSE(exec.ev_multiplier.has_value());
    EXPECT_FALSE(exec.pending_price_revision);

    auto comm = decoded<CommissionReport>("in_21_commissionReport.bin");
    EXPECT_EQ(comm.exec_id, "0000e0d5.67fe667b.01.01");
    EXPECT_DOUBLE_EQ(comm.commission, 1.0);
    EXPECT_EQ(comm.currency, "USD");
    // Unset values in the report must come out as empty optionals and not as huge numbers or
    // zeros.
    EXPECT_FALSE(comm.realized_pnl.has_value());
    EXPECT_FALSE(comm.yield.has_value());
    EXPECT_FALSE(comm.yield_redemption_date.has_value());
    decoded<OpenOrderEnd>("in_22_openOrderEnd.bin");

    auto samples = decoded<SymbolSamples>("in_23_symbolSamples_XY.bin");
    EXPECT_EQ(samples.req_id, 9003);
    // The size is asserted first, since the lines below index both samples.
    ASSERT_EQ(samples.samples.size(), 2u);
    EXPECT_EQ(samples.samples[0].contract.con_id, 1001);
    EXPECT_EQ(samples.samples[0].contract.symbol, "XYZ");
    EXPECT_EQ(samples.samples[0].contract.primary_exchange, "NASDAQ");
    EXPECT_EQ(samples.samples[0].derivative_sec_types, (std::vector<std::string>{"CFD", "OPT", "WAR"}));
    EXPECT_EQ(samples.samples[0].description, "XYZ CORP");
    EXPECT_EQ(samples.samples[1].contract.symbol, "XYZW");
    // An empty list in the last sample: its count of 0 must not swallow the description that
    // follows.
    EXPECT_TRUE(samples.samples[1].derivative_sec_types.empty());
    EXPECT_EQ(samples.samples[1].description, "XYZ WIDGETS INC");

    auto cd = decoded<ContractDetails>("in_24_contractData_XYZ.bin");
    EXPECT_EQ(cd.req_id, 9004);
    EXPECT_EQ(cd.contract.con_id, 1001);
    EXPECT_EQ(cd.contract.symbol, "XYZ");
    EXPECT_EQ(cd.contract.primary_exchange, "NASDAQ");
    EXPECT_DOUBLE_EQ(cd.min_tick, 0.01);
    EXPECT_EQ(cd.long_name, "XYZ CORP");
    EXPECT_EQ(cd.trading_hours, "20250115:0400-20250115:2000;20250116:0400-20250116:2000");
    ASSERT_EQ(cd.sec_ids.size(), 1u);
    EXPECT_EQ(cd.sec_ids[0], (std::pair<std::string, std::string>{"ISIN", "US0000XYZ001"}));
    EXPECT_EQ(cd.stock_type, "COMMON");
    EXPECT_DOUBLE_EQ(cd.suggested_size_increment, 100);
    EXPECT_EQ(decoded<ContractDataEnd>("in_25_contractDataEnd.bin").req_id, 9004);
}

// Takes out every complete frame and leaves a partial one in the reader. An empty result from
// next() means that more bytes are needed; a result holding an error means that the stream is
// broken.
std::vector<std::string> frames_of(FrameReader& r) {
    std::vector<std::string> out;
    while (auto f = r.next()) {
        EXPECT_TRUE(*f);
        // Stops before the dereference below, which is only allowed when the frame is good.
        if (!*f) break;
        out.push_back(**f);
    }
    return out;
}

// Checks the burst in its fixed order: server version, accounts, next order id, then three
// notices. The ASSERTs return from this helper only, so the calling test carries on after a
// failure.
void expect_connect_burst(const std::vector<std::string>& frames) {
    ASSERT_EQ(frames.size(), 6u);
    auto v = decode_server_version(frames[0]);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->version, 178);
    auto accounts = decode_message(frames[1]);
    ASSERT_TRUE(accounts);
    EXPECT_EQ(std::get<ManagedAccounts>(*accounts).accounts, std::vector<std::string>{"DU123"});
    EXPECT_EQ(std::get<NextValidId>(decode_message(frames[2]).value()).order_id, 42);
    const int codes[] = {2104, 2106, 2158};
    for (int i = 0; i < 3; ++i) {
        // Frames 3 to 5 hold the notices; a frame of another type would make std::get throw and
        // fail the test.
        auto e = std::get<ErrorMessage>(decode_message(frames[3 + i]).value());
        EXPECT_EQ(e.id, -1);
        EXPECT_EQ(e.code, codes[i]);
    }
}

TEST(TwsFraming, SixFramesInOneRead) {
    FrameReader r;
    r.feed(read_vector("in_stream_connect_burst.bin"));
    expect_connect_burst(frames_of(r));
    // The burst ends on a frame boundary, so no byte may be left over.
    EXPECT_EQ(r.buffered(), 0u);
}

TEST(TwsFraming, FramesSplitAnywhereAcrossReads) {
    const std::string burst = read_vector("in_stream_connect_burst.bin");
    // Byte by byte, and in chunks that cut inside length prefixes and payloads.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{31}}) {
        SCOPED_TRACE(chunk);
        FrameReader r;
        std::vector<std::string> frames;
        for (std::size_t at = 0; at < burst.size(); at += chunk) {
            // substr shortens the last piece by itself when fewer than `chunk` bytes remain.
            r.feed(std::string_view(burst).substr(at, chunk));
            // Drained after each piece, not once at the end, so the reader is also asked for
            // frames while it holds only part of a length or payload.
            auto got = frames_of(r);
            frames.insert(frames.end(), got.begin(), got.end());
        }
        expect_connect_burst(frames);
    }
}

TEST(TwsFraming, RejectsBrokenFramesAndPayloads) {
    FrameReader zero;
    // The length is given because a plain C string would end at the first NUL and feed nothing.
    zero.feed(std::string("\0\0\0\0", 4));
    auto z = zero.next();
    // The reader must give an answer, and that answer must be an error. An empty result would mean
    // that it is still waiting for more bytes.
    ASSERT_TRUE(z);
    EXPECT_FALSE(*z);

    FrameReader huge;
    // A length of 0x7fffffff, about 2 GB. No payload follows, so the reader has to refuse the
    // prefix itself instead of waiting for data or reserving memory.
    huge.feed("\x7f\xff\xff\xff");
    auto h = huge.next();
    ASSERT_TRUE(h);
    EXPECT_FALSE(*h);

    EXPECT_FALSE(split_fields(std::string("9\0" "1\0" "42", 6)));  // no final NUL
}

// The counterpart of split_fields: joins the fields into a payload and ends each one with NUL, the
// last included. No length prefix is added, because decode_message takes the bare payload.
std::string reframe(const std::vector<std::string>& fields) {
    std::string p;
    for (const auto& f : fields) {
        p += f;
        p.push_back('\0');
    }
    return p;
}

TEST(TwsCodec, RejectsMessagesWhoseFieldCountDoesNotMatch) {
    struct Case {
        const char* file;
        std::function<void(std::vector<std::string>&)> corrupt;
        const char* what;
    };
    // Each entry damages one good recording. Some change the number of fields, others a count
    // inside the message: three samples announced where two follow run out of fields, and zero
    // security ids where one follows leave fields over.
    const std::vector<Case> cases = {
        {"in_17_orderStatus_lmt_working.bin", [](auto& f) { f.pop_back(); }, "orderStatus one short"},
        {"in_17_orderStatus_lmt_working.bin", [](auto& f) { f.push_back(""); }, "orderStatus one extra"},
        {"in_16_openOrder_lmt_sell_working.bin", [](auto& f) { f.erase(f.begin() + 30); }, "openOrder missing a field"},
        {"in_16_openOrder_lmt_sell_working.bin", [](auto& f) { f[61] = ""; }, "openOrder delta-neutral block misread"},
        {"in_23_symbolSamples_XY.bin", [](auto& f) { f[2] = "3"; }, "symbolSamples count too high"},
        {"in_24_contractData_XYZ.bin", [](auto& f) { f[30] = "0"; }, "contractData security id count too low"},
        {"in_11_position_XYZ_long.bin", [](auto& f) { f.pop_back(); }, "position one short"},
        {"in_14_pnl.bin", [](auto& f) { f[3] = "abc"; }, "pnl value not a number"},
        {"in_03_nextValidId_42.bin", [](auto& f) { f.push_back("43"); }, "nextValidId one extra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fields = split_fields(payload_of(c.file)).value();
        c.corrupt(fields);
        auto m = decode_message(reframe(fields));
        ASSERT_FALSE(m);
        // No entry touches field 0, so the message id is still readable and the error must name
        // it.
        EXPECT_EQ(m.error().msg_id, std::stoi(fields[0]));
        EXPECT_FALSE(m.error().text.empty());
    }
}

TEST(TwsCodec, UnknownMessagesAreSkippedWhole) {
    auto m = decode_message(reframe({"54", "1", "DU123"}));  // accountDownloadEnd
    ASSERT_TRUE(m);
    auto u = std::get<UnknownMessage>(*m);
    EXPECT_EQ(u.msg_id, 54);
    // The count includes the message id itself: 54, 1 and DU123.
    EXPECT_EQ(u.field_count, 3u);
}

TEST(TwsCodec, DecodesQuoteTicks) {
    const auto bid = decoded<TickPrice>("in_36_tickPrice_bid.bin");
    EXPECT_EQ(bid.req_id, 9008);
    EXPECT_EQ(bid.tick_type, tick::bid);
    EXPECT_EQ(bid.price, 10.01);
    // The size travels in the same message as the price, and both are optional.
    EXPECT_EQ(bid.size, 300);
    EXPECT_EQ(bid.attrib_mask, 1);
    const auto volume = decoded<TickSize>("in_37_tickSize_volume.bin");
    EXPECT_EQ(volume.tick_type, tick::volume);
    EXPECT_EQ(volume.size, 125000);
    const auto time = decoded<TickString>("in_38_tickString_lastTimestamp.bin");
    EXPECT_EQ(time.tick_type, tick::last_timestamp);
    EXPECT_EQ(time.value, "1765800000");
    const auto type = decoded<MarketDataType>("in_39_marketDataType_delayed.bin");
    EXPECT_EQ(type.req_id, 9008);
    EXPECT_EQ(type.type, market_data_type::delayed);
    const auto params = decoded<TickReqParams>("in_40_tickReqParams.bin");
    EXPECT_EQ(params.min_tick, 0.01);
    EXPECT_EQ(params.bbo_exchange, "9c0001");
    const auto delayed = decoded<TickPrice>("in_41_tickPrice_delayedLast.bin");
    // Delayed prices arrive under tick types of their own, so a consumer has to handle these
    // besides the live ones.
    EXPECT_EQ(delayed.tick_type, tick::delayed_last);
    EXPECT_EQ(delayed.price, 10.02);
    EXPECT_EQ(decoded<TickGeneric>("in_42_tickGeneric_halted.bin").value, 0.0);

    // TWS's "no price" (-1) and "no size" (empty) are unset, not numbers.
    auto none = decode_message(reframe({"1", "6", "9008", "1", "-1", "", "0"}));
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_FALSE(std::get<TickPrice>(*none).price);
    EXPECT_FALSE(std::get<TickPrice>(*none).size);
    // Six fields instead of seven: a missing field is an error, unlike the empty size above.
    EXPECT_FALSE(decode_message(reframe({"1", "6", "9008", "1", "10.01", "300"})));  // mask missing
    EXPECT_FALSE(decode_message(reframe({"2", "6", "9008", "0", "abc"})));
}

TEST(TwsText, DecodesEscapesAndLatin1) {
    // A doubled backslash puts the escape on the wire as plain characters, while a single one in
    // the expected text is the character itself. For the surrogate pair, 0x10000 + (0x3d << 10) +
    // 0x200 gives 0x1f600. A lone byte e9 is not valid UTF-8 and is therefore read as Latin-1.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"Pr\\u00e9", "Pr\u00e9"},
        {"\\ud83d\\ude00 ok", "\U0001F600 ok"},        // surrogate pair
        {"bad \\u12 escape", "bad \\u12 escape"},       // too short: left as it is
        {std::string("caf\xe9"), "caf\u00e9"},          // Latin-1 from a non-Western TWS
        {"\u00e9 already UTF-8", "\u00e9 already UTF-8"},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(decode_text(raw), want) << raw;
}

TEST(TwsText, FormatsDoublesWithoutExponent) {
    // Whole numbers get no decimal point, negative zero loses its sign, 1e-7 is written out in
    // full, and 12345678901 is beyond the range of a 32-bit integer.
    const std::vector<std::pair<double, std::string>> cases = {
        {187.5, "187.5"}, {0.0, "0"}, {-0.0, "0"}, {100, "100"}, {1e-7, "0.0000001"}, {12345678901.0, "12345678901"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(format_double(v), want);
}

}  // namespace

TEST(TwsCodec, DecodesMarketDepthRowsAndTradeTicks) {
    const auto row = decoded<MarketDepth>("in_32_updateMktDepth_bid_insert.bin");
    EXPECT_EQ(row.req_id, 9005);
    EXPECT_EQ(row.position, 0);
    EXPECT_EQ(row.operation, depth::insert);
    EXPECT_EQ(row.side, depth::bid);
    EXPECT_EQ(row.price, 10.01);
    EXPECT_EQ(row.size, 300);
    // The plain depth message names no market maker; the flag tells it apart from the L2 form
    // checked next.
    EXPECT_FALSE(row.l2);
    EXPECT_EQ(row.market_maker, "");

    const auto l2 = decoded<MarketDepth>("in_33_updateMktDepthL2_ask_update_smart.bin");
    EXPECT_EQ(l2.position, 2);
    EXPECT_EQ(l2.market_maker, "ARCA");
    EXPECT_EQ(l2.operation, depth::update);
    EXPECT_EQ(l2.side, depth::ask);
    EXPECT_EQ(l2.price, 10.04);
    EXPECT_TRUE(l2.l2 && l2.smart_depth);

    const auto tick = decoded<TickByTick>("in_34_tickByTick_AllLast.bin");
    EXPECT_EQ(tick.req_id, 9006);
    EXPECT_TRUE(tick.is_trade());
    EXPECT_EQ(tick.time, 1765800000);
    EXPECT_EQ(tick.price, 10.02);
    EXPECT_EQ(tick.size, 150);
    EXPECT_FALSE(tick.past_limit);
    // past_limit and unreported differ in this recording, so a decoder that swapped the two would
    // be caught.
    EXPECT_TRUE(tick.unreported);
    EXPECT_EQ(tick.exchange, "NSDQ");

    // Quote ticks have layouts of their own: read whole, and no trade.
    auto frame = [](std::vector<std::string> f) {
        FieldWriter w;
        for (const auto& x : f) w.str(x);
        return w.payload();
    };
    // Tick type 3 carries two prices and two sizes, nine fields in all. Read with the trade
    // layout, they would end up in the wrong places.
    auto bid_ask =
        decode_message(frame({"99", "7", "3", "1765800000", "10.01", "10.02", "300", "200", "0"}));
    ASSERT_TRUE(bid_ask) << bid_ask.error().text;
    EXPECT_FALSE(std::get<TickByTick>(*bid_ask).is_trade());
    // Type 4 has a single price and no size, so five fields are complete.
    EXPECT_TRUE(decode_message(frame({"99", "7", "4", "1765800000", "10.015"})));
    // Type 5 has no layout here, and the message is refused instead of being passed on half read.
    EXPECT_FALSE(decode_message(frame({"99", "7", "5", "1765800000"})));
    EXPECT_FALSE(
        decode_message(frame({"12", "1", "9005", "0", "0", "1", "10.01"})));  // size missing
}
