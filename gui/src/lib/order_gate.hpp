#pragma once
// The one gate every order-sending command passes before anything reaches the
// broker: the order's fields, the account it was prepared for, and the close
// guard that keeps closes from selling (or buying) past flat. Later rules
// (trader's caps, daily lock, stop and bracket checks) go in here too.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "state.hpp"
#include "types.hpp"

namespace velmora::gui {

// An order as the gate checks it.
struct OrderTicket {
    std::string symbol;
    std::string side;
    std::string order_type;
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_price;
};

// The first field of `t` that may not go to a broker, as the text the page
// shows ("Order refused: quantity must be …"); nullopt when all are sound.
std::optional<std::string> order_field_error(const OrderTicket& t);

// The type and stop-price rules of `order_field_error`: a known order type, a
// stop price on the stop types and only there.
std::optional<std::string> order_type_error(const OrderTicket& t);
bool is_stop_type(std::string_view order_type);

// "Account changed to B while this order was prepared for A; nothing was sent".
std::string account_changed_text(std::string_view now_on, std::string_view prepared_for);

// "Close already working for XYZ: 100 shares".
std::string close_working_text(std::string_view symbol, double quantity);

// How long the order commands wait on the broker.
struct GateTimings {
    // Flatten: for the broker to confirm the cancels it sent.
    std::chrono::milliseconds cancel_confirm{5000};
    // Flatten: for each close it sent to be filled, rejected or cancelled.
    std::chrono::milliseconds follow{10000};
    // A close hold ends once nothing of its symbol has been working this long,
    // even if the position never showed the fill (a broker whose positions
    // lag the order reports by up to its poll interval).
    std::chrono::milliseconds hold_idle{15000};
    // How often the state is looked at while waiting.
    std::chrono::milliseconds poll{20};
};

// Which order a send created, read from the broker's answer: DXtrade answers
// the JSON of the new order's ids (its chain id is what the state keys it
// by), TWS "Order N submitted" (N is the order id in the state). The broker
// interface answers only a text, and matching "the newest order of the
// symbol" in the state instead could pick an order placed elsewhere.
struct SentOrderRef {
    std::optional<std::string> chain_id;
    std::optional<std::string> order_id;
    bool known() const { return chain_id || order_id; }
};
SentOrderRef sent_order_ref(std::string_view answer);
// The state's order `ref` names, or null when the state does not hold it (yet).
const Order* find_sent_order(const AppState& state, const SentOrderRef& ref);

bool order_is_final(const Order& o);
// What is left of the order to fill (never negative).
double order_remaining(const Order& o);

class OrderGate {
public:
    using Clock = std::chrono::steady_clock;

    // Every send holds this shared across its account check and its broker
    // call; an account switch holds it exclusively for its broker call, so no
    // order can be checked against one account and sent on another.
    std::shared_mutex& switching() { return switching_; }
    // Held by one close at a time from its sizing to its hold being recorded,
    // so two quick closes never both size from the same position.
    std::mutex& closes() { return closes_; }

    // The account the broker handle is on (none: unknown, not checked). A
    // change drops every close hold: they were about the other account.
    void set_account(std::optional<std::string> account);
    std::optional<std::string> account() const;
    // The refusal for an order prepared for `prepared` (nullopt: no check).
    std::optional<std::string> account_error(const std::optional<std::string>& prepared) const;

    // Shares of `symbol` already on their way to closing `position` (signed,
    // not 0): the working orders on the closing side, plus what a close sent
    // here has filled (or may have) that the position does not show yet.
    // Call with the state's lock held; ends holds that have settled.
    double closing_in_flight(const AppState& state, const std::string& symbol, double position,
                             Clock::time_point now, std::chrono::milliseconds hold_idle);
    // What each order of `symbol` had filled: taken with the position a close
    // is sized from, so that later fills can be told from those it shows.
    using Fills = std::map<std::string, double>;
    static Fills fills_of(const AppState& state, const std::string& symbol);
    // A close of `quantity` went out for `symbol` while its position was
    // `position` and its orders had filled `fills`.
    void hold(const std::string& symbol, const std::optional<std::string>& account, double position,
              Fills fills, double quantity, SentOrderRef ref);
    // Ends holds whose closes the state now shows in full (called on every
    // state change, with the state's lock held).
    void observe(const AppState& state);
    void clear_holds();
    bool held(const std::string& symbol) const;

private:
    struct Sent {
        SentOrderRef ref;
        double quantity = 0;
    };
    struct Hold {
        std::optional<std::string> account;
        double basis = 0;  // the position when its first close went out
        Fills fills;       // and what the symbol's orders had filled then
        std::vector<Sent> sent;
        std::optional<Clock::time_point> idle_since;
    };
    struct Reading {
        bool settled = false;  // every close final and shown in the position
        bool unsettled_orders = false;  // a close still working or not yet reported
        double pending = 0;  // filled or unreported, not yet in the position
    };
    static Reading read(const Hold& h, const AppState& state, const std::string& symbol, double position);
    static std::optional<double> position_of(const AppState& state, const std::string& symbol);

    mutable std::mutex mu_;
    std::optional<std::string> account_;
    std::map<std::string, Hold> holds_;
    std::shared_mutex switching_;
    std::mutex closes_;
};

}  // namespace velmora::gui
