// A fast model sends mostly chunks that carry nothing but a piece of text. Reading those
// without building a JSON tree saves most of their cost; anything else gets the full parse.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// For a chat-completions chunk that is valid JSON and whose only effect is its first choice's
// delta.content (no error, usage, finish reason, reasoning or tool calls), that text: empty
// when there is none. nullopt when the chunk needs the full parse (anything else, including
// text the full parse would reject).
std::optional<std::string> scan_text_delta(std::string_view payload);

}  // namespace velmora
