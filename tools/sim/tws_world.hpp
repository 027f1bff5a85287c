#pragma once

// What the TWS front keeps next to the market engine: the wire identity of
// each order placed through it (client id, order id, perm id) and the account
// summary rows TWS sends, computed from the engine's figures. Used from the
// server's one I/O thread only.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/market.hpp"

namespace velmora::sim {

struct TwsOrder {
    OrderId engine_id = 0;
    std::int32_t order_id = 0;
    std::int32_t client_id = 0;
    std::int64_t perm_id = 0;
    std::string tif;                // as the client sent it
    bool submitted = false;         // "Submitted" has been reported
    bool cancel_requested = false;  // the cancel came from a client (answered with 202)
    std::int32_t parent_id = 0;     // the parent's order id, for a bracket's child
};

// An order placed with transmit false: TWS keeps it without sending it on
// until an order of its chain (the parent and the parent's children)
// arrives with transmit true, and then sends the chain in the order it came.
struct HeldOrder {
    OrderRequest request;        // parent_id not yet set: the parent may be held too
    std::int32_t parent_id = 0;  // the parent's order id
    std::string tif;
    std::uint64_t seq = 0;       // arrival order
};

class TwsBook {
  public:
    TwsOrder& add(TwsOrder o);
    TwsOrder* by_engine(OrderId id);
    TwsOrder* by_wire(std::int32_t client_id, std::int32_t order_id);
    std::map<OrderId, TwsOrder>& all() { return orders_; }  // in placement order
    std::int64_t next_perm_id() { return next_perm_id_++; }

  private:
    std::map<OrderId, TwsOrder> orders_;
    std::map<std::pair<std::int32_t, std::int32_t>, OrderId> wire_;
    std::int64_t next_perm_id_ = 1888000001;
};

// TWS execution id of an engine fill.
std::string tws_exec_id(std::int64_t fill_id);
// TWS status text of an engine order.
std::string tws_status(const Order& o, const TwsOrder& t);
std::string tws_order_type(OrderType t);
bool is_paper_account(const std::string& id);  // IB paper accounts start with D (DU..., DF...)

struct SummaryRow {
    std::string tag, value, currency;
};
// Rows of an account summary for the requested tags ("$LEDGER:ALL" adds the
// per-currency rows).
std::vector<SummaryRow> summary_rows(const AccountMetrics& m, const std::vector<std::string>& tags);

}  // namespace velmora::sim
