#include "lib/pending_events.hpp"

#include <iterator>

#include "lib/payloads.hpp"

namespace velmora::gui {

void PendingEvents::push(std::string_view event, std::string payload_json) {
    items_.push_back({std::string(event), std::move(payload_json), std::nullopt, {}, {}});
}

void PendingEvents::push_depth_update(std::string symbol, std::string payload_json) {
    // In place: the page gets the newest book where the older one waited.
    for (auto& it : items_) {
        if (it.event == kDepthUpdateEvent && it.depth_symbol == symbol) {
            it.payload = std::move(payload_json);
            return;
        }
    }
    items_.push_back({std::string(kDepthUpdateEvent),
                      std::move(payload_json),
                      std::nullopt,
                      std::move(symbol),
                      {}});
}

void PendingEvents::push_print(std::string print) {
    if (!prints_at_) {
        prints_at_ = items_.size();
        items_.push_back({std::string(kTimeAndSalesEvent), std::string(), std::nullopt, {}, {}});
    }
    items_[*prints_at_].prints.push_back(std::move(print));
}

void PendingEvents::push_state_update(StateJson state) {
    // Only the last waiting state may be replaced, and only when nothing but
    // market data came after it: anything else sent after an earlier state
    // keeps its place between the states around it. Depth and prints do not
    // depend on the state, so the newer state may overtake them.
    std::size_t last = items_.size();
    while (last > 0 && (items_[last - 1].event == kDepthUpdateEvent ||
                        items_[last - 1].event == kTimeAndSalesEvent)) {
        --last;
    }
    if (last > 0 && items_[last - 1].state && state.carries_history_of(*items_[last - 1].state)) {
        items_[last - 1].state = std::move(state);
        return;
    }
    items_.push_back({std::string(kStateUpdateEvent), std::string(), std::move(state), {}, {}});
}

std::vector<PendingEvents::Event> PendingEvents::take_events() {
    std::vector<Event> out;
    out.reserve(items_.size());
    for (auto& it : items_) {
        if (!it.prints.empty()) it.payload = time_and_sales_json(it.prints);
        out.push_back({std::move(it.event), std::move(it.payload), std::move(it.state)});
    }
    items_.clear();
    prints_at_.reset();
    return out;
}

void PendingEvents::put_back(std::vector<Event> events) {
    std::vector<Item> items;
    items.reserve(events.size() + items_.size());
    for (auto& ev : events) items.push_back({std::move(ev.name), std::move(ev.payload), std::move(ev.state), {}, {}});
    if (prints_at_) *prints_at_ += items.size();
    items.insert(items.end(), std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_ = std::move(items);
}

std::vector<std::pair<std::string, std::string>> PendingEvents::take() {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(items_.size());
    for (auto& it : items_) {
        if (it.state) it.payload = to_json(StateUpdatePayload{*it.state});
        if (!it.prints.empty()) it.payload = time_and_sales_json(it.prints);
        out.emplace_back(std::move(it.event), std::move(it.payload));
    }
    items_.clear();
    prints_at_.reset();
    return out;
}

}  // namespace velmora::gui
