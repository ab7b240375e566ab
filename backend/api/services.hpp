// The services that the routes use, built once by the host at start-up (host/application.cpp).
// register_api_routes hands each resource's routes only the ones they use.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace velmora {
struct Settings;
class ProviderRegistry;
class AgentRegistry;
class ToolRegistry;
class IndexManager;
class StreamManager;
class McpManager;
class ConnectorRegistry;
class TodoStore;
class TaskScheduler;
class TunnelManager;
class OpenAISignIn;
class SkillRegistry;
class PluginManager;
namespace storage {
class Database;
}
namespace generation {
class SearchQuota;
}
}  // namespace velmora

namespace velmora::api {

struct Services {
  boost::asio::any_io_executor executor;  // the event loop; generations run on it
  std::shared_ptr<Settings> settings;     // the one settings record; routes may change it
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<ProviderRegistry> providers;
  std::shared_ptr<AgentRegistry> agents;
  std::shared_ptr<ToolRegistry> tools;
  std::shared_ptr<SkillRegistry> skills;
  std::shared_ptr<PluginManager> plugins;
  std::shared_ptr<TodoStore> todos;
  std::shared_ptr<generation::SearchQuota> search_quota;
  std::shared_ptr<IndexManager> index;  // null while full-text search is off
  std::shared_ptr<StreamManager> streams;
  std::shared_ptr<OpenAISignIn> subscription_signin;
  std::shared_ptr<ConnectorRegistry> connectors;
  std::shared_ptr<McpManager> mcp;  // the MCP servers (connecting in the background)
  std::shared_ptr<TaskScheduler> scheduler;  // started last at start-up
  std::shared_ptr<TunnelManager> tunnel;  // the remote-access tunnel; started on demand
};

}  // namespace velmora::api
