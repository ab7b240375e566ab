// Parsing JSON that comes from outside (requests, model streams, answers of other services,
// state files): nesting is bounded before the value is built, because copying, dumping and
// comparing a value recurse once per level, and a few hundred thousand levels overflow the stack.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::json_text {

// Far deeper than any request, tool call or state file needs, far shallower than the stack allows.
inline constexpr std::size_t kMaxDepth = 128;

struct TooDeep : std::runtime_error {
  TooDeep();
};

// Whether arrays and objects nest more than `limit` levels anywhere in the text (text inside
// strings does not count). Invalid text is not judged here; the parser rejects it.
bool exceeds_depth(std::string_view text, std::size_t limit = kMaxDepth);

// Like Json::parse, and throws TooDeep for text nested too deeply.
template <class Json = nlohmann::json>
Json parse(std::string_view text) {
  if (exceeds_depth(text)) throw TooDeep();
  return Json::parse(text);
}

// Like Json::parse(text, nullptr, false): a discarded value for invalid or too deeply nested text.
template <class Json = nlohmann::json>
Json parse_or_discard(std::string_view text) {
  if (exceeds_depth(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace velmora::json_text
