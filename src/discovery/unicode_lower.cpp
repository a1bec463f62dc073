/*
 * Lower-cases UTF-8 text. Pure ASCII takes a byte-by-byte path that shifts only A to Z. Any other
 * text is first decoded into code points, each bad byte becoming kInvalid with the byte kept in
 * raw at the same index. Each code point is then mapped and re-encoded: bad bytes are copied back,
 * U+0130 becomes two code points, and capital sigma depends on its neighbours through ends_word.
 * Everything else goes through lower_single's run table.
 */
#include "discovery/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/text.h"

namespace vobrent::discovery {

namespace {

// Maps the code points first, first+step, ... up to last by adding delta. kLowerRuns must be
// sorted by first for the binary search.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::uint8_t step;  // 1, or 2 for alternating upper/lower pairs
  std::int32_t delta;
};

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "discovery/unicode_lower_table.inc"

constexpr char32_t kInvalid = 0xFFFFFFFF;  // stands for one byte that is not valid UTF-8
constexpr char32_t kCapitalSigma = 0x3A3;

template <size_t N>
bool in_ranges(const CodePointRange (&table)[N], char32_t c) {
  // The last range starting at or before c is the only one that can hold it. For example, with
  // ranges {0x10,0x20} and {0x30,0x40}, c=0x25 lands on the first range and fails the last check.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

char32_t lower_single(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& r = *std::prev(it);
  // With step 2 and first 0x100, c=0x101 leaves remainder 1, so it is returned unchanged.
  if (c > r.last || (c - r.first) % r.step != 0) return c;
  // The 64-bit sum keeps a negative delta from wrapping before the cast back.
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_case_ignorable(char32_t c) {
  return c != kInvalid && in_ranges(kCaseIgnorable, c);
}
bool is_cased_letter(char32_t c) {
  return c != kInvalid && in_ranges(kCasedNotIgnorable, c);
}

// Final_Sigma: a cased letter before it and none after it, case-ignorable characters skipped.
bool ends_word(const std::vector<char32_t>& cps, size_t at) {
  size_t j = at;
  while (j > 0 && is_case_ignorable(cps[j - 1]))
    --j;
  if (j == 0 || !is_cased_letter(cps[j - 1])) return false;
  size_t k = at + 1;
  while (k < cps.size() && is_case_ignorable(cps[k]))
    ++k;
  return k == cps.size() || !is_cased_letter(cps[k]);
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // No byte has its top bit set, so each byte is a whole code point.
  if (std::all_of(text.begin(), text.end(), [](char ch) { return (ch & 0x80) == 0; })) {
    for (char ch : text)
      out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    return out;
  }
  std::vector<char32_t> cps;
  std::vector<unsigned char> raw;  // the byte behind each kInvalid
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t n = decode_utf8(text, i, c);
    cps.push_back(n == 0 ? kInvalid : c);
    // This is the first byte at i. It is read only when the sequence was rejected.
    raw.push_back(static_cast<unsigned char>(text[i]));
    i += n == 0 ? 1 : n;  // a byte that is not valid UTF-8 stands alone
  }
  for (size_t n = 0; n < cps.size(); ++n) {
    const char32_t c = cps[n];
    if (c == kInvalid) {
      out += static_cast<char>(raw[n]);
    } else if (c == 0x130) {
      out += "i\xCC\x87";  // U+0069 U+0307
    } else if (c == kCapitalSigma) {
      // In "ΟΔΟΣ" the Σ follows the cased Ο and nothing follows it, so it becomes U+03C2.
      encode(ends_word(cps, n) ? 0x3C2 : 0x3C3, out);
    } else {
      encode(lower_single(c), out);
    }
  }
  return out;
}

}  // namespace vobrent::discovery
