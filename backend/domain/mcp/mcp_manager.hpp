// Every MCP server of the running backend: connects the enabled ones (with stored or refreshed
// OAuth tokens), reports them, reconnects single servers, signs in to remote servers with the
// OAuth code flow and signs out.
#pragma once
#include "domain/mcp/mcp_client.hpp"
#include "domain/mcp/oauth.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

class ToolRegistry;

// Server name -> configuration record, in the order given.
using McpConfiguration = std::vector<std::pair<std::string, McpServerConfig>>;

struct McpAuthStart {
  std::string auth_url;
  std::string state;
};

class McpManager : public std::enable_shared_from_this<McpManager> {
 public:
  // Sign-ins in progress expire after this long; at most kMaxPendingFlows are kept.
  static constexpr std::chrono::seconds kFlowLifetime{600};
  static constexpr std::size_t kMaxPendingFlows = 64;

  McpManager(McpConfiguration configuration, std::optional<std::filesystem::path> project_dir,
             McpClientLimits limits = {});
  ~McpManager();

  // Connects the enabled servers one after another.
  asio::awaitable<void> startup();
  // Closes every client and forgets them; a running start-up stops at its next server.
  asio::awaitable<void> shutdown();

  // One new tool per listed tool of every connected client, clients in creation order.
  std::vector<ToolPtr> tools() const;
  // {name: {"status", "error", "type", "tools"}}, one per client, in creation order.
  nlohmann::ordered_json status() const;

  // True when the server ends "connected". Creates the client of a configured server.
  asio::awaitable<bool> reconnect(const std::string& name);
  // The browser address of a sign-in, or none when the server needs none or cannot be found.
  asio::awaitable<std::optional<McpAuthStart>> start_auth(const std::string& name,
                                                          const std::string& redirect_uri);
  // True when the code was exchanged and the tokens stored.
  asio::awaitable<bool> complete_auth(const std::string& state, const std::string& code);
  // Forgets the server's tokens and client registration and closes it; always true.
  asio::awaitable<bool> disconnect_auth(const std::string& name);

  // Adds a server entry while running (an existing name keeps its entry).
  void add_server(const std::string& name, McpServerConfig config);
  // Forgets a server: its entry, its client (closed) and its stored tokens.
  asio::awaitable<void> remove_server(const std::string& name);
  McpServerConfig server_config(const std::string& name) const;
  McpClientPtr client(const std::string& name) const;
  mcp::McpTokenStore& token_store() { return store_; }

  // Called whenever the set of connected servers may have changed (after start-up, reconnect,
  // sign-in and sign-out), so that their tools can be offered anew.
  void set_tools_changed(std::function<void()> hook) { tools_changed_ = std::move(hook); }

 private:
  asio::awaitable<void> choose_token(const std::string& name, McpClient& client, bool at_startup);
  void apply_needs_auth(McpClient& client) const;
  McpClientPtr make_client(const std::string& name, const McpServerConfig& config);
  void drop_expired_flows();
  void notify_tools_changed() const;

  McpConfiguration configuration_;
  std::vector<McpClientPtr> clients_;  // creation order
  mcp::McpTokenStore store_;
  McpClientLimits limits_;
  std::vector<mcp::PendingAuth> pending_;  // oldest first
  std::function<void()> tools_changed_;
  bool stopping_ = false;
};

// Puts the current MCP tools into the registry in place of the former ones. A tool whose id
// belongs to a tool of the backend's own is skipped with a warning. Answers how many were added.
std::size_t sync_mcp_tools(ToolRegistry& registry, const std::vector<ToolPtr>& tools);

}  // namespace velmora
