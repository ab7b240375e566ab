/*
 * Keeps track of which loaded plugins exist and which are enabled, and applies that to the shared
 * skill and agent registries. register_loaded is fed one source's PluginLoadResult at a time; a
 * plugin of a name already seen replaces the earlier entry. enable and disable register or
 * unregister a plugin's skills and agent, update the enabled-name set, and write it back to
 * `plugins.enabled.json` in the project's state folder. The agent_registered flag keeps agent
 * registration and removal paired.
 */
#include "domain/plugin/plugin_manager.hpp"

#include "infra/config/state_files.hpp"
#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"
#include "infra/config/state_paths.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velmora {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
namespace {

auto plugin_manager_log() {
  static auto l = log::get("plugins");
  return l;
}

// A missing or unparsable file, or one whose top level is not an array, gives an empty set, so
// every plugin starts disabled. Entries that are not strings are ignored.
std::set<std::string> read_enabled_set(const fs::path& file) {
  std::set<std::string> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  json doc = json_text::parse_or_discard(ss.str());
  if (!doc.is_array()) return out;
  for (const auto& v : doc)
    if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

// Without a colon, the whole name is returned.
std::string before_colon(const std::string& name) { return name.substr(0, name.find(':')); }

}  // namespace

ordered_json PluginInfo::to_summary() const {
  // `mcp_count` counts the connector ids passed in at registration, not the plugin's server
  // records.
  return {{"name", name},     {"version", version}, {"description", description},
          {"author", author}, {"enabled", enabled}, {"source", source},
          {"skills_count", skills.size()}, {"mcp_count", connector_ids.size()}};
}

ordered_json PluginInfo::to_detail() const {
  ordered_json d = to_summary();
  ordered_json list = ordered_json::array();
  for (const auto& s : skills) list.push_back({{"name", s.name}, {"description", s.description}});
  d["skills"] = std::move(list);
  d["connector_ids"] = connector_ids;
  return d;
}

// enabled_ is initialised from enabled_file_, so enabled_file_ must be declared before it, because
// members are initialised in declaration order.
PluginManager::PluginManager(std::shared_ptr<SkillRegistry> skills, std::shared_ptr<AgentRegistry> agents,
                             std::string project_dir)
    : skills_(std::move(skills)),
      agents_(std::move(agents)),
      enabled_file_(state_folder(project_dir) / "plugins.enabled.json"),
      enabled_(read_enabled_set(enabled_file_)) {}

PluginInfo* PluginManager::find(std::string_view name) {
  for (auto& p : plugins_)
    if (p.name == name) return &p;
  return nullptr;
}

void PluginManager::add_agent(PluginInfo& p) {
  // Already-registered agents return early, so repeated calls register the agent only once.
  if (!agents_ || p.agent_registered) return;
  // A plugin never takes the place of a built-in or another registered agent, and runs
  // under the general agent's rules.
  if (agents_->get(p.name)) {
    plugin_manager_log()->warn("Plugin agent '{}' not registered: an agent of that name exists", p.name);
    return;
  }
  // Without a "general" agent, the rules stay those set at load time, which are an empty Ruleset.
  if (auto general = agents_->get("general")) p.agent.permissions = general->permissions;
  agents_->register_agent(p.agent);
  p.agent_registered = true;
}

void PluginManager::remove_agent(PluginInfo& p) {
  // The flag is cleared even with no registry, so a later add_agent can register again.
  if (agents_ && p.agent_registered) agents_->unregister_agent(p.name);
  p.agent_registered = false;
}

void PluginManager::register_loaded(const PluginLoadResult& result, const std::string& source,
                                    const std::map<std::string, std::vector<std::string>>& connector_ids) {
  // Every skill is registered first, even for disabled plugins. Disabled ones are removed again
  // below.
  for (const auto& s : result.skills) skills_->register_skill(s);
  for (const auto& agent : result.agents) {
    auto meta = result.meta_map.find(agent.name);
    // An agent whose name has no metadata entry is skipped, but its skills stay registered from
    // the loop above.
    if (meta == result.meta_map.end()) continue;
    PluginInfo info;
    info.name = agent.name;
    info.version = meta->second.version;
    info.description = meta->second.description;
    info.author = meta->second.author;
    info.enabled = enabled_.count(agent.name) > 0;
    info.source = source;
    for (const auto& s : result.skills)
      if (before_colon(s.name) == agent.name) info.skills.push_back(s);
    if (auto ids = connector_ids.find(agent.name); ids != connector_ids.end()) info.connector_ids = ids->second;
    info.agent = agent;
    PluginInfo* slot = find(agent.name);
    if (slot) {
      // A later source's plugin of the same name replaces the earlier one.
      for (const auto& s : slot->skills)
        if (!std::any_of(info.skills.begin(), info.skills.end(), [&](const auto& n) { return n.name == s.name; }))
          skills_->unregister(s.name);
      remove_agent(*slot);
      *slot = std::move(info);
    } else {
      plugins_.push_back(std::move(info));
      slot = &plugins_.back();
    }
    // Enabled state comes from the persisted name set, so a replacing plugin of the same name
    // inherits it.
    if (slot->enabled) add_agent(*slot);
    else
      for (const auto& s : slot->skills) skills_->unregister(s.name);
  }
}

ordered_json PluginManager::status() const {
  ordered_json out = ordered_json::object();
  for (const auto& p : plugins_) out[p.name] = p.to_summary();
  return out;
}

std::optional<ordered_json> PluginManager::detail(std::string_view name) const {
  for (const auto& p : plugins_)
    if (p.name == name) return p.to_detail();
  return std::nullopt;
}

boost::asio::awaitable<bool> PluginManager::enable(std::string_view name) {
  PluginInfo* p = find(name);
  // Returns false without persisting for an unknown plugin or one already enabled.
  if (!p || p->enabled) co_return false;
  for (const auto& s : p->skills) skills_->register_skill(s);
  p->enabled = true;
  enabled_.insert(p->name);
  add_agent(*p);
  plugin_manager_log()->info("Plugin enabled: {} ({} skills)", p->name, p->skills.size());
  co_await persist();
  co_return true;
}

boost::asio::awaitable<bool> PluginManager::disable(std::string_view name) {
  PluginInfo* p = find(name);
  // Returns false without persisting for an unknown plugin or one already disabled.
  if (!p || !p->enabled) co_return false;
  for (const auto& s : p->skills) skills_->unregister(s.name);
  p->enabled = false;
  enabled_.erase(p->name);
  remove_agent(*p);
  plugin_manager_log()->info("Plugin disabled: {} ({} skills removed)", p->name, p->skills.size());
  co_await persist();
  co_return true;
}

boost::asio::awaitable<void> PluginManager::persist() const {
  std::string failure;
  try {
    // A std::set is already sorted.
    auto written = state_files::write(enabled_file_, json(enabled_).dump(2) + "\n", {.make_folder = true});
    co_await std::move(written);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A write failure is only logged. The in-memory state keeps the change, so it is lost only on
  // restart.
  if (!failure.empty()) plugin_manager_log()->warn("Cannot persist disabled plugins: {}", failure);
}

}  // namespace velmora
