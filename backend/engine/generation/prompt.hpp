// One generation: the prompt request that starts it, its state from setup to wrap-up
// (SessionPrompt) and run_generation, the single entry that every caller uses.
#pragma once
#include "domain/agent/agent.hpp"
#include "domain/provider/provider.hpp"
#include "infra/storage/pending_commit.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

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
class ProviderRegistry;
class AgentRegistry;
class ToolRegistry;
class IndexManager;
class TodoStore;
class SkillRegistry;
struct Settings;
namespace storage {
class Database;
}
}  // namespace velmora

namespace velmora::generation {
class SearchQuota;
struct StepStart;

// The one request record that starts a generation (chat routes, automations, the task tool).
struct PromptRequest {
  std::optional<std::string> session_id;
  std::string text;
  std::optional<std::string> model;
  std::string agent = "build";
  nlohmann::json attachments = nlohmann::json::array();  // file-part maps
  nlohmann::json permission_presets;                     // null or {file_changes, run_commands}
  std::optional<bool> reasoning;
  std::optional<std::string> workspace;
  nlohmann::json format;  // null, or a response format passed to the provider unchanged
  // A sub-agent's: the rules it inherits from its caller, applied like presets.
  std::shared_ptr<const Ruleset> inherited_rules;
};

// The services a generation works with.
struct GenerationServices {
  std::shared_ptr<Settings> settings;  // the one settings record, read at use
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<ProviderRegistry> provider_registry;
  std::shared_ptr<AgentRegistry> agent_registry;
  std::shared_ptr<ToolRegistry> tool_registry;
  std::shared_ptr<TodoStore> todos;              // the to-do tool's store
  std::shared_ptr<SearchQuota> search_quota;     // the daily web-search quota
  std::shared_ptr<IndexManager> index_manager;  // null while full-text search is off
  std::shared_ptr<SkillRegistry> skills;        // listed in the prompt while the skill tool is there
};

// Five token counts summed over steps; `total` only in a snapshot.
struct TokenCounts {
  long long input = 0, output = 0, reasoning = 0, cache_read = 0, cache_write = 0, total = 0;
  bool any() const { return input || output || reasoning || cache_read || cache_write; }
  nlohmann::json to_json(bool with_total) const;
};

inline constexpr int kHardMaxSteps = 50;
inline constexpr int kMaxContinuationAttempts = 10;

class SessionPrompt {
 public:
  SessionPrompt(std::shared_ptr<GenerationJob> job, PromptRequest request,
                GenerationServices services, bool skip_user_message = false);

  // Setup, loop and wrap-up. Raises on the generation's failures (run_generation reports them).
  boost::asio::awaitable<void> run();
  // After an agent switch: rules and system prompt for the new agent (no skills section).
  void rebuild_permissions_and_prompt();

  // Deletes the assistant messages of this generation that have no part (with one retry).
  boost::asio::awaitable<void> delete_empty_assistant_messages();

  std::shared_ptr<GenerationJob> job;
  PromptRequest request;
  GenerationServices services;
  bool skip_user_message = false;

  AgentPtr agent;
  std::string model_id;
  std::shared_ptr<BaseProvider> provider;
  std::optional<ModelInfo> model_info;
  std::string directory = ".";
  std::optional<std::string> workspace;
  std::vector<std::string> skill_names;
  std::optional<nlohmann::json> fts_status;
  std::string system_prompt;
  Ruleset preset_permissions, session_permissions, merged_permissions;
  nlohmann::json session_permission_data;
  bool is_first_turn = false;
  std::string first_user_text;
  int step = 0;
  std::vector<std::string> doom_history;
  std::vector<nlohmann::json> current_todos;
  int continuation_attempts = 0;
  std::string finish_reason = "stop";
  std::string assistant_msg_id;
  double total_cost = 0.0;
  TokenCounts total_tokens_accumulated;
  TokenCounts latest_tokens_snapshot;
  // Assistant messages made by this generation, in creation order: the only ones its
  // clean-up may delete.
  std::vector<std::string> created_assistant_ids;
  // The end of a step without tool calls, left by the processor: its settled text and
  // step-finish part, and the "step-finish" event published once they are stored. The loop
  // stores them before anything else happens, or with the wrap-up's writes when it ends there.
  std::function<void(SQLite::Database&)> step_end_writes;
  nlohmann::ordered_json step_end_event;
  // The commit of the step's assistant message and step-start part, still under way while the
  // model request starts; the processor awaits it before it makes anything of the answer known.
  storage::PendingCommit step_commit;

  const std::string& session_id() const;

 private:
  boost::asio::awaitable<void> setup();
  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<void> wrap_up();
  boost::asio::awaitable<void> store_note(const std::string& text);
  // Stores and publishes a step end left by the processor, if any.
  boost::asio::awaitable<void> flush_step_end();
  // What a step's assistant message starts with: its role, agent, model and provider.
  nlohmann::json assistant_message_doc() const;

  // The first step's rows when they went in with the set-up's commit (step_commit), until
  // the loop takes them.
  std::shared_ptr<StepStart> first_step_;
};

// Runs the whole generation and completes the job last. Never raises on the generation's
// account: a deleted conversation ends the stream silently, any other failure is published as
// "agent-error". Cancellation of the calling task passes through after the job is completed.
boost::asio::awaitable<void> run_generation(std::shared_ptr<GenerationJob> job,
                                            PromptRequest request, GenerationServices services,
                                            bool skip_user_message = false);

// True when the failure is the database refusing a write because a referenced row is gone
// (the conversation was deleted meanwhile).
bool is_foreign_key_failure(const std::exception& e);

// A hosted-proxy access token whose "exp" lies less than 60 s ahead (tokens of another form
// count as valid).
bool proxy_token_expired(const std::string& token);

}  // namespace velmora::generation
