/*
 * Assembles the state's JSON from text kept between events, so a change costs little more than
 * writing the item that changed and joining its list. Each list keeps one text per item and a
 * joined piece; the hooks that `apply` calls update or drop these, and `snapshot` rebuilds just
 * what is missing. Pieces are shared by pointer and never edited once joined, so a snapshot keeps
 * its text while the state moves on. `append_to` then sets the pieces between fixed member names.
 * Texts that may no longer fit their list are marked invalid and written afresh.
 */
#include "state_json.hpp"

#include <bit>
#include <cstdint>

#include "json_writer.hpp"
#include "state.hpp"

namespace velmora {

namespace {

// Whether two records that compare equal also write the same JSON. Equality
// of doubles ignores the sign of zero, which the JSON keeps (0 and -0), and
// equality of kept JSON values is numeric across integer and float (1 and
// 1.0), which their text is not. Everything else that compares equal writes
// equally.
bool same_text(const std::optional<double>& a, const std::optional<double>& b) {
    // Meant for values already found equal, where both are set or both are empty; on its own, one
    // empty side would count as the same.
    return !a || !b || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

bool same_text(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_text(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case nlohmann::json::value_t::number_float:
            return same_text(a.get<double>(), b.get<double>());
        case nlohmann::json::value_t::array:
            // The loop goes by a's size alone, which the earlier equality check makes b's size
            // too.
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same_text(a[i], b[i])) return false;
            return true;
        case nlohmann::json::value_t::object: {
            auto ia = a.begin();
            for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib)
                if (!same_text(*ia, *ib)) return false;
            return true;
        }
        default:
            return true;
    }
}

bool same_text(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
    return !a || !b || same_text(*a, *b);
}

// Only the double fields are listed, since equality settles the others. A double added to the
// record belongs here too; otherwise a change from 0 to -0 would keep the old text.
bool same_text(const OrderLeg& a, const OrderLeg& b) {
    return same_text(a.price, b.price) && same_text(a.legRatio, b.legRatio) && same_text(a.quantity, b.quantity) &&
           same_text(a.filledQuantity, b.filledQuantity) && same_text(a.remainingQuantity, b.remainingQuantity) &&
           same_text(a.averagePrice, b.averagePrice);
}

bool same_text(const Order& a, const Order& b) {
    if (a.legs && b.legs)
        for (std::size_t i = 0; i < a.legs->size(); ++i)
            if (!same_text((*a.legs)[i], (*b.legs)[i])) return false;
    return same_text(a.quantity, b.quantity) && same_text(a.limitPrice, b.limitPrice) &&
           same_text(a.stopPrice, b.stopPrice) && same_text(a.averagePrice, b.averagePrice) &&
           same_text(a.filledQuantity, b.filledQuantity) &&
           same_text(a.remainingQuantity, b.remainingQuantity);
}

bool same_text(const Position& a, const Position& b) {
    return same_text(a.quantity, b.quantity) && same_text(a.cost, b.cost) && same_text(a.costBasis, b.costBasis) &&
           same_text(a.openCost, b.openCost) && same_text(a.marginRate, b.marginRate) &&
           same_text(a.takeProfit, b.takeProfit) && same_text(a.stopLoss, b.stopLoss);
}

bool same_text(const Instrument& a, const Instrument& b) {
    return same_text(a.pipsSize, b.pipsSize) && same_text(a.quantityIncrement, b.quantityIncrement) &&
           same_text(a.priceIncrement, b.priceIncrement) && same_text(a.lotSize, b.lotSize) &&
           same_text(a.multiplier, b.multiplier);
}

bool same_text(const ShortLocateRequest& a, const ShortLocateRequest& b) {
    return !a.quote || !b.quote ||
           (same_text(a.quote->ratePerShare, b.quote->ratePerShare) &&
            same_text(a.quote->totalCost, b.quote->totalCost));
}

template <class T>
bool writes_same(const T& a, const T& b) {
    // The order counts: `same_text` relies on sizes and empty fields already agreeing.
    return a == b && same_text(a, b);
}

std::string price_fragment(const PriceQuote& q) {
    std::string out;
    JsonWriter w(out);
    // Gives a full member such as "XYZ":{...}. A new writer puts no comma in front; `join` adds
    // those.
    w.key(q.symbol);
    write_json(w, q);
    return out;
}

template <class Items>
std::shared_ptr<const std::string> join(const Items& items, char open, char close) {
    // Two brackets and a comma per item, one more than needed: three one-character items reserve 2
    // + 3 + 3 = 8 for the 7 of [1,2,3].
    std::size_t n = 2 + items.size();
    for (const auto& it : items) n += it.size();
    auto out = std::make_shared<std::string>();
    out->reserve(n);
    out->push_back(open);
    bool first = true;
    for (const auto& it : items) {
        if (!first) out->push_back(',');
        first = false;
        out->append(it);
    }
    out->push_back(close);
    return out;
}

// Map values as a range of strings, for join().
struct PriceFragments {
    const std::map<std::string, std::string, std::less<>>& m;
    struct It {
        std::map<std::string, std::string, std::less<>>::const_iterator i;
        const std::string& operator*() const { return i->second; }
        It& operator++() {
            ++i;
            return *this;
        }
        bool operator!=(const It& o) const { return i != o.i; }
    };
    It begin() const { return {m.begin()}; }
    It end() const { return {m.end()}; }
    std::size_t size() const { return m.size(); }
};

}  // namespace

