#include "window/app_window.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "window/automation.hpp"
#include "window/command_bridge.hpp"
#include "window/page_scheme.hpp"
#include "window/window_control.hpp"

namespace velmora::gui::window {
namespace {

constexpr const char* kIconResources[] = {
    "/com/tarnwick/velmora/native/icons/32x32.png",
    "/com/tarnwick/velmora/native/icons/128x128.png",
    "/com/tarnwick/velmora/native/icons/256x256.png",
};

void set_icons(GtkWindow* window) {
    GList* icons = nullptr;
    for (const char* path : kIconResources) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(path, nullptr)) {
            icons = g_list_append(icons, pixbuf);
        }
    }
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
}

// The page may go nowhere but its own scheme and host, and may open no windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            if (is_page_uri(webkit_uri_request_get_uri(request))) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// Shows the page's demo badge. A user style sheet is not subject to the
// page's content security policy and needs no script.
void reveal_demo_badge(WebKitUserContentManager* content) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "#demo-badge { display: inline-block !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Whether OpenGL here would be drawn by the processor: no GPU render node, or
// Mesa told to draw in software. Compositing the page through such OpenGL
// (llvmpipe) cost more than half a core at 100 updates a second; painting
// without it took under half of that (bench/README.md).
bool software_gl_only() {
    if (const char* sw = g_getenv("LIBGL_ALWAYS_SOFTWARE"); sw && *sw && std::string_view(sw) != "0") return true;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) return false;
    }
    return true;
}

// window.close() from the page and a WebDriver session's Close Window land here.
void on_view_close(WebKitWebView* view, gpointer) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(toplevel)) gtk_window_close(GTK_WINDOW(toplevel));
}

}  // namespace

void prepare_web_process_environment() {
    // Every collection a full one. The page drops DOM rows and delivery
    // scripts by the thousand a minute; the engine's young-generation
    // collections promote some of them, and once dead in the old generation
    // they keep their native memory until a full collection, which a small
    // JavaScript heap puts off for a quarter of an hour or more: at 100
    // updates a second the web process grew 8-10 MiB a minute, and stays flat
    // with this at a small cost in CPU (bench/README.md).
    g_setenv("JSC_useGenerationalGC", "false", FALSE);
}

std::string full_window_title(bool demo) {
    return fmt::format("velmora v{}{}", kDisplayVersion, demo ? " — DEMO" : "");
}

GtkWindow* open_main_window(GtkApplication* app, CommandDispatcher& dispatcher,
                            const std::shared_ptr<PageEventSink>& events, const WindowOptions& options) {
    GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_widget_set_name(GTK_WIDGET(window), kWindowLabel);
    gtk_window_set_role(window, kWindowLabel);
    gtk_window_set_title(window, "velmora");
    gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
    GdkGeometry geometry{};
    geometry.min_width = kMinWidth;
    geometry.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    set_icons(window);

    WebKitWebContext* context = webkit_web_context_get_default();
    register_page_scheme(context);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (options.demo) reveal_demo_badge(content);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (software_gl_only())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                              "web-context", context,
                                              "user-content-manager", content,
                                              "settings", settings,
                                              "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);

    install_command_bridge(content, view, dispatcher, std::make_shared<GtkWindowControl>(window));
    events->attach(view);
    if (options.automation) enable_automation(context, view);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, kPageEntryUri);

    // Start-up is complete: the command layer exists and the page is wired.
    gtk_window_set_title(window, full_window_title(options.demo).c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return window;
}

}  // namespace velmora::gui::window
