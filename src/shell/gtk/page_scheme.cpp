// app://localhost serves the embedded page; every answer carries the page's security policy.
#include <libsoup/soup.h>

#include <string>

#include "shell/gtk/gtk_app.h"
#include "shell/gtk/navigation_policy.h"
#include "shell/page_assets.h"

namespace vobrent::shell::gtk {

namespace {

constexpr const char* SCHEME = "app";

// These types get a charset in the Content-Type header; binary types keep their bare MIME type.
bool is_text(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/javascript" ||
         mime == "application/json" || mime == "image/svg+xml";
}

// WebKit refuses a stylesheet whose content type carries a charset, so the charset goes into the
// header only.
SoupMessageHeaders* response_headers(const std::string& mime) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", PAGE_CSP);
  const std::string type = is_text(mime) ? mime + "; charset=utf-8" : mime;
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  return headers;
}

GInputStream* body_stream(std::string body) {
  // The body moves to the heap and is freed by the GBytes free function when the last reference
  // drops, so the stream reads it without a copy.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The memory stream holds its own reference to the bytes, so this one can go.
  g_bytes_unref(bytes);
  return stream;
}

void finish(WebKitURISchemeRequest* request, int status, PageAsset asset) {
  // The length is read before the body is moved out, because the moved-from string may be empty.
  const auto length = static_cast<gint64>(asset.body.size());
  GInputStream* stream = body_stream(std::move(asset.body));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.mime_type.c_str());
  // The response takes ownership of the headers built by response_headers(), so they are not freed
  // here.
  webkit_uri_scheme_response_set_http_headers(response, response_headers(asset.mime_type));
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's references once the request has been finished.
  g_object_unref(response);
  g_object_unref(stream);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageAsset> asset;
  // The asset is looked up only when is_page_uri() accepts the whole URI. Any other URI, and a
  // null path, get the 404, which still carries the security policy and a text/plain charset.
  if (is_page_uri(uri) && path != nullptr) asset = find_page_asset(path);
  if (asset) {
    finish(request, 200, std::move(*asset));
  } else {
    finish(request, 404, PageAsset{"text/plain", "Not Found"});
  }
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  // Every app: request goes to on_page_request, with no user data and no destroy notify.
  webkit_web_context_register_uri_scheme(context, SCHEME, on_page_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure context: the page uses crypto.randomUUID and module scripts.
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
}

}  // namespace vobrent::shell::gtk
