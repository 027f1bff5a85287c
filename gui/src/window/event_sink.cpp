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
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        pending_.emplace_back(std::string(event), std::move(payload_json));
        if (!scheduled_) {
            scheduled_ = true;
            schedule = true;
        }
    }
    if (schedule) {
        std::weak_ptr<PageEventSink> weak = weak_from_this();
        run_on_main([weak] {
            if (auto self = weak.lock()) self->flush();
        });
    }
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

void PageEventSink::flush() {
    std::vector<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        scheduled_ = false;
    }
    if (batch.empty() || view_ == nullptr) return;
    std::string script = delivery_script(batch);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace velmora::gui::window
