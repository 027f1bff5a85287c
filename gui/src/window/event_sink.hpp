#pragma once
// Delivers the command layer's events to the page.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "lib/pending_events.hpp"
#include "lib/seams.hpp"

namespace velmora::gui::window {

// Writes the scripts that hand events to the page's bridge (bridge.js,
// window.__velmoraDeliver), remembering which large state members the page
// already keeps so that an unchanged one is named instead of sent again.
//
// Event payloads other than states travel as JSON string literals that the
// page parses, so their text is never evaluated as code. State members are
// written by our own JSON writer (StateJson) and always form one complete
// JSON value; such text is embedded as a literal, which the page's engine
// reads as the same value JSON.parse would give. Two exceptions go as strings
// instead: text holding "__proto__" (in a literal that name sets the object's
// prototype instead of making a member) and text holding U+2028 or U+2029
// (not to rely on engines taking them inside string literals).
class DeliveryWriter {
public:
    using Events = std::vector<PendingEvents::Event>;

    // The script for `batch`; afterwards the page is taken to keep what it sends.
    std::string script(const Events& batch);

    // The page keeps nothing (it was loaded afresh, or a delivery failed).
    void forget() { held_.clear(); }

private:
    struct Held {
        StateJson::Piece piece;  // holding it keeps its address from being reused
        std::uint64_t id = 0;
    };
    std::map<std::string, Held, std::less<>> held_;  // by member name
    std::uint64_t next_id_ = 1;
};

// Events may be sent from any thread. They are queued and handed to the page
// on the main loop, all that are pending in one script evaluation, in the order
// they were sent; a state-update that supersedes the one queued right before it
// takes its place (PendingEvents). One delivery is in the page at a time, so a
// busy page gets the latest whole state next rather than a backlog of them.
class PageEventSink final : public EventSink, public std::enable_shared_from_this<PageEventSink> {
public:
    PageEventSink() = default;
    ~PageEventSink() override;
    PageEventSink(const PageEventSink&) = delete;
    PageEventSink& operator=(const PageEventSink&) = delete;

    void emit(std::string_view event, std::string payload_json) override;
    void emit_state_update(StateJson state) override;
    void emit_depth_update(std::string symbol, std::string payload_json) override;
    void emit_print(std::string print) override;

    // Main thread. The view is held weakly; events sent with no view are dropped.
    void attach(WebKitWebView* view);

    // Main thread: the page has run the last delivery. `accepted` is the
    // bridge's answer: true delivered, false it named a member the page does
    // not keep (nothing was delivered), absent the script did not run.
    void delivered(std::optional<bool> accepted);

private:
    void flush();
    // Queues under the lock; the first event of a quiet spell schedules a flush.
    template <class Push>
    void enqueue(Push&& push);
    void schedule_flush();

    std::mutex mutex_;
    PendingEvents pending_;
    bool scheduled_ = false;
    bool in_flight_ = false;                  // main thread only
    DeliveryWriter::Events sent_;             // main thread only: the delivery in flight
    DeliveryWriter writer_;                   // main thread only
    WebKitWebView* view_ = nullptr;           // main thread only; weak pointer
};

}  // namespace velmora::gui::window
