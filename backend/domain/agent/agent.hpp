// Agents: named configurations of the assistant, and the registry that holds them.
#pragma once
#include "domain/agent/permission.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct AgentModel {
  std::string model_id;
  std::optional<std::string> provider_id;
  bool operator==(const AgentModel&) const = default;
};

struct AgentInfo {
  std::string name;
  std::string description;
  std::string mode;                  // "primary", "subagent", "hidden" (custom agents: any text)
  std::vector<std::string> tools;    // empty: every registered tool
  Ruleset permissions;               // the agent's own rules (second layer)
  std::optional<std::string> system_prompt;
  std::optional<double> temperature;
  std::optional<AgentModel> model;
  nlohmann::json metadata = nlohmann::json::object();

  // The record of the agent routes.
  nlohmann::json to_json() const;
};

using AgentPtr = std::shared_ptr<const AgentInfo>;

// Reads one agent definition file (Markdown with optional YAML front matter); the name
// defaults to the file's stem. Throws std::runtime_error when it cannot be read or parsed.
AgentInfo parse_agent_file(const std::filesystem::path& path);
// The same from text already read (`stem` is the default name).
AgentInfo parse_agent_markdown(std::string_view text, std::string_view stem);

// The text of a built-in prompt file ("build", "plan", ...); empty when there is none.
const std::string& builtin_prompt(std::string_view name);

class AgentRegistry {
 public:
  // Filled with the seven built-in agents.
  AgentRegistry();

  // Stores under the agent's name; a replaced entry keeps its place, a new one goes last.
  void register_agent(AgentInfo agent);
  // Removes the agent of that name; false when there is none.
  bool unregister_agent(std::string_view name);
  AgentPtr get(std::string_view name) const;
  AgentPtr default_agent() const;
  std::vector<AgentPtr> list_agents(bool include_hidden = false) const;
  std::vector<AgentPtr> primary_agents() const;
  std::vector<AgentPtr> subagents() const;

  // Custom agents from the `agents` setting (object or null), then the Markdown files of
  // <project_dir>/.velmora/agents and <project_dir>/.agents. Faulty ones are logged and skipped.
  void load_custom_agents(const nlohmann::json& settings_agents,
                          const std::filesystem::path& project_dir = ".");

 private:
  std::vector<AgentPtr> agents_;
};

}  // namespace velmora
