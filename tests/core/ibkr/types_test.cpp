// How TWS reports map onto velmora's records.

#include <gtest/gtest.h>

#include "ibkr/types.hpp"

using namespace velmora;
using namespace velmora::ibkr;

namespace {

// Each mapping has its own answer for a value it does not know: statuses, order types and security
// types pass through unchanged, while a time in force falls back to DAY.
TEST(IbkrTypes, TextMappings) {
    // Several TWS states fold into one: PreSubmitted still counts as PENDING, and Inactive becomes
    // REJECTED. The last two rows pin the pass-through, and "submitted" shows that matching is
    // case sensitive.
    const std::vector<std::pair<const char*, const char*>> statuses = {
        {"ApiPending", "PENDING"}, {"PendingSubmit", "PENDING"}, {"PreSubmitted", "PENDING"},
        {"Submitted", "WORKING"},  {"Filled", "FILLED"},         {"Cancelled", "CANCELLED"},
        {"ApiCancelled", "CANCELLED"}, {"Inactive", "REJECTED"}, {"PendingCancel", "PendingCancel"},
        {"submitted", "submitted"},
    };
    for (const auto& [in, out] : statuses) EXPECT_EQ(normalize_order_status(in), out) << in;

    const std::vector<std::pair<const char*, const char*>> types = {
        {"MKT", "MARKET"}, {"LMT", "LIMIT"}, {"STP", "STOP_MARKET"}, {"STP LMT", "STOP_LIMIT"}, {"TRAIL", "TRAIL"}};
    for (const auto& [in, out] : types) EXPECT_EQ(order_type_from_ibkr(in), out) << in;

    EXPECT_EQ(side_from_ibkr("BUY"), "BUY");
    EXPECT_EQ(side_from_ibkr("SELL"), "SELL");
    // A short sale is reported as a plain SELL, so the side alone does not tell the two apart.
    EXPECT_EQ(side_from_ibkr("SSHORT"), "SELL");

    // OPG and an empty string both end up as DAY, so the original text is lost here, unlike an
    // unknown status.
    const std::vector<std::pair<const char*, const char*>> tifs = {
        {"GTC", "GTC"}, {"IOC", "IOC"}, {"GTD", "GTD"}, {"DAY", "DAY"}, {"OPG", "DAY"}, {"", "DAY"}};
    for (const auto& [in, out] : tifs) EXPECT_EQ(tif_from_ibkr(in), out) << in;

    EXPECT_EQ(security_type_name("STK"), "Stock");
    EXPECT_EQ(security_type_name("XYZ"), "XYZ");
}

TEST(IbkrTypes, AccountsAndPositions) {
    auto paper = account_from_ibkr("DU1234567");
    EXPECT_EQ(paper.id, "DU1234567");
    EXPECT_EQ(paper.accountCode, "DU1234567");
    EXPECT_EQ(paper.paperMoney, true);
    EXPECT_EQ(paper.currency, "USD");
    EXPECT_FALSE(paper.cashType || paper.tradeAssetTypes);
    // The id prefix decides the flag: DU gives a paper account, U followed by digits a live one.
    EXPECT_EQ(account_from_ibkr("U1234567").paperMoney, false);

    tws::Position p;
    p.account = "DU1234567";
    p.contract.con_id = 265598;
    p.contract.symbol = "ABC";
    // A fractional short position checks both sign handling and precision: cost is |-25.5| * 10 =
    // 255, while costBasis keeps the per-unit 10.
    p.position = -25.5;
    p.avg_cost = 10;
    auto pos = position_from_ibkr(p);
    // The uid joins account and contract id, so the same contract held in two accounts gets two
    // uids.
    EXPECT_EQ(pos.uid, "DU1234567-265598");
    EXPECT_EQ(pos.accountId, "DU1234567");
    // The extra parentheses keep the comma inside the braces from splitting the macro argument.
    EXPECT_EQ(pos.positionKey, (PositionKey{"265598", "ABC"}));
    EXPECT_EQ(pos.quantity, -25.5);  // short stays negative
    EXPECT_EQ(pos.cost, 255.0);      // cost is positive
    EXPECT_EQ(pos.costBasis, 10.0);
    EXPECT_EQ(pos.symbol, "ABC");
    EXPECT_FALSE(pos.openCost || pos.time || pos.marginRate);
}

TEST(IbkrTypes, OrdersFromReports) {
    tws::OpenOrder o;
    o.order_id = 42;
    o.client_id = 2001;
    o.perm_id = 1888000007;
    o.contract.symbol = "XYZ";
    o.action = "SELL";
    o.total_quantity = 100;
    o.order_type = "LMT";
    o.limit_price = 187.5;
    o.tif = "DAY";
    o.account = "DU1234567";
    o.status = "PreSubmitted";

    // With no status report, the status comes from the open order itself, and the fill quantities
    // stay empty instead of reading as zero.
    auto working = order_from_ibkr(o, std::nullopt);
    EXPECT_EQ(working.account, "DU1234567");
    EXPECT_EQ(working.orderId, "42");
    // The chain id is built from client and order id because the order id is positive; perm_id
    // plays no part here.
    EXPECT_EQ(working.orderChainId, "2001:42");
    EXPECT_EQ(working.type, "LIMIT");
    EXPECT_EQ(working.instrument, "XYZ");
    EXPECT_EQ(working.status, "PENDING");
    EXPECT_EQ(working.side, "SELL");
    EXPECT_EQ(working.tif, "DAY");
    EXPECT_EQ(working.timeInForce, "DAY");
    EXPECT_EQ(working.quantity, 100.0);
    EXPECT_EQ(working.limitPrice, 187.5);
    EXPECT_FALSE(working.filledQuantity || working.remainingQuantity || working.averagePrice);

    tws::OrderStatus s;
    s.order_id = 42;
    s.status = "Submitted";
    s.remaining = 100;
    // The order still says PreSubmitted, which alone would give PENDING. Once a report is passed,
    // a filled quantity of 0 is a real value, but an average price of 0 is dropped.
    auto with_status = order_from_ibkr(o, s);
    EXPECT_EQ(with_status.status, "WORKING");  // the status report wins
    EXPECT_EQ(with_status.filledQuantity, 0.0);
    EXPECT_EQ(with_status.remainingQuantity, 100.0);
    EXPECT_FALSE(with_status.averagePrice);  // no fill yet

    s.status = "Filled";
    s.filled = 100;
    s.remaining = 0;
    s.avg_fill_price = 10.5;
    EXPECT_EQ(order_from_ibkr(o, s).averagePrice, 10.5);

    // TWS sends 0.0 as the "limit price" of a market order.
    o.order_type = "MKT";
    o.limit_price = 0.0;
    EXPECT_FALSE(order_from_ibkr(o, std::nullopt).limitPrice);
}

TEST(IbkrTypes, MetricsInstrumentsAndSuggestions) {
    // The values 1 to 9 are distinct, so two swapped tags would fail the comparison. SettledCash
    // has no field in the result, and the ninth, eleventh and twelfth fields stay empty because no
    // tag here supplies them.
    auto m = metrics_from_summary({{"AvailableFunds", 1}, {"UnrealizedPnL", 2}, {"EquityWithLoanValue", 3},
                                   {"InitMarginReq", 4}, {"MaintMarginReq", 5}, {"NetLiquidation", 6},
                                   {"TotalCashValue", 7}, {"BuyingPower", 8}, {"RealizedPnL", 9},
                                   {"SettledCash", 10}});
    EXPECT_EQ(m, (AccountMetrics{1, 2, 3, 4, 5, 6, 7, 8, std::nullopt, 9, std::nullopt, std::nullopt}));
    // Tags missing from the summary leave their fields empty, not zero.
    AccountMetrics only_nlv;
    only_nlv.netLiquidation = 6;
    EXPECT_EQ(metrics_from_summary({{"NetLiquidation", 6}}), only_nlv);

    tws::ContractDetails d;
    d.contract.con_id = 1001;
    d.contract.symbol = "XYZ";
    d.contract.sec_type = "STK";
    d.contract.currency = "USD";
    d.long_name = "XYZ CORP";
    d.min_tick = 0.01;
    d.trading_hours = "20250115:0400-20250115:2000;20250116:CLOSED";
    auto i = instrument_from_ibkr(d);
    EXPECT_EQ(i.id, "1001");
    EXPECT_EQ(i.symbol, "XYZ");
    EXPECT_EQ(i.description, "XYZ CORP");
    EXPECT_EQ(i.type, "Stock");
    EXPECT_EQ(i.currency, "USD");
    EXPECT_EQ(i.priceIncrement, 0.01);
    EXPECT_FALSE(i.multiplier);
    // A space is added after the semicolon between sessions; the session text itself is unchanged.
    EXPECT_EQ(i.tradingHours, "20250115:0400-20250115:2000; 20250116:CLOSED");
    // The multiplier arrives as text and becomes the number 100. Empty trading hours and a zero
    // tick both count as not given, so neither reaches the instrument.
    d.contract.multiplier = "100";
    d.trading_hours.clear();
    d.min_tick = 0;
    i = instrument_from_ibkr(d);
    EXPECT_EQ(i.multiplier, 100.0);
    EXPECT_FALSE(i.tradingHours || i.priceIncrement);

    tws::SymbolSample s;
    s.contract.con_id = 1002;
    s.contract.symbol = "XYZW";
    s.contract.sec_type = "STK";
    auto sg = suggest_from_ibkr(s);
    EXPECT_EQ(sg.id, "1002");
    EXPECT_EQ(sg.symbol, "XYZW");
    EXPECT_EQ(sg.instrument_type, "Stock");
    // A symbol sample fills only part of a suggestion; these fields stay empty.
    EXPECT_FALSE(sg.description || sg.exchange || sg.tick_size);
}

// Order ids repeat across API clients and are all 0 (or negative) for orders
// placed in TWS; the chain id names one order, and reads back to what it names.
TEST(IbkrTypes, ChainIdsNameOneOrder) {
    // Clients 2001 and 2002 both use order id 7, and the client prefix keeps them apart. With an
    // order id of zero or below, the perm id is used instead.
    EXPECT_EQ(order_chain_id(2001, 7, 1888000001), "2001:7");
    EXPECT_EQ(order_chain_id(2002, 7, 1888000002), "2002:7");
    EXPECT_EQ(order_chain_id(0, 0, 1888000003), "perm:1888000003");
    EXPECT_EQ(order_chain_id(0, 0, 1888000004), "perm:1888000004");
    // An order typed into TWS keeps its chain id when TWS binds it to API
    // client 0 and reports it with a negative id.
    EXPECT_EQ(order_chain_id(0, -3, 1888000005), "perm:1888000005");
    EXPECT_EQ(order_chain_id(0, -3, 1888000005), order_chain_id(0, 0, 1888000005));

    struct Case {
        const char* text;
        std::optional<std::int32_t> client;
        std::int32_t order;
        std::int64_t perm;
    };
    // A bare number, with or without a plus sign, names an order but leaves the client empty.
    // "0:-3" also parses, although order_chain_id writes the perm form for a negative id.
    for (const Case& c : std::vector<Case>{{"2001:7", 2001, 7, 0},
                                           {"0:-3", 0, -3, 0},
                                           {"perm:1888000003", std::nullopt, 0, 1888000003},
                                           {"+42", std::nullopt, 42, 0},
                                           {"42", std::nullopt, 42, 0}}) {
        auto r = parse_order_chain_id(c.text);
        // ASSERT stops the test here, before the lines below dereference an empty result.
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->client_id, c.client) << c.text;
        EXPECT_EQ(r->order_id, c.order) << c.text;
        EXPECT_EQ(r->perm_id, c.perm) << c.text;
    }
    // Both halves must be present and numeric with nothing left over, and a perm id of 0 names no
    // order. 99999999999 is rejected because it exceeds the 32-bit maximum of 2147483647.
    for (const char* bad : {"", "abc", "2001:", ":7", "2001:x", "perm:", "perm:0", "99999999999", "1:2:3"}) {
        EXPECT_FALSE(parse_order_chain_id(bad)) << bad;
    }
}

}  // namespace
