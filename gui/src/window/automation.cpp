/*
 * Lets an automation session work with the web view that is already open. The view's address sits
 * in a heap slot that serves as user data for both signal handlers: the one run at session start
 * names the program, then passes the same slot on to the one that answers view requests.
 */
#include "window/automation.hpp"

namespace velmora::gui::window {
namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    // The session drives the window that already exists; it gets no new one.
    return *static_cast<WebKitWebView**>(data);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "velmora");
    webkit_application_info_set_version(info, VELMORA_VERSION_MAJOR, VELMORA_VERSION_MINOR,
                                        VELMORA_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void enable_automation(WebKitWebContext* context, WebKitWebView* view) {
    // A weak slot, cleared when the view goes away.
    auto** slot = new WebKitWebView*(view);
    // GObject sets the slot to null when the view is finalized, so a later view request reads
    // null, not a stale address.
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(slot));
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started), slot,
                          [](gpointer data, GClosure*) {
                              auto** s = static_cast<WebKitWebView**>(data);
                              // With the view still alive, the registration must go before the
                              // slot is freed, or finalizing the view would write into freed
                              // memory.
                              if (*s != nullptr) {
                                  g_object_remove_weak_pointer(G_OBJECT(*s), reinterpret_cast<gpointer*>(s));
                              }
                              delete s;
                          },
                          GConnectFlags(0));
}

}  // namespace velmora::gui::window
