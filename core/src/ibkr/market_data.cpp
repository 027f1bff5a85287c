#include "ibkr/market_data.hpp"

#include <cmath>

namespace velmora::ibkr {

bool DepthBook::apply(const tws::MarketDepth& m) {
    std::vector<DepthRow>* side = m.side == tws::depth::bid   ? &bids
                                  : m.side == tws::depth::ask ? &asks
                                                              : nullptr;
    if (!side || m.position < 0) return false;
    const auto at = static_cast<std::size_t>(m.position);
    DepthRow row{m.price, m.size, m.market_maker};
    switch (m.operation) {
        case tws::depth::insert:
            if (side->size() >= kMaxDepthRows) return false;
            // An insert past the end lands at the end: rows keep their order.
            side->insert(side->begin() + static_cast<std::ptrdiff_t>(std::min(at, side->size())),
                         std::move(row));
            return true;
        case tws::depth::update:
            if (at < side->size()) {
                (*side)[at] = std::move(row);
                return true;
            }
            // An update of the first row past the end adds it, as an insert would.
            if (at == side->size() && side->size() < kMaxDepthRows) {
                side->push_back(std::move(row));
                return true;
            }
            return false;
        case tws::depth::remove:
            if (at >= side->size()) return false;
            side->erase(side->begin() + static_cast<std::ptrdiff_t>(at));
            return true;
        default:
            return false;
    }
}

std::optional<std::int32_t> MarketDataSubscriptions::id_of(const std::string& symbol,
                                                           MarketDataKind kind) const {
    for (const auto& [id, e] : by_id_) {
        if (e.kind == kind && e.symbol == symbol) return id;
    }
    return std::nullopt;
}

void MarketDataSubscriptions::add(std::int32_t req_id, const std::string& symbol,
                                  MarketDataKind kind) {
    by_id_[req_id] = Entry{symbol, kind, {}};
}

void MarketDataSubscriptions::remove(std::int32_t req_id) { by_id_.erase(req_id); }

std::optional<BrokerEvent> MarketDataSubscriptions::on_depth(const tws::MarketDepth& row) {
    auto it = by_id_.find(row.req_id);
    if (it == by_id_.end() || it->second.kind != MarketDataKind::depth) return std::nullopt;
    if (!it->second.book.apply(row)) return std::nullopt;
    return depth_picture(it->second.symbol, it->second.book);
}

std::optional<BrokerEvent> MarketDataSubscriptions::on_tick(const tws::TickByTick& tick) {
    auto it = by_id_.find(tick.req_id);
    if (it == by_id_.end() || it->second.kind != MarketDataKind::trades || !tick.is_trade())
        return std::nullopt;
    if (tick.time < 0 || tick.time > kMaxTickTime) return std::nullopt;
    return event::Trade{it->second.symbol, tick.time * 1000, tick.price, tick.size, tick.exchange};
}

namespace {
// Codes with which TWS refuses a depth or tick-by-tick request (or ends it
// and asks for a new one). Warnings and notices leave the request running.
bool refuses_market_data(int code) {
    switch (code) {
        case 200:    // no security definition
        case 309:    // max number of market depth requests reached
        case 316:    // market depth halted, re-subscribe
        case 321:    // request validation error
        case 322:    // request processing error
        case 354:    // requested market data is not subscribed
        case 10092:  // deep book not supported for this security type / exchange
        case 10167:  // not subscribed; delayed data only (none for depth or tick by tick)
        case 10189:  // tick-by-tick request failed
        case 10190:  // max number of tick-by-tick requests reached
            return true;
        default:
            return false;
    }
}
}  // namespace

std::optional<BrokerEvent> MarketDataSubscriptions::on_error(const tws::ErrorMessage& e) {
    auto it = by_id_.find(e.id);
    if (it == by_id_.end()) return std::nullopt;
    Entry& entry = it->second;
    if (e.code == 317) {
        if (entry.kind != MarketDataKind::depth) return std::nullopt;
        // The rows kept are wrong now; until TWS sends them again the book is empty.
        entry.book = DepthBook{};
        return depth_picture(entry.symbol, entry.book);
    }
    if (!refuses_market_data(e.code)) return std::nullopt;
    const bool permission = e.code == 354 || e.code == 10167;
    event::MarketDataError refused{
        entry.symbol, e.code,
        (permission ? "no market data permission for " : "market data refused for ") + entry.symbol + " (TWS " +
            std::to_string(e.code) + ": " + e.message + ")"};
    by_id_.erase(it);
    return refused;
}

std::optional<std::string> MarketDataSubscriptions::describe(std::int32_t req_id) const {
    auto it = by_id_.find(req_id);
    if (it == by_id_.end()) return std::nullopt;
    return (it->second.kind == MarketDataKind::depth ? "depth " : "trades ") + it->second.symbol;
}

event::DepthUpdate depth_picture(const std::string& symbol, const DepthBook& book) {
    auto levels = [](const std::vector<DepthRow>& rows) {
        std::vector<event::DepthLevel> out;
        out.reserve(rows.size());
        for (const auto& r : rows) {
            event::DepthLevel l;
            l.price = r.price;
            l.size = std::isfinite(r.size) ? std::llround(r.size) : 0;
            if (!r.market_maker.empty()) l.market_makers.push_back({r.market_maker, l.size});
            out.push_back(std::move(l));
        }
        return out;
    };
    return event::DepthUpdate{symbol, levels(book.bids), levels(book.asks)};
}

}  // namespace velmora::ibkr
