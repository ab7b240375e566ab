#include "domain/tool/tool_registry.hpp"

#include "domain/agent/agent.hpp"
#include "core/log/log.hpp"

#include <algorithm>

namespace velmora {

// The task-tool hint of the output truncation applies when the agent may delegate.
bool agent_offers_task_tool(const AgentInfo* agent) {
  if (!agent) return true;
  const auto& tools = agent->tools;
  return tools.empty() || std::find(tools.begin(), tools.end(), "task") != tools.end();
}

void ToolRegistry::register_tool(ToolPtr tool) {
  if (!tool) return;
  std::string id = tool->id();
  if (auto it = index_.find(id); it != index_.end()) {
    tools_[it->second] = std::move(tool);
  } else {
    index_.emplace(id, tools_.size());
    tools_.push_back(std::move(tool));
  }
  log::get("tool")->debug("Registered tool: {}", id);
}

void ToolRegistry::unregister(const std::string& tool_id) {
  auto it = index_.find(tool_id);
  if (it == index_.end()) return;
  tools_.erase(tools_.begin() + static_cast<std::ptrdiff_t>(it->second));
  index_.clear();
  for (std::size_t i = 0; i < tools_.size(); ++i) index_.emplace(tools_[i]->id(), i);
}

ToolPtr ToolRegistry::get(const std::string& tool_id) const {
  auto it = index_.find(tool_id);
  return it == index_.end() ? nullptr : tools_[it->second];
}

std::vector<ToolPtr> ToolRegistry::all_tools() const {
  return tools_;
}

std::vector<ToolPtr> ToolRegistry::resolve_for_agent(
    const AgentInfo& agent, const Ruleset* extra_ruleset,
    const std::vector<std::string>& exclude) const {
  std::vector<ToolPtr> candidates;
  if (!agent.tools.empty()) {
    for (const auto& id : agent.tools)
      if (auto tool = get(id)) candidates.push_back(std::move(tool));
  } else {
    candidates = tools_;
  }
  Ruleset rules =
      extra_ruleset ? merge_rulesets(agent.permissions, *extra_ruleset) : agent.permissions;
  std::vector<ToolPtr> out;
  for (auto& tool : candidates) {
    std::string id = tool->id();
    if (evaluate(id, "*", rules) == "deny") continue;
    if (std::find(exclude.begin(), exclude.end(), id) != exclude.end()) continue;
    out.push_back(std::move(tool));
  }
  return out;
}

nlohmann::json ToolRegistry::to_openai_specs(const AgentInfo& agent, const Ruleset* extra_ruleset,
                                             const std::vector<std::string>& exclude) const {
  nlohmann::json specs = nlohmann::json::array();
  for (const auto& tool : resolve_for_agent(agent, extra_ruleset, exclude))
    specs.push_back(tool->to_openai_spec());
  return specs;
}

}  // namespace velmora
