/*
 * Fills buffers from the kernel generator with getrandom and encodes them as lower-case hex for
 * tokens.
 */
#include "lib/core/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace velmora::desktop {

void fill_random(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked, or fail with EINTR; both retry for the remainder.
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("secure random generator failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  fill_random(b.data(), b.size());
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(bytes * 2);
  for (unsigned char c : b) {
    // High nibble first: the byte 0xa7 becomes "a7".
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

}  // namespace velmora::desktop
