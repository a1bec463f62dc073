/*
 * Tests form-style query strings. decode_form must treat pluses, percent escapes, empty pairs and
 * valueless pairs as browsers do. encode_form is checked by exact output and by round trips
 * through decode_form. parse_upload_query and parse_status_query turn a query into a record or an
 * error, and a table pins down the exact error text for each refused query.
 */
#include "transport/form_query.h"

#include <gtest/gtest.h>

namespace vobrent::transport {
namespace {

TEST(FormDecoding, DecodesAsBrowsersDo) {
  // In this one string, '+' becomes a space while '%2B' is a literal plus, and the empty pair
  // between '&&' is dropped. A key with no '=' gets an empty value, malformed escapes stay as
  // written, only the first '=' splits, and an empty key is kept.
  const FormPairs p = decode_form("a=1+2%2B3&&b&c=%E4%BD%A0&d=%zz%4&e=x=y&=v&%FF=1");
  const FormPairs expected = {{"a", "1 2+3"}, {"b", ""}, {"c", "\xe4\xbd\xa0"}, {"d", "%zz%4"},
                              {"e", "x=y"},   {"", "v"}, {"\xef\xbf\xbd", "1"}};
  EXPECT_EQ(p, expected);
}

TEST(FormDecoding, RawCharactersOutsideUrlSyntaxAreAccepted) {
  const auto q = parse_status_query("mid=m1&name=photo[1] {x}|^.jpg");
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_EQ(q->name, "photo[1] {x}|^.jpg");
}

TEST(FormEncoding, KeepsOnlyTheUnreservedFormCharacters) {
  EXPECT_EQ(encode_form({{"mid", "a-b_c.d*"}, {"name", "我 的+&=/.txt"}}),
            "mid=a-b_c.d*&name=%E6%88%91+%E7%9A%84%2B%26%3D%2F.txt");
  // The round trips must bring back a space and a plus, a literal percent, non-ASCII bytes mixed
  // with URL delimiters, and punctuation outside the kept set.
  for (const std::string s : {"a b+c", "%41", "\xe4\xbd\xa0/x?y#z", "~!'()"}) {
    const FormPairs back = decode_form(encode_form({{"k", s}}));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].second, s);
  }
}

struct QueryCase {
  std::string query;
  std::string error;  // empty: parses
};

class UploadQueryParsing : public ::testing::TestWithParam<QueryCase> {};

TEST_P(UploadQueryParsing, RefusesWhatIsNotARecord) {
  const auto q = parse_upload_query(GetParam().query);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(q.ok()) << q.error();
  } else {
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), GetParam().error);
  }
}

// Unknown fields are ignored and order does not matter. An empty mid and a zero size are accepted.
// size takes the full unsigned 64-bit range: one past its top, a sign or empty text are all
// reported as an invalid digit. resume must be exactly lower-case true or false, and may appear
// once.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadQueryParsing,
    ::testing::Values(
        QueryCase{"mid=a&name=b&size=10&resume=true", ""},
        QueryCase{"size=10&name=b&mid=a&extra=1", ""}, QueryCase{"mid=&name=b&size=0", ""},
        QueryCase{"mid=a&name=b&size=18446744073709551615", ""},
        QueryCase{"name=b&size=1", "missing field `mid`"},
        QueryCase{"mid=a&mid=b&name=b&size=1", "duplicate field `mid`"},
        QueryCase{"mid=a&name=b&size=1&resume=false&resume=false", "duplicate field `resume`"},
        QueryCase{"mid=a&name=b&size=ten", "size: invalid digit found in string: \"ten\""},
        QueryCase{"mid=a&name=b&size=-1", "size: invalid digit found in string: \"-1\""},
        QueryCase{"mid=a&name=b&size=18446744073709551616",
                  "size: invalid digit found in string: \"18446744073709551616\""},
        QueryCase{"mid=a&name=b&size=", "size: invalid digit found in string: \"\""},
        QueryCase{"mid=a&name=b&size=1&resume=True",
                  "resume: provided string was not `true` or `false`: \"True\""},
        // A long value is quoted by its first 64 bytes, never in the middle of a character.
        QueryCase{"mid=a&name=b&size=" + std::string(60'000, '7') + "x",
                  "size: invalid digit found in string: \"" + std::string(64, '7') + "\""},
        QueryCase{"mid=a&name=b&size=" + std::string(63, '1') + "%C3%A9",
                  "size: invalid digit found in string: \"" + std::string(63, '1') + "\""},
        QueryCase{"mid=a&name=b&size=1&resume=" + std::string(1000, 'y'),
                  "resume: provided string was not `true` or `false`: \"" + std::string(64, 'y') +
                      "\""}));

TEST(UploadQueryParsing, ResumeDefaultsToFalse) {
  const auto q = parse_upload_query("mid=a&name=b&size=5");
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->resume);
  EXPECT_EQ(q->size, 5u);
}

}  // namespace
}  // namespace vobrent::transport
