#include "core/ulid/ulid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace velmora {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void os_random(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string generate_ulid_at(std::uint64_t unix_ms) {
  // 128 bits: 48 of time, 80 of randomness, written as 26 five-bit digits (the top digit
  // carries only 3 bits).
  unsigned char bytes[16];
  for (int i = 5; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(unix_ms & 0xff);
    unix_ms >>= 8;
  }
  os_random(bytes + 6, 10);
  std::string out(26, '0');
  // Read the 128-bit value from the least significant end, five bits at a time.
  unsigned acc = 0;
  int bits = 0;
  int pos = 25;
  for (int i = 15; i >= 0 && pos >= 0; --i) {
    acc |= static_cast<unsigned>(bytes[i]) << bits;
    bits += 8;
    while (bits >= 5 && pos >= 0) {
      out[static_cast<std::size_t>(pos--)] = kAlphabet[acc & 31];
      acc >>= 5;
      bits -= 5;
    }
  }
  if (pos == 0) out[0] = kAlphabet[acc & 31];
  return out;
}

std::string generate_ulid() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return generate_ulid_at(static_cast<std::uint64_t>(ms));
}

}  // namespace velmora
