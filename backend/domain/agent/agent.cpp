/*
 * Builds seven built-in agents from the embedded prompt texts and holds them, with custom agents,
 * in a registry kept as a vector in registration order. Custom agents come from the JSON settings
 * object and from Markdown files in two project folders. Each source is turned into an AgentInfo
 * and passed to register_agent, which replaces any entry of the same name. As a result, a later
 * source overrides an earlier one. Entries are shared pointers to const, so a pointer handed out
 * keeps its agent unchanged after that agent is replaced or removed. Every lookup is a linear scan
 * in registration order.
 */
#include "domain/agent/agent.hpp"

#include "core/log/log.hpp"

#include <algorithm>
#include <map>

namespace velmora {
namespace detail {
// Generated at build time from the prompts folder (see module.cmake).
const std::map<std::string, std::string, std::less<>>& embedded_prompts();
}  // namespace detail

namespace {

// Every built-in rule gets "*" as its third field.
PermissionRule rule(const char* action, const char* permission) { return {action, permission, "*"}; }

// An empty embedded text counts as no prompt, so system_prompt stays unset rather than holding "".
std::optional<std::string> prompt_or_null(std::string_view file) {
  const std::string& text = builtin_prompt(file);
  if (text.empty()) return std::nullopt;
  return text;
}

// temperature stays unset unless given; only title passes one (0.5).
AgentInfo builtin(std::string name, std::string mode, std::string description,
                  std::vector<std::string> tools, std::vector<PermissionRule> rules,
                  std::string_view prompt_file, std::optional<double> temperature = std::nullopt) {
  AgentInfo a;
  a.name = std::move(name);
  a.mode = std::move(mode);
  a.description = std::move(description);
  a.tools = std::move(tools);
  a.permissions.rules = std::move(rules);
  a.system_prompt = prompt_or_null(prompt_file);
  a.temperature = temperature;
  return a;
}

// build is the first primary agent registered, so default_agent returns it unless it is removed or
// replaced by an agent of another mode.
std::vector<AgentInfo> builtin_agents() {
  std::vector<AgentInfo> out;
  // An empty tools list gives the agent every registered tool; explore is the only built-in agent
  // that lists its tools.
  out.push_back(builtin("build", "primary", "Full-featured AI assistant with all tools", {},
                        {rule("allow", "*"), rule("ask", "bash"), rule("allow", "code_execute"),
                         rule("ask", "write"), rule("ask", "edit"), rule("allow", "plan")},
                        "build"));
  out.push_back(builtin("plan", "primary", "Read-only analysis and planning mode", {},
                        {rule("allow", "*"), rule("deny", "write"), rule("deny", "edit"),
                         rule("deny", "bash"), rule("deny", "code_execute"), rule("allow", "read"),
                         rule("allow", "glob"), rule("allow", "grep"), rule("allow", "plan"),
                         rule("allow", "submit_plan"), rule("allow", "skill")},
                        "plan"));
  out.push_back(builtin("explore", "subagent", "Fast search and exploration subagent",
                        {"read", "glob", "grep", "search", "bash", "web_fetch", "web_search", "skill"},
                        {rule("deny", "*"), rule("allow", "read"), rule("allow", "glob"),
                         rule("allow", "grep"), rule("allow", "search"), rule("allow", "bash"),
                         rule("allow", "web_fetch"), rule("allow", "web_search")},
                        "explore"));
  // general reuses the build prompt file rather than a file of its own.
  out.push_back(builtin("general", "subagent", "General-purpose subagent with full access", {},
                        {rule("allow", "*"), rule("deny", "todo"), rule("ask", "bash"),
                         rule("allow", "code_execute"), rule("ask", "write"), rule("ask", "edit")},
                        "build"));
  // Hidden agents are left out of list_agents unless include_hidden is set.
  out.push_back(builtin("compaction", "hidden", "Context summarization agent (no tools)", {},
                        {rule("deny", "*")}, "compaction"));
  out.push_back(builtin("title", "hidden", "Session title generator (no tools)", {},
                        {rule("deny", "*")}, "title", 0.5));
  out.push_back(builtin("summary", "hidden", "Change summary generator (no tools)", {},
                        {rule("deny", "*")}, "summary"));
  return out;
}

// Reads one custom agent definition (from the setting) into `a`; throws on a faulty field.
std::string json_text(const nlohmann::json& def, const char* key, std::string dflt) {
  // A null value counts as absent and yields dflt, so {"mode": null} gives "primary". A non-text
  // value throws std::invalid_argument naming the key, which load_custom_agents logs.
  auto it = def.find(key);
  if (it == def.end() || it->is_null()) return dflt;
  if (!it->is_string()) throw std::invalid_argument(std::string("'") + key + "' must be a text");
  return it->get<std::string>();
}

// Parallels parse_agent_markdown, but throws std::invalid_argument, takes the name from the
// settings key and never sets model.
AgentInfo agent_from_setting(const std::string& name, const nlohmann::json& def) {
  if (!def.is_object()) throw std::invalid_argument("definition must be a map");
  AgentInfo a;
  a.name = name;
  a.description = json_text(def, "description", "Custom agent: " + name);
  a.mode = json_text(def, "mode", "primary");
  if (auto it = def.find("tools"); it != def.end() && !it->is_null()) {
    if (!it->is_array()) throw std::invalid_argument("'tools' must be a list");
    for (const auto& t : *it) {
      if (!t.is_string()) throw std::invalid_argument("'tools' must hold texts");
      a.tools.push_back(t.get<std::string>());
    }
  }
  // A permissions value that is not an object, or has no "rules" key, is ignored without error.
  // Errors from Ruleset::from_json propagate to the caller.
  if (auto it = def.find("permissions"); it != def.end() && it->is_object() && it->contains("rules"))
    a.permissions = Ruleset::from_json(*it);
  if (auto it = def.find("system_prompt"); it != def.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("'system_prompt' must be a text");
    a.system_prompt = it->get<std::string>();
  }
  if (auto it = def.find("temperature"); it != def.end() && !it->is_null()) {
    if (!it->is_number()) throw std::invalid_argument("'temperature' must be a number");
    a.temperature = it->get<double>();
  }
  if (auto it = def.find("metadata"); it != def.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("'metadata' must be a map");
    a.metadata = *it;
  }
  // This runs after metadata is copied, so a user-supplied "custom" key is always overwritten with
  // true.
  a.metadata["custom"] = true;
  return a;
}

}  // namespace

// Unknown names get a reference to one function-local static empty string. The std::less<>
// comparator lets the string_view be looked up without building a std::string.
const std::string& builtin_prompt(std::string_view name) {
  static const std::string empty;
  const auto& prompts = detail::embedded_prompts();
  auto it = prompts.find(name);
  return it == prompts.end() ? empty : it->second;
}

// Unset optionals become JSON null rather than being left out, so every record carries the same
// keys.
nlohmann::json AgentInfo::to_json() const {
  nlohmann::json j;
  j["name"] = name;
  j["description"] = description;
  j["mode"] = mode;
  j["tools"] = tools;
  j["permissions"] = permissions.to_json();
  j["system_prompt"] = system_prompt ? nlohmann::json(*system_prompt) : nlohmann::json(nullptr);
  j["temperature"] = temperature ? nlohmann::json(*temperature) : nlohmann::json(nullptr);
  if (model) {
    j["model"] = {{"model_id", model->model_id},
                  {"provider_id", model->provider_id ? nlohmann::json(*model->provider_id)
                                                     : nlohmann::json(nullptr)}};
  } else {
    j["model"] = nullptr;
  }
  j["metadata"] = metadata;
  return j;
}

// Goes through register_agent, so a repeated built-in name would replace the earlier entry rather
// than add a second one.
AgentRegistry::AgentRegistry() {
  for (auto& a : builtin_agents()) register_agent(std::move(a));
}

void AgentRegistry::register_agent(AgentInfo agent) {
  // The agent is wrapped once as a pointer to const. A replacement swaps the pointer in its slot,
  // so holders of the old pointer keep the old agent.
  auto ptr = std::make_shared<const AgentInfo>(std::move(agent));
  // Every insertion passes through this scan, so the registry holds at most one entry per name.
  for (auto& existing : agents_) {
    if (existing->name == ptr->name) {
      existing = std::move(ptr);
      return;
    }
  }
  agents_.push_back(std::move(ptr));
}

// Names are unique, so erasing the first match removes the only one.
bool AgentRegistry::unregister_agent(std::string_view name) {
  auto it = std::find_if(agents_.begin(), agents_.end(), [&](const AgentPtr& a) { return a->name == name; });
  if (it == agents_.end()) return false;
  agents_.erase(it);
  return true;
}

AgentPtr AgentRegistry::get(std::string_view name) const {
  for (const auto& a : agents_)
    if (a->name == name) return a;
  return nullptr;
}

// Returns the first primary agent in registration order, or the first agent of any mode when there
// is none. It returns nullptr only for an empty registry.
AgentPtr AgentRegistry::default_agent() const {
  for (const auto& a : agents_)
    if (a->mode == "primary") return a;
  return agents_.empty() ? nullptr : agents_.front();
}

// Custom agents can have any mode text. An agent whose mode is not one of the three known modes
// appears here, but in neither primary_agents nor subagents.
std::vector<AgentPtr> AgentRegistry::list_agents(bool include_hidden) const {
  std::vector<AgentPtr> out;
  for (const auto& a : agents_)
    if (include_hidden || a->mode != "hidden") out.push_back(a);
  return out;
}

std::vector<AgentPtr> AgentRegistry::primary_agents() const {
  std::vector<AgentPtr> out;
  for (const auto& a : agents_)
    if (a->mode == "primary") out.push_back(a);
  return out;
}

std::vector<AgentPtr> AgentRegistry::subagents() const {
  std::vector<AgentPtr> out;
  for (const auto& a : agents_)
    if (a->mode == "subagent") out.push_back(a);
  return out;
}

// Settings load before files, and each registration replaces a same-named agent. So for one name,
// a file in .agents beats one in .velmora/agents, which beats the setting.
void AgentRegistry::load_custom_agents(const nlohmann::json& settings_agents,
                                       const std::filesystem::path& project_dir) {
  auto logger = log::get("agent");
  // A setting that is not an object (null, a list or anything else) is passed over silently.
  if (settings_agents.is_object()) {
    for (const auto& [name, def] : settings_agents.items()) {
      try {
        // Each agent is tried on its own: a throw is logged and the loop goes on with the next
        // name.
        register_agent(agent_from_setting(name, def));
        logger->info("Loaded custom agent '{}' from config", name);
      } catch (const std::exception& e) {
        logger->error("Failed to load custom agent '{}' from config: {}", name, e.what());
      }
    }
  }
  for (const char* sub : {".velmora/agents", ".agents"}) {
    // The error_code forms make a missing or unopenable folder get skipped instead of throwing.
    std::error_code ec;
    auto dir = project_dir / sub;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      // Only files whose extension is exactly ".md" are taken.
      if (entry.path().extension() == ".md") files.push_back(entry.path());
    }
    // Directory order is unspecified. Sorting makes the load order repeatable, so of two
    // same-named files the later path in sort order wins.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      try {
        AgentInfo a = parse_agent_file(path);
        // The name is copied first because `a` is moved from before the log line uses it.
        std::string name = a.name;
        register_agent(std::move(a));
        logger->info("Loaded custom agent '{}' from {}", name, path.string());
      } catch (const std::exception& e) {
        logger->error("Failed to load agent from {}: {}", path.string(), e.what());
      }
    }
  }
}

}  // namespace velmora
