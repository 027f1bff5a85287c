#pragma once

// The simulated brokerage behind the TWS endpoint: accounts, instruments with
// fixed prices, positions, cash and orders. Not thread-safe; the server uses
// it from its one I/O thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::sim {

struct SimInstrument {
    std::int32_t con_id = 0;
    std::string symbol;
    std::string primary_exchange;
    std::string trading_class;
    std::string long_name;
    std::string industry;
    std::string category;
    double price = 0;
};

struct SimPosition {
    double quantity = 0;
    double avg_cost = 0;
};

struct SimOrder {
    std::int32_t order_id = 0;
    std::int32_t client_id = 0;
    std::int64_t perm_id = 0;
    std::string account;
    std::string symbol;
    std::string action;  // BUY / SELL
    double quantity = 0;
    std::string order_type;  // MKT / LMT
    std::optional<double> limit_price;
    std::string tif;
    std::string status;  // TWS status text
    double filled = 0;
    double avg_fill_price = 0;
    double last_fill_price = 0;
    std::optional<double> commission;

    bool working() const { return status == "PreSubmitted" || status == "Submitted"; }
};

struct SimFill {
    std::string exec_id;
    double price = 0;
    double commission = 0;
    std::optional<double> realized_pnl;  // only when the fill closed some position
};

struct AccountFigures {
    double cash = 0;
    double gross_position_value = 0;
    double unrealized_pnl = 0;
    double realized_pnl = 0;
    double net_liquidation() const { return cash + market_value; }
    double market_value = 0;
};

class SimWorld {
public:
    SimWorld();

    std::vector<std::string> accounts;
    double commission_per_order = 1.0;
    std::map<std::string, SimInstrument> instruments;  // by symbol
    // account -> con_id -> position; closed positions stay with quantity 0 for the day.
    std::map<std::string, std::map<std::int32_t, SimPosition>> positions;
    std::map<std::string, double> cash;
    std::map<std::string, double> realized;
    std::vector<SimOrder> orders;  // in placement order

    const SimInstrument* find_instrument(const std::string& symbol) const;
    const SimInstrument* find_instrument(std::int32_t con_id) const;
    bool has_account(const std::string& account) const;
    void seed_position(const std::string& account, const std::string& symbol, double quantity, double avg_cost);

    SimOrder* find_order(std::int32_t client_id, std::int32_t order_id);
    std::int64_t next_perm_id() { return next_perm_id_++; }

    // Books a fill of the whole remaining quantity at `price` and updates
    // position, cash and realized P&L.
    SimFill fill(SimOrder& order, double price);

    AccountFigures figures(const std::string& account) const;
    // Rows of an account summary for the requested tags ("$LEDGER:ALL" adds the
    // per-currency rows): tag, value, currency.
    struct Row {
        std::string tag, value, currency;
    };
    std::vector<Row> summary(const std::string& account, const std::vector<std::string>& tags) const;

private:
    std::int64_t next_perm_id_ = 1888000001;
    std::int64_t next_exec_ = 1;
};

}  // namespace velmora::sim
