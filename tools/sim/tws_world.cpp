#include "sim/tws_world.hpp"

#include <cmath>
#include <cstdio>

namespace velmora::sim {

namespace {

std::string money(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

}  // namespace

SimWorld::SimWorld() {
    accounts = {"DU1234567"};
    auto add = [&](SimInstrument i) { instruments[i.symbol] = std::move(i); };
    add({1001, "XYZ", "NASDAQ", "NMS", "XYZ CORP", "Technology", "Computers", 187.52});
    add({1002, "XYZW", "ARCA", "XYZW", "XYZ WIDGETS INC", "Industrial", "Machinery", 12.40});
    add({1003, "ABC", "NYSE", "ABC", "ABC HOLDINGS", "Financial", "Banks", 55.10});
    add({1004, "QRS", "NASDAQ", "NMS", "QRS THERAPEUTICS", "Consumer, Non-cyclical", "Biotechnology", 8.75});
}

const SimInstrument* SimWorld::find_instrument(const std::string& symbol) const {
    auto it = instruments.find(symbol);
    return it == instruments.end() ? nullptr : &it->second;
}

const SimInstrument* SimWorld::find_instrument(std::int32_t con_id) const {
    for (const auto& [s, i] : instruments) {
        if (i.con_id == con_id) return &i;
    }
    return nullptr;
}

bool SimWorld::has_account(const std::string& account) const {
    for (const auto& a : accounts) {
        if (a == account) return true;
    }
    return false;
}

void SimWorld::seed_position(const std::string& account, const std::string& symbol, double quantity,
                             double avg_cost) {
    if (const auto* i = find_instrument(symbol)) positions[account][i->con_id] = SimPosition{quantity, avg_cost};
}

SimOrder* SimWorld::find_order(std::int32_t client_id, std::int32_t order_id) {
    for (auto& o : orders) {
        if (o.client_id == client_id && o.order_id == order_id) return &o;
    }
    return nullptr;
}

SimFill SimWorld::fill(SimOrder& order, double price) {
    const SimInstrument* inst = find_instrument(order.symbol);
    const double qty = order.quantity - order.filled;
    const double signed_qty = order.action == "BUY" ? qty : -qty;
    const double commission = commission_per_order;

    SimPosition& pos = positions[order.account][inst->con_id];
    SimFill f;
    char id[64];
    std::snprintf(id, sizeof id, "0000e0d5.%08llx.01.01", static_cast<unsigned long long>(next_exec_++));
    f.exec_id = id;
    f.price = price;
    f.commission = commission;

    const double before = pos.quantity;
    if (before == 0 || (before > 0) == (signed_qty > 0)) {
        // Opening or adding: commission goes into the average cost.
        const double total = before + signed_qty;
        pos.avg_cost = (std::fabs(before) * pos.avg_cost + qty * price + commission) / std::fabs(total);
        pos.quantity = total;
    } else {
        const double closing = std::min(std::fabs(before), qty);
        const double per_share = before > 0 ? price - pos.avg_cost : pos.avg_cost - price;
        const double pnl = per_share * closing - commission;
        realized[order.account] += pnl;
        f.realized_pnl = pnl;
        const double total = before + signed_qty;
        if (std::fabs(signed_qty) > std::fabs(before)) {
            pos.avg_cost = price;  // flipped: the rest opens at the fill price
        }
        pos.quantity = total;
        if (pos.quantity == 0) pos.avg_cost = 0;
    }
    cash[order.account] -= signed_qty * price + commission;

    order.avg_fill_price = order.filled == 0 ? price
                                             : (order.avg_fill_price * order.filled + price * qty) / order.quantity;
    order.filled = order.quantity;
    order.last_fill_price = price;
    order.commission = commission;
    order.status = "Filled";
    return f;
}

AccountFigures SimWorld::figures(const std::string& account) const {
    AccountFigures a;
    auto c = cash.find(account);
    a.cash = c == cash.end() ? 0 : c->second;
    auto r = realized.find(account);
    a.realized_pnl = r == realized.end() ? 0 : r->second;
    if (auto p = positions.find(account); p != positions.end()) {
        for (const auto& [con_id, pos] : p->second) {
            const SimInstrument* inst = find_instrument(con_id);
            if (!inst) continue;
            a.market_value += pos.quantity * inst->price;
            a.gross_position_value += std::fabs(pos.quantity) * inst->price;
            a.unrealized_pnl += pos.quantity * (inst->price - pos.avg_cost);
        }
    }
    return a;
}

std::vector<SimWorld::Row> SimWorld::summary(const std::string& account, const std::vector<std::string>& tags) const {
    const AccountFigures f = figures(account);
    const double nlv = f.net_liquidation();
    const double init_margin = 0.25 * f.gross_position_value;
    const double maint_margin = 0.25 * f.gross_position_value;
    const double available = nlv - init_margin;
    const double excess = nlv - maint_margin;
    const std::map<std::string, std::string> values = {
        {"NetLiquidation", money(nlv)},
        {"TotalCashValue", money(f.cash)},
        {"SettledCash", money(f.cash)},
        {"AccruedCash", money(0)},
        {"BuyingPower", money(4 * available)},
        {"EquityWithLoanValue", money(nlv)},
        {"PreviousEquityWithLoanValue", money(nlv)},
        {"GrossPositionValue", money(f.gross_position_value)},
        {"RegTEquity", money(nlv)},
        {"RegTMargin", money(0.5 * f.gross_position_value)},
        {"SMA", money(nlv)},
        {"InitMarginReq", money(init_margin)},
        {"MaintMarginReq", money(maint_margin)},
        {"AvailableFunds", money(available)},
        {"ExcessLiquidity", money(excess)},
        {"Cushion", nlv > 0 ? money(excess / nlv) : money(0)},
        {"FullInitMarginReq", money(init_margin)},
        {"FullMaintMarginReq", money(maint_margin)},
        {"FullAvailableFunds", money(available)},
        {"FullExcessLiquidity", money(excess)},
        {"LookAheadNextChange", "0"},
        {"LookAheadInitMarginReq", money(init_margin)},
        {"LookAheadMaintMarginReq", money(maint_margin)},
        {"LookAheadAvailableFunds", money(available)},
        {"LookAheadExcessLiquidity", money(excess)},
        {"HighestSeverity", "0"},
        {"DayTradesRemaining", "-1"},
        {"Leverage", nlv > 0 ? money(f.gross_position_value / nlv) : money(0)},
    };
    std::vector<Row> rows;
    for (const auto& tag : tags) {
        if (tag == "AccountType") {
            rows.push_back({tag, "INDIVIDUAL", ""});
        } else if (tag == "$LEDGER:ALL" || tag == "$LEDGER") {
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
