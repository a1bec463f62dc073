// Small text helpers shared by every module: "{}" templates, UTF-8 checks, white-space trimming.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace vobrent {

namespace detail {
template <class T>
std::string to_text(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else {
    std::ostringstream out;
    out << v;
    return out.str();
  }
}
std::string substitute(std::string_view pattern, const std::string* args, size_t count);
}  // namespace detail

// Replaces each "{}" of `pattern` in turn by the next argument; extra "{}" stay as they are.
// The program's messages are written with these placeholders, exactly as they read.
template <class... Args>
std::string format_text(std::string_view pattern, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(pattern);
  } else {
    const std::string texts[] = {detail::to_text(args)...};
    return detail::substitute(pattern, texts, sizeof...(Args));
  }
}

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// True for every code point that Unicode gives the White_Space property.
bool is_unicode_white_space(char32_t c);

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string trim_unicode_white_space(std::string_view s);

// True when the text is empty or consists of Unicode white space only.
bool is_blank(std::string_view s);

}  // namespace vobrent
