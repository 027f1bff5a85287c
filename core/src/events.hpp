#pragma once
// The events a connector streams to the shell.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "types.hpp"

namespace velmora {

namespace event {

struct Accounts {
    std::optional<Account> current_account;
    std::vector<Account> available_accounts;
};
struct AccountSwitched {
    std::string account_id;
};
struct AccountMetrics {
    std::string account_id;
    velmora::AccountMetrics metrics;
};
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
};
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct PriceUpdate {
    PriceQuote quote;
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
    ShortLocateRequest request;
};
struct OrderRejection {
    std::string order_code;
    std::string symbol;
    std::string reason;
};
struct MarketMakerSize {
    std::string market_maker;
    std::int64_t size = 0;
};
struct DepthLevel {
    double price = 0;
    std::int64_t size = 0;
    std::vector<MarketMakerSize> market_makers;
};
struct DepthUpdate {
    std::string symbol;
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;
};
struct Trade {
    std::string symbol;
    std::int64_t time_ms = 0;
    double price = 0;
    double size = 0;
    std::string exchange;  // empty when unknown
};
// account id -> instrument kind ("STOCK") -> route code
struct DefaultRoutes {
    std::map<std::string, std::map<std::string, std::string>> routes;
};
struct UserSettings {
    std::map<std::string, std::string> settings;
};
struct Heartbeat {};
// The broker refused (or ended) the depth or time-and-sales subscription of
// `symbol`; `message` says why for the user, with the broker's code.
struct MarketDataError {
    std::string symbol;
    int code = 0;
    std::string message;
};

}  // namespace event

// Variant index = the event's number in the broker contract (Accounts = 0 ... Heartbeat = 14,
// then the events added since).
using BrokerEvent = std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics,
                                 event::Orders, event::Positions, event::Instruments,
                                 event::PriceUpdate, event::ShortLocateDestinations,
                                 event::ShortLocateUpdate, event::OrderRejection,
                                 event::DepthUpdate, event::Trade, event::DefaultRoutes,
                                 event::UserSettings, event::Heartbeat, event::MarketDataError>;

using EventSender = Sender<BrokerEvent>;
using EventReceiver = Receiver<BrokerEvent>;

}  // namespace velmora
