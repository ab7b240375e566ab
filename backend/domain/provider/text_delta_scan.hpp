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

// scan_text_delta for the chunks of one answer, which differ mostly in their text: a chunk with
// the same bytes around its content string as the last text chunk scanned is read from that
// string alone.
class TextDeltaScanner {
 public:
  std::optional<std::string> scan(std::string_view payload);

 private:
  std::string before_, after_;  // around the last text chunk's content string
  bool known_ = false;
};

}  // namespace velmora
