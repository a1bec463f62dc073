/*
 * Makes the six-digit pairing code, hashes it with a fixed 12-byte label into a 32-byte key, and
 * seals or opens a text under that key with AES-256-GCM through OpenSSL's EVP interface.
 * encrypt_data and decrypt_data both get the key from sas_digest, build a context with gcm_context
 * and stream data through cipher_update, so the nonce, tag and key handling match on both sides.
 * The sealed form is the nonce, then the ciphertext, then the tag, written as lower-case hex.
 * decrypt_data undoes that with hex_decode, and after the tag verifies it requires the opened
 * bytes to pass utf8_error. quoted_char serves only hex_decode's error text.
 */
#include "commands/pairing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/random_bytes.h"
#include "core/text.h"

namespace vobrent::commands {

namespace {

// GCM's usual 96-bit nonce; gcm_context sets the IV length to this explicitly rather than relying
// on the cipher's default.
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
// One past the largest code; generate_sas reduces each accepted draw modulo this, which gives at
// most six decimal digits.
constexpr std::uint32_t SAS_RANGE = 1'000'000;
// The largest plaintext the cipher takes in one message.
constexpr std::uint64_t MAX_PLAINTEXT_BYTES = std::uint64_t{1} << 36;
// EVP updates take an int length; longer inputs go in pieces.
constexpr std::size_t UPDATE_PIECE = std::size_t{1} << 30;
// The cipher reports no detail beyond failure, so that a wrong code and altered data look alike.
constexpr const char* CIPHER_ERROR = "aead error";

// Kept in two pieces so that the label never appears in the binary as one string.
constexpr char LABEL_HEAD[] = "vobrent.";
constexpr char LABEL_TAIL[] = "pair";
// Together the two pieces are 12 bytes, matching the space sas_digest reserves before the code.
static_assert(sizeof LABEL_HEAD - 1 == 8 && sizeof LABEL_TAIL - 1 == 4);

// Lets unique_ptr release the EVP context on every return path, including the early failures in
// encrypt_data and decrypt_data.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes unsigned char pointers; this reinterprets the view's bytes in place without
// copying them.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Feeds `in` through the context in pieces that fit an int; `out` has room for all of it.
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, unsigned char* out) {
  // Each piece is at most 2^30 bytes, so the cast to int cannot overflow; a 3 GiB input goes in as
  // three pieces of 1 GiB.
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), UPDATE_PIECE);
    int written = 0;
    const int ok = encrypt
                       ? EVP_EncryptUpdate(ctx, out, &written, bytes_of(in), static_cast<int>(n))
                       : EVP_DecryptUpdate(ctx, out, &written, bytes_of(in), static_cast<int>(n));
    if (ok != 1) return false;
    // Advances by the count the cipher reports as written, not by n, so the next piece lands right
    // after the last output.
    out += written;
    in.remove_prefix(n);
  }
  return true;
}

// Two-step setup: the first init picks the cipher so that the IV length can be set, and the second
// supplies key and nonce. The nonce is read from the first 12 bytes at `nonce`. Any failure gives
// null, which callers report as the generic cipher error.
CipherCtx gcm_context(bool encrypt, const std::array<std::uint8_t, 32>& key,
                      const unsigned char* nonce) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // The encrypt and decrypt init functions share a signature, so one pointer serves both
  // directions.
  const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return nullptr;
  }
  return ctx;
}

// The byte read as the character with that code, quoted and escaped for an error message:
// '\n', '\'', '\u{7f}', 'é'.
std::string quoted_char(unsigned char b) {
  std::string inner;
  switch (b) {
    case '\0':
      inner = "\\0";
      break;
    case '\t':
      inner = "\\t";
      break;
    case '\r':
      inner = "\\r";
      break;
    case '\n':
      inner = "\\n";
      break;
    case '\'':
      inner = "\\'";
      break;
    case '\\':
      inner = "\\\\";
      break;
    default:
      // Printable ASCII stands as itself: 0x41 gives 'A'.
      if (b >= 0x20 && b < 0x7F) {
        inner = std::string(1, static_cast<char>(b));
      } else if (b <= 0xA0 || b == 0xAD) {  // controls, no-break space and soft hyphen
        inner = "\\u{";
        // The hex digits are written without leading zeros.
        if (b >= 0x10) inner += hex_digit(b >> 4);
        inner += hex_digit(b);
        inner += "}";
      } else {  // U+00A1..U+00FF in UTF-8
        // The two-byte UTF-8 form of code point b: 0xE9 gives 0xC3 0xA9, which shows as 'é'.
        inner = {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
      }
  }
  return "'" + inner + "'";
}

}  // namespace

std::string generate_sas() {
  // Draws above the largest multiple of the range are redrawn, so every code is equally likely.
  constexpr std::uint64_t span = std::uint64_t{1} << 32;
  // 2^32 mod 1,000,000 is 967,296, so limit is 4,294,000,000; draws at or above it, about 1 in
  // 4,440, are redrawn.
  constexpr std::uint64_t limit = span - span % SAS_RANGE;
  std::uint32_t v = 0;
  do {
    unsigned char b[4];
    random_bytes(b, sizeof b);
    // Big-endian assembly of the four random bytes into one 32-bit value.
    v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  } while (v >= limit);
  std::string digits = std::to_string(v % SAS_RANGE);
  // Zeros are padded on the left: a draw of 4217 becomes "004217".
  return std::string(6 - digits.size(), '0') + digits;
}

