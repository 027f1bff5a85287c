#pragma once

// Our TWS API client: one socket to TWS / IB Gateway at server version 178, a
// reader thread that decodes every incoming message and routes it to the
// request waiting for it, and blocking request calls with time limits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ibkr/tws/error.hpp"
#include "ibkr/tws/messages.hpp"
#include "ibkr/tws/queue.hpp"

namespace velmora::ibkr::tws {

inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};
// Request ids live far above order ids so that an error's id tells them apart.
inline constexpr std::int32_t kFirstRequestId = 1'000'000'000;

// Everything TWS reports about orders on this connection. ErrorMessage entries
// are errors and warnings whose id is an order id (e.g. 202, 201, 399, 10147).
using OrderUpdate = std::variant<OpenOrder, OrderStatus, Execution, CommissionReport, ErrorMessage>;

// One entry of a reqAllOpenOrders answer, in arrival order.
using OpenOrderReport = std::variant<OpenOrder, OrderStatus>;

// How a cancel request ended.
struct CancelOutcome {
    std::optional<OrderStatus> status;  // "Cancelled" / "ApiCancelled" report, when that came
    std::optional<ErrorMessage> error;  // the error TWS answered with instead (202 and 10147 included)
};

// Market data of the subscriptions this connection made, and the TWS errors
// and warnings addressed to them.
using MarketData = std::variant<MarketDepth, TickByTick, ErrorMessage, TickPrice, TickSize, TickString,
                                TickGeneric, MarketDataType, TickReqParams>;

// One message of the position subscription: a position, or the end of a
// whole list (the first answer, and each answer to a renewal).
using PositionReport = std::variant<Position, PositionEnd>;

class ClientCore;

// A stream of order updates; it ends when the connection closes.
class OrderUpdates {
public:
    explicit OrderUpdates(std::shared_ptr<Queue<OrderUpdate>> q) : q_(std::move(q)) {}
    std::expected<std::optional<OrderUpdate>, Error> next(std::chrono::milliseconds timeout) {
        return q_->next(timeout);
    }

private:
    std::shared_ptr<Queue<OrderUpdate>> q_;
};

// A stream of market data; it ends when the connection closes.
class MarketDataUpdates {
  public:
    explicit MarketDataUpdates(std::shared_ptr<Queue<MarketData>> q) : q_(std::move(q)) {}
    std::expected<std::optional<MarketData>, Error> next(std::chrono::milliseconds timeout) {
        return q_->next(timeout);
    }

  private:
    std::shared_ptr<Queue<MarketData>> q_;
};

// The open position subscription; it ends when the connection closes.
class PositionUpdates {
  public:
    explicit PositionUpdates(std::shared_ptr<Queue<PositionReport>> q) : q_(std::move(q)) {}
    std::expected<std::optional<PositionReport>, Error> next(std::chrono::milliseconds timeout) {
        return q_->next(timeout);
    }

  private:
    std::shared_ptr<Queue<PositionReport>> q_;
};

// A running reqPnL. Destroying it cancels the subscription if the connection
// is still up. It holds no reference that keeps the connection open.
class PnlSubscription {
public:
    PnlSubscription(std::weak_ptr<ClientCore> core, std::int32_t req_id, std::shared_ptr<Queue<Message>> q)
        : core_(std::move(core)), req_id_(req_id), q_(std::move(q)) {}
    ~PnlSubscription();
    PnlSubscription(const PnlSubscription&) = delete;
    PnlSubscription& operator=(const PnlSubscription&) = delete;

    // The next update; Error::Kind::disconnected once the connection is gone.
    std::expected<PnL, Error> next(std::chrono::milliseconds timeout);
    std::int32_t req_id() const { return req_id_; }

private:
    std::weak_ptr<ClientCore> core_;
    std::int32_t req_id_;
    std::shared_ptr<Queue<Message>> q_;
};

class Client {
public:
    // TCP connect, version handshake ("v100..178", refusing anything but 178),
    // startApi and the wait for nextValidId, all within `timeout`.
    static std::expected<std::shared_ptr<Client>, Error> connect(const std::string& host, std::uint16_t port,
                                                                 std::int32_t client_id,
                                                                 std::chrono::milliseconds timeout = kDefaultTimeout);
    ~Client();  // closes the connection
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const;
    const std::string& connection_time() const;
    std::int32_t client_id() const;
    bool is_connected() const;
    // Closes the connection; later requests fail with `why`.
    void disconnect(const std::string& why = "client closed");

