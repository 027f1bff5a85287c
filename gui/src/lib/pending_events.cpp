#include "lib/pending_events.hpp"

#include "lib/payloads.hpp"

namespace velmora::gui {

void PendingEvents::push(std::string_view event, std::string payload_json) {
    items_.push_back({std::string(event), std::move(payload_json), std::nullopt});
}

void PendingEvents::push_state_update(StateJson state) {
    // Only the last waiting event may be replaced: anything sent after an
    // earlier state keeps its place between the states around it.
    if (!items_.empty() && items_.back().state && state.carries_history_of(*items_.back().state)) {
        items_.back().state = std::move(state);
        return;
    }
    items_.push_back({std::string(kStateUpdateEvent), std::string(), std::move(state)});
}

std::vector<std::pair<std::string, std::string>> PendingEvents::take() {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(items_.size());
    for (auto& it : items_) {
        if (it.state) it.payload = to_json(StateUpdatePayload{*it.state});
        out.emplace_back(std::move(it.event), std::move(it.payload));
    }
    items_.clear();
    return out;
}

}  // namespace velmora::gui
