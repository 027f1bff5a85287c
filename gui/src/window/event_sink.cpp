#include "window/event_sink.hpp"

#include <nlohmann/json.hpp>

#include "window/main_thread.hpp"

namespace velmora::gui::window {

PageEventSink::~PageEventSink() {
    if (view_ != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
}

void PageEventSink::attach(WebKitWebView* view) {
    if (view_ != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
    view_ = view;
    if (view_ != nullptr) {
        g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
}

void PageEventSink::emit(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lock(mutex_);
        pending_.push(event, std::move(payload_json));
        if (scheduled_) return;
        scheduled_ = true;
    }
    schedule_flush();
}

void PageEventSink::emit_state_update(StateJson state) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_state_update(std::move(state));
        if (scheduled_) return;
        scheduled_ = true;
    }
    schedule_flush();
}

void PageEventSink::emit_depth_update(std::string symbol, std::string payload_json) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_depth_update(std::move(symbol), std::move(payload_json));
        if (scheduled_) return;
        scheduled_ = true;
    }
    schedule_flush();
}

void PageEventSink::emit_print(std::string print) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_print(std::move(print));
        if (scheduled_) return;
        scheduled_ = true;
    }
    schedule_flush();
}

void PageEventSink::schedule_flush() {
    std::weak_ptr<PageEventSink> weak = weak_from_this();
    run_on_main([weak] {
        if (auto self = weak.lock()) self->flush();
    });
}

std::string PageEventSink::delivery_script(
    const std::vector<std::pair<std::string, std::string>>& batch) {
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& [name, payload] : batch) pairs.push_back({name, payload});
    // ASCII-only output: no raw line separators or other characters that could
    // end up meaning something in script text.
    return "window.__velmoraEmit(" +
           pairs.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
}

namespace {

// Completion of one delivery: the next batch goes out only now, so while the
// page is busy the events wait here, where a superseded state can still be
// replaced, instead of piling up as scripts in the web process.
void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<PageEventSink>> weak(static_cast<std::weak_ptr<PageEventSink>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    if (auto self = weak->lock()) self->delivered();
}

}  // namespace

void PageEventSink::delivered() {
    in_flight_ = false;
    flush();
}

void PageEventSink::flush() {
    PendingEvents taken;
    {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        // One delivery at a time; the completion flushes what came meanwhile.
        if (in_flight_) return;
        std::swap(taken, pending_);
    }
    if (taken.empty() || view_ == nullptr) return;
    // Written out here, off the senders' threads and outside the lock.
    auto batch = taken.take();
    std::string script = delivery_script(batch);
    in_flight_ = true;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_delivered,
                                        new std::weak_ptr<PageEventSink>(weak_from_this()));
}

}  // namespace velmora::gui::window
