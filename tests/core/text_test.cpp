#include "core/text.h"

#include <gtest/gtest.h>

namespace vobrent {
namespace {

TEST(FormatText, FillsPlaceholdersInOrderAndLeavesExtrasAlone) {
  EXPECT_EQ(format_text("全部 IP 均不可达: {}", "timeout"), "全部 IP 均不可达: timeout");
  EXPECT_EQ(format_text("{} of {}", 3, std::string("x")), "3 of x");
  EXPECT_EQ(format_text("{} and {}", "one"), "one and {}");
  EXPECT_EQ(format_text("no placeholder", 1), "no placeholder");
  EXPECT_EQ(format_text("{}", "{}"), "{}");  // an argument is never expanded again
}

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"PC-01", true},
      {"我的电脑", true},
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE6\x88", false},          // truncated
      {"\xFF\xFEP\0C\0", false},    // UTF-16 with byte-order mark
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Trim, RemovesEveryUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_unicode_white_space(" PC "), "PC");
  EXPECT_EQ(trim_unicode_white_space("\u3000\u00A0My PC\t\n\u2003"), "My PC");
  EXPECT_EQ(trim_unicode_white_space("a\u3000b"), "a\u3000b");
  EXPECT_EQ(trim_unicode_white_space("\u200B"), "\u200B");  // zero-width space is not White_Space
  EXPECT_TRUE(is_blank("  \u3000 "));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" x "));
}

// Only ASCII letters fold: other bytes must match exactly, whatever the process's locale.
TEST(IgnoringCase, FoldsAsciiLettersOnly) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"HTTPS", "https", true}, {"100-Continue", "100-continue", true}, {"", "", true},
      {"Id", "id ", false},     {"\xC3\x89", "\xC3\xA9", false},  // É and é
      {"[", "{", false},  // one bit apart, as a letter's two cases are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(equals_ignoring_case(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
  EXPECT_TRUE(starts_with_ignoring_case("FILE:///tmp/a", "file://"));
  EXPECT_FALSE(starts_with_ignoring_case("file:/", "file://"));
}

// Every digit's value reads back from either case; bytes keep their leading zero.
TEST(Hex, DigitsOfBothCasesReadBackAndBytesKeepTwoDigits) {
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(hex_digit_value(hex_digit(v)), static_cast<int>(v));
    EXPECT_EQ(hex_digit_value(upper_hex_digit(v)), static_cast<int>(v));
    EXPECT_EQ(hex_digit(v + 16), hex_digit(v));  // only the low four bits count
  }
  EXPECT_EQ(upper_hex_digit(0xA), 'A');
  EXPECT_EQ(hex_digit(0xA), 'a');
  EXPECT_EQ(hex_lower(std::string_view("\x00\x0F\xA5\xFF", 4)), "000fa5ff");
  EXPECT_EQ(hex_digit_value('g'), -1);
}

// Each of these texts would read as the JSON value "{}" without the check.
TEST(JsonMisreadOffset, FindsALeadingByteOrderMarkAndTheFirstNulByte) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::optional<std::size_t> offset;
  } cases[] = {
      {"{}", std::nullopt},
      {" {\"a\": \"\\u0000\"}\n", std::nullopt},  // an escaped NUL is JSON
      {"\xEF\xBB\xBF{}", 0},
      {"\xEF\xBB\xBF{}\0", 0},
      {"{}\0garbage"s, 2},
      {"{}\n\0"s, 3},
      {"{}\0\0"s, 2},
      {"\0{}"s, 0},
      {"{} \xEF\xBB\xBF", std::nullopt},  // not at the start: the reader itself refuses it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_misread_offset(c.text), c.offset) << c.text;
  }
}

}  // namespace
}  // namespace vobrent
