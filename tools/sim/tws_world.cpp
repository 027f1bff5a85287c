/*
 * Keeps orders findable under two keys and turns engine state into the text a TWS client expects.
 * An order is stored once, under its engine id; a second index maps client id and order id to that
 * engine id, so a lookup from the wire takes two steps. The remaining functions hold no state:
 * they format execution ids, status and order type texts, and account summary rows from the values
 * passed in.
 */
#include "sim/tws_world.hpp"

#include <cmath>
#include <cstdio>

namespace velmora::sim {

namespace {

// Rounds to two decimals, so 1234.5 becomes "1234.50". Ratios go through it too: a cushion of
// 0.256 is sent as "0.26".
std::string money(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

}  // namespace

// Placing a second order with the same client id and order id repoints the wire index to the newer
// one; the older stays reachable by engine id. The returned reference survives later additions,
// since std::map does not move its elements.
TwsOrder& TwsBook::add(TwsOrder o) {
    wire_[{o.client_id, o.order_id}] = o.engine_id;
    return orders_[o.engine_id] = std::move(o);
}

TwsOrder* TwsBook::by_engine(OrderId id) {
    auto it = orders_.find(id);
    return it == orders_.end() ? nullptr : &it->second;
}

// Null when the pair was never added.
TwsOrder* TwsBook::by_wire(std::int32_t client_id, std::int32_t order_id) {
    auto it = wire_.find({client_id, order_id});
    return it == wire_.end() ? nullptr : by_engine(it->second);
}

std::string tws_exec_id(std::int64_t fill_id) {
    char id[64];
    // The fill id is padded to eight hex digits, so fill 255 gives "0000e0d5.000000ff.01.01";
    // larger ids widen the field rather than being cut.
    std::snprintf(id, sizeof id, "0000e0d5.%08llx.01.01", static_cast<unsigned long long>(fill_id));
    return id;
}

std::string tws_status(const Order& o, const TwsOrder& t) {
    switch (o.state) {
        case OrderState::Working:
        case OrderState::PartiallyFilled:
            // The flag decides, not the fill state: even a partly filled order reads
            // "PreSubmitted" until submitted is set.
            return t.submitted ? "Submitted" : "PreSubmitted";
        case OrderState::Filled:
            return "Filled";
        case OrderState::Cancelled:
            return "Cancelled";
        case OrderState::Rejected:
            return "Inactive";
    }
    return "Submitted";
}

std::string tws_order_type(OrderType t) {
    switch (t) {
        case OrderType::Market:
            return "MKT";
        case OrderType::Limit:
            return "LMT";
        case OrderType::StopMarket:
            return "STP";
        case OrderType::StopLimit:
            return "STP LMT";
    }
    return "MKT";
}

// The empty check must come first, as id[0] is read after it. The match is case-sensitive.
bool is_paper_account(const std::string& id) { return !id.empty() && id[0] == 'D'; }

std::vector<SummaryRow> summary_rows(const AccountMetrics& f,
                                     const std::vector<std::string>& tags) {
    const double nlv = f.equity;
    // Built in full on each call, whatever tags were asked for. Previous equity is worked
    // backwards: equity 101000 with a day's P&L of 1000 gives "100000.00". Both ratios fall back
    // to zero unless equity is positive, which avoids dividing by zero.
    const std::map<std::string, std::string> values = {
        {"NetLiquidation", money(nlv)},
        {"TotalCashValue", money(f.cash)},
        {"SettledCash", money(f.cash)},
        {"AccruedCash", money(0)},
        {"BuyingPower", money(f.buying_power)},
        {"EquityWithLoanValue", money(nlv)},
        {"PreviousEquityWithLoanValue", money(nlv - f.day_net_pnl)},
        {"GrossPositionValue", money(f.gross_position_value)},
        {"RegTEquity", money(nlv)},
        {"RegTMargin", money(0.5 * f.gross_position_value)},
        {"SMA", money(nlv)},
        {"InitMarginReq", money(f.initial_margin)},
        {"MaintMarginReq", money(f.maintenance_margin)},
        {"AvailableFunds", money(f.available_funds)},
        {"ExcessLiquidity", money(f.excess_liquidity)},
        {"Cushion", nlv > 0 ? money(f.excess_liquidity / nlv) : money(0)},
        {"FullInitMarginReq", money(f.initial_margin)},
        {"FullMaintMarginReq", money(f.maintenance_margin)},
        {"FullAvailableFunds", money(f.available_funds)},
        {"FullExcessLiquidity", money(f.excess_liquidity)},
        {"LookAheadNextChange", "0"},
        {"LookAheadInitMarginReq", money(f.initial_margin)},
        {"LookAheadMaintMarginReq", money(f.maintenance_margin)},
        {"LookAheadAvailableFunds", money(f.available_funds)},
        {"LookAheadExcessLiquidity", money(f.excess_liquidity)},
        {"HighestSeverity", "0"},
        {"DayTradesRemaining", "-1"},
        {"Leverage", nlv > 0 ? money(f.gross_position_value / nlv) : money(0)},
    };
    std::vector<SummaryRow> rows;
    // Rows follow the order of the request; a repeated tag repeats its rows and an unknown one
    // adds none.
    for (const auto& tag : tags) {
        if (tag == "AccountType") {
            rows.push_back({tag, "INDIVIDUAL", ""});
        } else if (tag == "$LEDGER:ALL" || tag == "$LEDGER") {
            // Both currencies carry the same figures, hence the exchange rate of 1.00.
            for (const char* cur : {"USD", "BASE"}) {
                rows.push_back({"Currency", cur, cur});
                rows.push_back({"CashBalance", money(f.cash), cur});
                rows.push_back({"TotalCashBalance", money(f.cash), cur});
                rows.push_back({"StockMarketValue", money(f.market_value), cur});
                rows.push_back({"NetLiquidationByCurrency", money(nlv), cur});
                rows.push_back({"UnrealizedPnL", money(f.unrealized_pnl), cur});
                rows.push_back({"RealizedPnL", money(f.realized_pnl), cur});
                rows.push_back({"ExchangeRate", "1.00", cur});
            }
        } else if (auto it = values.find(tag); it != values.end()) {
            rows.push_back({tag, it->second, "USD"});
        }
    }
    return rows;
}

}  // namespace velmora::sim
