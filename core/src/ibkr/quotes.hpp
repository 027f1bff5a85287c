#pragma once

// The quote lines (reqMktData subscriptions) of one TWS session: which request
// id serves which symbol, how TWS's ticks become PriceQuotes, and what to do
// when TWS refuses a line. Not locked, and sends nothing itself: the handle
// guards it and carries out the plans it returns.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ibkr/tws/client.hpp"
#include "types.hpp"

namespace velmora::ibkr {

// What to send to TWS: cancels first, then requests (most important first).
struct QuotePlan {
    std::vector<std::int32_t> cancel;
    std::vector<std::string> request;
    // Send reqMarketDataType(delayed) before the requests.
    bool switch_to_delayed = false;
    bool empty() const { return cancel.empty() && request.empty() && !switch_to_delayed; }
};

// What an error of TWS about a line leads to.
struct QuoteRefusal {
    QuotePlan plan;
    std::optional<PriceQuote> update;
    std::string log;  // the "[ibkr]" line to write
};

class QuoteLines {
  public:
    // The symbols to quote, most important first. The first one is the
    // trader's own (the order bar's): when TWS's line limit is reached it is
    // the last to go. Gives what to cancel and request to get there.
    QuotePlan want(const std::vector<std::string>& symbols);
    // A request for `symbol` is about to go out under `req_id`.
    void opened(std::int32_t req_id, const std::string& symbol);
    // The request could not be sent.
    void closed(std::int32_t req_id);
    bool owns(std::int32_t req_id) const { return lines_.contains(req_id); }

    // The quote change a tick of one of our lines makes, if any.
    std::optional<PriceQuote> on_tick(const tws::MarketData& m);
    // TWS's error or warning about one of our lines.
    QuoteRefusal on_error(const tws::ErrorMessage& e);

    // The symbols with a line, and the line limit learnt from TWS (error 101).
    std::vector<std::string> quoted() const;
    std::optional<std::size_t> limit() const { return limit_; }

  private:
    struct Line {
        std::string symbol;
        bool delayed = false;
    };
    // The wanted symbols that fit the limit, most important first.
    std::vector<std::string> fitting() const;
    QuotePlan plan();

    std::vector<std::string> wanted_;
    std::map<std::int32_t, Line> lines_;
    // Symbols TWS refused for good this time they are wanted (no such
    // security, no delayed data either); asked for again once they leave and return.
    std::set<std::string> refused_;
    // Symbols already moved to delayed data after a 354.
    std::set<std::string> fell_back_;
    std::optional<std::size_t> limit_;
    bool delayed_type_ = false;  // reqMarketDataType(delayed) sent on this connection
};

}  // namespace velmora::ibkr
