#include "window/window_control.hpp"

#include "window/main_thread.hpp"

namespace velmora::gui::window {

GtkWindowControl::GtkWindowControl(GtkWindow* window) { g_weak_ref_init(&window_, window); }

GtkWindowControl::~GtkWindowControl() { g_weak_ref_clear(&window_); }

void GtkWindowControl::close() {
    auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&window_));
    if (window == nullptr) return;
    // The reference taken above travels with the task and is dropped on the
    // main thread.
    run_on_main([window] {
        gtk_window_close(window);
        g_object_unref(window);
    });
}

}  // namespace velmora::gui::window
