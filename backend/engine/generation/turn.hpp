// One turn of a conversation: the prompt request that starts it, the services it works with, and
// run_generation, the single entry that every caller uses. The turn sets up, runs its steps
// (step.hpp) one after another and wraps up (turn.cpp).
#pragma once
#include "domain/agent/agent.hpp"
#include "domain/agent/permission.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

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

inline constexpr int kHardMaxSteps = 50;
inline constexpr int kMaxContinuationAttempts = 10;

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
