/*
 * Fills buffers from the kernel with getrandom until every byte is written. Compares buffers by
 * ORing the differences of all n bytes.
 */
#include "infra/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace velmora::crypto {

void random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no secure random source");
    }
    // getrandom may return fewer bytes than asked for, so skip past those and ask again for the
    // rest.
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

bool equal_constant_time(const void* a, const void* b, std::size_t n) {
  // volatile: the compiler may not end the loop at the first difference.
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

}  // namespace velmora::crypto
