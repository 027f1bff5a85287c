#pragma once
// The broker-neutral contract between the shell and the connectors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bracket.hpp"
#include "error.hpp"
#include "events.hpp"
#include "state.hpp"
#include "types.hpp"

namespace velmora {

struct Config;


// What a change of a working order asks for; members left empty stay as they are.
struct OrderChange {
    std::optional<double> quantity;
    std::optional<double> price;       // the limit price
    std::optional<double> stop_price;
};

// Trading operations of one connected session. All calls block and are made on
// worker threads, possibly several at once.
class BrokerHandle {
public:
    virtual ~BrokerHandle() = default;

    virtual Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                            const std::string& order_type, double quantity,
                                            std::optional<double> price,
                                            std::optional<double> stop_price,
                                            const std::string& time_in_force,
                                            std::optional<std::string> position_effect,
                                            std::optional<std::string> instrument_id) = 0;
    virtual Result<std::string> cancel_order(const std::string& account_id,
                                             const std::string& order_chain_id) = 0;
    // Changes a working order: each member given replaces the order's own.
    // `working` is the order as the state holds it. Answers the broker's text;
    // a broker that must cancel and place anew answers "Replaced: new order …".
    // When its cancel went through but the new order was not placed, the error
    // is Error::not_replaced: the old order is gone and nothing took its place.
    virtual Result<std::string> modify_order(const Order& working, const OrderChange& change);
    // Whether the broker keeps brackets itself (entry, stop and target sent
    // as one, held by the broker even while velmora is gone). When it does
    // not, the shell supervises the exits from the order reports.
    virtual bool keeps_brackets() const { return false; }
    // Sends a whole bracket. The default answers "Brackets not kept by this broker".
    virtual Result<bracket::Sent> place_bracket(const bracket::Plan& plan,
                                                std::optional<std::string> instrument_id);
    virtual Result<std::string> close_position(const std::string& position_code,
                                               const std::string& symbol) = 0;
    virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) = 0;
    virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
    virtual Result<void> switch_account(const std::string& account_id) = 0;
    virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols);
    // Market depth and time-and-sales prints: subscribes `add` and ends the
    // subscriptions of `remove` in one call.
    virtual Result<void> subscribe_depth(const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove);
    virtual Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove);
    virtual Result<std::vector<Position>> get_positions();
    virtual Result<std::vector<Order>> get_orders();
    virtual std::string broker_name() const = 0;
    virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms);
    virtual Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                              const std::string& destination);
    virtual Result<void> accept_short_locate(const std::string& locate_id);
    virtual Result<void> decline_short_locate(const std::string& locate_id);
    virtual void disconnect();
};

// Hands over the live event queue of a session. `start` is called once; the
// connector's feeding thread(s) are detached and end on their own when the
// connection ends or the receiver is dropped.
class BrokerStreamer {
public:
    virtual ~BrokerStreamer() = default;
    virtual Result<EventReceiver> start() = 0;
    // Why the queue closed, when the connector itself ended the session (for
    // example "TWS stopped answering"); none when it only saw the connection end.
    virtual std::optional<std::string> end_reason() const { return std::nullopt; }
};

struct BrokerSession {
    AppState initial_state;
    std::shared_ptr<BrokerHandle> handle;
    std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace velmora
