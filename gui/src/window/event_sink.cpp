#include "window/event_sink.hpp"

#include <nlohmann/json.hpp>

#include "window/main_thread.hpp"

namespace velmora::gui::window {

namespace {

// ASCII-only JSON string: no raw line separators or other characters that
// could end up meaning something in script text.
void append_string_literal(std::string& out, std::string_view text) {
    out.append(nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

bool literal_reads_as_json(std::string_view text) {
    return text.find("__proto__") == std::string_view::npos && text.find("\xE2\x80\xA8") == std::string_view::npos &&
           text.find("\xE2\x80\xA9") == std::string_view::npos;
}

}  // namespace

std::string DeliveryWriter::script(const Events& batch) {
    std::string out = "window.__velmoraDeliver([";
    bool first = true;
    for (const auto& ev : batch) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        append_string_literal(out, ev.name);
        out.push_back(',');
        if (!ev.state) {
            append_string_literal(out, ev.payload);
            out.push_back(']');
            continue;
        }
        // A whole state as parts, in the order of its text.
        out.append("null,[");
        bool first_part = true;
        auto separate = [&] {
            if (!first_part) out.push_back(',');
            first_part = false;
        };
        ev.state->visit_members(
            [&](std::string_view members) {
                separate();
                std::string object;
                object.reserve(members.size() + 2);
                object.push_back('{');
                object.append(members);
                object.push_back('}');
                if (literal_reads_as_json(object))
                    out.append(object);
                else
                    append_string_literal(out, object);
            },
            [&](std::string_view name, const StateJson::Piece& piece) {
                separate();
                out.push_back('[');
                append_string_literal(out, name);
                out.push_back(',');
                auto it = held_.find(name);
                if (it != held_.end() && it->second.piece == piece) {
                    out.append(std::to_string(it->second.id));
                    out.push_back(']');
                    return;
                }
                const std::uint64_t id = next_id_++;
                out.append(std::to_string(id));
                out.push_back(',');
                if (literal_reads_as_json(*piece)) {
                    out.append(*piece);
                } else {
                    out.append("null,");
                    append_string_literal(out, *piece);
                }
                out.push_back(']');
                if (it == held_.end())
                    held_.emplace(std::string(name), Held{piece, id});
                else
                    it->second = Held{piece, id};
            });
        out.append("]]");
    }
    out.append("]);");
    return out;
}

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
    writer_.forget();
    if (view_ != nullptr) {
        g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
}

template <class Push>
void PageEventSink::enqueue(Push&& push) {
    {
        std::lock_guard lock(mutex_);
        push(pending_);
        if (scheduled_) return;
        scheduled_ = true;
    }
    schedule_flush();
}

void PageEventSink::emit(std::string_view event, std::string payload_json) {
    enqueue([&](PendingEvents& p) { p.push(event, std::move(payload_json)); });
}

void PageEventSink::emit_state_update(StateJson state) {
    enqueue([&](PendingEvents& p) { p.push_state_update(std::move(state)); });
}

void PageEventSink::emit_depth_update(std::string symbol, std::string payload_json) {
    enqueue([&](PendingEvents& p) { p.push_depth_update(std::move(symbol), std::move(payload_json)); });
}

void PageEventSink::emit_print(std::string print) {
    enqueue([&](PendingEvents& p) { p.push_print(std::move(print)); });
}

void PageEventSink::schedule_flush() {
    std::weak_ptr<PageEventSink> weak = weak_from_this();
    run_on_main([weak] {
        if (auto self = weak.lock()) self->flush();
    });
}

namespace {

// Completion of one delivery: the next batch goes out only now, so while the
// page is busy the events wait here, where a superseded state can still be
// replaced, instead of piling up as scripts in the web process.
void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<PageEventSink>> weak(static_cast<std::weak_ptr<PageEventSink>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::optional<bool> accepted;
    if (value != nullptr) {
        if (jsc_value_is_boolean(value)) accepted = jsc_value_to_boolean(value) != 0;
        g_object_unref(value);
    }
    if (error != nullptr) g_error_free(error);
    if (auto self = weak->lock()) self->delivered(accepted);
}

}  // namespace

void PageEventSink::delivered(std::optional<bool> accepted) {
    in_flight_ = false;
    if (accepted == false) {
        // The page was loaded afresh since it was last sent members: send the
        // same events again, whole.
        writer_.forget();
        std::lock_guard lock(mutex_);
        pending_.put_back(std::move(sent_));
    } else if (!accepted) {
        // The script did not run (no page, or not ours yet): what it sent is
        // lost, and what the page keeps is not known.
        writer_.forget();
    }
    sent_.clear();
    flush();
}

void PageEventSink::flush() {
    DeliveryWriter::Events taken;
    {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        // One delivery at a time; the completion flushes what came meanwhile.
        if (in_flight_) return;
        taken = pending_.take_events();
    }
    if (taken.empty() || view_ == nullptr) return;
    // Written out here, off the senders' threads and outside the lock.
    std::string script = writer_.script(taken);
    in_flight_ = true;
    sent_ = std::move(taken);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_delivered,
                                        new std::weak_ptr<PageEventSink>(weak_from_this()));
}

}  // namespace velmora::gui::window
