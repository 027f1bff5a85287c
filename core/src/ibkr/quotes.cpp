/*
 * Keeps the wanted symbols and the open quote lines in step. want() stores the list, and plan()
 * compares what fits the limit with the lines held and returns the cancels and requests. The
 * caller reports each request through opened() or closed(), because only that adds a line here.
 * Ticks and errors are then matched to a line by request id; on_tick() turns them into partial
 * quotes, while on_error() may drop the line, lower the limit, or mark the symbol as fallen back
 * or refused, which shapes the next plan.
 */
#include "ibkr/quotes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ibkr/tws/wire.hpp"

namespace velmora::ibkr {

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// A range test on the type numbers: everything from delayed_bid to delayed_last_timestamp counts
// as delayed, whether or not on_tick() uses that type.
bool is_delayed_tick(int tick_type) { return tick_type >= tws::tick::delayed_bid && tick_type <= tws::tick::delayed_last_timestamp; }

std::string line_text(const std::string& symbol, const tws::ErrorMessage& e) {
    return "[ibkr] quotes " + symbol + ": TWS " + (tws::is_warning(e.code) ? "message " : "error ") +
           std::to_string(e.code) + ": " + e.message;
}

}  // namespace

// The limit counts accepted symbols, not scanned ones, so a refused symbol takes no place. With A,
// B, C wanted, a limit of 2 and B refused, the result is A, C. A limit of 0 gives an empty list.
std::vector<std::string> QuoteLines::fitting() const {
    std::vector<std::string> out;
    for (const auto& s : wanted_) {
        if (limit_ && out.size() >= *limit_) break;
        if (!refused_.contains(s)) out.push_back(s);
    }
    return out;
}

// Erases the lines it cancels but adds none for its requests. A second call before opened() would
// therefore request the same symbols again.
QuotePlan QuoteLines::plan() {
    const auto keep = fitting();
    QuotePlan p;
    // Cancelled lines are forgotten at once: their late ticks are dropped.
    for (auto it = lines_.begin(); it != lines_.end();) {
        if (!contains(keep, it->second.symbol)) {
            p.cancel.push_back(it->first);
            it = lines_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& s : keep) {
        const bool has_line = std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.second.symbol == s; });
        if (!has_line) p.request.push_back(s);
    }
    return p;
}

// Empty and repeated symbols are skipped, the first place of a repeat counting. fell_back_ is
// kept, so a returning symbol that meets another 354 is refused without a second delayed attempt.
QuotePlan QuoteLines::want(const std::vector<std::string>& symbols) {
    std::vector<std::string> next;
    for (const auto& s : symbols) {
        if (!s.empty() && !contains(next, s)) next.push_back(s);
    }
    // A symbol that leaves the list is tried afresh when it comes back.
    std::erase_if(refused_, [&](const std::string& s) { return !contains(next, s); });
    wanted_ = std::move(next);
    return plan();
}

// Called before the send so that a quick answer already finds its line. A line counts against the
// limit from here on, before TWS has accepted it.
void QuoteLines::opened(std::int32_t req_id, const std::string& symbol) { lines_[req_id] = Line{symbol, false}; }

void QuoteLines::closed(std::int32_t req_id) { lines_.erase(req_id); }

// Ordered by request id, not by importance.
std::vector<std::string> QuoteLines::quoted() const {
    std::vector<std::string> out;
    for (const auto& [id, l] : lines_) out.push_back(l.symbol);
    return out;
}

