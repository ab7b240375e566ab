// The tool contract: the abstract tool, the result every call returns and the context that a
// step's tool call builds for one call. Tools never throw into the engine: every failure comes back
// as a ToolResult whose `error` is the text the model sees.
#pragma once
#include "domain/provider/shared_message.hpp"
#include "domain/tool/artifact_cache.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace asio = boost::asio;

struct AgentInfo;    // domain/agent
class IndexManager;  // domain/fts
class AbortSignal;   // core/async/abort_signal.hpp
class UserChannel;   // domain/tool/user_channel.hpp
class TodoStore;     // domain/tool/builtin/todo.hpp
struct SpilledOutput;  // domain/tool/truncation.hpp
class OutputWriter;    // domain/tool/truncation.hpp

struct ToolResult {
  std::string output;                                  // text for the model
  nlohmann::json metadata = nlohmann::json::object();  // facts for the engine and the UI
  std::optional<std::string> title;                    // one-line caption of the call
  std::optional<std::string> error;                    // set when the call failed
  std::vector<nlohmann::json> attachments;  // {"type": "file", "mime_type", "url": data URL}
  // Instead of `output`, an output already written to its spill file; the call operator cuts it.
  std::shared_ptr<const SpilledOutput> spilled;

  bool success() const { return !error.has_value(); }

  static ToolResult ok(std::string output, std::optional<std::string> title = std::nullopt,
                       nlohmann::json metadata = nlohmann::json::object()) {
    ToolResult r;
    r.output = std::move(output);
    r.title = std::move(title);
    if (metadata.is_object()) r.metadata = std::move(metadata);
    return r;
  }
  // The output of `out`, held whole or spilled (`out` is finished).
  static ToolResult ok(OutputWriter& out, std::optional<std::string> title = std::nullopt,
                       nlohmann::json metadata = nlohmann::json::object());
  static ToolResult fail(std::string error, std::string output = {}) {
    ToolResult r;
    r.error = std::move(error);
    r.output = std::move(output);
    return r;
  }
};

// Hook that publishes one event (name, data object) on the generation's event stream; members
// keep their order on the wire.
using PublishFn = std::function<void(const std::string& event, nlohmann::ordered_json data)>;

// Built for one call; the caller keeps it alive until the call has finished.
struct ToolContext {
  std::string session_id;
  std::string message_id;                       // the assistant message the step writes
  std::shared_ptr<const AgentInfo> agent;       // the active agent
  std::string call_id;                          // the model's id of this call
  std::shared_ptr<AbortSignal> abort_event;     // the job's abort signal (a fresh one when null)
  std::optional<std::string> workspace;         // none: no confinement
  std::shared_ptr<IndexManager> index_manager;  // only while full-text search is on
  SharedMessageListPtr messages;                // the step's chat-completions messages
  PublishFn publish_fn;

  // Set by the step's tool call after construction; absent means none (0 for the depth).
  std::shared_ptr<TodoStore> todos;  // the session's to-do list
  std::optional<std::string> model_id;
  std::shared_ptr<UserChannel> user_channel;  // asks the user and waits for the answer
  // Where questions go when not to `user_channel`: a sub-agent asks its caller's user.
  std::shared_ptr<UserChannel> question_channel;
  std::shared_ptr<ArtifactCache> artifacts;  // the generation's artifacts
  int depth = 0;

  // Publishes "tool_metadata" {call_id, title, metadata} when a hook is set.
  void publish_metadata(std::optional<std::string> title = std::nullopt,
                        std::optional<nlohmann::json> metadata = std::nullopt) const;
  bool is_aborted() const;
};

class ToolDefinition {
 public:
  virtual ~ToolDefinition() = default;

  // The unique id: function name for the model, permission name, `tool` of the stored part.
  virtual std::string id() const = 0;
  // May be computed on each read.
  virtual std::string description() const = 0;
  // A JSON Schema of type "object" with `properties` and, where needed, `required`.
  virtual nlohmann::json parameters_schema() const = 0;
  // True when description() and parameters_schema() answer the same for the tool's whole life,
  // so that its spec can be made once (ToolRegistry::openai_spec_list). Off unless a tool says
  // so: one whose texts change (skills, MCP servers) must never be offered with old ones.
  virtual bool fixed_spec() const { return false; }
  // The tool's own work; expected failures come back as results with `error`.
  virtual asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) = 0;

  // The first problem of the top-level arguments, or none when they pass.
  std::optional<std::string> validate_args(const nlohmann::json& args) const;

  // The only way the engine runs a tool: validate, execute, truncate the output, and turn
  // any failure into a result.
  asio::awaitable<ToolResult> operator()(nlohmann::json args, const ToolContext& ctx);

  // {"type": "function", "function": {"name", "description", "parameters"}}
  nlohmann::json to_openai_spec() const;
  // The same from the given texts.
  static nlohmann::json openai_spec(const std::string& id, const std::string& description,
                                    const nlohmann::json& parameters);
};

using ToolPtr = std::shared_ptr<ToolDefinition>;

}  // namespace velmora
