// Connectors against the real backend: plugin servers (the npm reference server over stdio and
// loopback addresses) folded into connectors, switched on and off with their tools, custom
// connectors, pasted tokens, and the Google Workspace sign-in with a scripted token endpoint and
// a stand-in Google Workspace server on PATH.
#include "domain/mcp/mcp_support.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/files.hpp"
#include "fixtures/model_service.hpp"

#include <sys/stat.h>

namespace velmora::testing::mcp {
namespace {

using fixtures::BackendOptions;
using fixtures::BackendProcess;
using fixtures::read_file;
using fixtures::write_file;

// Lays out a plugin under project/.velmora/plugins/<name> with a manifest, one skill and a
// .mcp.json listing the given servers under mcpServers; the tests point the backend at this
// project through VELMORA_PROJECT_DIR.
void plugin(const fs::path& project, const std::string& name, const json& servers) {
  fs::path dir = project / ".velmora" / "plugins" / name;
  write_file(dir / ".claude-plugin" / "plugin.json", json{{"name", name}}.dump());
  write_file(dir / "skills" / "s" / "SKILL.md", "Skill of " + name);
  write_file(dir / ".mcp.json", json{{"mcpServers", servers}}.dump());
}

// The listing is an object keyed by connector id, so callers index it directly by id.
json connectors_of(const BackendProcess& b) { return json::parse(b.client().get("/api/connectors").body)["connectors"]; }

// A connector connects after its enable request has answered, so its status is polled through
// fixtures::eventually instead of being read once.
bool wait_connector(const BackendProcess& b, const std::string& id, const std::string& want) {
  return fixtures::eventually([&] {
    auto all = connectors_of(b);
    return all.contains(id) && all[id]["status"] == want;
  });
}

// A tool counts as offered exactly when its route answers 200.
bool has_tool(const BackendProcess& b, const std::string& id) { return b.client().get("/api/tools/" + id).status == 200; }

// One backend sees the plugin connectors, the custom connector added while it runs, a pasted token
// and a restart; every step builds on the state left by the step before it.
TEST(ConnectorsApi, PluginServersCustomConnectorsSwitchesAndTokens) {
  auto remote = start_everything("streamableHttp");
  fixtures::TempDir project;
  // A free port with nothing listening, so "docs" never connects; only its naming, merging and
  // token handling are checked.
  std::string dead = url(fixtures::free_port(), "/mcp");
  plugin(project.path(), "kit",
         {{"everything", {{"type", "local"}, {"command", {"node", everything_js(), "stdio"}}}},
          {"kit:docs", {{"type", "http"}, {"url", dead + "/"}}}});
  // The same address written differently is the same connector.
  std::string shouting = dead;
  shouting.replace(0, 16, "HTTP://127.0.0.1");
  plugin(project.path(), "kit2", {{"docs-again", {{"url", shouting}}}});

  BackendOptions o;
  o.env["VELMORA_PROJECT_DIR"] = project.path().string();
  BackendProcess backend(o);
  auto c = backend.client();

  auto all = connectors_of(backend);
  // Three server entries give two connectors: "kit:docs" and "docs-again" become the single
  // connector "docs".
  ASSERT_EQ(all.size(), 2u) << all;
  EXPECT_EQ(all["everything"]["name"], "Everything");  // from the catalog
  EXPECT_EQ(all["everything"]["type"], "local");
  // Connectors that come from plugins start switched off, and their command configuration is not
  // returned by the listing.
  EXPECT_EQ(all["everything"]["status"], "disabled");
  EXPECT_FALSE(all["everything"].contains("local_config"));
  EXPECT_EQ(all["docs"]["name"], "Docs");
  EXPECT_EQ(all["docs"]["description"], "Docs integration");
  EXPECT_EQ(all["docs"]["referenced_by"], json({"kit", "kit2"}));
  EXPECT_EQ(json::parse(c.get("/api/plugins/kit2").body)["connector_ids"], json({"docs"}));
  EXPECT_EQ(c.get("/api/connectors/nope").status, 404);

  // Switched on: connected and its tools offered; switched off: gone again.
  auto on = json::parse(c.post("/api/connectors/everything/enable").body);
  EXPECT_TRUE(on["success"]);
  ASSERT_TRUE(wait_connector(backend, "everything", "connected")) << connectors_of(backend);
  EXPECT_TRUE(has_tool(backend, "everything_echo"));
  // Enabling a connector that is already enabled reports no success.
  EXPECT_FALSE(json::parse(c.post("/api/connectors/everything/enable").body)["success"]);
  fs::path state = project.path() / ".velmora" / "connectors.json";
  // The enabled set is written to connectors.json in the project, which is what carries the switch
  // across the restart below.
  EXPECT_EQ(json::parse(read_file(state))["enabled"], json({"everything"}));
  auto off = json::parse(c.post("/api/connectors/everything/disable").body);
  EXPECT_TRUE(off["success"]);
  EXPECT_EQ(off["connectors"]["everything"]["status"], "disabled");
  EXPECT_FALSE(has_tool(backend, "everything_echo"));

  // Custom connectors: added, refused, enabled without a restart.
  auto added = json::parse(c.post_json("/api/connectors", {{"id", "mine"}, {"name", "Mine"}, {"url", url(remote->port(), "/mcp")}}).body);
  ASSERT_TRUE(added["success"]) << added;
  EXPECT_EQ(added["connector"]["description"], "Mine (custom connector)");
  EXPECT_EQ(added["connector"]["category"], "custom");
  struct Refusal {
    json body;
    std::string error;
  };
  // Ids that are already taken are refused, whether they belong to a custom connector or to a
  // plugin connector, and so is an address whose scheme is neither http nor https; each refusal
  // comes back as a success:false body with the exact message.
  const Refusal refusals[] = {
      {{{"id", "mine"}, {"name", "M"}, {"url", "https://x.example/mcp"}}, "Connector 'mine' already exists"},
      {{{"id", "everything"}, {"name", "E"}, {"url", "https://x.example/mcp"}}, "Connector 'everything' already exists"},
      {{{"id", "ftp"}, {"name", "F"}, {"url", "ftp://x.example/mcp"}}, "Connector address must start with http:// or https://"},
  };
  for (const auto& r : refusals) {
    auto answer = json::parse(c.post_json("/api/connectors", r.body).body);
    EXPECT_EQ(answer, json({{"success", false}, {"error", r.error}}));
  }
  // An empty id is rejected with HTTP status 400, unlike the refusals above, which only report
  // success:false in the body.
  EXPECT_EQ(c.post_json("/api/connectors", {{"id", ""}, {"name", "x"}, {"url", "https://x.example"}}).status, 400);
  c.post("/api/connectors/mine/enable");
  ASSERT_TRUE(wait_connector(backend, "mine", "connected")) << connectors_of(backend);
  EXPECT_TRUE(has_tool(backend, "mine_echo"));

  // A pasted token: stored without expiry, and the disabled connector switched on.
  EXPECT_EQ(json::parse(c.post_json("/api/connectors/nope/token", {{"token", "t"}}).body),
            json({{"success", false}, {"error", "Connector not found: nope"}}));
  // "docs" is still disabled at this point; pasting a token for it switches it on, as the enabled
  // flag in the answer shows.
  auto pasted = json::parse(c.post_json("/api/connectors/docs/token", {{"token", "pat-123"}}).body);
  EXPECT_TRUE(pasted["success"]);
  EXPECT_TRUE(pasted["connectors"]["docs"]["enabled"]);
  json tokens = json::parse(read_file(project.path() / ".velmora" / "mcp-tokens.json"));
  EXPECT_EQ(tokens["docs"]["access_token"], "pat-123") << tokens;
  EXPECT_EQ(tokens["docs"]["expires_at"], 0);
  EXPECT_FALSE(tokens["docs"].contains("auth_meta"));
  // connectors.json must be readable and writable by its owner only, mode 0600.
  struct stat st{};
  ASSERT_EQ(::stat((project.path() / ".velmora" / "connectors.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After a restart: the custom connector is there, connected, with the description as saved.
  backend.restart();
  ASSERT_TRUE(wait_connector(backend, "mine", "connected")) << connectors_of(backend);
  // The description returned when the connector was added is not what comes back after the
  // restart; the saved description is empty.
  EXPECT_EQ(connectors_of(backend)["mine"]["description"], "");
  // "everything" was switched off before the restart and stays off after it.
  EXPECT_EQ(connectors_of(backend)["everything"]["status"], "disabled");

  // Removal: only custom ones; the connection and its tools go with it.
  auto removed = json::parse(backend.client().del("/api/connectors/mine").body);
  EXPECT_EQ(removed, json({{"success", true}}));
  EXPECT_FALSE(has_tool(backend, "mine_echo"));
  // A plugin connector cannot be removed through this route.
  EXPECT_EQ(json::parse(backend.client().del("/api/connectors/everything").body),
            json({{"success", false}, {"error", "Not found or not a custom connector"}}));
  EXPECT_FALSE(connectors_of(backend).contains("mine"));
  // The backend has to exit with status 0 when stopped.
  EXPECT_EQ(backend.stop(), 0);
}

// Two custom connectors: "hang" points at a socket that never answers, and "demo" runs the example
// server with OAuth switched on, which challenges the connection.
TEST(ConnectorsApi, ServerThatNeverAnswersFailsWithItsReasonWhileAChallengeAsksForASignIn) {
  SilentSocket silent;
  std::uint16_t mcp_port = fixtures::free_port(), auth_port = fixtures::free_port();
  while (auth_port == mcp_port) auth_port = fixtures::free_port();
  ChildServer demo({"node", oauth_example_js(), "--oauth"},
                   {{"MCP_PORT", std::to_string(mcp_port)}, {"MCP_AUTH_PORT", std::to_string(auth_port)}},
                   mcp_port);
  BackendProcess backend;
  auto c = backend.client();
  for (const auto& [id, address] : {std::pair{"hang", url(silent.port(), "/mcp")},
                                    std::pair{"demo", "http://localhost:" + std::to_string(mcp_port) + "/mcp"}})
    ASSERT_TRUE(json::parse(c.post_json("/api/connectors", {{"id", id}, {"name", id}, {"url", address}}).body)["success"]);

  auto demo_on = json::parse(c.post("/api/connectors/demo/enable").body);
  // A challenge leaves the connector waiting for a sign-in with no error, which is not counted as
  // a failure.
  EXPECT_EQ(demo_on["connectors"]["demo"]["status"], "needs_auth") << demo_on;
  EXPECT_TRUE(demo_on["connectors"]["demo"]["error"].is_null());

  // The switch answers once both transports have given up on the silent server.
  auto hang_on = json::parse(c.request("POST", "/api/connectors/hang/enable", {}, {}, 180s).body);
  auto hang = hang_on["connectors"]["hang"];
  EXPECT_EQ(hang["status"], "failed") << hang;
  ASSERT_TRUE(hang["error"].is_string()) << hang;
  EXPECT_NE(hang["error"].get<std::string>().find("in time"), std::string::npos) << hang;
  EXPECT_EQ(connectors_of(backend)["hang"]["status"], "failed");
  EXPECT_EQ(backend.stop(), 0);
}

// Metadata naming another resource must stop the sign-in before client registration,
// authorization-server discovery or any token storage.
TEST(ConnectorsApi, SignInRefusesMetadataOfAnotherResource) {
  fixtures::ModelService svc;
  fixtures::TempDir project;
  BackendOptions o;
  o.env["VELMORA_PROJECT_DIR"] = project.path().string();
  BackendProcess backend(o);
  auto c = backend.client();
  ASSERT_TRUE(json::parse(c.post_json("/api/connectors", {{"id", "svc"}, {"name", "svc"}, {"url", svc.url("/mcp")}}).body)["success"]);
  // Both routes begin a sign-in, so the 401 challenge and the mismatching metadata are queued
  // again for each route.
  for (const char* route : {"/api/connectors/svc/connect", "/api/mcp/svc/auth-start"}) {
    svc.push_answer("/mcp", {401, {{"error", "unauthorized"}}, {{"WWW-Authenticate", "Bearer"}}});
    svc.push_answer("/.well-known/oauth-protected-resource/mcp",
                    {200, {{"resource", "https://evil.example.com/mcp"}, {"authorization_servers", {svc.url("")}}}});
    EXPECT_EQ(json::parse(c.post(route).body),
              json({{"success", false}, {"error", "Protected resource metadata does not match the server"}}))
        << route;
  }
  // Neither route went on to register a client or fetch authorization-server metadata, and no
  // token file was written.
  EXPECT_TRUE(svc.requests("/register").empty());
  EXPECT_TRUE(svc.requests("/.well-known/oauth-authorization-server").empty());
  EXPECT_FALSE(fs::exists(project.path() / ".velmora" / "mcp-tokens.json"));
  EXPECT_EQ(backend.stop(), 0);
}

TEST(ConnectorsApi, GoogleSignInReachesTheGoogleWorkspaceServer) {
  fixtures::ModelService google;
  fixtures::TempDir project;
  fs::path bin = project.path() / "bin";
  fs::create_directories(bin);
  // With bin put first on PATH below, the plugin's command "fake-google-workspace" resolves to
  // this script.
  fs::create_symlink(fs::path(VELMORA_SOURCE_DIR) / "backend/tests/api/connectors/fake_google_workspace.py",
                     bin / "fake-google-workspace");
  plugin(project.path(), "google", {{"google-workspace", {{"type", "local"}, {"command", {"fake-google-workspace"}}}}});

  BackendOptions o;
  o.env = {{"VELMORA_PROJECT_DIR", project.path().string()},
           {"VELMORA_GOOGLE_CLIENT_ID", "client-1"},
           {"VELMORA_GOOGLE_CLIENT_SECRET", "secret-1"},
           {"VELMORA_GOOGLE_AUTH_URL", google.url("/o/oauth2/v2/auth")},
           {"VELMORA_GOOGLE_TOKEN_URL", google.url("/token")},
           {"PATH", bin.string() + ":" + std::getenv("PATH")}};
  BackendProcess backend(o);
  auto c = backend.client();
  EXPECT_EQ(json::parse(c.get("/api/google/status").body), json({{"connected", false}}));

  auto start = json::parse(c.post("/api/google/auth-start").body);
  ASSERT_TRUE(start["success"]) << start;
  std::string auth_url = start["auth_url"], state = start["state"];
  EXPECT_EQ(state.size(), 43u);
  // rfind with position 0 checks that the address starts with the configured auth endpoint and
  // client id.
  EXPECT_EQ(auth_url.rfind(google.url("/o/oauth2/v2/auth?client_id=client-1&redirect_uri="), 0), 0u) << auth_url;
  for (const char* part : {"&response_type=code&", "&access_type=offline&prompt=consent&", "&code_challenge_method=S256",
                           "gmail.readonly", "drive.readonly"})
    EXPECT_NE(auth_url.find(part), std::string::npos) << part;

  // Google refuses a first code: nothing stored; the state is used up either way.
  google.push_answer("/token", {400, {{"error", "invalid_grant"}}});
  // The failed exchange uses up the state, so the identical second callback is answered as an
  // invalid state.
  auto refused = c.get("/api/google/callback?code=bad&state=" + state);
  EXPECT_NE(refused.body.find("<p>Token exchange failed: 400</p>"), std::string::npos) << refused.body;
  EXPECT_NE(c.get("/api/google/callback?code=bad&state=" + state).body.find("Invalid state. Please try again."),
            std::string::npos);
  // A callback that carries an error and no code is answered with status 422.
  EXPECT_EQ(c.get("/api/google/callback?error=access_denied").status, 422);

  state = json::parse(c.post("/api/google/auth-start").body)["state"];
  // The token answer carries no expires_in, which leads to the one-hour expiry checked below.
  google.push_answer("/token", {200, {{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"scope", "s1"}}});
  auto page = c.get("/api/google/callback?code=good&state=" + state);
  EXPECT_NE(page.body.find(R"({"type":"connector-auth-complete","success":true,"connector":"google-workspace"})"),
            std::string::npos)
      << page.body;
  auto exchange = google.requests("/token").back().body;
  for (const char* part : {"code=good", "client_secret=secret-1", "grant_type=authorization_code", "code_verifier="})
    EXPECT_NE(exchange.find(part), std::string::npos) << exchange;
  json status = json::parse(c.get("/api/google/status").body);
  EXPECT_EQ(status, json({{"connected", true}, {"expired", false}, {"scope", "s1"}, {"has_refresh", true}}));
  json stored = json::parse(read_file(project.path() / ".velmora" / "google-tokens.json"));
  // The current time in seconds, to compare with the stored expiry within 60 s of tolerance.
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(stored["expires_at"].get<double>(), now + 3600, 60);  // no expires_in: one hour
  // The access token must not appear in the backend's log.
  EXPECT_FALSE(backend.stderr_text().find("at-1") != std::string::npos);

  // A connector switched off is not started by the sign-in; switched on, its server gets the
  // credentials.
  EXPECT_EQ(connectors_of(backend)["google-workspace"]["status"], "disabled");
  // Reconnecting a connector that is switched off reports no success and leaves it off, so the
  // sign-in by itself starts nothing.
  EXPECT_FALSE(json::parse(c.post("/api/connectors/google-workspace/reconnect").body)["success"]);
  EXPECT_EQ(connectors_of(backend)["google-workspace"]["status"], "disabled");
  EXPECT_TRUE(json::parse(c.post("/api/connectors/google-workspace/enable").body)["success"]);
  ASSERT_TRUE(wait_connector(backend, "google-workspace", "connected")) << connectors_of(backend);
  auto tool = json::parse(c.get("/api/tools/google-workspace_whoami").body);
  // The expected description carries the client id, the secret and the refresh token "rt-1" from
  // the sign-in, which is how the test sees that the started server received these credentials.
  EXPECT_EQ(tool["description"],
            "[MCP: google-workspace] GOOGLE_WORKSPACE_CLIENT_ID=client-1 GOOGLE_WORKSPACE_CLIENT_SECRET=secret-1 "
            "GOOGLE_WORKSPACE_REFRESH_TOKEN=rt-1");
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace velmora::testing::mcp
