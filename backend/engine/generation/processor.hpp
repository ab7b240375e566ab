// One step of a generation: a model request streamed through the provider with retries
// (processor.cpp), then the tool calls it made, one after another, with permission checks and
// the user's consent (tool_call.cpp).
#pragma once
#include "domain/provider/provider.hpp"
#include "engine/generation/request_fit.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
struct AgentInfo;
class ToolRegistry;
}  // namespace velmora

namespace velmora::generation {

class SessionPrompt;

inline constexpr std::chrono::seconds kToolTimeLimit{300};
inline constexpr std::chrono::seconds kPermissionWait{300};

// The provider stream of one request: no tools while `response_format` is set, otherwise the
// agent's tool specs minus `exclude_tools`.
std::unique_ptr<ChunkStream> stream_llm(BaseProvider& provider, const std::string& model_id,
                                        SharedMessageListPtr messages, const std::string& system_prompt,
                                        const AgentInfo& agent, const ToolRegistry* tool_registry,
                                        std::optional<nlohmann::json> extra_body,
                                        std::optional<long long> max_tokens,
                                        const std::vector<std::string>& exclude_tools,
                                        std::optional<nlohmann::json> response_format);


class SessionProcessor {
 public:
  SessionProcessor(SessionPrompt& prompt, conversation::SharedRequest history, std::string assistant_msg_id);

  // "continue", "stop" or "compact".
  boost::asio::awaitable<std::string> process();

  nlohmann::ordered_json usage_data = nlohmann::ordered_json::object();
  bool has_usage = false;
  std::string finish_reason = "stop";
  double step_cost = 0.0;

 private:
  struct ToolCall;
  boost::asio::awaitable<bool> ask_user(const std::string& tool_call_id,
                                        const std::string& permission, const std::string& message);
  // False when the step must end at once ("stop", no step-finish).
  boost::asio::awaitable<bool> run_tool_call(const nlohmann::ordered_json& call);
  boost::asio::awaitable<void> store_part(nlohmann::ordered_json doc);
  boost::asio::awaitable<void> store_error_tool_part(const std::string& tool,
                                                     const std::string& call_id,
                                                     const nlohmann::ordered_json& input,
                                                     const std::string& output);
  void publish(const std::string& event, nlohmann::ordered_json data);

  SessionPrompt& p_;
  conversation::SharedRequest history_;
  std::string msg_id_;
};

}  // namespace velmora::generation
