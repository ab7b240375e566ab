// One configured MCP server and its connection (McpClient), and each of its tools offered to
// the agent as a tool (McpToolWrapper).
//
// A server configuration record is a JSON object: {"type": "local" (default; any other value
// means remote), "command": [program, args...], "environment": {name: value}, "url": "...",
// "headers": {name: value}, "enabled": true}. The record is shared with its owner, not copied,
// so that changes made to it (for example new environment values) apply at the next connect.
#pragma once
#include "domain/tool/tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace mcp {
class Session;
}

using McpServerConfig = std::shared_ptr<nlohmann::json>;

// Every character outside A-Z, a-z, 0-9, "_" and "-" becomes "_", one for one.
std::string sanitise_name(const std::string& name);

struct McpClientLimits {
  // Opening the transport, the handshake and the tool list together.
  std::chrono::milliseconds connect_timeout{30'000};
  // One tool call (the engine's own limit is the same).
  std::chrono::milliseconds call_timeout{300'000};
  std::size_t max_tools = 1000;
};

class McpClient : public std::enable_shared_from_this<McpClient> {
 public:
  McpClient(std::string name, McpServerConfig config, McpClientLimits limits = {});
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  const std::string& name() const { return name_; }
  const nlohmann::json& config() const { return *config_; }
  // The record's `type`, "local" when absent.
  std::string server_type() const;

  // "disconnected", "connected", "failed", "needs_auth" or "disabled".
  const std::string& status() const { return status_; }
  const std::optional<std::string>& error() const { return error_; }
  // Whether the server answered the latest connect with 401, asking for authorisation.
  bool auth_challenged() const { return *challenged_; }
  // For the owners that decide the other states ("needs_auth", "disabled").
  void set_status(std::string status, std::optional<std::string> error = std::nullopt);

  // Opens the transport, initialises and reads the tool list; sets status and error. Never
  // throws. Remote servers get streamable HTTP first, then SSE.
  asio::awaitable<void> connect();
  // Ends the connection as one unit; status "disconnected", no tools. The token stays.
  asio::awaitable<void> close();

  // The bearer token for remote connections, used from the next connect on.
  void set_oauth_token(std::optional<std::string> token);
  const std::optional<std::string>& oauth_token() const { return token_; }

  // The tool descriptions read at connection ({name, description?, inputSchema?}).
  std::vector<nlohmann::json> list_tools() const { return tools_; }
  std::size_t tool_count() const { return tools_.size(); }

  // One tool call on the session; the result object ({content, isError}). Throws
  // "MCP server '{name}' is not connected" without a session, and the failure's text otherwise.
  asio::awaitable<nlohmann::json> call_tool(const std::string& tool_name,
                                            const nlohmann::json& arguments);

  // sanitise_name(server) + "_" + sanitise_name(tool), at most 64 characters.
  std::string tool_id(const std::string& tool_name) const;

 private:
  asio::awaitable<void> open_local(std::chrono::steady_clock::time_point deadline);
  asio::awaitable<void> open_remote(std::uint64_t attempt);
  asio::awaitable<void> release();

  std::string name_;
  McpServerConfig config_;
  McpClientLimits limits_;
  std::string status_ = "disconnected";
  std::optional<std::string> error_;
  std::optional<std::string> token_;
  std::shared_ptr<mcp::Session> session_;  // the connection scope: transport and session
  std::vector<nlohmann::json> tools_;
  // Counts connects and closes: a connect overtaken by a close gives up.
  std::uint64_t attempt_ = 0;
  // One flag per connect, so that a transport of an earlier one cannot set it.
  std::shared_ptr<bool> challenged_ = std::make_shared<bool>(false);
};

using McpClientPtr = std::shared_ptr<McpClient>;

class McpToolWrapper : public ToolDefinition {
 public:
  McpToolWrapper(McpClientPtr client, nlohmann::json tool);

  std::string id() const override { return id_; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;

  const McpClientPtr& client() const { return client_; }
  const std::string& tool_name() const { return tool_name_; }

 private:
  McpClientPtr client_;
  nlohmann::json tool_;
  std::string tool_name_;
  std::string id_;
};

// Turns one tool-call result into the tool's result (texts, images and embedded resources).
ToolResult mcp_result_to_tool_result(const nlohmann::json& result, const std::string& server,
                                     const std::string& tool_name);

}  // namespace velmora
