// McpManager over real servers: start-up, states, reconnect, sign-out, tools into the registry
// and shutdown.
#include "domain/tool/tool_registry.hpp"
#include "domain/mcp/mcp_manager.hpp"
#include "domain/mcp/mcp_support.hpp"
#include "fixtures/model_service.hpp"

namespace velmora::testing::mcp {
namespace {

class FixedTool : public ToolDefinition {
 public:
  explicit FixedTool(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::string description() const override { return "built in"; }
  json parameters_schema() const override { return {{"type", "object"}, {"properties", json::object()}}; }
  asio::awaitable<ToolResult> execute(json, const ToolContext&) override { co_return ToolResult::ok("own"); }

 private:
  std::string id_;
};

TEST(McpManager, StartsEnabledServersAndReportsEachState) {
  fixtures::TempDir project;
  std::string marker = "--manager-" + std::to_string(::getpid());
  auto disabled = local_config({"node", everything_js(), "stdio"});
  (*disabled)["enabled"] = false;
  McpClientLimits limits;
  limits.connect_timeout = 10s;
  auto manager = std::make_shared<McpManager>(
      McpConfiguration{{"every", local_config({"node", everything_js(), "stdio", marker})},
                       {"off", disabled},
                       {"broken", std::make_shared<json>(json{{"type", "local"}})},
                       {"junk", std::make_shared<json>("not a map")},
                       {"remote", remote_config("http://127.0.0.1:1/mcp")}},
      project.path(), limits);
  run_on(manager->startup());

  auto status = manager->status();
  std::vector<std::string> names;
  for (auto it = status.begin(); it != status.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"every", "broken", "remote"}));
  EXPECT_EQ(status["every"]["status"], "connected");
  EXPECT_TRUE(status["every"]["error"].is_null());
  EXPECT_EQ(status["every"]["type"], "local");
  EXPECT_GT(status["every"]["tools"].get<int>(), 5);
  EXPECT_EQ(status["broken"]["status"], "failed");
  EXPECT_EQ(status["broken"]["error"], "MCP server 'broken': 'command' is required for local type");
  // A remote server that cannot be reached has failed, with the reason; it asked for no sign-in.
  EXPECT_EQ(status["remote"]["status"], "failed");
  EXPECT_TRUE(status["remote"]["error"].is_string());

  auto tools = manager->tools();
  EXPECT_EQ(tools.size(), static_cast<std::size_t>(status["every"]["tools"].get<int>()));
  for (const auto& t : tools) EXPECT_EQ(t->id().rfind("every_", 0), 0u);

  // Into the registry: a tool of the backend's own keeps its id; a second sync replaces the set.
  ToolRegistry registry;
  registry.register_tool(std::make_shared<FixedTool>("every_echo"));
  std::size_t added = sync_mcp_tools(registry, tools);
  EXPECT_EQ(added, tools.size() - 1);
  EXPECT_EQ(registry.get("every_echo")->description(), "built in");
  ASSERT_TRUE(registry.get("every_get-sum"));
  EXPECT_EQ(sync_mcp_tools(registry, manager->tools()), added);
  EXPECT_EQ(registry.all_tools().size(), added + 1);

  // A disabled server gets a client on its first reconnect; an unknown name is refused.
  EXPECT_TRUE(run_on(manager->reconnect("off")));
  EXPECT_EQ(manager->status()["off"]["status"], "connected");
  EXPECT_FALSE(run_on(manager->reconnect("nobody")));

  // Signing out of a local server closes it; there is nothing to sign in to.
  EXPECT_TRUE(run_on(manager->disconnect_auth("off")));
  EXPECT_EQ(manager->status()["off"]["status"], "disconnected");
  EXPECT_TRUE(run_on(manager->disconnect_auth("remote")));
  EXPECT_EQ(manager->status()["remote"]["status"], "needs_auth");
  EXPECT_TRUE(run_on(manager->disconnect_auth("never-configured")));

  // Shutdown ends every server process.
  ASSERT_FALSE(processes_with(marker).empty());
  run_on(manager->shutdown());
  EXPECT_TRUE(processes_with(marker).empty());
  EXPECT_EQ(manager->status().size(), 0u);
}

TEST(McpManager, OnlyAnAuthorisationChallengeAsksForASignIn) {
  SilentSocket silent;
  fixtures::ModelService challenging, refusing;  // answers 401 / 404
  for (int i = 0; i < 4; ++i)
    challenging.push_answer("/mcp", {401, {{"error", "unauthorized"}}, {{"WWW-Authenticate", "Bearer"}}});
  std::uint16_t closed_port = fixtures::free_port();
  struct Case {
    std::string name, url, status, error_has;
  } cases[] = {
      {"silent", url(silent.port(), "/mcp"), "failed", "in time"},
      {"closed", url(closed_port, "/mcp"), "failed", ""},
      {"refusing", refusing.url("/mcp"), "failed", "HTTP 404"},
      {"challenging", challenging.url("/mcp"), "needs_auth", ""},
  };
  McpConfiguration config;
  for (const auto& c : cases) config.emplace_back(c.name, remote_config(c.url));
  fixtures::TempDir project;
  McpClientLimits limits;
  limits.connect_timeout = 1s;
  auto manager = std::make_shared<McpManager>(config, project.path(), limits);
  run_on(manager->startup());
  for (const auto& c : cases) {
    auto st = manager->status()[c.name];
    EXPECT_EQ(st["status"], c.status) << c.name << ": " << st;
    if (c.status == "needs_auth") {
      EXPECT_TRUE(st["error"].is_null()) << c.name;
    } else {
      ASSERT_TRUE(st["error"].is_string()) << c.name;
      EXPECT_FALSE(st["error"].get<std::string>().empty()) << c.name;
      EXPECT_NE(st["error"].get<std::string>().find(c.error_has), std::string::npos) << c.name << ": " << st;
    }
  }
  // Reconnecting keeps to the same rule.
  EXPECT_FALSE(run_on(manager->reconnect("silent")));
  EXPECT_EQ(manager->status()["silent"]["status"], "failed");
  run_on(manager->shutdown());
}

TEST(McpManager, ChangesOfTheConnectedSetAreAnnounced) {
  fixtures::TempDir project;
  auto manager = std::make_shared<McpManager>(
      McpConfiguration{{"every", local_config({"node", everything_js(), "stdio"})}}, project.path());
  int announced = 0;
  manager->set_tools_changed([&] { ++announced; });
  run_on(manager->startup());
  EXPECT_EQ(announced, 1);
  run_on(manager->reconnect("every"));
  EXPECT_EQ(announced, 2);
  run_on(manager->disconnect_auth("every"));
  EXPECT_EQ(announced, 3);
  EXPECT_TRUE(manager->tools().empty());
  run_on(manager->shutdown());
}

}  // namespace
}  // namespace velmora::testing::mcp
