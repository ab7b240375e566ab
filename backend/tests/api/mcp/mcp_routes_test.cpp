// The real backend with MCP servers configured: start-up does not wait for them, their tools
// reach the agent, and /api/mcp reports, reconnects and signs out.
#include "fixtures/eventually.hpp"
#include "fixtures/chat_road.hpp"
#include "domain/mcp/mcp_support.hpp"

namespace velmora::testing::mcp {
namespace {

using fixtures::BackendOptions;
using fixtures::BackendProcess;
using fixtures::ChatScript;
using fixtures::ModelService;

// Each call makes a fresh GET; a non-200 answer records a failure but parsing still goes on, so
// the caller gets whatever "servers" holds.
json status_of(const BackendProcess& b) {
  auto r = b.client().get("/api/mcp/status");
  EXPECT_EQ(r.status, 200);
  return json::parse(r.body)["servers"];
}

// Retries until the named server is in the status map with the wanted status; the result is
// eventually's, true only if that happened in time.
bool wait_status(const BackendProcess& b, const std::string& name, const std::string& want) {
  return fixtures::eventually([&] {
    auto s = status_of(b);
    return s.contains(name) && s[name]["status"] == want;
  });
}

// Collects the id of every tool the backend lists; used below to see an MCP server's tools appear
// and vanish.
std::vector<std::string> tool_ids(const BackendProcess& b) {
  std::vector<std::string> out;
  for (const auto& t : json::parse(b.client().get("/api/tools").body)) out.push_back(t["id"]);
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(McpApi, ServerThatNeverAnswersDoesNotHoldStartUpOrShutdown) {
  // The zero-initialised address leaves port 0, so bind picks a free loopback port, which
  // getsockname reads back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  BackendOptions o;
  // The port read from the socket is in network byte order, so ntohs converts it before it goes
  // into the server's URL.
  o.prepare = connectors({{"hang", url(ntohs(a.sin_port), "/mcp")}});
  BackendProcess backend(o);  // ready: /livez answered
  EXPECT_EQ(backend.client().get("/livez").status, 200);
  // Still connecting in the background.
  EXPECT_EQ(status_of(backend)["hang"]["status"], "disconnected");
  // The backend must also stop with 0 while its connection to the silent server is still pending;
  // the socket is closed only afterwards.
  EXPECT_EQ(backend.stop(), 0);
  ::close(fd);
}

TEST(McpApi, ToolsReachTheAgentAndTheRoutesActOnTheServers) {
  // start_everything("streamableHttp") supplies the server that is configured below under the name
  // "every" by its port.
  auto server = start_everything("streamableHttp");
  ModelService svc;
  svc.set_models(fixtures::chat_road::listing());
  BackendOptions o;
  o.env = {{"VELMORA_OPENROUTER_API_KEY", "sk-or-test-key-0000"},
           {"VELMORA_OPENROUTER_BASE_URL", svc.url("/api/v1")}};
  o.prepare = connectors({{"every", url(server->port(), "/mcp")}});
  BackendProcess backend(o);
  ASSERT_TRUE(wait_status(backend, "every", "connected")) << status_of(backend);
  auto st = status_of(backend)["every"];
  EXPECT_EQ(st["type"], "remote");
  EXPECT_TRUE(st["error"].is_null());
  EXPECT_GT(st["tools_count"].get<int>(), 5);
  // Tool ids join the server name and the tool name with an underscore, as in every_echo.
  ASSERT_TRUE(has(tool_ids(backend), "every_echo"));

  // The model calls the server's tool; its answer is the tool's result in the conversation.
  svc.push_chat(fixtures::chat_road::tool_step("c1", "every_echo", {{"message", "from the chat"}}));
  svc.push_chat(ChatScript().text("The server echoed.").finish("stop").usage(5, 2));
  auto started = json::parse(backend.client()
                                 .post_json("/api/chat/prompt", {{"text", "echo please"},
                                                                 {"model", fixtures::chat_road::kModel}})
                                 .body);
  auto stream = backend.client().open_stream("/api/chat/stream/" + started["stream_id"].get<std::string>());
  std::vector<fixtures::SseFrame> events;
  // Keeps every non-heartbeat frame until the stream ends or no event arrives within 120 seconds.
  while (auto f = stream->next_event(120s))
    if (f->event != "heartbeat") events.push_back(*f);
  auto results = fixtures::chat_road::of_kind(events, "tool-result");
  ASSERT_EQ(results.size(), 1u) << ::testing::PrintToString(fixtures::chat_road::names(events));
  EXPECT_EQ(results[0]["tool"], "every_echo");
  EXPECT_EQ(results[0]["output"], "Echo: from the chat");
  // The result's title joins server and tool with a slash, while the tool id uses an underscore.
  EXPECT_EQ(results[0]["title"], "every/echo");
  EXPECT_EQ(fixtures::chat_road::names(events).back(), "done");
  // The model saw the tool offered and the result in its history.
  auto chats = svc.requests("/chat/completions");
  ASSERT_GE(chats.size(), 2u);
  // The first request offered the tool, and the second carried its result in the history.
  EXPECT_NE(chats[0].body.find("\"every_echo\""), std::string::npos);
  EXPECT_NE(chats[1].body.find("Echo: from the chat"), std::string::npos);

  // Reconnect answers the state map.
  auto re = json::parse(backend.client().post("/api/mcp/every/reconnect").body);
  EXPECT_EQ(re["success"], true);
  EXPECT_EQ(re["servers"]["every"]["status"], "connected");
  auto unknown = json::parse(backend.client().post("/api/mcp/nobody/reconnect").body);
  // Reconnecting a server that is not configured answers success false.
  EXPECT_EQ(unknown["success"], false);

  // This server needs no sign-in.
  auto start = json::parse(backend.client().post("/api/mcp/every/auth-start").body);
  EXPECT_EQ(start, json({{"success", false}, {"error", "Could not discover OAuth server for this MCP endpoint"}}));

  // Completions without a flow fail; without code and state they are refused.
  EXPECT_EQ(backend.client().get("/api/mcp/oauth/callback?state=x").status, 422);
  auto page = backend.client().get("/api/mcp/oauth/callback?code=c&state=unknown");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Velmora — Failed</title>"), std::string::npos);
  EXPECT_NE(page.body.find(R"({"type":"mcp-auth-complete","success":false,"state":"unknown"})"), std::string::npos);
  // auth-callback with no flow in progress fails with success false; without a state it is refused
  // with 422.
  auto cb = json::parse(backend.client().post_json("/api/mcp/every/auth-callback", {{"code", "c"}, {"state", "s"}}).body);
  EXPECT_EQ(cb["success"], false);
  EXPECT_EQ(backend.client().post_json("/api/mcp/every/auth-callback", {{"code", "c"}}).status, 422);

  // Signing out closes the server and withdraws its tools.
  auto out = json::parse(backend.client().post("/api/mcp/every/disconnect").body);
  EXPECT_EQ(out["success"], true);
  // After disconnect the server is needs_auth and its tools are gone; the reconnect below restores
  // both.
  EXPECT_EQ(out["servers"]["every"]["status"], "needs_auth");
  EXPECT_FALSE(has(tool_ids(backend), "every_echo"));
  auto back = json::parse(backend.client().post("/api/mcp/every/reconnect").body);
  EXPECT_EQ(back["servers"]["every"]["status"], "connected");
  EXPECT_TRUE(has(tool_ids(backend), "every_echo"));
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace velmora::testing::mcp
