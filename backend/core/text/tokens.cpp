#include "core/text/tokens.hpp"

#include <algorithm>

namespace velmora {

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

int estimate_tokens(std::string_view text) {
  return static_cast<int>(std::max<std::size_t>(1, count_code_points(text) / 4));
}

}  // namespace velmora
