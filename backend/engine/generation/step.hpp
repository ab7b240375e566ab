// One step of a turn: a model request streamed through the provider with its retries (step.cpp),
// then the tool calls it made, one after another (tool_call.cpp). A step reads what the turn
// hands it and gives back an outcome; the turn applies it.
#pragma once
#include "domain/agent/agent.hpp"
#include "domain/agent/permission.hpp"
#include "domain/provider/provider.hpp"
#include "engine/conversation/request_messages.hpp"
#include "engine/generation/turn.hpp"
#include "infra/storage/pending_commit.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace velmora {
class GenerationJob;
class ToolRegistry;
namespace storage {
class Database;
}
}  // namespace velmora

namespace velmora::generation {

inline constexpr std::chrono::seconds kToolTimeLimit{300};
inline constexpr std::chrono::seconds kPermissionWait{300};

// Who acts: the agent, the model it talks to, and the rules its tool calls are judged by. A tool
// call may switch the agent (and with it the model and the rules) for the calls after it.
struct Acting {
  AgentPtr agent;
  std::string model_id;
  std::shared_ptr<BaseProvider> provider;
  std::optional<ModelInfo> model_info;
  Ruleset permissions;  // the defaults, the agent's, the presets and the conversation's, merged
};

// The rules of `agent` over the defaults, the presets and the conversation's own.
Ruleset rules_for(const AgentInfo& agent, const Ruleset& presets, const Ruleset& session_rules);

// What a turn's tool calls carry from one call to the next: the calls made (the repeat guard)
// and the to-do list as the to-do tool last left it.
struct ToolMemory {
  std::vector<std::string> calls;
  std::vector<nlohmann::json> todos;
};

// The end of a step without tool calls, not stored yet: its settled text and step-finish part,
// and the "step-finish" event published once they are. The turn stores it before anything else
// happens, or with the wrap-up's writes when the turn ends there.
struct StepEnd {
  std::function<void(SQLite::Database&)> writes;
  nlohmann::ordered_json event;
  explicit operator bool() const { return static_cast<bool>(writes); }
};

// What a step reads of its turn. The references stay valid while the step runs.
struct StepInput {
  std::shared_ptr<GenerationJob> job;
  const GenerationServices& services;
  const Acting& acting;
  const std::string& system_prompt;
  const Ruleset& presets;        // for the rules of an agent switched to
  const Ruleset& session_rules;  // likewise
  const std::optional<std::string>& workspace;
  std::optional<bool> reasoning;  // false turns the model's reasoning off
  const nlohmann::json& format;   // null, or the response format
  std::string message_id;         // the step's assistant message
  // The history as the request sends it, fitted to the model.
  conversation::SharedRequest history;
  // The commit of the step's message and step-start part, possibly still under way: nothing of
  // the answer is made known before it is done.
  storage::PendingCommit commit;
  double cost_before = 0.0;  // the turn's cost of the steps before (the event's total)
  // The turn's assistant messages: those without any part are deleted when a step fails.
  const std::vector<std::string>& created_messages;
  ToolMemory memory;
};

enum class AfterStep {
  next,     // another step follows (tool results to answer, or an empty answer)
  stop,     // the model is done, or the step failed
  compact,  // the context is nearly full: compact, then go on
};

struct StepOutcome {
  AfterStep after = AfterStep::stop;
  std::string finish_reason = "stop";
  std::optional<nlohmann::ordered_json> usage;  // the model's last usage report
  double cost = 0.0;
  StepEnd end;  // empty when the step stored its end itself
  ToolMemory memory;
  std::optional<Acting> switched;  // a tool call switched the agent
};

// Runs the step. Raises on the turn's failures (the step's commit failing among them); a failed
// model request is published as "agent-error" and ends the step with `stop`.
boost::asio::awaitable<StepOutcome> run_step(StepInput& input);

// Deletes those of the messages `ids` that have no part (tried twice).
boost::asio::awaitable<void> delete_empty_assistant_messages(storage::Database& db,
                                                             const std::vector<std::string>& ids,
                                                             const std::string& session_id);
// The same on a connection inside a transaction (tried once).
void sweep_empty_assistant_messages(SQLite::Database& c, const std::vector<std::string>& ids);

// The provider stream of one request: no tools while `response_format` is set, otherwise the
// agent's tool specs minus `exclude_tools`.
std::unique_ptr<ChunkStream> stream_llm(BaseProvider& provider, const std::string& model_id,
                                        SharedMessageListPtr messages, const std::string& system_prompt,
                                        const AgentInfo& agent, const ToolRegistry* tool_registry,
                                        std::optional<nlohmann::json> extra_body,
                                        std::optional<long long> max_tokens,
                                        const std::vector<std::string>& exclude_tools,
                                        std::optional<nlohmann::json> response_format);

}  // namespace velmora::generation
