// The page, embedded in the binary at build time (brotli-compressed) and served to the web view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vobrent::shell {

struct PageAsset {
  std::string mime_type;  // bare MIME type, e.g. "text/css"
  std::string body;       // decompressed bytes
};

// "/index.html", "/assets/index-abc123.js", ...; "/" means "/index.html". None when unknown.
std::optional<PageAsset> find_page_asset(std::string_view path);

// The content security policy under which the page is served: everything from the page's own
// origin; inline styles; data URLs for images. The bridge is a script message handler, so no
// network channel beyond the origin is needed.
inline constexpr const char* PAGE_CSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'";

}  // namespace vobrent::shell
