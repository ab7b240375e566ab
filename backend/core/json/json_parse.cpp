/*
 * Scans raw JSON text once for bracket depth, so parse and parse_or_discard can refuse over-deep
 * text before any value is built.
 */
#include "core/json/json_parse.hpp"

namespace velmora::json_text {

TooDeep::TooDeep()
    : std::runtime_error("JSON nested too deeply (more than " + std::to_string(kMaxDepth) + " levels)") {}

bool exceeds_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // With limit 1, "[[" returns true at the second bracket.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace velmora::json_text
