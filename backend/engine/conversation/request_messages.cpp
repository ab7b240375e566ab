/*
 * Builds each message in the form a model request sends it, then keeps running totals over the
 * list. request_message trims an over-budget tool or assistant text into a new copy and records
 * its character count, its token-estimate count and whether its content is a list. RequestMessages
 * keeps those sums equal to its items as messages are pushed or cut, next to a parallel list that
 * a request body is written from. shared_messages hands that list out tied to the owning
 * RequestMessages. Character counts here count UTF-8 lead bytes, meaning every byte that is not a
 * 10xxxxxx continuation byte.
 */
#include "engine/conversation/request_messages.hpp"

namespace velmora::conversation {
namespace {

using json = nlohmann::json;

// Byte offset of the character with index `n` (the text's size when it has fewer).
std::size_t byte_offset_of_char(std::string_view text, std::size_t n) {
  // Only lead bytes advance the count, so n indexes characters. For "héllo" with n = 2, the bytes
  // are h(0), é(1–2), l(3), so the result is 3.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return i;
      ++count;
    }
  }
  return text.size();
}

// Only string content is counted here; list content gives 0, although estimated_chars counts its
// text items.
std::size_t text_length(const json& message) {
  auto it = message.find("content");
  if (it == message.end() || !it->is_string()) return 0;
  return char_length(it->get_ref<const std::string&>());
}

std::string role_of(const json& message) {
  auto it = message.find("role");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_list_content(const json& message) {
  auto content = message.find("content");
  return content != message.end() && content->is_array();
}

}  // namespace

// The comparison adds 1 for each lead byte. For example, "é" is two bytes but counts as 1.
std::size_t char_length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string trim_for_context(std::string_view text, std::size_t limit, std::string_view kind) {
  const std::size_t length = char_length(text);
  if (length <= limit) return std::string(text);
  // With limit 20000 and a 25000-character text, head is 15000 and tail is 5000. The marker adds
  // its own characters, so the result is longer than limit.
  const std::size_t head = limit * 3 / 4;
  const std::size_t tail = limit - head;
  std::string out(text.substr(0, byte_offset_of_char(text, head)));
  out += "\n\n[";
  out += kind;
  out += " truncated for context: original " + std::to_string(length) + " chars, kept " +
         std::to_string(limit) + "]\n\n";
  // length - tail is the index of the first of the last tail characters: 25000 - 5000 = 20000 in
  // the example above.
  out += text.substr(byte_offset_of_char(text, length - tail));
  return out;
}

long long estimated_chars(const json& message) {
  long long chars = 0;
  auto content = message.find("content");
  if (content == message.end()) return 0;
  if (content->is_string()) {
    chars += static_cast<long long>(char_length(content->get_ref<const std::string&>()));
  } else if (content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      const std::string type = item.value("type", "");
      if (type == "text") {
        auto text = item.find("text");
        if (text != item.end() && text->is_string()) {
          chars += static_cast<long long>(char_length(text->get_ref<const std::string&>()));
        }
      } else if (type == "image_url") {
        // Each image item counts a flat 512, whatever its size.
        chars += 512;
      }
    }
  }
  return chars;
}

// The incoming pointer is kept as it is unless trimming applies, so untrimmed messages share their
// JSON with the kept history.
RequestMessage request_message(SharedMessagePtr message) {
  RequestMessage r;
  const json& original = message->message();
  const std::string role = role_of(original);
  r.tool = role == "tool";
  r.assistant = role == "assistant";
  auto content = original.find("content");
  if ((r.tool || r.assistant) && content != original.end() && content->is_string()) {
    const std::string& text = content->get_ref<const std::string&>();
    const std::size_t limit = r.tool ? kToolOutputBudget : kAssistantBudget;
    if (char_length(text) > limit) {
      json trimmed = original;
      trimmed["content"] = trim_for_context(text, limit, r.tool ? "tool output" : "assistant content");
      // The trimmed copy replaces the pointer, so the shared original document is never changed.
      message = share_message(std::move(trimmed));
    }
  }
  // The counts are read from the message actually sent, so fitting sees the trimmed size.
  const json& sent = message->message();
  r.text_chars = text_length(sent);
  r.counted_chars = estimated_chars(sent);
  r.list_content = has_list_content(sent);
  r.message = std::move(message);
  return r;
}

// The sums are updated before m is moved. sent_ receives a copy of the same pointer, so both lists
// stay index-aligned.
void RequestMessages::push_back(RequestMessage m) {
  text_chars_ += m.text_chars;
  counted_chars_ += m.counted_chars;
  list_contents_ += m.list_content;
  sent_.push_back(m.message);
  items_.push_back(std::move(m));
}

// An n at or past the size does nothing. The removed items' counts are subtracted before they are
// erased so that the sums keep matching items_, and sent_ is cut to the same length.
void RequestMessages::cut(std::size_t n) {
  if (n >= items_.size()) return;
  for (auto it = items_.begin() + static_cast<std::ptrdiff_t>(n); it != items_.end(); ++it) {
    text_chars_ -= it->text_chars;
    counted_chars_ -= it->counted_chars;
    list_contents_ -= it->list_content;
  }
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(n), items_.end());
  sent_.cut(n);
}

// A null request gives a fresh empty list. Otherwise the aliasing constructor points at sent()
// while sharing ownership of messages, so the list lives as long as either holder.
SharedMessageListPtr shared_messages(const SharedRequest& messages) {
  if (!messages) return std::make_shared<const SharedMessageList>();
  return SharedMessageListPtr(messages, &messages->sent());
}

}  // namespace velmora::conversation
