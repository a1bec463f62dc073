/*
 * Byte-string text helpers: positional "{}" substitution and a strict UTF-8 decoder that
 * validation, truncation, repair and trimming build on. Also ASCII case-insensitive comparison,
 * hex digits and a check for a leading byte-order mark or NUL byte.
 */
#include "core/text.h"

#include <algorithm>

namespace vobrent {

// Replaces each "{}" with the next argument in order. Once the arguments run out, later "{}" are
// copied literally, and surplus arguments are ignored. There is no escaping: "{{}" yields "{"
// followed by the first argument.
std::string detail::substitute(std::string_view pattern, const std::string* args, size_t count) {
  std::string out;
  out.reserve(pattern.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < count) {
      out += args[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Decodes one code point at i, which must be below s.size(). It returns the sequence length, or 0
// for a bad lead byte, a truncated or broken sequence, an overlong form, a surrogate or a value
// above U+10FFFF. For example, C0 80 decodes to 0, below the minimum 0x80, and is refused.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  size_t end = 0;
  while (end < s.size()) {
    char32_t cp;
    // An undecodable byte counts as one byte so the scan always advances. A sequence that would
    // cross max_bytes is left out whole, so the prefix never splits a valid code point.
    const size_t n = std::max<size_t>(decode_utf8(s, end, cp), 1);
    if (end + n > max_bytes) break;
    end += n;
  }
  return s.substr(0, end);
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is copied unchanged without the per-byte pass.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    if (const size_t n = decode_utf8(bytes, i, cp); n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // Each undecodable lead byte becomes one U+FFFD. The continuation bytes after it are skipped,
    // so a broken sequence yields a single replacement rather than one per byte.
    out += "\xEF\xBF\xBD";
    ++i;
    while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80)
      ++i;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the spaces U+2000 through U+200A.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim_unicode_white_space(std::string_view s) {
  size_t begin = 0, end = s.size();
  // leading
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = decode_utf8(s, i, cp);
    // The leading trim stops at the first undecodable byte, which is kept.
    if (n == 0 || !is_unicode_white_space(cp)) break;
    i += n;
    begin = i;
  }
  // trailing: walk forward and remember where the last non-blank code point ended
  size_t last_end = begin;
  for (size_t i = begin; i < s.size();) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    // Undecodable bytes count as non-blank, so trailing bytes that cannot be decoded are kept, not
    // trimmed.
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    if (!is_unicode_white_space(cp)) last_end = i;
  }
  end = last_end;
  return std::string(s.substr(begin, end - begin));
}

bool is_blank(std::string_view s) {
  return trim_unicode_white_space(s).empty();
}

namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Only ASCII letters fold. Any other byte, including non-ASCII, must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignoring_case(s.substr(0, prefix.size()), prefix);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // Two characters per byte, high nibble first.
    out += hex_digit(b >> 4);
    out += hex_digit(b);
  }
  return out;
}

// Returns 0 for a leading UTF-8 byte-order mark, else the offset of the first NUL byte, else
// nothing.
std::optional<std::size_t> json_misread_offset(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return 0;
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) return nul;
  return std::nullopt;
}

}  // namespace vobrent