std::array<std::uint8_t, 32> sas_digest(std::string_view sas) {
  std::string input;
  input.reserve(12 + sas.size());
  // The code's bytes are appended exactly as given, so "012345" and " 012345" give different keys.
  input.append(LABEL_HEAD).append(LABEL_TAIL).append(sas);
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string derive_key_from_sas(std::string_view sas) {
  const auto key = sas_digest(sas);
  // The same 32 bytes that encrypt_data and decrypt_data use as the key, shown as 64 lower-case
  // hex characters.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<std::string> encrypt_data(std::string_view sas, std::string_view plaintext) {
  // Every encryption failure, the size limit included, gets this same text.
  const auto fail = [] { return make_error(format_text("加密失败: {}", CIPHER_ERROR)); };
  // Checked before the output buffer below is allocated.
  if (plaintext.size() > MAX_PLAINTEXT_BYTES) return fail();
  const auto key = sas_digest(sas);
  // One buffer holding the nonce, the ciphertext and the tag; a 5-byte text gives 33 bytes, or 66
  // hex characters.
  std::string sealed(NONCE_BYTES + plaintext.size() + TAG_BYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // A fresh random nonce for each call, written straight into the output so that it travels with
  // the ciphertext.
  random_bytes(out, NONCE_BYTES);
  CipherCtx ctx = gcm_context(true, key, out);
  int tail = 0;
  // GCM's final step emits no more ciphertext, so the tag can be fetched into the 16 bytes right
  // after the ciphertext.
  if (!ctx || !cipher_update(ctx.get(), true, plaintext, out + NONCE_BYTES) ||
      EVP_EncryptFinal_ex(ctx.get(), out + NONCE_BYTES + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES,
                          out + NONCE_BYTES + plaintext.size()) != 1) {
    return fail();
  }
  return hex_lower(sealed);
}

Result<std::string> decrypt_data(std::string_view sas, std::string_view ciphertext_hex) {
  const auto key = sas_digest(sas);
  auto raw = hex_decode(ciphertext_hex);
  if (!raw) return make_error(format_text("hex 解码失败: {}", raw.error()));
  const std::string_view sealed = *raw;
  // Input shorter than a nonce gets its own message; input with a nonce but too short for a tag,
  // for example 20 bytes, falls to the generic cipher error.
  if (sealed.size() < NONCE_BYTES) return make_error("密文太短");
  const auto fail = [] { return make_error(format_text("解密失败: {}", CIPHER_ERROR)); };
  if (sealed.size() < NONCE_BYTES + TAG_BYTES) return fail();

  // Everything between the 12-byte nonce and the 16-byte tag; exactly 28 bytes give an empty body.
  const std::string_view body = sealed.substr(NONCE_BYTES, sealed.size() - NONCE_BYTES - TAG_BYTES);
  // A copy, because the tag control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - TAG_BYTES));
  std::string plain(body.size(), '\0');
  CipherCtx ctx = gcm_context(false, key, bytes_of(sealed));
  int tail = 0;
  // GCM writes the plaintext as it goes, but it is handed out only after the tag has verified.
  if (!ctx ||
      !cipher_update(ctx.get(), false, body, reinterpret_cast<unsigned char*>(plain.data())) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &tail) != 1) {
    return fail();
  }
  // Runs only after the tag has verified: the opened bytes must also be UTF-8 text.
  if (auto bad = utf8_error(plain)) return make_error(format_text("utf-8 解码失败: {}", *bad));
  return plain;
}

Result<std::string> hex_decode(std::string_view text) {
  // Length is checked before any character, so "zz1" reports the odd count and not the 'z'.
  if (text.size() % 2 != 0) return make_error("Odd number of digits");
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = hex_digit_value(text[i]);
    if (v < 0) {
      // The position counts input characters, not output bytes.
      return make_error(format_text("Invalid character {} at position {}", quoted_char(c), i));
    }
    // An even index stores the high nibble and the odd one ORs in the low nibble: "4a" gives 0x40
    // and then 0x4A.
    out[i / 2] = static_cast<char>(i % 2 == 0 ? v << 4 : (out[i / 2] | v));
  }
  return out;
}

// Walks the input by lead bytes: ASCII advances one byte, and any other lead advances by its width
// once its continuation bytes have passed.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = bytes_of(s);
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const auto invalid = [&](std::size_t len) {
      return format_text("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    const auto incomplete = [&] {
      return format_text("incomplete utf-8 byte sequence from index {}", i);
    };
    // 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence; C0 and C1 could only start overlong
    // two-byte forms.
    const std::size_t width = (c >= 0xC2 && c <= 0xDF)   ? 2
                              : (c >= 0xE0 && c <= 0xEF) ? 3
                              : (c >= 0xF0 && c <= 0xF4) ? 4
                                                         : 0;
    if (width == 0) return invalid(1);
    // A lead byte at the very end is reported as incomplete, not invalid.
    if (i + 1 >= n) return incomplete();
    // The second byte's range rules out overlong forms, surrogates and values above U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    // E0 80 would begin an overlong form, so E0 needs a second byte of at least A0; ED A0 would
    // begin a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    // A bad second byte is reported as a one-byte invalid sequence, whatever width the lead
    // announced.
    if (p[i + 1] < lo || p[i + 1] > hi) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      // The reported length is k, the bytes that were good before this one: F0 90 41 gives an
      // invalid sequence of 2 bytes.
      if ((p[i + k] & 0xC0) != 0x80) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace vobrent::commands
