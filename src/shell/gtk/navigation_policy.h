// Where the web view may go: the page's own origin stays in the view, web, mail and telephone
// links that would open a new window go to the system, everything else is refused.
#pragma once

#include <string>
#include <string_view>

namespace vobrent::shell::gtk {

inline constexpr std::string_view PAGE_ORIGIN = "app://localhost";
inline constexpr const char* PAGE_ENTRY = "app://localhost/index.html";

enum class NavigationVerdict { Allow, Block, OpenWithSystem };

// What the view tells about one navigation request.
struct NavigationRequest {
  std::string uri;
  bool new_window = false;    // target "_blank", window.open
  bool link_click = false;    // the user activated a link
  unsigned mouse_button = 0;  // 0: none (keyboard, script), 1: primary, 2: middle, 3: secondary
  bool ctrl_or_shift = false;
  bool alt_or_meta = false;
};

// True for URIs of the page's own origin.
bool is_page_uri(std::string_view uri);
// True for http, https, mailto and tel URIs (scheme compared without case).
bool opens_with_system(std::string_view uri);

NavigationVerdict decide_navigation(const NavigationRequest& request);

}  // namespace vobrent::shell::gtk
