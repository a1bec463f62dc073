// Unpredictable bytes for keys, nonces, codes and identities.
#pragma once

#include <cstddef>

namespace vobrent {

// Fills `out` with `n` bytes from OpenSSL's generator (one per thread, seeded from the operating
// system), or from the system's generator directly should OpenSSL's ever fail.
void random_bytes(unsigned char* out, std::size_t n);

}  // namespace vobrent
