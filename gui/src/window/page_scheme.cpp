/*
 * Answers requests on the page's scheme from registered GResource data. A request passes three
 * gates in turn: its URI must match the scheme and host, its path must consist of plain segments,
 * and the resource must exist; failing one of them gives a 404. Both outcomes go through one
 * responder, so the 404 carries the same security headers as an asset. The scheme has to be
 * registered on the web context before a view loads the page.
 */
#include "window/page_scheme.hpp"

#include <string>

#include <gio/gio.h>
#include <libsoup/soup.h>

namespace velmora::gui::window {
namespace {

// Only this prefix of the embedded resources is reachable from the page.
constexpr std::string_view kPageResourcePrefix = "/com/tarnwick/velmora/page";

// The size test must come first: for a shorter string the subtraction would wrap and substr would
// throw.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A request path that may name an asset: absolute, plain segments only.
bool is_plain_path(std::string_view path) {
    if (path.size() < 2 || path.front() != '/') return false;
    std::size_t start = 1;
    // The bound is inclusive to catch a trailing slash: in "/a/" start reaches 3, the path's size,
    // and the empty last segment is refused.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(start, end - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        for (char c : seg) {
            bool ok = g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_';
            if (!ok) return false;
        }
        start = end + 1;
    }
    return true;
}

// Borrows body: the stream takes its own reference, so the caller still releases the one it holds.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason, GBytes* body,
             const char* content_type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    // WebKit ignores set_content_type once explicit headers are given, so the
    // content type travels in the same header set as the policy.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request) {
    // Static storage because the GBytes points at the array without copying it; the length, 9,
    // leaves out the terminating zero.
    static constexpr char kBody[] = "Not Found";
    GBytes* body = g_bytes_new_static(kBody, sizeof kBody - 1);
    respond(request, 404, "Not Found", body, "text/plain; charset=utf-8");
    g_bytes_unref(body);
}

void handle_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    // is_page_uri parses the URI again for itself; the parse above is kept only to supply the
    // path.
    if (parsed == nullptr || !is_page_uri(uri)) {
        if (parsed) g_uri_unref(parsed);
        not_found(request);
        return;
    }
    // The path stays percent-encoded: an escaped character is simply not a
    // name we carry.
    std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    if (!is_plain_path(path)) {
        not_found(request);
        return;
    }
    // The path brings its own leading slash, so the prefix must not end in one.
    std::string resource = std::string(kPageResourcePrefix) + path;
    GBytes* data = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (data == nullptr) {
        not_found(request);
        return;
    }
    respond(request, 200, "OK", data, content_type_for(path));
    g_bytes_unref(data);
}

}  // namespace

bool is_page_uri(const char* uri) {
    if (uri == nullptr) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (parsed == nullptr) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    bool ok = scheme != nullptr && g_ascii_strcasecmp(scheme, kPageScheme) == 0 &&
              host != nullptr && g_ascii_strcasecmp(host, kPageHost) == 0 &&
              g_uri_get_userinfo(parsed) == nullptr && g_uri_get_port(parsed) == -1;
    g_uri_unref(parsed);
    return ok;
}

// The match is case-sensitive, and an unknown ending gets the generic binary type, which nosniff
// keeps the engine from second-guessing.
const char* content_type_for(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html; charset=utf-8";
    if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
    if (ends_with(path, ".css")) return "text/css; charset=utf-8";
    if (ends_with(path, ".json")) return "application/json";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".ico")) return "image/x-icon";
    return "application/octet-stream";
}

void register_page_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kPageScheme, handle_request, nullptr, nullptr);
}

}  // namespace velmora::gui::window
