// A chat-completions message shared read-only with its owner (a kept conversation), with its
// JSON text written once: a long conversation reaches every request without being copied or
// written again.
#pragma once
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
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

inline SharedMessagePtr share_message(nlohmann::json message) {
  return std::make_shared<const SharedMessage>(std::move(message));
}

}  // namespace velmora
