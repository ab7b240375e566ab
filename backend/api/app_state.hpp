// The application state: every long-lived service, read by route handlers and background work.
// Attributes stay null until their start-up step has run.
#pragma once
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace velmora {
struct Settings;
namespace storage {
class Database;
}
class ProviderRegistry;
class AgentRegistry;
class SkillRegistry;
class PluginManager;
class ConnectorRegistry;
class McpManager;
class ToolRegistry;
class TunnelManager;
class IndexManager;
class TaskScheduler;
class StreamManager;

struct AppState {
  explicit AppState(boost::asio::io_context& io_context) : io(io_context) {}

  boost::asio::io_context& io;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<storage::Database> db;  // engine and session factory in one
  std::shared_ptr<ProviderRegistry> provider_registry;
  std::shared_ptr<AgentRegistry> agent_registry;
  std::shared_ptr<SkillRegistry> skill_registry;
  std::shared_ptr<PluginManager> plugin_manager;
  std::shared_ptr<ConnectorRegistry> connector_registry;
  std::shared_ptr<McpManager> mcp_manager;
  std::shared_ptr<ToolRegistry> tool_registry;
  std::shared_ptr<TunnelManager> tunnel_manager;
  std::shared_ptr<IndexManager> index_manager;
  std::shared_ptr<TaskScheduler> task_scheduler;
  std::shared_ptr<StreamManager> stream_manager;  // made by the chat routes on first use

  // The tunnel's public address while one is up (set by the tunnel manager); with remote access
  // on, pages from it may call the API cross-origin.
  std::string tunnel_public_url;
};

// The application's stream manager, made on first use.
std::shared_ptr<StreamManager> ensure_stream_manager(AppState& state);

}  // namespace velmora