// The result holds just what this tick changed; fields left empty mean no news, not a missing
// value.
std::optional<PriceQuote> QuoteLines::on_tick(const tws::MarketData& m) {
    auto line_of = [&](std::int32_t id) -> Line* {
        auto it = lines_.find(id);
        return it == lines_.end() ? nullptr : &it->second;
    };
    auto quote_for = [](Line& l) {
        PriceQuote q;
        q.symbol = l.symbol;
        return q;
    };
    auto finish = [](Line& l, PriceQuote q, int tick_type) -> std::optional<PriceQuote> {
        // Delayed ticks have types of their own; a live one ends a delay.
        if (is_delayed_tick(tick_type)) l.delayed = true;
        q.delayed = l.delayed;
        return q;
    };
    auto price = [](std::optional<double> p) -> std::optional<double> {
        if (p && *p > 0 && std::isfinite(*p)) return p;
        return std::nullopt;  // -1 / 0: TWS has no price for it now
    };
    if (const auto* t = std::get_if<tws::TickPrice>(&m)) {
        Line* l = line_of(t->req_id);
        if (!l) return std::nullopt;
        PriceQuote q = quote_for(*l);
        switch (t->tick_type) {
            case tws::tick::bid: case tws::tick::delayed_bid:
                q.bid = price(t->price);
                if (q.bid) q.bidSize = t->size;
                break;
            case tws::tick::ask: case tws::tick::delayed_ask:
                q.ask = price(t->price);
                if (q.ask) q.askSize = t->size;
                break;
            case tws::tick::last: case tws::tick::delayed_last:
                q.last = price(t->price);
                if (q.last) q.lastSize = t->size;
                break;
            default:
                return std::nullopt;  // high, low, close, open: not part of a quote here
        }
        // An unusable price takes its size with it, so such a tick yields no quote.
        if (!q.bid && !q.ask && !q.last) return std::nullopt;
        return finish(*l, std::move(q), t->tick_type);
    }
    if (const auto* t = std::get_if<tws::TickSize>(&m)) {
        Line* l = line_of(t->req_id);
        // A size that is absent is dropped; a size of zero is a real value and passes.
        if (!l || !t->size) return std::nullopt;
        PriceQuote q = quote_for(*l);
        switch (t->tick_type) {
            case tws::tick::bid_size: case tws::tick::delayed_bid_size: q.bidSize = t->size; break;
            case tws::tick::ask_size: case tws::tick::delayed_ask_size: q.askSize = t->size; break;
            case tws::tick::last_size: case tws::tick::delayed_last_size: q.lastSize = t->size; break;
            case tws::tick::volume: case tws::tick::delayed_volume:
                // std::llround has no defined result outside the integer range, so huge volumes
                // are dropped before the conversion.
                if (*t->size > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)) return std::nullopt;
                q.volume = std::llround(*t->size);
                break;
            default: return std::nullopt;
        }
        return finish(*l, std::move(q), t->tick_type);
    }
    if (const auto* t = std::get_if<tws::TickString>(&m)) {
        Line* l = line_of(t->req_id);
        if (!l) return std::nullopt;
        if (t->tick_type != tws::tick::last_timestamp && t->tick_type != tws::tick::delayed_last_timestamp)
            return std::nullopt;
        const auto secs = tws::parse_int(t->value);
        // The upper bound keeps the product below within 64 bits. For example 1700000000 seconds
        // become 1700000000000 milliseconds.
        if (!secs || *secs <= 0 || *secs > std::numeric_limits<std::int64_t>::max() / 1000) return std::nullopt;
        PriceQuote q = quote_for(*l);
        q.timestamp = *secs * 1000;
        return finish(*l, std::move(q), t->tick_type);
    }
    if (const auto* t = std::get_if<tws::MarketDataType>(&m)) {
        Line* l = line_of(t->req_id);
        if (!l) return std::nullopt;
        // Assigned both ways: a type other than these two clears the flag.
        l->delayed = t->type == tws::market_data_type::delayed || t->type == tws::market_data_type::delayed_frozen;
        PriceQuote q = quote_for(*l);
        q.delayed = l->delayed;
        return q;
    }
    return std::nullopt;  // tickGeneric, tickReqParams: nothing a quote shows
}

QuoteRefusal QuoteLines::on_error(const tws::ErrorMessage& e) {
    QuoteRefusal r;
    auto it = lines_.find(e.id);
    if (it == lines_.end()) return r;
    // A copy, because the branches below erase the line that holds the symbol.
    const std::string symbol = it->second.symbol;
    r.log = line_text(symbol, e);
    switch (e.code) {
        case 101: {  // max number of tickers reached: TWS opened no line
            lines_.erase(it);
            // Counted after the erase, and only ever lowered. With five requests out and room for
            // three, the first 101 leaves four lines and a limit of 4, the second leaves three and
            // a limit of 3.
            limit_ = std::min(limit_.value_or(std::numeric_limits<std::size_t>::max()), lines_.size());
            r.log += "; " + std::to_string(*limit_) + " quote lines in use";
            // The trader's own symbol takes the line of the least needed one.
            if (!wanted_.empty() && wanted_.front() == symbol) {
                if (*limit_ == 0) {
                    r.log += ", none left for " + symbol;
                } else {
                    // The front symbol now has no line, so plan() requests it and cancels what no
                    // longer fits. If A is refused while B, C and D hold lines, the limit is 3: D
                    // is cancelled and A requested.
                    r.plan = plan();
                }
            }
            return r;
        }
        case 354:  // not subscribed, and no delayed data asked for: try delayed
            lines_.erase(it);
            if (fell_back_.insert(symbol).second) {
                // The delayed type is set per connection, so only the first symbol to fall back
                // asks for the switch; later ones just repeat their request.
                r.plan.switch_to_delayed = !delayed_type_;
                delayed_type_ = true;
                if (contains(fitting(), symbol)) r.plan.request.push_back(symbol);
                r.log += "; asking for delayed data";
            } else {
                // A second 354 means that delayed data did not help either.
                refused_.insert(symbol);
            }
            return r;
        case 10167: {  // not subscribed: delayed data follows on this line
            it->second.delayed = true;
            PriceQuote q;
            q.symbol = symbol;
            q.delayed = true;
            r.update = std::move(q);
            return r;
        }
        default:
            if (tws::is_warning(e.code) || tws::is_notice(e.code)) return r;
            // Any other refusal (no such security 200, no delayed data 10168, ...) closes the line.
            lines_.erase(it);
            refused_.insert(symbol);
            return r;
    }
}

}  // namespace velmora::ibkr
