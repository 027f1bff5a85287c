#pragma once
// Hands work to the GTK main loop from any thread.

#include <functional>

namespace velmora::gui::window {

// Queues `fn` on the default main context; it always runs on the thread that
// runs the main loop, never on the caller's thread, even when the loop is not
// currently iterating (g_main_context_invoke would then run it in place).
void run_on_main(std::function<void()> fn);

}  // namespace velmora::gui::window
