/*
 * Reads the user's custom remote connectors from `.velmora/connectors.json` under the project
 * folder, else under HOME, else under the working directory, and turns each valid entry into a
 * remote server configuration. A missing, unreadable or malformed file, or one whose top level is
 * not an object, yields an empty configuration rather than an error.
 */
#include "host/mcp_servers.hpp"

#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora {
namespace fs = std::filesystem;
using json = nlohmann::json;

std::optional<fs::path> mcp_project_folder(const std::string& project_dir) {
  if (project_dir.empty()) return std::nullopt;
  // Normalised without touching the disk: `a/./b/../c` becomes `<cwd>/a/c`.
  return fs::absolute(project_dir).lexically_normal();
}

McpConfiguration mcp_configuration_from_connector_state(const std::optional<fs::path>& project) {
  fs::path base;
  if (project) {
    base = *project;
  } else {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to the working directory.
    base = home && *home ? fs::path(home) : fs::current_path();
  }
  fs::path file = base / ".velmora" / "connectors.json";
  McpConfiguration out;
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  json state;
  try {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    state = json_text::parse(ss.str());
  } catch (const std::exception& e) {
    log::get("mcp")->warn("Cannot read connector state: {}", e.what());
    return out;
  }
  if (!state.is_object()) return out;
  std::vector<std::string> enabled;
  if (auto it = state.find("enabled"); it != state.end() && it->is_array())
    for (const auto& id : *it)
      if (id.is_string()) enabled.push_back(id.get<std::string>());
  auto it = state.find("custom");
  if (it == state.end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    std::string id = entry.value("id", "");
    if (id.empty() || !entry.contains("url") || !entry["url"].is_string()) continue;
    // The first entry with a given id wins and later duplicates are dropped; only the entry's url
    // is carried into the configuration.
    bool taken = std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == id; });
    if (taken) continue;
    bool on = std::find(enabled.begin(), enabled.end(), id) != enabled.end();
    out.emplace_back(id, std::make_shared<json>(json{{"type", "remote"}, {"url", entry["url"]}, {"enabled", on}}));
  }
  return out;
}

}  // namespace velmora
