#pragma once

// The Interactive Brokers connector: a session with TWS / IB Gateway over our
// TWS API client, exposed through the broker interface.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "broker.hpp"
#include "config.hpp"
#include "ibkr/market_data.hpp"
#include "ibkr/quotes.hpp"
#include "ibkr/tws/client.hpp"

namespace velmora::ibkr {

inline constexpr const char* kDefaultGatewayAddress = "127.0.0.1:4002";
inline constexpr std::int32_t kDefaultClientId = 2001;
// A connect takes the configured client id, and only when TWS answers 326
// (client id in use) the next one up, at most this many in all.
inline constexpr int kClientIdTries = 16;
inline constexpr const char* kSummaryGroup = "All";
// A bracket's exits: a fill of one reduces the other by the same share, so a
// partly filled target leaves the stop guarding exactly what is still held,
// and the block keeps TWS from routing both at once, so together they can
// never sell more than the entry bought. (1 would cancel the stop on the
// target's first partial fill and leave the rest of the position unprotected;
// 3 has no overfill protection.)
inline constexpr std::int32_t kBracketOcaType = 2;
// The TWS API's complete account-summary tag list.
inline constexpr const char* kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

// Time limits and periods of a session. The defaults are the product's; tests shorten them.
struct Timings {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds request_timeout{10000};
    // How long cancel_order waits for TWS to confirm.
    std::chrono::milliseconds cancel_timeout{10000};
    // The position subscription stays open and each change TWS streams is
    // sent at once; as a backstop it is renewed (the whole list again) every
    // `position_rounds` steps of `position_step`. The step is also how often
    // the position thread looks at the connection, the account and the clock.
    std::chrono::milliseconds position_step{1000};
    int position_rounds = 10;
    // Liveness: reqCurrentTime every `liveness_interval`; a request left
    // unanswered for `liveness_limit` ends the session.
    std::chrono::milliseconds liveness_interval{5000};
    std::chrono::milliseconds liveness_limit{15000};
    // Idle wait of the order-update stream between polls.
    std::chrono::milliseconds order_poll{100};
};

class IbkrHandle : public BrokerHandle, public std::enable_shared_from_this<IbkrHandle> {
public:
    IbkrHandle(std::shared_ptr<tws::Client> client, std::string account, Timings timings,
               std::shared_ptr<tws::PnlSubscription> pnl = nullptr);

    // The live client, or "IBKR client disconnected" once disconnect emptied the slot.
    Result<std::shared_ptr<tws::Client>> client() const;
    std::string current_account() const;
    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
    const Timings& timings() const { return timings_; }
    std::int32_t client_id() const { return client_id_; }
    // The P&L subscription and the account it follows (switch_account moves both).
    std::pair<std::shared_ptr<tws::PnlSubscription>, std::string> pnl() const;
    // The order placed through this handle under that order id, as it was asked for.
    std::optional<Order> placed_order(std::int32_t order_id) const;
    // The positions of `account` as the open subscription last gave them;
    // none before its first whole list.
    std::optional<std::vector<Position>> streamed_positions(const std::string& account) const;
    void keep_streamed_positions(std::vector<tws::Position> all_accounts);
    // The OCA group of an order of ours that has one (a bracket's exits, from
    // place_bracket or TWS's reports), so a change of the order sends it
    // again and the order stays in its group.
    void note_oca_group(std::int32_t order_id, std::string group, std::int32_t type);
    std::optional<std::pair<std::string, std::int32_t>> oca_group_of(std::int32_t order_id) const;
    // Why the session ended by itself, when the connector ended it.
    std::optional<std::string> lost_reason() const;
    void set_lost_reason(std::string why);

    Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                    const std::string& order_type, double quantity, std::optional<double> price,
                                    std::optional<double> stop_price, const std::string& time_in_force,
                                    std::optional<std::string> position_effect,
                                    std::optional<std::string> instrument_id) override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) override;
    // placeOrder again under the working order's id with the changed members;
    // waits for TWS to report the changed order or refuse the change.
    Result<std::string> modify_order(const Order& working, const OrderChange& change) override;
    // TWS keeps brackets itself: the entry as parent, the stop and target as
    // its children in one OCA group, sent held (transmit false) until the
    // last. Waits until TWS has reported every leg; a leg it refuses (or no
    // answer within the request timeout) cancels the legs that went out.
    bool keeps_brackets() const override { return true; }
    Result<bracket::Sent> place_bracket(const bracket::Plan& plan,
                                        std::optional<std::string> instrument_id) override;
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
    Result<Instrument> get_instrument_info(const std::string& symbol) override;
    // Also streams AccountSwitched once the streamer runs, so the shell's
    // state follows the account that orders and position polls now use, and
    // moves the P&L subscription to the new account.
    Result<void> switch_account(const std::string& account_id) override;
    // Market depth (smart depth of the SMART stock) and tick-by-tick trades
    // ("AllLast") per symbol: the removed symbols are cancelled, the added
    // ones requested; a symbol already subscribed is left as it is. TWS's
    // answers and errors arrive on the market data stream.
    // Quotes (reqMktData) for exactly `symbols`, the first being the one that
    // keeps its line when TWS's line limit is reached: lines no longer wanted
    // are cancelled, new ones requested. Refusals are handled on the market
    // data stream (see on_quote_data).
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
    Result<void> subscribe_depth(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) override;
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override;
    Result<std::vector<Position>> get_positions() override;
    Result<std::vector<Order>> get_orders() override;
    std::string broker_name() const override { return "ibkr"; }
    void disconnect() override;

    // Where switch_account announces the new account (set by the streamer).
    // A switch made before, away from `shown_account` (the account of the
    // first state), is announced at once.
    void attach_events(EventSender events, const std::string& shown_account);
    // Lets go of the stream's queue: once the stream's threads have ended
    // (the connection is gone) the queue closes and the shell learns of it.
    void detach_events();

    // The event a market data answer leads to, if any (the stream thread's
    // side of the subscriptions above).
    std::optional<BrokerEvent> on_market_data(const tws::MarketData& m);
    // The stream thread's side of the quote lines: a tick becomes a
    // PriceUpdate on `events`, a refusal is answered (delayed data, the line
    // limit). False when `m` is about no quote line of ours.
    bool on_quote_data(const tws::MarketData& m, const EventSender& events);
    // The symbols with a quote line now (for tests and diagnostics).
    std::vector<std::string> quoted_symbols() const;

  private:
    Result<void> send_quote_plan(tws::Client& client, const QuotePlan& plan);
    Result<void> change_market_data(MarketDataKind kind, const std::vector<std::string>& add,
                                    const std::vector<std::string>& remove);

    std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex client_mu_;
    std::shared_ptr<tws::Client> client_;
    mutable std::shared_mutex account_mu_;
    std::string account_;
    std::optional<EventSender> events_;  // guarded by account_mu_
    std::shared_ptr<tws::PnlSubscription> pnl_;  // guarded by account_mu_; follows account_
    // Held from taking an order id to sending the order: TWS refuses an id
    // lower than one it has already seen ("Duplicate order id"), so orders
    // placed at once must reach it in the order of their ids.
    std::mutex placing_mu_;
    mutable std::mutex placed_mu_;
    std::map<std::int32_t, Order> placed_;
    std::map<std::int32_t, std::pair<std::string, std::int32_t>> oca_groups_;  // guarded by placed_mu_
    mutable std::mutex market_data_mu_;
    MarketDataSubscriptions market_data_;  // guarded by market_data_mu_
    mutable std::mutex streamed_mu_;
    std::optional<std::vector<tws::Position>> streamed_;  // guarded by streamed_mu_
    std::optional<std::string> lost_reason_;              // guarded by streamed_mu_
    QuoteLines quotes_;                    // guarded by market_data_mu_
    // One change of quote lines at a time (the page's and the stream's answers to refusals).
    std::mutex quote_changes_;
    // One change of subscriptions at a time, so requests and cancels reach TWS in order.
    std::mutex market_data_changes_;
    Timings timings_;
    std::int32_t client_id_ = 0;
};

