// The MCP servers the backend connects at start-up and the folder whose `.velmora` holds their
// state (the user's custom connectors and the token file).
#pragma once
#include "domain/mcp/mcp_manager.hpp"

#include <filesystem>
#include <optional>

namespace velmora {

// The setting `project_dir` made absolute; none when it is empty (the home folder's `.velmora`).
std::optional<std::filesystem::path> mcp_project_folder(const std::string& project_dir);

// The remote servers the user added as custom connectors, from `.velmora/connectors.json`
// ({"enabled": [ids], "custom": [{"id", "url", ...}]}), enabled when listed in "enabled".
McpConfiguration mcp_configuration_from_connector_state(const std::optional<std::filesystem::path>& project);

}  // namespace velmora
