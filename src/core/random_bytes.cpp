/*
 * Fills a buffer from OpenSSL's RAND_bytes, falling back to std::random_device one draw per byte.
 */
#include "core/random_bytes.h"

#include <openssl/rand.h>

#include <random>

namespace vobrent {

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  std::random_device rd;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>(rd());
}

}  // namespace vobrent
