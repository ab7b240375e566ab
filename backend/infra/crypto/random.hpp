// Secrets: random bytes from the kernel, comparison in constant time.
#pragma once
#include <cstddef>

namespace velmora::crypto {

// Fills `out` from the kernel's random source; throws std::runtime_error when it fails.
void random_bytes(unsigned char* out, std::size_t n);
// Compares n bytes in a time that depends only on n.
bool equal_constant_time(const void* a, const void* b, std::size_t n);

}  // namespace velmora::crypto
