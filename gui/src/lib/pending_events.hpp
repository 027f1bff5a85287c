#pragma once
// Events waiting for the page, in the order they were sent. A state-update
// whose predecessor is still waiting right before it replaces that one when it
// carries everything the page keeps from it: the page gets fewer whole states
// under load, and never loses an order report or a locate state. Market data
// is coalesced too: a depth picture replaces a waiting one of the same symbol
// (a book is a latest value), and prints join the waiting "time-and-sales"
// batch (every print counts, in order).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state_json.hpp"

namespace velmora::gui {

class PendingEvents {
public:
    struct Event {
        std::string name;
        std::string payload;             // empty for a state-update
        std::optional<StateJson> state;  // present for a state-update
    };

    void push(std::string_view event, std::string payload_json);
    void push_state_update(StateJson state);
    void push_depth_update(std::string symbol, std::string payload_json);
    void push_print(std::string print);

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }

    // Takes every waiting event, a state-update as its state (its payload
    // left to be written by the caller, outside its lock).
    std::vector<Event> take_events();

    // Puts events taken earlier back in front of those waiting now (a delivery
    // that has to be made again).
    void put_back(std::vector<Event> events);

    // Takes every waiting event, state-update payloads written out (the costly
    // part, so callers do it outside their lock).
    std::vector<std::pair<std::string, std::string>> take();

private:
    struct Item {
        std::string event;
        std::string payload;              // empty for a state-update and a print batch
        std::optional<StateJson> state;   // present for a state-update
        std::string depth_symbol;         // set for a depth-update
        std::vector<std::string> prints;  // a time-and-sales batch
    };
    std::vector<Item> items_;
    std::optional<std::size_t> prints_at_;  // index of the waiting time-and-sales batch
};

}  // namespace velmora::gui
