/*
 * Decides each request from the URI's scheme or origin and how it was activated: new-window
 * requests can only leave to the system, same-window requests stay when on PAGE_ORIGIN, and other
 * targets leave only on a Ctrl- or Shift-click with the primary button or keyboard.
 */
#include "shell/gtk/navigation_policy.h"

#include <array>

#include "core/text.h"

namespace vobrent::shell::gtk {

namespace {

std::string_view scheme_of(std::string_view uri) {
  // Everything before the first colon; a URI without one has no scheme and matches none of the
  // list.
  const size_t colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view{} : uri.substr(0, colon);
}

// The primary button, or no button at all (a link activated from the keyboard).
bool primary_activation(const NavigationRequest& r) {
  return (r.mouse_button == 0 || r.mouse_button == 1) && !r.alt_or_meta;
}

}  // namespace

bool is_page_uri(std::string_view uri) {
  if (!starts_with_ignoring_case(uri, PAGE_ORIGIN)) return false;
  const std::string_view rest = uri.substr(PAGE_ORIGIN.size());
  // "app://localhost.example/" or "app://localhost:8080/" is another origin
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool opens_with_system(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> schemes = {"http", "https", "mailto", "tel"};
  const std::string_view scheme = scheme_of(uri);
  for (std::string_view s : schemes) {
    if (equals_ignoring_case(scheme, s)) return true;
  }
  return false;
}

NavigationVerdict decide_navigation(const NavigationRequest& r) {
  if (r.new_window) {
    return opens_with_system(r.uri) && primary_activation(r) ? NavigationVerdict::OpenWithSystem
                                                             : NavigationVerdict::Block;
  }
  if (is_page_uri(r.uri)) return NavigationVerdict::Allow;
  if (r.link_click && r.ctrl_or_shift && primary_activation(r) && opens_with_system(r.uri)) {
    return NavigationVerdict::OpenWithSystem;
  }
  return NavigationVerdict::Block;
}

}  // namespace vobrent::shell::gtk
