// Small text helpers shared by every module: "{}" templates, UTF-8 decoding and checks,
// white-space trimming, comparing without regard to case, hexadecimal digits, JSON text that the
// JSON reader misreads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Decodes the code point that starts at byte `i` (< s.size()) into `cp`; returns its length in
// bytes, or 0 when the bytes there are not well-formed UTF-8.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The longest beginning of valid UTF-8 text made of whole characters and at most `max_bytes`
// long. A byte that is not well-formed counts as one character.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);

// Valid UTF-8: each place where decoding fails, with the continuation bytes right after it,
// becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True for every code point that Unicode gives the White_Space property.
bool is_unicode_white_space(char32_t c);

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string trim_unicode_white_space(std::string_view s);

// True when the text is empty or consists of Unicode white space only.
bool is_blank(std::string_view s);

// True when `a` and `b` differ at most in the case of ASCII letters: the rule for URI schemes,
// HTTP header values, DNS-SD keys and log level names, whatever the process's locale.
bool equals_ignoring_case(std::string_view a, std::string_view b);
// True when `s` begins with `prefix`, the case of ASCII letters aside.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

// The lower-case hexadecimal digits in the order of their values.
inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// The lower-case hexadecimal digit for the low four bits of `value`.
constexpr char hex_digit(unsigned value) {
  return kHexDigits[value & 15];
}

// The same digit in upper case, as percent-encoding writes it.
constexpr char upper_hex_digit(unsigned value) {
  const char c = hex_digit(value);
  return c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Two lower-case hexadecimal digits for each byte.
std::string hex_lower(std::string_view bytes);

// The JSON reader takes a NUL byte for the end of its input and skips a UTF-8 byte-order mark at
// the start, so that "{}\0garbage" and "\xEF\xBB\xBF{}" would both read as "{}". Neither byte
// can stand in JSON text (a NUL not even inside a string), so a strict reader asks first: the
// offset of a leading byte-order mark or else of the first NUL byte; none when there is neither.
std::optional<std::size_t> json_misread_offset(std::string_view text);

}  // namespace vobrent
