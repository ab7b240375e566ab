// Plugin folders: a manifest `.claude-plugin/plugin.json`, optionally `.mcp.json` with MCP
// servers, and skills in `skills/**/SKILL.md`.
#pragma once
#include "domain/agent/agent.hpp"
#include "domain/skill/skill_registry.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

struct PluginMeta {
  std::string name;
  std::string version = "0.0.0";
  std::string description;
  std::string author = "Unknown";
  std::filesystem::path directory;
};

struct PluginSkillRaw {
  std::string name;
  std::string description;
  std::string content;
  std::filesystem::path path;
};

struct PluginMcpServer {
  std::string name;
  std::string url;
};

// Server name to server record, in the order met.
using ServerMap = nlohmann::ordered_json;

struct PluginLoadResult {
  std::vector<SkillInfo> skills;
  ServerMap mcp_servers = ServerMap::object();  // a later plugin's server of the same name wins
  std::vector<AgentInfo> agents;                // one per plugin with at least one skill
  std::vector<std::string> errors;
  std::map<std::string, PluginMeta> meta_map;
  std::vector<std::pair<std::string, ServerMap>> mcp_by_plugin;  // only plugins with servers

  void merge(PluginLoadResult other);
};

// The sources in order ("builtin", "global", "project"), each when its folder exists and its
// result holds skills or agents.
std::vector<std::pair<std::string, PluginLoadResult>> load_plugins_by_source(
    const std::optional<std::filesystem::path>& builtin_dir, std::string_view project_dir);
PluginLoadResult scan_plugins_dir(const std::filesystem::path& dir);
PluginLoadResult load_plugin(const std::filesystem::path& plugin_dir);

std::optional<PluginMeta> parse_plugin_json(const std::filesystem::path& plugin_dir);
// Remote servers in file order, and local server name to local record.
std::pair<std::vector<PluginMcpServer>, ServerMap> parse_mcp_json(const std::filesystem::path& plugin_dir);
std::vector<PluginSkillRaw> discover_skills(const std::filesystem::path& plugin_dir);
std::string extract_description(std::string_view markdown);
// Throws std::invalid_argument when the skill's name cannot name a skill.
SkillInfo convert_skill(const PluginSkillRaw& raw, const PluginMeta& meta);
ServerMap convert_mcp_servers(const std::vector<PluginMcpServer>& servers);
// The plugin's sub-agent; `rules` are the permission rules it runs under.
AgentInfo create_plugin_agent(const PluginMeta& meta, const std::vector<std::string>& skill_names,
                              const Ruleset& rules);

}  // namespace velmora
