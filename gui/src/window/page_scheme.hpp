#pragma once
// The page's own URI scheme: serves the embedded page assets from one fixed
// host, under the content security policy, and nothing else.

#include <string_view>

#include <webkit2/webkit2.h>

namespace velmora::gui::window {

inline constexpr const char* kPageScheme = "velmora";
inline constexpr const char* kPageHost = "app";
inline constexpr const char* kPageEntryUri = "velmora://app/index.html";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

// True when `uri` is on the page's scheme and host (no user info, no port).
bool is_page_uri(const char* uri);

// Content type sent for an asset path, by its extension.
const char* content_type_for(std::string_view path);

void register_page_scheme(WebKitWebContext* context);

}  // namespace velmora::gui::window
