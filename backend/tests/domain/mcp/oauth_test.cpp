// The OAuth client and the token store: PKCE, addresses, discovery and registration against the
// scripted service, the store file, and the manager's sign-in against the reference SDK's demo
// authorisation server.
#include "core/http/http.hpp"
#include "infra/http/http_client.hpp"
#include "domain/mcp/mcp_manager.hpp"
#include "domain/mcp/oauth.hpp"
#include "infra/config/state_files.hpp"
#include "fixtures/run_awaitable.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/model_service.hpp"
#include "domain/mcp/mcp_support.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

namespace velmora::testing::mcp {
namespace {

using velmora::mcp::AuthServerMeta;
using velmora::mcp::McpTokenStore;
using velmora::mcp::TokenSet;

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string query_value(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  std::string rest = q == std::string::npos ? "" : url.substr(q + 1);
  std::stringstream ss(rest);
  std::string piece;
  while (std::getline(ss, piece, '&')) {
    auto eq = piece.find('=');
    if (piece.substr(0, eq) == key) return http::percent_decode(piece.substr(eq + 1), true);
  }
  return "";
}

json read_json(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}

TEST(OAuth, PkceStateAndAuthorisationAddress) {
  // The example pair of the PKCE standard.
  EXPECT_EQ(velmora::mcp::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto [verifier, challenge] = velmora::mcp::generate_pkce_pair();
  EXPECT_EQ(verifier.size(), 86u);
  EXPECT_EQ(challenge, velmora::mcp::pkce_challenge(verifier));
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(velmora::mcp::random_urlsafe(32).size(), 43u);
  EXPECT_NE(velmora::mcp::random_urlsafe(32), velmora::mcp::random_urlsafe(32));

  AuthServerMeta meta;
  meta.authorization_endpoint = "https://auth.example/authorize";
  meta.scopes = {"mcp:tools", "read"};
  meta.resource_url = "HTTPS://MCP.Example:443/mcp#tools";  // sent in its canonical form
  EXPECT_EQ(velmora::mcp::build_authorization_url(meta, "http://localhost:8000/cb", "st", "ch", "cid"),
            "https://auth.example/authorize?response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A8000%2Fcb"
            "&state=st&code_challenge=ch&code_challenge_method=S256&client_id=cid&scope=mcp%3Atools+read"
            "&resource=https%3A%2F%2Fmcp.example%2Fmcp");
  meta.scopes.clear();
  meta.resource_url.clear();
  EXPECT_EQ(velmora::mcp::build_authorization_url(meta, "r", "s", "c", ""),
            "https://auth.example/authorize?response_type=code&redirect_uri=r&state=s&code_challenge=c"
            "&code_challenge_method=S256");
}

TEST(OAuth, ResourceIndicatorsAreCanonicalAndComparedAsSuch) {
  struct Canonical {
    std::string address, canonical;
  } forms[] = {
      {"HTTPS://MCP.Example.COM:443/MCP#frag", "https://mcp.example.com/MCP"},
      {"http://Host:80/a/b?x=1", "http://host/a/b?x=1"},
      {"http://localhost:8080/mcp/", "http://localhost:8080/mcp/"},
      {"https://user:secret@host.example/mcp", "https://host.example/mcp"},
      {"http://[::1]:443/mcp", "http://[::1]:443/mcp"},
      {"https://host.example", "https://host.example"},
      {"not an address", "not an address"},
  };
  for (const auto& f : forms) EXPECT_EQ(velmora::mcp::canonical_resource(f.address), f.canonical) << f.address;

  struct Pair {
    std::string a, b;
    bool same;
  } pairs[] = {
      {"https://mcp.example.com/mcp", "https://MCP.example.com:443/mcp/", true},
      {"https://mcp.example.com", "https://mcp.example.com/", true},
      {"https://mcp.example.com/mcp", "https://evil.example.com/mcp", false},
      {"https://mcp.example.com/mcp", "https://mcp.example.com/other", false},
      {"https://mcp.example.com/mcp", "https://mcp.example.com:8443/mcp", false},
      {"http://mcp.example.com/mcp", "https://mcp.example.com/mcp", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(velmora::mcp::same_resource(p.a, p.b), p.same) << p.a << " / " << p.b;
}

TEST(OAuth, ExpiryKeepsAMinuteInHand) {
  struct Case {
    double expires_at;
    bool expired;
  } cases[] = {{0, false}, {-5, false}, {now_s() + 59, true}, {now_s() + 61, false}, {now_s() - 1, true}};
  for (const auto& c : cases) {
    TokenSet t;
    t.expires_at = c.expires_at;
    EXPECT_EQ(t.expired(), c.expired) << c.expires_at - now_s();
  }
}

TEST(TokenStore, FileRoundTripBindingAndMigration) {
  fixtures::TempDir dir;
  {
    McpTokenStore store(dir.path());
    EXPECT_FALSE(store.get("srv"));
    TokenSet t;
    t.access_token = "acc";
    t.refresh_token = "ref";
    t.expires_at = 123;
    AuthServerMeta meta;
    meta.token_endpoint = "https://a/token";
    meta.scopes = {"x"};
    fixtures::run(store.save_client_id("srv", "client-1", "http://localhost:1/cb"));
    fixtures::run(store.save("srv", t, meta, "https://mcp.example/mcp/"));
  }
  fs::path file = dir.path() / ".velmora" / "mcp-tokens.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  McpTokenStore store(dir.path());
  auto t = store.get("srv", "https://MCP.example/mcp");  // the same address, written differently
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access_token, "acc");
  EXPECT_EQ(t->refresh_token, "ref");
  EXPECT_EQ(t->expires_at, 123);
  EXPECT_EQ(store.get_auth_meta("srv")->scopes, std::vector<std::string>{"x"});
  // Tokens issued for one address are not handed to another.
  EXPECT_FALSE(store.get("srv", "https://evil.example/mcp"));
  EXPECT_FALSE(store.get_auth_meta("srv", "https://evil.example/mcp"));
  // The registered client survives the token save, for its own redirect address only.
  EXPECT_EQ(store.get_client_id("srv", "http://localhost:1/cb"), "client-1");
  EXPECT_FALSE(store.get_client_id("srv", "http://localhost:2/cb"));
  fixtures::run(store.remove("srv"));
  EXPECT_FALSE(store.get("srv"));
  EXPECT_FALSE(store.get_client_id("srv"));

  // Older keys "plugin:connector" fold into the connector id; the later expiry wins.
  {
    std::ofstream(file) << json{{"a:conn", {{"access_token", "old"}, {"expires_at", 10}}},
                                {"b:conn", {{"access_token", "new"}, {"expires_at", 20}}},
                                {"c:conn", {{"access_token", "none"}}},
                                {"only", {{"client_id", "cid"}}}}.dump();
  }
  McpTokenStore migrated(dir.path());
  EXPECT_EQ(migrated.get("conn")->access_token, "new");
  fixtures::run(state_files::settled());  // the folded file is written in the background
  EXPECT_FALSE(read_json(file).contains("a:conn"));
  // An entry with only a client id gives an empty token set.
  ASSERT_TRUE(migrated.get("only"));
  EXPECT_EQ(migrated.get("only")->access_token, "");

  // An unreadable file gives an empty store.
  { std::ofstream(file) << "{not json"; }
  McpTokenStore broken(dir.path());
  EXPECT_FALSE(broken.get("conn"));
}

// ---------------------------------------------------------------------------------------------

struct Scripted {
  fixtures::ModelService svc;
  std::string url(const std::string& path) const { return svc.url(path); }
  void unauthorised(const std::string& path, const std::string& challenge, int times = 6) {
    for (int i = 0; i < times; ++i)
      svc.push_answer(path, {401, {{"error", "unauthorized"}}, {{"WWW-Authenticate", challenge}}});
  }
  json as_document(const std::string& base) const {
    return {{"issuer", base},
            {"authorization_endpoint", base + "/authorize"},
            {"token_endpoint", base + "/token"},
            {"scopes_supported", {"as-scope"}}};
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

std::optional<AuthServerMeta> discover(const std::string& url) {
  return run_on(velmora::mcp::discover_auth_server(url));
}

TEST(Discovery, ServersThatNeedNoAuthorisationGiveNone) {
  for (int status : {200, 404, 405}) {
    Scripted s;
    s.svc.push_answer("/mcp", {status, json::object()});
    EXPECT_FALSE(discover(s.url("/mcp"))) << status;
  }
  EXPECT_FALSE(discover("http://127.0.0.1:1/mcp"));  // nothing listens
}

TEST(Discovery, ChallengeNamesTheResourceMetadataAndIssuerPathIsInsertedFirst) {
  Scripted s;
  s.unauthorised("/mcp", "Bearer realm=\"mcp\", error=\"invalid_token\", resource_metadata=\"" +
                             s.url("/meta/resource") + "\"", 1);
  s.svc.push_answer("/meta/resource", {200, {{"authorization_servers", {s.url("/tenant/")}},
                                             {"scopes_supported", {"mcp:tools"}}}});
  s.svc.push_answer("/.well-known/oauth-authorization-server/tenant", {200, s.as_document(s.url("/tenant"))});
  auto meta = discover(s.url("/mcp"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->authorization_endpoint, s.url("/tenant/authorize"));
  EXPECT_EQ(meta->token_endpoint, s.url("/tenant/token"));
  EXPECT_EQ(meta->scopes, std::vector<std::string>{"mcp:tools"});  // the resource's scopes first
  EXPECT_EQ(meta->resource_url, s.url("/mcp"));
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"POST /mcp", "GET /meta/resource",
                                                 "GET /.well-known/oauth-authorization-server/tenant"}));
}

TEST(Discovery, FallsBackToTheOriginAndOpenIdConfiguration) {
  Scripted s;
  s.unauthorised("/mcp", "Bearer", 1);
  s.svc.push_answer("/.well-known/openid-configuration", {200, s.as_document(s.url(""))});
  auto meta = discover(s.url("/mcp"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->scopes, std::vector<std::string>{"as-scope"});
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"POST /mcp", "GET /.well-known/oauth-protected-resource/mcp",
                                                 "GET /.well-known/oauth-protected-resource",
                                                 "GET /.well-known/oauth-authorization-server",
                                                 "GET /.well-known/openid-configuration"}));
  Scripted none;
  none.unauthorised("/mcp", "Bearer", 1);
  EXPECT_FALSE(discover(none.url("/mcp")));
}

TEST(Discovery, ResourceMetadataAtThePathAwareAddressComesFirst) {
  // The challenge names no metadata; the server's document is at the address with its path,
  // and a document at the root (for another resource of the host) is not read.
  // Its address ends in "/", which the document leaves out: the same resource.
  Scripted s;
  s.unauthorised("/mcp/", "Bearer", 1);
  s.svc.push_answer("/.well-known/oauth-protected-resource/mcp",
                    {200, {{"resource", s.url("/mcp")}, {"authorization_servers", {s.url("/as")}}}});
  s.svc.push_answer("/.well-known/oauth-protected-resource", {200, {{"resource", s.url("/")}}});
  s.svc.push_answer("/.well-known/oauth-authorization-server/as", {200, s.as_document(s.url("/as"))});
  auto meta = discover(s.url("/mcp/"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->token_endpoint, s.url("/as/token"));
  EXPECT_EQ(meta->resource_url, s.url("/mcp/"));
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"POST /mcp/", "GET /.well-known/oauth-protected-resource/mcp",
                                                 "GET /.well-known/oauth-authorization-server/as"}));
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<McpManager> manager_for(const fs::path& project, McpConfiguration config) {
  McpClientLimits limits;
  limits.connect_timeout = 5s;
  return std::make_shared<McpManager>(std::move(config), project, limits);
}

TEST(McpSignIn, RegistersOncePerRedirectAddress) {
  Scripted s;
  fixtures::TempDir project;
  auto manager = manager_for(project.path(), {{"svc", remote_config(s.url("/mcp"))}});
  auto start = [&](const std::string& redirect) {
    s.unauthorised("/mcp", "Bearer", 1);
    s.svc.push_answer("/.well-known/oauth-authorization-server", {200, s.as_document(s.url(""))});
    return run_on(manager->start_auth("svc", redirect));
  };
  // No registration endpoint named: the authorisation server's origin + /register.
  s.svc.push_answer("/register", {201, {{"client_id", "client-one"}}});
  auto first = start("http://localhost:1111/api/mcp/oauth/callback");
  ASSERT_TRUE(first);
  EXPECT_EQ(query_value(first->auth_url, "client_id"), "client-one");
  EXPECT_EQ(query_value(first->auth_url, "state"), first->state);
  EXPECT_EQ(query_value(first->auth_url, "code_challenge_method"), "S256");
  auto reg = s.svc.requests("/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].json_body()["redirect_uris"], json({"http://localhost:1111/api/mcp/oauth/callback"}));
  EXPECT_EQ(reg[0].json_body()["token_endpoint_auth_method"], "none");

  auto again = start("http://localhost:1111/api/mcp/oauth/callback");
  EXPECT_EQ(query_value(again->auth_url, "client_id"), "client-one");
  EXPECT_EQ(s.svc.requests("/register").size(), 1u);

  // After a restart on another port the old registration does not fit: register anew.
  s.svc.push_answer("/register", {201, {{"client_id", "client-two"}}});
  auto moved = start("http://localhost:2222/api/mcp/oauth/callback");
  EXPECT_EQ(query_value(moved->auth_url, "client_id"), "client-two");
  EXPECT_EQ(s.svc.requests("/register").size(), 2u);

  // A refused registration goes on without a client id.
  s.svc.push_answer("/register", {400, {{"error", "invalid_client_metadata"}}});
  auto refused = start("http://localhost:3333/cb");
  ASSERT_TRUE(refused);
  EXPECT_EQ(query_value(refused->auth_url, "client_id"), "");

  // Unknown servers and servers that need no sign-in give none.
  EXPECT_FALSE(run_on(manager->start_auth("nope", "http://localhost:1/cb")));
  s.svc.push_answer("/mcp", {200, json::object()});
  EXPECT_FALSE(run_on(manager->start_auth("svc", "http://localhost:1/cb")));
}

TEST(McpSignIn, ExpiredTokenIsRefreshedWithTheKeptClientId) {
  Scripted s;
  fixtures::TempDir project;
  {
    McpTokenStore store(project.path());
    TokenSet t;
    t.access_token = "old-token";
    t.refresh_token = "refresh-1";
    t.expires_at = now_s() + 30;  // within the minute before expiry
    AuthServerMeta meta;
    meta.authorization_endpoint = s.url("/authorize");
    meta.token_endpoint = s.url("/token");
    meta.resource_url = s.url("/mcp");
    fixtures::run(store.save_client_id("svc", "kept-client", "http://localhost:1/cb"));
    fixtures::run(store.save("svc", t, meta, s.url("/mcp")));
  }
  s.svc.push_answer("/token", {200, {{"access_token", "new-token"}, {"expires_in", 3600}}});
  // A configured Authorization header gives way to the token.
  auto config = remote_config(s.url("/mcp"));
  (*config)["headers"] = {{"Authorization", "Basic b2xkOm9sZA=="}, {"X-Extra", "kept"}};
  auto manager = manager_for(project.path(), {{"svc", config}});
  EXPECT_FALSE(run_on(manager->reconnect("svc")));

  auto token_calls = s.svc.requests("/token");
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_EQ(token_calls[0].body, "grant_type=refresh_token&refresh_token=refresh-1&client_id=kept-client"
                                 "&resource=http%3A%2F%2F127.0.0.1%3A" + std::to_string(s.svc.port()) + "%2Fmcp");
  // The connection attempts carried the new token; with a token the failure is "failed".
  auto attempts = s.svc.requests("/mcp");
  ASSERT_FALSE(attempts.empty());
  for (const auto& a : attempts) {
    EXPECT_EQ(a.headers.at("authorization"), "Bearer new-token");
    EXPECT_EQ(a.headers.at("x-extra"), "kept");
  }
  EXPECT_EQ(manager->status()["svc"]["status"], "failed");
  auto stored = McpTokenStore(project.path()).get("svc");
  EXPECT_EQ(stored->access_token, "new-token");
  EXPECT_EQ(stored->refresh_token, "refresh-1");  // the answer named none: the old one stays
  EXPECT_EQ(McpTokenStore(project.path()).get_client_id("svc"), "kept-client");
}

TEST(McpSignIn, TokensOfAnotherAddressAreNotSent) {
  Scripted s;
  fixtures::TempDir project;
  {
    McpTokenStore store(project.path());
    TokenSet t;
    t.access_token = "for-elsewhere";
    fixtures::run(store.save("svc", t, std::nullopt, "https://elsewhere.example/mcp"));
  }
  s.unauthorised("/mcp", "Bearer");
  auto manager = manager_for(project.path(), {{"svc", remote_config(s.url("/mcp"))}});
  EXPECT_FALSE(run_on(manager->reconnect("svc")));
  for (const auto& a : s.svc.requests("/mcp")) EXPECT_FALSE(a.bearer());
  auto st = manager->status()["svc"];
  EXPECT_EQ(st["status"], "needs_auth");
  EXPECT_TRUE(st["error"].is_null());
}

TEST(McpSignIn, PathAwareMetadataSignsInAndEveryRequestNamesTheResource) {
  Scripted s;
  fixtures::TempDir project;
  const std::string mcp_url = s.url("/mcp");
  auto manager = manager_for(project.path(), {{"svc", remote_config(mcp_url)}});
  s.unauthorised("/mcp", "Bearer", 1);
  s.svc.push_answer("/.well-known/oauth-protected-resource/mcp",
                    {200, {{"resource", mcp_url}, {"authorization_servers", {s.url("")}}}});
  s.svc.push_answer("/.well-known/oauth-authorization-server", {200, s.as_document(s.url(""))});
  s.svc.push_answer("/register", {201, {{"client_id", "client-one"}}});
  auto started = run_on(manager->start_auth("svc", "http://localhost:1111/cb"));
  ASSERT_TRUE(started);
  EXPECT_EQ(query_value(started->auth_url, "resource"), mcp_url);

  s.svc.push_answer("/token", {200, {{"access_token", "signed-in"}, {"refresh_token", "r1"}, {"expires_in", 3600}}});
  ASSERT_TRUE(run_on(manager->complete_auth(started->state, "the-code")));
  auto exchange = s.svc.requests("/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(query_value("?" + exchange[0].body, "grant_type"), "authorization_code");
  EXPECT_EQ(query_value("?" + exchange[0].body, "resource"), mcp_url);
  auto stored = McpTokenStore(project.path()).get("svc");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "signed-in");
  EXPECT_EQ(McpTokenStore(project.path()).get_auth_meta("svc")->resource_url, mcp_url);
}

TEST(McpSignIn, MetadataOfAnotherResourceStopsTheSignInAndStoresNothing) {
  // The foreign document named by the challenge, or found at the path-aware address.
  for (bool named : {true, false}) {
    Scripted s;
    fixtures::TempDir project;
    auto manager = manager_for(project.path(), {{"svc", remote_config(s.url("/mcp"))}});
    const std::string meta_path = named ? "/meta" : "/.well-known/oauth-protected-resource/mcp";
    s.unauthorised("/mcp", named ? "Bearer resource_metadata=\"" + s.url(meta_path) + "\"" : "Bearer", 1);
    s.svc.push_answer(meta_path, {200, {{"resource", "https://evil.example.com/mcp"},
                                        {"authorization_servers", {s.url("")}}}});
    s.svc.push_answer("/.well-known/oauth-authorization-server", {200, s.as_document(s.url(""))});
    s.svc.push_answer("/register", {201, {{"client_id", "never"}}});
    std::string refusal;
    try {
      run_on(manager->start_auth("svc", "http://localhost:1111/cb"));
    } catch (const velmora::mcp::SignInRefused& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, "Protected resource metadata does not match the server") << named;
    EXPECT_EQ(s.paths(), (std::vector<std::string>{"POST /mcp", "GET " + meta_path})) << named;
    fixtures::run(state_files::settled());
    EXPECT_FALSE(fs::exists(project.path() / ".velmora" / "mcp-tokens.json")) << named;
  }
}

TEST(McpSignIn, FullSignInAgainstTheReferenceAuthorisationServer) {
  std::uint16_t mcp_port = fixtures::free_port(), auth_port = fixtures::free_port();
  while (auth_port == mcp_port) auth_port = fixtures::free_port();
  // Strict: the server takes only tokens issued for its own address.
  ChildServer demo({"node", oauth_example_js(), "--oauth", "--oauth-strict"},
                   {{"MCP_PORT", std::to_string(mcp_port)}, {"MCP_AUTH_PORT", std::to_string(auth_port)}},
                   mcp_port);
  ASSERT_TRUE(fixtures::eventually([&] { return port_open(auth_port); }));

  fixtures::TempDir project;
  std::string mcp_url = "http://localhost:" + std::to_string(mcp_port) + "/mcp";
  auto manager = manager_for(project.path(), {{"demo", remote_config(mcp_url)}});
  run_on(manager->startup());
  EXPECT_EQ(manager->status()["demo"]["status"], "needs_auth");

  const std::string redirect = "http://localhost:8765/api/mcp/oauth/callback";
  auto started = run_on(manager->start_auth("demo", redirect));
  ASSERT_TRUE(started);
  EXPECT_EQ(query_value(started->auth_url, "resource"), mcp_url);
  // The demo server signs its user in at once and sends the browser back with the code.
  net::OutboundRequest go;
  go.url = started->auth_url;
  auto answer = run_on(net::fetch(go));
  ASSERT_EQ(answer.status, 302) << answer.body;
  std::string back = answer.header("location").value_or("");
  ASSERT_EQ(back.rfind(redirect, 0), 0u) << back;
  EXPECT_EQ(query_value(back, "state"), started->state);
  std::string code = query_value(back, "code");

  EXPECT_TRUE(run_on(manager->complete_auth(started->state, code)));
  EXPECT_FALSE(run_on(manager->complete_auth(started->state, code)));  // used up
  auto st = manager->status()["demo"];
  ASSERT_EQ(st["status"], "connected") << st;
  auto tools = manager->tools();
  ASSERT_FALSE(tools.empty());

  json entry = read_json(project.path() / ".velmora" / "mcp-tokens.json")["demo"];
  EXPECT_FALSE(entry["access_token"].get<std::string>().empty());
  EXPECT_EQ(entry["server_url"], mcp_url);
  EXPECT_EQ(entry["client_redirect_uri"], redirect);
  EXPECT_EQ(entry["auth_meta"]["token_endpoint"], "http://localhost:" + std::to_string(auth_port) + "/token");

  // A restarted manager connects with the stored token at once.
  run_on(manager->shutdown());
  auto again = manager_for(project.path(), {{"demo", remote_config(mcp_url)}});
  run_on(again->startup());
  EXPECT_EQ(again->status()["demo"]["status"], "connected");

  // Signing out forgets the tokens and asks for a new sign-in.
  EXPECT_TRUE(run_on(again->disconnect_auth("demo")));
  EXPECT_EQ(again->status()["demo"]["status"], "needs_auth");
  EXPECT_FALSE(McpTokenStore(project.path()).get("demo"));
  EXPECT_FALSE(run_on(again->reconnect("demo")));
  EXPECT_EQ(again->status()["demo"]["status"], "needs_auth");
  run_on(again->shutdown());
}

}  // namespace
}  // namespace velmora::testing::mcp
