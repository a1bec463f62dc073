#include "shell/uri_list.h"

#include <optional>

#include "core/text.h"

namespace vobrent::shell {

namespace {

bool unreserved(unsigned char c) {
  // '/' counts as unreserved, so path separators stay literal instead of becoming "%2F".
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two characters after it: "a%2" fails, while "%41" passes because i + 2 is 2,
    // below the size 3.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The path of "file:///p" or "file://localhost/p"; none for anything else.
std::optional<std::string> local_path_of(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!starts_with_ignoring_case(uri, scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  if (uri.substr(0, 9) == "localhost") uri.remove_prefix(9);
  if (uri.empty() || uri[0] != '/') return std::nullopt;  // another host
  auto path = percent_decode(uri);
  // A decoded NUL, as from "%00", is rejected so the path can pass as a C string.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace

std::string file_uri_from_path(std::string_view path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble goes first, then the byte itself.
      out += upper_hex_digit(c >> 4);
      out += upper_hex_digit(c);
    }
  }
  return out;
}

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    // Trailing CR and spaces are trimmed so CRLF lists parse; blank and '#' comment lines are
    // skipped.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    auto path = local_path_of(line);
    // One bad entry empties the result, so callers never get a partial list; an empty list also
    // gives an empty result.
    if (!path) return {};
    paths.push_back(std::move(*path));
  }
  return paths;
}

std::string uri_list_from_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths)
    out += file_uri_from_path(p) + "\r\n";
  return out;
}

}  // namespace vobrent::shell
