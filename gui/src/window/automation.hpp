#pragma once
// WebKitWebDriver support: lets an end-to-end test drive the real window.

#include <webkit2/webkit2.h>

namespace velmora::gui::window {

// Allows automation on `context` and answers a session's request for a view
// with `view` (which must have been built as controlled by automation). The
// session reports "velmora" as its browser name.
void enable_automation(WebKitWebContext* context, WebKitWebView* view);

}  // namespace velmora::gui::window
