// The one system prompt of a generation: the agent's prompt, the environment facts with the
// workspace confinement and the full-text index state, the project's own instructions and the
// available skills.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
struct AgentInfo;
}

namespace velmora::generation {

struct SystemPromptInputs {
  // The conversation's `directory` column; the project instructions are read from it. Empty or
  // none shows the backend's working folder and reads no instructions.
  std::optional<std::string> directory;
  // Names of the available skills, in the order given; empty gives no skills section.
  std::vector<std::string> skill_names;
  // The folder the tools are confined to, or none.
  std::optional<std::string> workspace;
  // The full-text index state of the workspace ({"status", "file_count"}), or none.
  std::optional<nlohmann::json> fts_status;
};

// Sections joined with "\n\n": the agent's prompt (when not empty), the environment, the project
// instructions (when found), the skills. Date and time are those of the call.
std::string build_system_prompt(std::string_view agent_prompt, const SystemPromptInputs& inputs);
// The same with the agent's `system_prompt` (none counts as empty).
std::string build_system_prompt(const AgentInfo& agent, const SystemPromptInputs& inputs);

// "1,234,567": the number with a comma between groups of three digits.
std::string group_thousands(long long value);

}  // namespace velmora::generation
