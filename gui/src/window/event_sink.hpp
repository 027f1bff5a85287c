#pragma once
// Delivers the command layer's events to the page.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "lib/pending_events.hpp"
#include "lib/seams.hpp"

namespace velmora::gui::window {

// Events may be sent from any thread. They are queued and handed to the page
// on the main loop, all that are pending in one script evaluation, in the order
// they were sent; a state-update that supersedes the one queued right before it
// takes its place (PendingEvents). One delivery is in the page at a time, so a
// busy page gets the latest whole state next rather than a backlog of them. The payload reaches the page as a JSON string literal that the
// page parses, so no payload text is ever evaluated as code.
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

    // The script that delivers `batch` to the page (exposed for its escaping).
    static std::string delivery_script(const std::vector<std::pair<std::string, std::string>>& batch);

    // Main thread: the page has run the last delivery.
    void delivered();

private:
    void flush();
    void schedule_flush();

    std::mutex mutex_;
    PendingEvents pending_;
    bool scheduled_ = false;
    bool in_flight_ = false;         // main thread only
    WebKitWebView* view_ = nullptr;  // main thread only; weak pointer
};

}  // namespace velmora::gui::window
