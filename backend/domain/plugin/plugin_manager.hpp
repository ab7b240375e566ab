// The plugins' runtime records and the user's opt-in: a plugin's skills and sub-agent are
// offered only while it is enabled; plugins start disabled.
#pragma once
#include "domain/plugin/plugin_loader.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <set>

namespace velmora {

struct PluginInfo {
  std::string name, version, description, author;
  bool enabled = false;
  std::string source;  // "builtin", "global" or "project"
  std::vector<SkillInfo> skills;
  std::vector<std::string> connector_ids;
  AgentInfo agent;
  bool agent_registered = false;

  nlohmann::ordered_json to_summary() const;
  nlohmann::ordered_json to_detail() const;
};

class PluginManager {
 public:
  // Reads the enabled set (plugins.enabled.json in the project's or home's .velmora folder).
  PluginManager(std::shared_ptr<SkillRegistry> skills, std::shared_ptr<AgentRegistry> agents,
                std::string project_dir);

  // Registers the source's skills and records its plugins (those with a sub-agent); skills of
  // disabled plugins are withdrawn again, enabled plugins get their sub-agent.
  void register_loaded(const PluginLoadResult& result, const std::string& source,
                       const std::map<std::string, std::vector<std::string>>& connector_ids = {});

  nlohmann::ordered_json status() const;
  std::optional<nlohmann::ordered_json> detail(std::string_view name) const;
  // False when there is no such plugin or it is already so; ends once the switch is on disk.
  boost::asio::awaitable<bool> enable(std::string_view name);
  boost::asio::awaitable<bool> disable(std::string_view name);

  const std::filesystem::path& enabled_file() const { return enabled_file_; }

 private:
  PluginInfo* find(std::string_view name);
  boost::asio::awaitable<void> persist() const;
  void add_agent(PluginInfo& p);
  void remove_agent(PluginInfo& p);

  std::shared_ptr<SkillRegistry> skills_;
  std::shared_ptr<AgentRegistry> agents_;
  std::filesystem::path enabled_file_;
  std::set<std::string> enabled_;
  std::vector<PluginInfo> plugins_;  // first registration order
};

}  // namespace velmora
