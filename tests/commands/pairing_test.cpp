// The pairing code, its key, and sealing and opening a text under it.
#include <gtest/gtest.h>

#include <set>

#include "commands/command_support.h"
#include "commands/pairing.h"

namespace vobrent::testing {
namespace {

// Seals plaintext under the code through the encrypt_data command. It returns the hex text, or,
// after recording a failed expectation, an empty string.
std::string seal(FakeApp& app, const std::string& sas, const std::string& plaintext) {
  const Answer a = invoke(app, "encrypt_data", Json{{"sas", sas}, {"plaintext", plaintext}});
  EXPECT_TRUE(a.result) << a.text();
  return a.result ? a.result->get<std::string>() : "";
}

// Opens hex through decrypt_data and returns the answer in Answer::text form, so errors compare as
// plain text.
std::string open(FakeApp& app, const std::string& sas, const std::string& hex) {
  return invoke(app, "decrypt_data", Json{{"sas", sas}, {"ciphertextHex", hex}}).text();
}

TEST(Pairing, CodesAreSixDigits) {
  FakeApp app;
  std::set<std::string> seen;
  // Among 200 draws the test requires more than 190 distinct codes, so a fixed or mostly repeating
  // code fails.
  for (int i = 0; i < 200; ++i) {
    const Answer a = invoke(app, "generate_sas", R"({"ignored":true})");
    ASSERT_TRUE(a.result && a.result->is_string());
    const std::string code = a.result->get<std::string>();
    EXPECT_EQ(code.size(), 6u) << code;
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 190u);
}

// Expected digests: SHA-256 of "vobrent.pair" followed by the code, computed independently.
TEST(Pairing, TheKeyIsTheDigestOfLabelAndCode) {
  FakeApp app;
  EXPECT_EQ(invoke(app, "derive_key_from_sas", R"({"sas":"123456"})").text(),
            R"(ok:"15acb59620273d23c854628ec27f79a502dafb5d53a742900158d5bcbc2f0ae8")");
  // The key is answered as 64 lowercase hex characters, the 32-byte digest.
  EXPECT_EQ(commands::derive_key_from_sas("012345"),
            "ef4fdcf28f507a3edd9d25823fdf2ee20a00ef8a1bb247bb226dcf932b1f8e13");
  // The code is hashed as given, without trimming, so a leading or trailing space gives another
  // key.
  EXPECT_NE(commands::derive_key_from_sas(" 123456"), commands::derive_key_from_sas("123456"));
  EXPECT_NE(commands::derive_key_from_sas("123456 "), commands::derive_key_from_sas("123456"));
}

TEST(Pairing, SealedTextsOpenUnderTheSameCodeOnly) {
  FakeApp app;
  for (const std::string& text : {std::string(), std::string("hello"), std::string("你好，沃传 ✓"),
                                  std::string(100000, 'q')}) {
    const std::string a = seal(app, "482913", text);
    const std::string b = seal(app, "482913", text);
    // The hex is twice the sealed byte count, the plaintext plus 28 bytes. For "hello" that is 2 *
    // (5 + 28) = 66 characters.
    EXPECT_EQ(a.size(), 2 * (text.size() + 28));
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);  // a fresh nonce every time
    EXPECT_EQ(open(app, "482913", a), "ok:" + Json(text).dump());
    EXPECT_EQ(open(app, "482913", b), "ok:" + Json(text).dump());
    // A code one digit off fails authentication instead of yielding other text.
    EXPECT_EQ(open(app, "482914", a), "error:解密失败: aead error");
  }
  // Upper-casing the whole sealed hex must still open, so hex letters are accepted in either case.
  const std::string upper = [&] {
    std::string s = seal(app, "000001", "Upper");
    for (char& c : s)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  EXPECT_EQ(open(app, "000001", upper), R"(ok:"Upper")");
}

TEST(Pairing, EveryChangedDigitFailsTheTag) {
  FakeApp app;
  const std::string sealed = seal(app, "654321", "transfer");
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string altered = sealed;
    // Each digit is flipped between '0' and '1', so every position changes once and the tag check
    // must catch it wherever it lies in the sealed bytes.
    altered[i] = altered[i] == '0' ? '1' : '0';
    EXPECT_EQ(open(app, "654321", altered), "error:解密失败: aead error") << i;
  }
}

// Checks run in order: the hex length, then each character, then a minimum length, then the tag.
// 22 zeros decode to 11 bytes and are too short, while 24 zeros give 12 bytes, which reach
// decryption and fail it.
TEST(Pairing, BadSealedTextsGetTheirOwnTexts) {
  FakeApp app;
  const struct {
    std::string hex;
    std::string expected;
  } cases[] = {
      {"abc", "error:hex 解码失败: Odd number of digits"},
      {"zzz", "error:hex 解码失败: Odd number of digits"},  // length before characters
      {"zz", "error:hex 解码失败: Invalid character 'z' at position 0"},
      {"0g", "error:hex 解码失败: Invalid character 'g' at position 1"},
      {"00\n0", "error:hex 解码失败: Invalid character '\\n' at position 2"},
      {"0'", "error:hex 解码失败: Invalid character '\\'' at position 1"},
      {"\xc3\xa9", "error:hex 解码失败: Invalid character 'Ã' at position 0"},
      {"0\x7f", "error:hex 解码失败: Invalid character '\\u{7f}' at position 1"},
      {std::string(22, '0'), "error:密文太短"},
      {"", "error:密文太短"},
      {std::string(24, '0'), "error:解密失败: aead error"},
      {std::string(54, 'a'), "error:解密失败: aead error"},
      {std::string(56, 'a'), "error:解密失败: aead error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(open(app, "123456", c.hex), c.expected) << c.hex;
}

TEST(Pairing, OpenedBytesMustBeUtf8) {
  FakeApp app;
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"\xff", "error:utf-8 解码失败: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe6\x96", "error:utf-8 解码失败: incomplete utf-8 byte sequence from index 2"},
      {"a\xe6\x96x", "error:utf-8 解码失败: invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98x", "error:utf-8 解码失败: invalid utf-8 sequence of 3 bytes from index 0"},
      {"ok\xed\xa0\x80", "error:utf-8 解码失败: invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "error:utf-8 解码失败: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  // Each byte string is sealed directly, then opened through the command. The command must reject
  // bytes that are not UTF-8 and report where the bad sequence starts.
  for (const auto& c : cases) {
    const auto sealed = commands::encrypt_data("123456", c.bytes);  // any bytes, not only text
    ASSERT_TRUE(sealed);
    EXPECT_EQ(open(app, "123456", *sealed), c.expected);
  }
}

}  // namespace
}  // namespace vobrent::testing
