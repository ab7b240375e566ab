// Connectors: the MCP servers the user sees and switches, folded from the plugins' servers and
// the user's own custom ones. The registry owns their records and the user's choices
// (connectors.json), builds the MCP manager on all of them and keeps the MCP tools of the tool
// registry in line with the connections.
#pragma once
#include "domain/mcp/mcp_manager.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {

struct Settings;
class ToolRegistry;

inline constexpr const char* kGoogleWorkspaceId = "google-workspace";

struct ConnectorInfo {
  std::string id, name, url, type, description, category;
  bool enabled = false;
  std::string source = "builtin";  // "builtin" (declared by a plugin) or "custom"
  McpServerConfig config;          // the record handed to the MCP manager (shared with it)
  std::vector<std::string> referenced_by;

  nlohmann::ordered_json to_dict() const;
};

struct ConnectorExists : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Scheme and authority in lower case, path without trailing "/", no query or fragment.
std::string normalise_connector_url(const std::string& url);
// "google-workspace" -> "Google Workspace".
std::string connector_title(const std::string& id);

class ConnectorRegistry {
 public:
  // Reads the state file (`.velmora/connectors.json` of the project or home folder) and the
  // catalog of display names.
  ConnectorRegistry(std::string project_dir, std::filesystem::path catalog_file,
                    std::shared_ptr<Settings> settings);

  // The plugin's servers (name -> record) as connectors; answers the ids it references.
  std::vector<std::string> register_from_plugin(const std::string& plugin, const nlohmann::ordered_json& servers);
  // Throws ConnectorExists ("Connector '{id}' already exists").
  asio::awaitable<ConnectorInfo> register_custom(const std::string& id, const std::string& name, const std::string& url,
                                const std::string& description = "", const std::string& category = "custom");
  // Only custom connectors; closes its connection and forgets its tokens.
  asio::awaitable<bool> remove_custom(const std::string& id);

  // Adds the saved custom connectors, gives the Google Workspace server its credentials and
  // builds the manager. The connections are made by `connect_all`.
  void startup();
  // Connects the enabled connectors one after another (run in the background).
  asio::awaitable<void> connect_all();
  asio::awaitable<void> shutdown();

  const ConnectorInfo* get(const std::string& id) const;
  asio::awaitable<bool> enable(const std::string& id);
  asio::awaitable<bool> disable(const std::string& id);
  asio::awaitable<std::optional<McpAuthStart>> connect(const std::string& id, const std::string& redirect_uri);
  asio::awaitable<bool> complete_auth(const std::string& state, const std::string& code);
  asio::awaitable<bool> disconnect(const std::string& id);
  asio::awaitable<bool> reconnect(const std::string& id);
  // A pasted token: stored without expiry or refresh, then the connector enabled or reconnected.
  // False for an unknown id.
  asio::awaitable<bool> set_token(const std::string& id, const std::string& token);

  // Google Workspace credentials from the settings and the stored Google tokens, into the
  // local server's environment (used from its next start).
  void inject_google_credentials();

  void set_tool_registry(std::shared_ptr<ToolRegistry> tools) { tools_ = std::move(tools); }
  void sync_tools();
  std::vector<ToolPtr> tools() const;
  nlohmann::ordered_json status() const;
  const std::shared_ptr<McpManager>& mcp_manager() const { return manager_; }
  const std::filesystem::path& state_file() const { return state_file_; }

 private:
  ConnectorInfo* find(const std::string& id);
  // Writes the switches and custom connectors (off the event loop); a failure is logged.
  asio::awaitable<void> persist() const;
  void add_enabled(const std::string& id);
  void remove_enabled(const std::string& id);
  McpServerConfig config_of(const ConnectorInfo& c) const;

  std::string project_dir_;
  std::shared_ptr<Settings> settings_;
  std::filesystem::path state_file_;
  nlohmann::ordered_json state_;    // {"enabled": [...], "custom": [...], other keys kept}
  nlohmann::json catalog_;          // id -> {name, description, category}
  std::vector<ConnectorInfo> connectors_;  // registration order
  std::shared_ptr<McpManager> manager_;
  std::shared_ptr<ToolRegistry> tools_;
};

}  // namespace velmora
