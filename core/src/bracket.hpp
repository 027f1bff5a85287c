#pragma once
// A bracket: an entry with a protective stop and an optional profit target
// that cancel each other, both sized to what the entry has filled.

#include <optional>
#include <string>

namespace velmora::bracket {

// What the trader asked for.
struct Plan {
    std::string symbol;                  // upper case
    std::string side;                    // the entry's side: "BUY" or "SELL"
    double quantity = 0;                 // entry shares
    std::string entry_type;              // "MARKET" or "LIMIT"
    std::optional<double> entry_price;   // the limit of a LIMIT entry
    double stop_price = 0;               // the protective stop (a stop market order)
    std::optional<double> target_price;  // the profit target (a limit order), if any
    // A risk-sized entry's planned risk in $ and its target as a multiple of
    // it; kept so the position's open P&L can be shown in R.
    std::optional<double> risk;
    std::optional<double> target_r;
};

// What a broker that keeps brackets itself answered for one: its text and
// the order ids the state's orders will carry (`Order::orderId`).
struct Sent {
    std::string text;
    std::string entry_order_id;
    std::string stop_order_id;
    std::optional<std::string> target_order_id;
};

}  // namespace velmora::bracket
