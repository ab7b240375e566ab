// All tools by id, in registration order, and the choice of those an agent may use.
#pragma once
#include "domain/provider/provider.hpp"
#include "domain/tool/tool.hpp"

#include <memory>
#include <mutex>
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
  // The same with their text. A tool's spec is kept with the texts it was made from: a tool
  // with a fixed spec is not asked again, any other is asked on every call and its spec made
  // again once its texts differ. The list is shared while it holds the same specs.
  ToolSpecListPtr openai_spec_list(const AgentInfo& agent, const Ruleset* extra_ruleset = nullptr,
                                   const std::vector<std::string>& exclude = {}) const;

 private:
  struct KeptSpec;
  using KeptSpecPtr = std::shared_ptr<const KeptSpec>;

  std::vector<ToolPtr> tools_;  // registration order
  std::unordered_map<std::string, std::size_t> index_;

  mutable std::mutex specs_mu_;
  mutable std::unordered_map<std::string, KeptSpecPtr> kept_specs_;  // by tool id
  mutable std::vector<KeptSpecPtr> last_specs_;  // what last_list_ was made of
  mutable ToolSpecListPtr last_list_;
};

}  // namespace velmora
