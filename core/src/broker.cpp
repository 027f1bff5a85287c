/*
 * Supplies the fallback answers for the operations a connector may leave out. They come in two
 * kinds: subscriptions, the position and order lists, the order history request and disconnect
 * succeed without doing anything, while order changes, brackets and short locates answer an error
 * the caller can show. They share no state, so calling them from several worker threads at once
 * needs no locking.
 */
#include "broker.hpp"

namespace velmora {

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Result<void> BrokerHandle::subscribe_depth(const std::vector<std::string>&,
                                           const std::vector<std::string>&) {
    return {};
}
Result<void> BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&,
                                                 const std::vector<std::string>&) {
    return {};
}
Result<std::string> BrokerHandle::modify_order(const Order&, const OrderChange&) {
    return std::unexpected(Error::http("Order changes not supported"));
}
Result<bracket::Sent> BrokerHandle::place_bracket(const bracket::Plan&, std::optional<std::string>) {
    return std::unexpected(Error::http("Brackets not kept by this broker"));
}
// An empty list counts as success, so a caller cannot tell an account without positions from a
// connector that does not override this.
Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }
Result<void> BrokerHandle::request_order_history(std::int64_t, std::int64_t) { return {}; }
Result<void> BrokerHandle::request_short_locate(const std::string&, std::int64_t,
                                                const std::string&) {
    return std::unexpected(Error::http("Short locate not supported"));
}
Result<void> BrokerHandle::accept_short_locate(const std::string&) {
    return std::unexpected(Error::http("Short locate not supported"));
}
Result<void> BrokerHandle::decline_short_locate(const std::string&) {
    return std::unexpected(Error::http("Short locate not supported"));
}
void BrokerHandle::disconnect() {}

}  // namespace velmora
