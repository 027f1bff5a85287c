#pragma once
// Carries the page's invoke(command, args) calls to the command layer.

#include <memory>

#include <webkit2/webkit2.h>

#include "lib/seams.hpp"

namespace velmora::gui::window {

inline constexpr const char* kMessageHandlerName = "velmora";

// Registers the message handler on `manager` and injects the page's bridge
// script (top frame, document start). Calls are accepted only while `view`
// shows the app's own page. Commands run off the main thread; their answers
// are returned on the main thread. `dispatcher` must outlive `manager`.
void install_command_bridge(WebKitUserContentManager* manager, WebKitWebView* view,
                            CommandDispatcher& dispatcher, std::shared_ptr<WindowControl> window);

}  // namespace velmora::gui::window