class IbkrStreamer : public BrokerStreamer {
public:
  IbkrStreamer(std::shared_ptr<IbkrHandle> handle, std::shared_ptr<tws::OrderUpdates> orders,
               std::shared_ptr<tws::MarketDataUpdates> market_data = nullptr);
  // Starts the position-refresh thread, which starts the order-stream,
  // P&L and market data threads; all are detached and end on their own.
  Result<EventReceiver> start() override;

  // Threads of this streamer still running (for tests and diagnostics).
  int running_threads() const { return running_->load(); }
  // "TWS stopped answering" once the liveness check ended the session.
  std::optional<std::string> end_reason() const override { return handle_->lost_reason(); }

private:
    std::shared_ptr<IbkrHandle> handle_;
    std::string shown_account_;  // the account of the session's first state
    std::shared_ptr<tws::OrderUpdates> orders_;
    std::shared_ptr<tws::MarketDataUpdates> market_data_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// Connects to TWS / IB Gateway, chooses the account and builds the first state.
Result<BrokerSession> connect(const Config& config);
Result<BrokerSession> connect_with(const Config& config, const Timings& timings);

// Never fail: a failed request yields none / an empty list.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account,
                                                    std::chrono::milliseconds timeout = tws::kDefaultTimeout);
std::vector<Position> fetch_positions(tws::Client& client, const std::string& account,
                                      std::chrono::milliseconds timeout = tws::kDefaultTimeout);
std::vector<Order> fetch_open_orders(tws::Client& client, std::chrono::milliseconds timeout = tws::kDefaultTimeout);

// The positions of `account` among TWS's position reports (every account's),
// each contract once with its latest size, sizes of exactly 0 left out.
std::vector<Position> positions_of(const std::vector<tws::Position>& reports, const std::string& account);

// The same requests, failing with "Failed to fetch positions: {}" / "Failed to
// fetch open orders: {}", for callers that must not take a failed request for
// an empty account: the position poll and get_positions / get_orders.
Result<std::vector<Position>> try_fetch_positions(tws::Client& client, const std::string& account,
                                                  std::chrono::milliseconds timeout = tws::kDefaultTimeout);
Result<std::vector<Order>> try_fetch_open_orders(tws::Client& client,
                                                 std::chrono::milliseconds timeout = tws::kDefaultTimeout);

// The order-update loop of the order-stream thread (until shutdown or a closed queue).
void stream_order_updates(const std::shared_ptr<IbkrHandle>& handle, tws::OrderUpdates& updates,
                          const EventSender& events);
// The position thread: the open position subscription, each change sent at
// once, its renewal as a backstop, and the liveness check of the connection
// (until shutdown, a closed queue or a lost connection).
void stream_positions(const std::shared_ptr<IbkrHandle>& handle, const EventSender& events);
// The market data loop: depth pictures and trades, TWS's errors about them as
// "[ibkr]" lines; a refused request as a MarketDataError.
void stream_market_data(const std::shared_ptr<IbkrHandle>& handle, tws::MarketDataUpdates& updates,
                        const EventSender& events);

}  // namespace velmora::ibkr
