/*
 * Carries commands from the page's script to the dispatcher and sends each result back as the
 * reply to the message that asked for it. Installing the bridge connects the message handler,
 * registers its name and injects the script that runs at document start. For each message the
 * handler checks the page's address, extracts two strings and passes them on with a callback that
 * holds the pending reply. Whichever thread answers, the reply itself is completed through
 * run_on_main.
 */
#include "window/command_bridge.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include <gio/gio.h>

#include "window/main_thread.hpp"
#include "window/page_scheme.hpp"

namespace velmora::gui::window {
namespace {

constexpr const char* kBridgeScriptResource = "/com/tarnwick/velmora/native/bridge.js";

struct BridgeContext {
    WebKitWebView* view = nullptr;  // weak pointer
    CommandDispatcher* dispatcher = nullptr;
    std::shared_ptr<WindowControl> window;
};

// Runs when the signal connection is destroyed, which ends the context's life. The weak pointer's
// location is inside the context, so it is unregistered before the delete.
void free_context(gpointer data, GClosure*) {
    auto* ctx = static_cast<BridgeContext*>(data);
    if (ctx->view != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(ctx->view), reinterpret_cast<gpointer*>(&ctx->view));
    }
    delete ctx;
}

// One pending answer. The WebKit objects it holds are touched on the main
// thread only; a command that is dropped without an answer still gets one.
class PendingReply {
public:
    // Takes its own references, since the answer may come after the message handler has returned.
    // The task queued by post releases them.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
        : reply_(webkit_script_message_reply_ref(reply)),
          js_(JSC_CONTEXT(g_object_ref(js))) {}

    // Runs when the last copy of the callback is gone. The exchange returns false only if no
    // answer was given, so the page's request then fails with an error and is not left waiting.
    ~PendingReply() {
        if (!answered_.exchange(true)) {
            post(CommandResult(std::unexpected(std::string("Command was dropped"))));
        }
    }

    void answer(CommandResult result) {
        // The first answer wins and later ones are ignored; the atomic exchange decides this even
        // when two threads answer at once.
        if (answered_.exchange(true)) return;
        post(std::move(result));
    }

private:
    void post(CommandResult result) {
        // Moves both references into the task, which may outlive this object, as it can when
        // called from the destructor. The answered_ flag lets only one call get here, so the
        // pointers are never null.
        WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
        JSCContext* js = std::exchange(js_, nullptr);
        run_on_main([reply, js, result = std::move(result)] {
            if (result) {
                // Passing the length keeps any zero bytes within the result, whereas the error
                // text below ends at its first one.
                GBytes* bytes = g_bytes_new(result->data(), result->size());
                JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
                g_bytes_unref(bytes);
            } else {
                webkit_script_message_reply_return_error_message(reply, result.error().c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
    std::atomic<bool> answered_{false};
};

// Gives nothing when the property is missing or not a string: for {"args": 5}, "args" yields
// nullopt, while an empty string yields an empty value.
std::optional<std::string> string_member(JSCValue* object, const char* name) {
    JSCValue* member = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (member != nullptr && jsc_value_is_string(member)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(member);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // GBytes may return a null pointer for zero length, which must not reach the string
        // constructor.
        out.emplace(data != nullptr ? data : "", size);
        g_bytes_unref(bytes);
    }
    if (member != nullptr) g_object_unref(member);
    return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* ctx = static_cast<BridgeContext*>(data);
    // The address is read anew for every message, so the check applies to what the view shows now.
    // The null test comes first because the view may already be gone.
    if (ctx->view == nullptr || !is_page_uri(webkit_web_view_get_uri(ctx->view))) {
        // Only the app's own page may run commands.
        webkit_script_message_reply_return_error_message(reply, "Command refused: not the app's page");
        return TRUE;
    }
    std::optional<std::string> command;
    std::optional<std::string> args;
    if (jsc_value_is_object(message)) {
        command = string_member(message, "command");
        args = string_member(message, "args");
    }
    // Both members are required, so a command without arguments must still send "args" as a
    // string.
    if (!command || !args) {
        webkit_script_message_reply_return_error_message(reply, "Malformed command message");
        return TRUE;
    }
    // Copies of the callback share this one reply. The local pointer goes when the handler
    // returns, leaving the callback's copies to keep the reply alive.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    ctx->dispatcher->invoke(std::move(*command), std::move(*args), ctx->window,
                            [pending](CommandResult result) { pending->answer(std::move(result)); });
    return TRUE;
}

}  // namespace

void install_command_bridge(WebKitUserContentManager* manager, WebKitWebView* view,
                            CommandDispatcher& dispatcher, std::shared_ptr<WindowControl> window) {
    auto* ctx = new BridgeContext{view, &dispatcher, std::move(window)};
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&ctx->view));
    // Connected before the name is registered, so no message can arrive without a handler. The
    // signal detail after "::" must equal the registered name.
    g_signal_connect_data(manager,
                          (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
                          G_CALLBACK(on_message), ctx, free_context, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandlerName,
                                                                           nullptr);

    GBytes* source = g_resources_lookup_data(kBridgeScriptResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (source == nullptr) return;  // always embedded; nothing to inject otherwise
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(source, &size));
    // The copy adds the terminating zero that the script constructor relies on.
    std::string text(data, size);
    g_bytes_unref(source);
    WebKitUserScript* script = webkit_user_script_new(
        text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}  // namespace velmora::gui::window
