// Random bytes from the kernel's generator (no crypto library needed for tokens and nonces).
#pragma once
#include <cstddef>
#include <string>

namespace velmora::desktop {

// Fills `out` completely; throws std::runtime_error when the generator cannot be read.
void fill_random(unsigned char* out, std::size_t size);
// `bytes` random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

}  // namespace velmora::desktop
