// The conversation's messages as a model request sends them: each tool output and assistant text
// trimmed to its budget, with the sizes that fitting and estimating a request read. The model
// history builds these once per message; request fitting (engine/generation) reads them.
#pragma once
#include "domain/provider/shared_message.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::conversation {

inline constexpr std::size_t kToolOutputBudget = 20000;  // characters per tool message
inline constexpr std::size_t kAssistantBudget = 40000;   // characters per assistant message

// Number of Unicode characters of a UTF-8 text (what every character budget counts).
std::size_t char_length(std::string_view text);

// The trim rule shared by the model history and request fitting: a text over `limit` characters
// keeps its first floor(0.75 * limit) and last limit - floor(0.75 * limit) characters around the
// marker "\n\n[{kind} truncated for context: original {length} chars, kept {limit}]\n\n".
std::string trim_for_context(std::string_view text, std::size_t limit, std::string_view kind);

// What the token estimate counts of a message: the characters of a text content, of the "text"
// items of a list content, and 512 per image.
long long estimated_chars(const nlohmann::json& message);

// A message as a request sends it, with its tool output or assistant text trimmed (a copy only
// when trimmed), and what fitting and estimating the request read of it: a long kept history is
// fitted without reading every message again.
struct RequestMessage {
  SharedMessagePtr message;
  std::size_t text_chars = 0;   // characters of a text content (what the budget counts)
  long long counted_chars = 0;  // what the token estimate counts
  bool tool = false;            // role "tool"
  bool assistant = false;       // role "assistant"
  bool list_content = false;
};
// Request messages in order, with the sums fitting and estimating read and the list a request
// body is written from, kept up to date as messages are added at the end or cut from it.
class RequestMessages {
 public:
  using const_iterator = std::vector<RequestMessage>::const_iterator;
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const RequestMessage& operator[](std::size_t i) const { return items_[i]; }
  const RequestMessage& front() const { return items_.front(); }

  void push_back(RequestMessage m);
  // Keeps the first `n` messages.
  void cut(std::size_t n);

  std::size_t text_chars() const { return text_chars_; }
  long long counted_chars() const { return counted_chars_; }
  std::size_t list_contents() const { return list_contents_; }
  const SharedMessageList& sent() const { return sent_; }

 private:
  std::vector<RequestMessage> items_;
  SharedMessageList sent_;
  std::size_t text_chars_ = 0;
  long long counted_chars_ = 0;
  std::size_t list_contents_ = 0;
};
// Shared read-only with its owner (a kept history).
using SharedRequest = std::shared_ptr<const RequestMessages>;

RequestMessage request_message(SharedMessagePtr message);
// The messages as a request sends them, shared with `messages`.
SharedMessageListPtr shared_messages(const SharedRequest& messages);

}  // namespace velmora::conversation
