/*
 * Keeps tools in a vector in registration order with a map from id to position, picks those an
 * agent may use (its tool list, its permission rules, an exclude list), and builds the
 * function-spec list for the model. Specs are cached per tool id in kept_specs_ under specs_mu_,
 * each with the texts it was made from, so an unchanged tool reuses its spec and its dumped text.
 * The whole last list is cached as well, and it is returned again while the same cached specs come
 * out in the same order. Tools are asked for their texts with the lock released.
 */
#include "domain/tool/tool_registry.hpp"

#include "domain/agent/agent.hpp"
#include "core/log/log.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace velmora {

// One tool's cached spec, plus the description and parameters it was built from so a later call
// can tell whether they changed; `text` lets the list text be joined without dumping again.
struct ToolRegistry::KeptSpec {
  std::weak_ptr<const ToolDefinition> tool;  // the tool it was made for
  bool fixed = false;                        // its fixed_spec()
  std::string description;
  nlohmann::json parameters;
  nlohmann::json spec;
  std::string text;  // spec.dump()
};

namespace {

// Owner-based comparison: true only when both share one control block, so a new tool object under
// the same id, even at a reused address, never matches an old entry.
bool same_tool(const std::weak_ptr<const ToolDefinition>& a, const ToolPtr& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Equal and dumped alike: json's == also takes 1 for 1.0 and 0.0 for -0.0.
bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  // Different types count as different even where == would equate them (integer 1 and float 1.0),
  // since they dump differently.
  if (a.type() != b.type()) return false;
  if (a.is_number_float())
    return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Keys come out in the object's sorted order, so equal objects line up pair by pair.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !same_json(*i, *j)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

// The task-tool hint of the output truncation applies when the agent may delegate.
bool agent_offers_task_tool(const AgentInfo* agent) {
  // A null agent counts as able to delegate, and so does an empty tools list, which means every
  // tool.
  if (!agent) return true;
  const auto& tools = agent->tools;
  return tools.empty() || std::find(tools.begin(), tools.end(), "task") != tools.end();
}

void ToolRegistry::register_tool(ToolPtr tool) {
  if (!tool) return;
  std::string id = tool->id();
  // Replacing keeps the old position, so the order of the model's list does not move; the cached
  // spec is rebuilt later because same_tool fails for the new object.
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
  // The cached spec is dropped with the tool.
  tools_.erase(tools_.begin() + static_cast<std::ptrdiff_t>(it->second));
  {
    std::lock_guard lock(specs_mu_);
    kept_specs_.erase(tool_id);
  }
  // Every tool after the erased one moved down one place, so the map is rebuilt from tools_ rather
  // than patched.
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

// Ids in the agent's list that are not registered are skipped; a tool is dropped only when
// evaluating its id against "*" gives "deny", so any other answer keeps it.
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
  return openai_spec_list(agent, extra_ruleset, exclude)->specs;
}

ToolSpecListPtr ToolRegistry::openai_spec_list(const AgentInfo& agent, const Ruleset* extra_ruleset,
                                               const std::vector<std::string>& exclude) const {
  struct Wanted {
    ToolPtr tool;
    std::string id;
    KeptSpecPtr kept;
    bool fixed = false;
    std::string description;
    nlohmann::json parameters;
  };
  std::vector<Wanted> wanted;
  for (auto& tool : resolve_for_agent(agent, extra_ruleset, exclude)) {
    std::string id = tool->id();
    wanted.push_back({std::move(tool), std::move(id)});
  }
  {
    std::lock_guard lock(specs_mu_);
    // First pass under the lock: only a spec marked fixed and made for this very tool object is
    // taken without asking the tool.
    for (auto& w : wanted)
      if (auto it = kept_specs_.find(w.id);
          it != kept_specs_.end() && it->second->fixed && same_tool(it->second->tool, w.tool))
        w.kept = it->second;
  }
  // The others' texts, asked outside the lock: they may come from other services.
  for (auto& w : wanted) {
    if (w.kept) continue;
    w.fixed = w.tool->fixed_spec();
    w.description = w.tool->description();
    w.parameters = w.tool->parameters_schema();
  }

  // Locked again: another call may have replaced entries meanwhile, so each id is looked up
  // afresh. A spec is rebuilt only when the tool object, its description or its parameters differ;
  // a tool whose schema gained a property gets a new KeptSpec, while an unchanged one keeps its
  // old pointer.
  std::lock_guard lock(specs_mu_);
  std::vector<KeptSpecPtr> specs;
  specs.reserve(wanted.size());
  for (auto& w : wanted) {
    if (!w.kept) {
      KeptSpecPtr& kept = kept_specs_[w.id];
      if (!kept || !same_tool(kept->tool, w.tool) || kept->description != w.description ||
          !same_json(kept->parameters, w.parameters)) {
        auto made = std::make_shared<KeptSpec>();
        made->tool = w.tool;
        made->fixed = w.fixed;
        made->spec = ToolDefinition::openai_spec(w.id, w.description, w.parameters);
        made->text = made->spec.dump();
        made->description = std::move(w.description);
        made->parameters = std::move(w.parameters);
        kept = std::move(made);
      }
      w.kept = kept;
    }
    specs.push_back(std::move(w.kept));
  }
  // Vector == compares the shared pointers one by one, so the old list is returned only when every
  // spec is the very same object in the same order.
  if (last_list_ && specs == last_specs_) return last_list_;

  auto list = std::make_shared<ToolSpecList>();
  // A comma goes in only once the text holds more than "["; two specs with texts {a} and {b} give
  // "[{a},{b}]", and no specs give "[]".
  list->text = "[";
  for (const auto& k : specs) {
    if (list->text.size() > 1) list->text += ',';
    list->text += k->text;
    list->specs.push_back(k->spec);
  }
  list->text += ']';
  last_specs_ = std::move(specs);
  last_list_ = list;
  return list;
}

}  // namespace velmora