    // Order ids: seeded by nextValidId, handed out atomically.
    std::int32_t next_order_id();
    // reqIds; raises the local counter to at least the answer and returns it.
    std::expected<std::int32_t, Error> request_ids(std::chrono::milliseconds timeout = kDefaultTimeout);

    std::expected<std::vector<std::string>, Error> managed_accounts(
        std::chrono::milliseconds timeout = kDefaultTimeout);
    // reqAccountSummary: rows until the end marker, then cancelAccountSummary.
    std::expected<std::vector<AccountSummary>, Error> account_summary(
        const std::string& group, const std::string& tags, std::chrono::milliseconds timeout = kDefaultTimeout);
    // reqPositions: every position until positionEnd, then cancelPositions.
    // While the subscription below is open the request renews it instead
    // (cancelPositions, reqPositions) and leaves it open.
    std::expected<std::vector<Position>, Error> positions(std::chrono::milliseconds timeout = kDefaultTimeout);
    // reqPositions left open for the life of the connection: TWS sends the
    // whole list and positionEnd, then each position as it changes.
    std::expected<std::shared_ptr<PositionUpdates>, Error> subscribe_positions();
    // cancelPositions, reqPositions: the open subscription sends the whole list again.
    std::expected<void, Error> renew_positions();
    // reqCurrentTime, a request TWS always answers; the answer only moves
    // last_current_time.
    std::expected<void, Error> request_current_time();
    // When the last currentTime answer arrived (the connect counts as one).
    std::chrono::steady_clock::time_point last_current_time() const;
    std::expected<std::shared_ptr<PnlSubscription>, Error> subscribe_pnl(const std::string& account,
                                                                         const std::string& model_code = {});
    // reqAllOpenOrders: open-order and status reports until openOrderEnd.
    std::expected<std::vector<OpenOrderReport>, Error> all_open_orders(
        std::chrono::milliseconds timeout = kDefaultTimeout);
    // A new stream of every order update from now on.
    std::shared_ptr<OrderUpdates> subscribe_order_updates();

    std::expected<void, Error> place_order(std::int32_t order_id, const Contract& contract, const OrderRequest& order);
    std::expected<void, Error> cancel_order(std::int32_t order_id);
    // placeOrder with the id of a working order (TWS changes that order in
    // place), then wait for the order's new openOrder report (nullopt) or the
    // error TWS refused the change with.
    std::expected<std::optional<ErrorMessage>, Error> modify_order_and_wait(
        std::int32_t order_id, const Contract& contract, const OrderRequest& order,
        std::chrono::milliseconds timeout = kDefaultTimeout);
    // cancelOrder, then wait for its confirmation or TWS's error for that order.
    std::expected<CancelOutcome, Error> cancel_order_and_wait(std::int32_t order_id,
                                                              std::chrono::milliseconds timeout = kDefaultTimeout);

    // Market data. The caller takes the request id first (`next_request_id`)
    // so that it knows the id before the first answer can arrive; answers
    // come on every market data stream until the cancel, and none after it.
    std::shared_ptr<MarketDataUpdates> subscribe_market_data();
    std::int32_t next_request_id();
    std::expected<void, Error> request_market_depth(std::int32_t req_id, const Contract& contract,
                                                    std::int32_t num_rows, bool smart_depth);
    std::expected<void, Error> cancel_market_depth(std::int32_t req_id, bool smart_depth);
    std::expected<void, Error> request_tick_by_tick(std::int32_t req_id, const Contract& contract,
                                                    std::string_view tick_type);
    std::expected<void, Error> cancel_tick_by_tick(std::int32_t req_id);
    // Top-of-book quotes (reqMktData, streaming) and the data type later
    // requests get (reqMarketDataType: 1 live, 3 delayed where there is no live).
    std::expected<void, Error> request_market_data(std::int32_t req_id, const Contract& contract);
    std::expected<void, Error> cancel_market_data(std::int32_t req_id);
    std::expected<void, Error> request_market_data_type(std::int32_t type);

    std::expected<std::vector<SymbolSample>, Error> matching_symbols(
        const std::string& pattern, std::chrono::milliseconds timeout = kDefaultTimeout);
    std::expected<std::vector<ContractDetails>, Error> contract_details(
        const Contract& contract, std::chrono::milliseconds timeout = kDefaultTimeout);

private:
    explicit Client(std::shared_ptr<ClientCore> core);
    std::shared_ptr<ClientCore> core_;
};

// Informational notices that mean "all is well" (farm connection OK and the like).
bool is_notice(int code);
// Codes that warn about a request or order without failing it.
bool is_warning(int code);

}  // namespace velmora::ibkr::tws
