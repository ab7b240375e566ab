/*
 * Counts code points with text::length, quarters them, floor 1.
 */
#include "core/text/tokens.hpp"

#include "common/utf8.hpp"

#include <algorithm>

namespace velmora {

int estimate_tokens(std::string_view text) {
  return static_cast<int>(std::max<std::size_t>(1, text::length(text) / 4));
}

}  // namespace velmora
