#pragma once
// The state's JSON form, kept up to date piece by piece. The page is sent the
// whole state after every change, yet an event changes one quote or one order:
// each record's JSON fragment is kept and only what an event touched is written
// again. The result is byte for byte what a fresh write_json gives.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace velmora {

class AppState;
class StateJsonCache;

// The JSON text of one state, held as immutable shared pieces: cheap to take
// under the state's lock, put together into text outside it.
class StateJson {
public:
    // Appends the state's JSON object to `out`.
    void append_to(std::string& out) const;
    std::string text() const;
    std::size_t size() const;

    // Whether the page loses nothing when it gets this state instead of
    // `older`: the orders and short-locate requests, which the page merges
    // into its history, are the very same pieces in both. Everything else in
    // a state is a latest value that the newer state replaces anyway.
    bool carries_history_of(const StateJson& older) const {
        return orders_ == older.orders_ && locates_ == older.locates_;
    }

    using Piece = std::shared_ptr<const std::string>;

    // The object's members in the order of the text, for a transport that
    // sends again only what the receiver does not hold yet: `fresh(text)` for
    // a run of small members written afresh every time (the members without
    // the braces around them), `kept(name, piece)` for a member whose text is
    // shared between states until it changes (an unchanged member is the very
    // same piece).
    template <class Fresh, class Kept>
    void visit_members(Fresh&& fresh, Kept&& kept) const {
        fresh(std::string_view(head_));
        kept(std::string_view("positions"), positions_);
        kept(std::string_view("orders"), orders_);
        kept(std::string_view("instruments"), instruments_);
        kept(std::string_view("prices"), prices_);
        fresh(std::string_view(tail_));
        kept(std::string_view("short_locate_requests"), locates_);
    }

private:
    friend class StateJsonCache;
    StateJson() = default;  // only a snapshot makes one
    std::string head_;  // "current_account", "accounts", "metrics" (small: written afresh)
    Piece positions_, orders_, instruments_, prices_;
    std::string tail_;  // "connected", "status"
    Piece locates_;
};

// Fragments of one list member of the state, aligned with its elements. While
// not valid, changes are not followed; the next snapshot writes them all.
struct ListJson {
    std::vector<std::string> items;
    bool valid = false;                        // items match the list
    std::shared_ptr<const std::string> piece;  // "[...]"; null: join items again

    // The list goes from `before` to `after`: fragments of equal elements are
    // kept, the piece too when nothing differs.
    template <class T>
    void replaced(const std::vector<T>& before, const std::vector<T>& after);
    template <class T>
    void changed(std::size_t index, const T& item);
    template <class T>
    void appended(const T& item);
    void cleared();
    template <class T>
    const std::shared_ptr<const std::string>& refresh(const std::vector<T>& list);
};

// Kept inside AppState. A copy of a state starts with an empty cache (copying
// every fragment would cost as much as writing them); moves keep it. It takes
// no part in comparing states.
class StateJsonCache {
public:
    StateJsonCache() = default;
    StateJsonCache(const StateJsonCache&) {}
    StateJsonCache& operator=(const StateJsonCache&) {
        clear();
        return *this;
    }
    StateJsonCache(StateJsonCache&&) noexcept = default;
    StateJsonCache& operator=(StateJsonCache&&) noexcept = default;
    friend bool operator==(const StateJsonCache&, const StateJsonCache&) { return true; }

    void clear();

    // Brings every piece up to date with `s` and returns them.
    StateJson snapshot(const AppState& s);

    ListJson positions, orders, instruments, locates;

    // Fragments "SYMBOL":{...} by symbol, in the order of AppState::prices.
    void price_changed(const PriceQuote& q);
    std::map<std::string, std::string, std::less<>> prices;
    bool prices_valid = false;
    std::shared_ptr<const std::string> prices_piece;
};

}  // namespace velmora
