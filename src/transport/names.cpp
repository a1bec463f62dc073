#include "transport/names.h"

#include <optional>
#include <system_error>
#include <vector>

#include "core/folders.h"
#include "core/text.h"
#include "settings/settings.h"
#include "transport/file_hash.h"

namespace vobrent::transport {

namespace {

bool is_sep(char c) {
  return c == '/' || c == '\\';
}
bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length of the next component starting at `i` (up to the next separator).
size_t component_end(std::string_view s, size_t i) {
  while (i < s.size() && !is_sep(s[i]))
    ++i;
  return i;
}

// Bytes taken by a leading Windows prefix: "C:", "\\server\share", "\\?\...", "\\.\device".
size_t windows_prefix_length(std::string_view s) {
  if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':') return 2;
  if (s.size() < 2 || !is_sep(s[0]) || !is_sep(s[1])) return 0;
  const size_t after = 2;
  const bool verbatim =
      s.size() >= 4 && s[2] == '?' && s[3] == '\\' && s[0] == '\\' && s[1] == '\\';
  if (verbatim) {
    size_t i = 4;
    if (s.substr(i, 4) == "UNC\\") {
      i = component_end(s, i + 4);                    // server
      if (i < s.size()) i = component_end(s, i + 1);  // share
      return i;
    }
    if (s.size() >= i + 2 && is_ascii_letter(s[i]) && s[i + 1] == ':') return i + 2;
    return component_end(s, i);
  }
  if (s.size() >= 4 && s[2] == '.' && is_sep(s[3])) return component_end(s, 4);
  const size_t server_end = component_end(s, after);
  if (server_end == after || server_end >= s.size()) return 0;
  const size_t share_end = component_end(s, server_end + 1);
  if (share_end == server_end + 1) return 0;
  return share_end;
}

// The last component of `name` read as a Windows path; none for "..", or when nothing is left.
std::optional<std::string_view> last_windows_component(std::string_view name) {
  std::string_view rest = name.substr(windows_prefix_length(name));
  std::optional<std::string_view> last;
  size_t i = 0;
  while (i <= rest.size()) {
    const size_t end = component_end(rest, i);
    const std::string_view comp = rest.substr(i, end - i);
    if (!comp.empty() && comp != ".") last = comp;
    i = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// The marks and embeddings that reorder the characters around them (Unicode's Bidi_Control):
// "invoice\u202Efdp.sh" would show as "invoicehs.pdf" in the prompt and the history while the file
// keeps its real type.
bool is_direction_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Without control characters and direction controls.
std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) n = 1, cp = 0xFFFD;  // callers pass valid UTF-8
    if (!is_control(cp) && !is_direction_control(cp)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string shorten_keeping_extension(const std::string& s) {
  std::string suffix;
  const size_t dot = s.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 < s.size()) suffix = s.substr(dot);
  if (suffix.size() > MAX_FILE_NAME_BYTES) suffix.clear();  // no room for any stem: cut it all
  const size_t keep = MAX_FILE_NAME_BYTES - suffix.size();
  std::string out(utf8_prefix(s, keep));
  out += suffix;
  if (out.empty()) out = utf8_prefix(s, MAX_FILE_NAME_BYTES);
  return out;
}

bool exists_for_placement(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  const std::string text = lossy_utf8(name);
  const auto last = last_windows_component(text);
  if (!last) return std::string(DEFAULT_FILE_NAME);
  std::string s = trim_unicode_white_space(without_controls(*last));
  // A name with the partial files' prefix would pass for another transfer's partial file, one
  // with the owner records' prefix for the record of whose a kept partial file is.
  if (s.empty() || s.starts_with(PARTIAL_FILE_PREFIX) || s.starts_with(OWNER_RECORD_PREFIX))
    return std::string(DEFAULT_FILE_NAME);
  if (s.size() <= MAX_FILE_NAME_BYTES) return s;
  return shorten_keeping_extension(s);
}

fs::path resolve_save_dir() {
  if (const auto s = settings::current_settings(); s && !is_blank(s->save_dir)) return s->save_dir;
  return folders::default_save_dir();
}

std::string partial_file_name(std::string_view mid, std::string_view safe_name) {
  const bool unsafe = mid.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
                      mid.find("..") != std::string_view::npos;
  std::string id = unsafe ? "~" + hash_hex(xxh3_of(mid)) : std::string(mid);
  std::string out(PARTIAL_FILE_PREFIX);
  out += id;
  out += '-';
  out += safe_name;
  return out;
}

fs::path partial_file_path(const fs::path& dir, std::string_view mid, std::string_view safe_name) {
  return dir / fs::path(partial_file_name(mid, safe_name));
}

StemExt split_stem_ext(std::string_view name) {
  if (name == "..") return {"", "", false};
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), "", false};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)), true};
}

fs::path unique_destination_path(const fs::path& dir, std::string_view safe_name) {
  fs::path candidate = dir / fs::path(std::string(safe_name));
  if (!exists_for_placement(candidate)) return candidate;
  StemExt parts = split_stem_ext(safe_name);
  if (parts.stem.empty()) parts.stem = "file";
  for (int n = 1; n <= UNIQUE_NAME_TRIES; ++n) {
    std::string leaf = parts.stem + " (" + std::to_string(n) + ")";
    if (!parts.ext.empty()) leaf += "." + parts.ext;
    candidate = dir / fs::path(leaf);
    if (!exists_for_placement(candidate)) return candidate;
  }
  return dir / fs::path("vobrent-" + hash_hex(xxh3_of(safe_name)) + ".bin");
}

std::string sent_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view comp = path.substr(i, end - i);
    if (!comp.empty() && comp != ".") last = comp;
    i = end + 1;
  }
  if (!last || *last == ".." || !is_valid_utf8(*last)) return std::string(DEFAULT_FILE_NAME);
  return std::string(*last);
}

}  // namespace vobrent::transport
