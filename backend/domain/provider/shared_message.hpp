// A chat-completions message shared read-only with its owner (a kept conversation), with its
// JSON text written once: a long conversation reaches every request without being copied or
// written again.
#pragma once
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class SharedMessage {
 public:
  explicit SharedMessage(nlohmann::json message) : message_(std::move(message)) {}
  SharedMessage(const SharedMessage&) = delete;
  SharedMessage& operator=(const SharedMessage&) = delete;

  const nlohmann::json& message() const { return message_; }
  // message().dump(), written on first use (a failure is raised again on the next use).
  const std::string& text() const {
    std::call_once(written_, [this] { text_ = message_.dump(); });
    return text_;
  }

 private:
  nlohmann::json message_;
  mutable std::once_flag written_;
  mutable std::string text_;
};

using SharedMessagePtr = std::shared_ptr<const SharedMessage>;
using SharedMessages = std::vector<SharedMessagePtr>;

// Shared messages in order with their texts joined by "," (what a request body holds between
// "[" and "]"), kept up to date as messages are added at the end or cut from it: a request of a
// long conversation takes the whole list and its text without copying or visiting each message.
// The texts are written straight into the joined one, so a message in a list keeps no copy of
// its own (a long kept conversation would hold every text twice).
class SharedMessageList {
 public:
  const SharedMessages& messages() const { return messages_; }
  std::size_t size() const { return messages_.size(); }
  // None when a message's text cannot be written: writing the body raises that failure then.
  const std::string* joined_text() const { return joined_ == messages_.size() ? &text_ : nullptr; }

  void push_back(SharedMessagePtr m) {
    if (joined_ == messages_.size()) {
      if (auto text = written(*m)) {
        if (joined_) text_ += ',';
        text_ += *text;
        ends_.push_back(text_.size());
        ++joined_;
      }
    }
    messages_.push_back(std::move(m));
  }
  // Keeps the first `n` messages.
  void cut(std::size_t n) {
    if (n >= messages_.size()) return;
    messages_.resize(n);
    if (joined_ > n) {
      joined_ = n;
      ends_.resize(n);
      text_.resize(n ? ends_.back() : 0);
    }
  }

 private:
  // m.text(), without keeping it in m.
  static std::optional<std::string> written(const SharedMessage& m) {
    try {
      return m.message().dump();
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }

  SharedMessages messages_;
  std::string text_;
  std::vector<std::size_t> ends_;  // where each joined message's text ends in text_
  std::size_t joined_ = 0;         // the first messages, whose texts are in text_
};
using SharedMessageListPtr = std::shared_ptr<const SharedMessageList>;

inline SharedMessagePtr share_message(nlohmann::json message) {
  return std::make_shared<const SharedMessage>(std::move(message));
}

}  // namespace velmora
