#pragma once
// The program's one window: a GTK window holding the web view that shows the
// embedded page.

#include <memory>

#include <gtk/gtk.h>

#include "lib/seams.hpp"
#include "window/event_sink.hpp"

namespace velmora::gui::window {

inline constexpr const char* kWindowLabel = "main";
inline constexpr int kDefaultWidth = 1000;
inline constexpr int kDefaultHeight = 620;
inline constexpr int kMinWidth = 900;
inline constexpr int kMinHeight = 500;

struct WindowOptions {
    // Lets WebKitWebDriver drive the window (test automation only).
    bool automation = false;
    // A session against the local simulator (scripts/run's demo): the title
    // and a badge in the page say so, so it is never mistaken for a real account.
    bool demo = false;
};

// Sets what the web process inherits from this one (engine tuning; a value
// already in the environment is kept). Call before any thread starts and
// before the first window: it changes the environment.
void prepare_web_process_environment();

// Builds the window labelled "main" for `app`, wires the page's bridge to
// `dispatcher` and `events`, loads the page and shows the window. Main thread.
// `dispatcher` must outlive the window.
GtkWindow* open_main_window(GtkApplication* app, CommandDispatcher& dispatcher,
                            const std::shared_ptr<PageEventSink>& events, const WindowOptions& options);

// The title once start-up has completed: "velmora v<display version>", with
// " — DEMO" after it for a demo session.
std::string full_window_title(bool demo = false);

}  // namespace velmora::gui::window
