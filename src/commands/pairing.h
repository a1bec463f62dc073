// The pairing code: a random six-digit code that the page only shows (no other device sees or
// checks it), the key derived from it, and sealing and opening a text under that key
// (AES-256-GCM, hexadecimal), which no transfer uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vobrent::commands {

// A uniform draw from 0 to 999,999, as six digits with leading zeros.
std::string generate_sas();

// SHA-256 of the 12-byte pairing label followed by the code's bytes (the code is used as given).
std::array<std::uint8_t, 32> sas_digest(std::string_view sas);
std::string derive_key_from_sas(std::string_view sas);

// Lower-case hexadecimal of nonce (12) || ciphertext || tag (16).
Result<std::string> encrypt_data(std::string_view sas, std::string_view plaintext);
Result<std::string> decrypt_data(std::string_view sas, std::string_view ciphertext_hex);

// Accepts upper and lower case. Errors: "Odd number of digits",
// "Invalid character '{c}' at position {i}".
Result<std::string> hex_decode(std::string_view text);

// None for valid UTF-8, else "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace vobrent::commands
