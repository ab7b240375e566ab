// All tools by id, in registration order, and the choice of those an agent may use.
#pragma once
#include "domain/tool/tool.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {

struct Ruleset;  // domain/agent

class ToolRegistry {
 public:
  // Stores the tool under its id; an id already present is replaced in place.
  void register_tool(ToolPtr tool);
  // Removes the tool; an unknown id is ignored.
  void unregister(const std::string& tool_id);
  // Exact, case-sensitive lookup; null when absent.
  ToolPtr get(const std::string& tool_id) const;
  std::vector<ToolPtr> all_tools() const;

  // Candidates (the agent's `tools` list in its order, else every tool), kept when the agent's
  // rules (plus `extra_ruleset` after them) do not deny them, minus `exclude`.
  std::vector<ToolPtr> resolve_for_agent(const AgentInfo& agent,
                                         const Ruleset* extra_ruleset = nullptr,
                                         const std::vector<std::string>& exclude = {}) const;
  // The function specs of resolve_for_agent, as a JSON array.
  nlohmann::json to_openai_specs(const AgentInfo& agent, const Ruleset* extra_ruleset = nullptr,
                                 const std::vector<std::string>& exclude = {}) const;

 private:
  std::vector<ToolPtr> tools_;  // registration order
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace velmora