// Call it before the list is assigned, with the old list as `before`: texts are reused by index
// where the old and new items write the same.
template <class T>
void ListJson::replaced(const std::vector<T>& before, const std::vector<T>& after) {
    if (!valid || items.size() != before.size()) {
        // Without a text for each old item nothing can be reused; `refresh` will write them all.
        valid = false;
        return;
    }
    bool same = before.size() == after.size();
    std::vector<std::string> next;
    next.reserve(after.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Of three orders with only the second changed, two texts are moved over and one is
        // written. Matching is by index, so an item put in at the front shifts the rest, and they
        // are written again.
        if (i < before.size() && writes_same(before[i], after[i])) {
            next.push_back(std::move(items[i]));
        } else {
            next.push_back(to_json_string(after[i]));
            same = false;
        }
    }
    items = std::move(next);
    // The joined text survives when the length and every item are unchanged, so a repeated list
    // costs no join.
    if (!same) piece.reset();
}

template <class T>
void ListJson::changed(std::size_t index, const T& item) {
    piece.reset();
    // An index with no text means the texts are out of step; rather than patch them, this leaves
    // it all to `refresh`.
    if (!valid || index >= items.size()) {
        valid = false;
        return;
    }
    items[index] = to_json_string(item);
}

template <class T>
void ListJson::appended(const T& item) {
    piece.reset();
    if (valid) items.push_back(to_json_string(item));
}

void ListJson::cleared() {
    items.clear();
    // An empty list is fully known, so the texts of items added next can be kept at once.
    valid = true;
    piece.reset();
}

template <class T>
const std::shared_ptr<const std::string>& ListJson::refresh(const std::vector<T>& list) {
    // A size that disagrees means the list was changed behind our back.
    if (!valid || items.size() != list.size()) {
        items.clear();
        items.reserve(list.size());
        for (const auto& v : list) items.push_back(to_json_string(v));
        valid = true;
        piece.reset();
    }
    // Joining waits until a snapshot asks, so several changes in between cost one join.
    if (!piece) piece = join(items, '[', ']');
    return piece;
}

#define VELMORA_LIST_JSON(T)                                                              \
    template void ListJson::replaced(const std::vector<T>&, const std::vector<T>&);        \
    template void ListJson::changed(std::size_t, const T&);                                \
    template void ListJson::appended(const T&);                                            \
    template const std::shared_ptr<const std::string>& ListJson::refresh(const std::vector<T>&);
// The templates are defined in this source, so other sources can link only to the types
// instantiated here; a new list type needs its own line.
VELMORA_LIST_JSON(Position)
VELMORA_LIST_JSON(Order)
VELMORA_LIST_JSON(Instrument)
VELMORA_LIST_JSON(ShortLocateRequest)
#undef VELMORA_LIST_JSON

void StateJsonCache::clear() {
    positions = {};
    orders = {};
    instruments = {};
    locates = {};
    prices.clear();
    prices_valid = false;
    prices_piece.reset();
}

void StateJsonCache::price_changed(const PriceQuote& q) {
    prices_piece.reset();
    // While the map is invalid nothing is stored, as the next `snapshot` fills it whole.
    if (prices_valid) prices.insert_or_assign(q.symbol, price_fragment(q));
}

StateJson StateJsonCache::snapshot(const AppState& s) {
    StateJson j;
    {
        // The small members are written afresh every time.
        std::string& out = j.head_;
        out.reserve(256 + 256 * s.accounts.size());
        JsonWriter w(out);
        write_state_head(w, s);
    }
    j.positions_ = positions.refresh(s.positions);
    j.orders_ = orders.refresh(s.orders);
    j.instruments_ = instruments.refresh(s.instruments);

    if (!prices_valid || prices.size() != s.prices.size()) {
        prices.clear();
        // `s.prices` comes in key order, so each fragment belongs at the end and the hint spares a
        // search.
        for (const auto& [symbol, q] : s.prices) prices.emplace_hint(prices.end(), symbol, price_fragment(q));
        prices_valid = true;
        prices_piece.reset();
    }
    if (!prices_piece) prices_piece = join(PriceFragments{prices}, '{', '}');
    j.prices_ = prices_piece;

    {
        std::string& out = j.tail_;
        out.reserve(64 + s.status.size());
        out.append("\"connected\":");
        out.append(s.connected ? "true" : "false");
        out.append(",\"status\":");
        append_json_string(out, s.status);
    }
    j.locates_ = locates.refresh(s.short_locate_requests);
    return j;
}

void StateJson::append_to(std::string& out) const {
    out.reserve(out.size() + size());
    out.push_back('{');
    // The pieces are dereferenced from here on, so the object must have come from `snapshot`.
    out.append(head_);
    out.append(",\"positions\":");
    out.append(*positions_);
    out.append(",\"orders\":");
    out.append(*orders_);
    out.append(",\"instruments\":");
    out.append(*instruments_);
    out.append(",\"prices\":");
    out.append(*prices_);
    out.push_back(',');
    out.append(tail_);
    out.append(",\"short_locate_requests\":");
    out.append(*locates_);
    out.push_back('}');
}

std::string StateJson::text() const {
    std::string out;
    append_to(out);
    return out;
}

std::size_t StateJson::size() const {
    if (!positions_) return 0;  // never taken from a state
    // The fixed text in `append_to` is 76 characters, which the 80 covers, so its reserve is
    // enough for the whole text.
    return head_.size() + positions_->size() + orders_->size() + instruments_->size() + prices_->size() +
           tail_.size() + locates_->size() + 80;
}

}  // namespace velmora
