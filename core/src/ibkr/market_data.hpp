#pragma once

// The market data subscriptions of one TWS session: which request id serves
// which symbol, and the depth book kept from TWS's row operations, turned into
// the broker-neutral DepthUpdate and Trade events. Not locked: the handle
// guards it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "events.hpp"
#include "ibkr/tws/messages.hpp"

namespace velmora::ibkr {

// Rows a side of the book is asked for. Smart depth gives one row per
// exchange and price, so this is more than the price levels shown.
inline constexpr std::int32_t kDepthRows = 20;
// Books longer than this are a broken stream, not a market; rows past it are dropped.
inline constexpr std::size_t kMaxDepthRows = 500;
// The latest tick time taken (9999-12-31 23:59:59 UTC, in seconds); a later
// or negative one is a broken stream, and its milliseconds would not fit.
inline constexpr std::int64_t kMaxTickTime = 253'402'300'799;

// One side of a book, best row first, as TWS numbers its rows.
struct DepthRow {
    double price = 0;
    double size = 0;
    std::string market_maker;
};

struct DepthBook {
    std::vector<DepthRow> bids;
    std::vector<DepthRow> asks;

    // Applies one row operation; false when it changed nothing (an update or
    // delete of a row that is not there, an unknown side or operation).
    bool apply(const tws::MarketDepth& row);
};

enum class MarketDataKind { depth, trades };

class MarketDataSubscriptions {
  public:
    // The request id serving `symbol` of that kind, if subscribed.
    std::optional<std::int32_t> id_of(const std::string& symbol, MarketDataKind kind) const;
    void add(std::int32_t req_id, const std::string& symbol, MarketDataKind kind);
    // Forgets the request (and its book).
    void remove(std::int32_t req_id);

    // The event an answer leads to, if any: the whole book after a depth row
    // changed it, a Trade for a trade tick (none for a time out of range).
    // Answers of unknown ids give none.
    std::optional<BrokerEvent> on_depth(const tws::MarketDepth& row);
    std::optional<BrokerEvent> on_tick(const tws::TickByTick& tick);
    // The event a TWS error about one of our requests leads to, if any: an
    // empty picture when TWS resets the book (317: it sends the book again),
    // a MarketDataError when it refused the request, which is forgotten so
    // that asking again sends it again. Other codes (warnings) give none.
    std::optional<BrokerEvent> on_error(const tws::ErrorMessage& e);
    // "depth XYZ" / "trades XYZ" for diagnostics, if the id is ours.
    std::optional<std::string> describe(std::int32_t req_id) const;

  private:
    struct Entry {
        std::string symbol;
        MarketDataKind kind;
        DepthBook book;
    };
    std::map<std::int32_t, Entry> by_id_;
};

// The DepthUpdate picture of a book: rows best first, each with its market
// maker when TWS named one.
event::DepthUpdate depth_picture(const std::string& symbol, const DepthBook& book);

}  // namespace velmora::ibkr
