/*
 * Runs a callable once from a GLib idle source attached to the default main context; the source
 * owns the heap copy, and its destroy notify deletes it.
 */
#include "window/main_thread.hpp"

#include <glib.h>

namespace velmora::gui::window {

void run_on_main(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    // Lifts the source above the default idle priority.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace velmora::gui::window
