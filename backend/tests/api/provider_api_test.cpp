// The model, key and account routes end to end: the real backend binary on a free port with a
// temporary data folder, and the scripted model service as OpenRouter and as the hosted proxy.
#include "infra/http/http_client.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/model_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velmora;
using namespace std::chrono_literals;
using fixtures::ModelService;
using nlohmann::json;
namespace asio = boost::asio;

namespace {

// The status with the parsed body; a body that is not JSON becomes a discarded value, so the
// comparisons below fail instead of throwing.
struct Reply {
  int status = 0;
  json body;
};

// Passing nullptr and false to json::parse turns invalid JSON into a discarded value rather than
// an exception.
Reply to_reply(const fixtures::HttpResponse& r) { return {r.status, json::parse(r.body, nullptr, false)}; }

// A request to any loopback server given by its base address ("http://127.0.0.1:<port>").
Reply call(const std::string& method, const std::string& url, const std::optional<json>& body = std::nullopt) {
  auto rest = url.substr(std::string("http://127.0.0.1:").size());
  auto slash = rest.find('/');
  fixtures::HttpClient client(static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash))));
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  fixtures::Headers headers;
  // Content-Type is set only when there is a body, so the DELETE and bodiless POST calls send an
  // empty body without it.
  if (body) headers["Content-Type"] = "application/json";
  return to_reply(client.request(method, target, body ? body->dump() : "", headers));
}

// The backend binary with its own data folder and extra environment.
class Backend {
 public:
  // The process is started with only the given environment added to the fixture's default options.
  explicit Backend(std::map<std::string, std::string> env) : process_(options(std::move(env))) {}
  std::string url(const std::string& path) const { return process_.base_url() + path; }
  // Reads the whole .env file. A missing file reads as the empty string, which is what the check
  // after the failed validations relies on.
  std::string env_file() const {
    std::ifstream in(process_.data_dir() / ".env");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Only the permission bits are returned. A failed stat gives 0, so a missing file can never pass
  // the 0600 check.
  unsigned env_mode() const {
    struct stat st {};
    return stat((process_.data_dir() / ".env").c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

 private:
  static fixtures::BackendOptions options(std::map<std::string, std::string> env) {
    fixtures::BackendOptions o;
    o.env = std::move(env);
    return o;
  }
  fixtures::BackendProcess process_;
};

// Collects the ids in list order. A non-array gives no ids, and an entry without "id" gives "".
std::vector<std::string> model_ids(const json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& m : list) out.push_back(m.value("id", ""));
  return out;
}

// The backend adds a third id, "velmora/best-free", so the listings below expect three models from
// these two entries.
json provider_listing() {
  return json::array({fixtures::model_entry("a/one", "One", "0.000001", "0.000002"),
                      fixtures::model_entry("minimax/minimax-m2.5:free", "MiniMax Free")});
}

}  // namespace

TEST(ProviderRoutes, KeyAndAccountLifecycle) {
  ModelService svc;
  svc.set_models(provider_listing());
  svc.set_accepted_tokens({"sk-or-good-key-1234", "acc-token-1"});
  Backend be({{"VELMORA_OPENROUTER_BASE_URL", svc.url("/api/v1")}});

  EXPECT_EQ(call("GET", be.url("/health")).body, (json{{"status", "ok"}, {"providers", json::object()}}));
  EXPECT_EQ(call("GET", be.url("/api/models")).body, json::array());
  EXPECT_EQ(call("GET", be.url("/api/config/api-key")).body,
            (json{{"is_configured", false}, {"masked_key", nullptr}, {"is_valid", nullptr}}));

  // detail_start is matched as a prefix. An empty one skips the detail check, as with the 422 for
  // a missing field.
  struct Bad {
    json body;
    int status;
    std::string detail_start;
  };
  for (const auto& b : std::vector<Bad>{
           {{{"api_key", "   "}}, 400, "API key cannot be empty"},
           {{{"api_key", "sk-or-good\nVELMORA_X=1"}}, 400, "Value for VELMORA_OPENROUTER_API_KEY"},
           {{{"api_key", "sk-or-wrong-key-999"}}, 400, "API key validation failed: HTTP 401"},
           {json::object(), 422, ""},
       }) {
    SCOPED_TRACE(b.body.dump());
    auto r = call("POST", be.url("/api/config/api-key"), b.body);
    EXPECT_EQ(r.status, b.status);
    if (!b.detail_start.empty()) {
      // rfind(prefix, 0) returns 0 only when the detail begins with the prefix.
      EXPECT_EQ(r.body["detail"].get<std::string>().rfind(b.detail_start, 0), 0u) << r.body.dump();
    }
  }
  EXPECT_EQ(be.env_file(), "");  // nothing written while validation fails

  // The surrounding spaces are trimmed before the key is stored. The mask keeps the first seven
  // characters and the last four: "sk-or-g" + "..." + "1234".
  auto set = call("POST", be.url("/api/config/api-key"), json{{"api_key", " sk-or-good-key-1234 "}});
  ASSERT_EQ(set.status, 200) << set.body.dump();
  EXPECT_EQ(set.body, (json{{"is_configured", true}, {"masked_key", "sk-or-g...1234"}, {"is_valid", true}}));
  EXPECT_EQ(be.env_file(), "VELMORA_OPENROUTER_API_KEY=sk-or-good-key-1234\n");
  EXPECT_EQ(be.env_mode(), 0600u);
  // Saving the key checks it against the service's /api/v1/key route with the key as bearer token.
  auto keycheck = svc.requests("/api/v1/key");
  ASSERT_FALSE(keycheck.empty());
  EXPECT_EQ(keycheck.back().bearer().value_or(""), "sk-or-good-key-1234");
  EXPECT_EQ(model_ids(call("GET", be.url("/api/models")).body),
            (std::vector<std::string>{"a/one", "minimax/minimax-m2.5:free", "velmora/best-free"}));
  auto health = call("GET", be.url("/health")).body;
  EXPECT_EQ(health["providers"]["openrouter"],
            (json{{"status", "connected"}, {"model_count", 3}, {"error", nullptr}}));

  // The hosted account replaces the key-based provider.
  auto bad_account = call("POST", be.url("/api/config/velmora-account"), json{{"proxy_url", "/"}, {"token", "x"}});
  // A proxy_url of "/" is refused with this message rather than by a connection attempt.
  EXPECT_EQ(bad_account.status, 400);
  EXPECT_EQ(bad_account.body["detail"], "proxy_url and token are required");
  // "nope" is not among the accepted tokens, so the proxy answers 401 and the detail carries that
  // status.
  auto wrong = call("POST", be.url("/api/config/velmora-account"), json{{"proxy_url", svc.url()}, {"token", "nope"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["detail"].get<std::string>().rfind("Failed to connect to proxy: HTTP 401", 0), 0u);

  // The URL ends in "//", while the answer and the .env hold svc.url(), so the trailing slashes
  // are stripped.
  auto connect = call("POST", be.url("/api/config/velmora-account"),
                      json{{"proxy_url", svc.url("//")}, {"token", "acc-token-1"}, {"refresh_token", "ref-1"}});
  ASSERT_EQ(connect.status, 200) << connect.body.dump();
  EXPECT_EQ(connect.body, (json{{"is_connected", true}, {"proxy_url", svc.url()}, {"email", ""}}));
  // The key line stays first, and the three proxy entries are appended in this order.
  EXPECT_EQ(be.env_file(), "VELMORA_OPENROUTER_API_KEY=sk-or-good-key-1234\nVELMORA_PROXY_URL=" + svc.url() +
                               "\nVELMORA_PROXY_TOKEN=acc-token-1\nVELMORA_PROXY_REFRESH_TOKEN=ref-1\n");
  EXPECT_EQ(call("GET", be.url("/api/config/api-key")).body["masked_key"], "****");  // the account's token
  auto proxy_listing = svc.requests("/v1/models");
  ASSERT_FALSE(proxy_listing.empty());
  // The hosted proxy lists models under /v1/models, without the /api prefix, using the account
  // token.
  EXPECT_EQ(proxy_listing.back().path, "/v1/models");
  EXPECT_EQ(proxy_listing.back().bearer().value_or(""), "acc-token-1");

  // Removing the key keeps the account's provider and models.
  auto del_key = call("DELETE", be.url("/api/config/api-key"));
  EXPECT_EQ(del_key.body["is_configured"], false);
  EXPECT_EQ(call("GET", be.url("/api/config/velmora-account")).body["is_connected"], true);
  // The three models now come from the proxy alone.
  EXPECT_EQ(model_ids(call("GET", be.url("/api/models")).body).size(), 3u);
  EXPECT_EQ(be.env_file().find("VELMORA_OPENROUTER_API_KEY"), std::string::npos);

  // Disconnecting without a key leaves no provider.
  auto disconnect = call("DELETE", be.url("/api/config/velmora-account"));
  EXPECT_EQ(disconnect.body, (json{{"is_connected", false}, {"proxy_url", ""}, {"email", ""}}));
  // The URL and token lines remain with empty values, while the refresh-token line is removed.
  EXPECT_EQ(be.env_file(), "VELMORA_PROXY_URL=\nVELMORA_PROXY_TOKEN=\n");
  EXPECT_EQ(call("GET", be.url("/health")).body["providers"], json::object());
  EXPECT_EQ(call("GET", be.url("/api/models")).body, json::array());
  // With no provider, a refresh reports an empty map.
  EXPECT_EQ(call("POST", be.url("/api/models/refresh")).body, (json{{"refreshed", json::object()}}));
}

TEST(ProviderRoutes, HostedProxyRefreshesItsTokenAfterA401) {
  ModelService svc;
  svc.set_models(provider_listing());
  svc.set_accepted_tokens({"fresh-token"});
  // At start the listing gets 401 and the token refresh fails; the first model request retries.
  svc.push_answer("/api/auth/refresh", {503, {{"detail", "busy"}}});
  // Answers are queued per path. The start-up refresh takes the 503, and the retry on the first
  // model request takes this 200.
  svc.push_answer("/api/auth/refresh", {200, {{"access_token", "fresh-token"}}});
  Backend be({{"VELMORA_PROXY_URL", svc.url()},
              {"VELMORA_PROXY_TOKEN", "expired-token"},
              {"VELMORA_PROXY_REFRESH_TOKEN", "ref-1"}});
  // Exactly one refresh happened at start-up: the one that got the 503.
  EXPECT_EQ(svc.requests("/api/auth/refresh").size(), 1u);

  auto models = call("GET", be.url("/api/models"));
  EXPECT_EQ(model_ids(models.body), (std::vector<std::string>{"a/one", "minimax/minimax-m2.5:free", "velmora/best-free"}));
  auto refreshes = svc.requests("/api/auth/refresh");
  ASSERT_EQ(refreshes.size(), 2u);
  // The second refresh sends the stored refresh token as its JSON body.
  EXPECT_EQ(refreshes[1].json_body(), (json{{"refresh_token", "ref-1"}}));
  EXPECT_EQ(svc.requests("/v1/models").back().bearer().value_or(""), "fresh-token");
  // The new access token is written back to .env.
  EXPECT_NE(be.env_file().find("VELMORA_PROXY_TOKEN=fresh-token\n"), std::string::npos);
  EXPECT_EQ(call("GET", be.url("/health")).body["providers"]["openrouter"]["status"], "connected");

  auto refreshed = call("POST", be.url("/api/models/refresh"));
  EXPECT_EQ(refreshed.body, (json{{"refreshed", {{"openrouter", 3}}}}));
  // The queued 500 makes this refresh fail, so no provider is reported as refreshed.
  svc.push_answer("/models", {500, {{"detail", "down"}}});
  EXPECT_EQ(call("POST", be.url("/api/models/refresh")).body, (json{{"refreshed", json::object()}}));
  EXPECT_EQ(model_ids(call("GET", be.url("/api/models")).body).size(), 3u);  // the old index stays
  // Only a 401 answer refreshes the token, whatever another answer's body says.
  svc.push_answer("/models", {404, {{"detail", "no model 401-mini"}}});
  // The refresh count stays at 2: a 404 whose detail mentions "401" does not trigger a token
  // refresh.
  EXPECT_EQ(call("POST", be.url("/api/models/refresh")).body, (json{{"refreshed", json::object()}}));
  EXPECT_EQ(svc.requests("/api/auth/refresh").size(), 2u);
}

// Runs the fixture model program directly with a script file, learns its port from the first line
// it prints, then checks the scripted, control and recording routes.
TEST(FixtureProgram, ScriptFileAndControlRoutes) {
  // mkdtemp replaces the XXXXXX in tmpl in place and returns tmpl.
  char tmpl[] = "/tmp/velmora-fixture-prog-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "script.json") << json{{"models", provider_listing()},
                                             {"chats", json::array({{{"events", {{{"text", "from file"}}, {{"finish", "stop"}}}}}})}}
                                            .dump();
  // The pipe carries the child's stdout to the test.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  // In the child, stdout goes to the pipe's write end. _exit(127) runs only if execl fails.
  if (pid == 0) {
    dup2(out[1], 1);
    std::string script = (dir / "script.json").string();
    execl(VELMORA_FIXTURE_MODEL_BIN, VELMORA_FIXTURE_MODEL_BIN, "--script", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its copy of the write end, so the read loop stops at end of file if the
  // child exits early.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  // 18 is the length of "listening on port ". For example, "listening on port 40123" yields
  // "40123".
  ASSERT_EQ(line.rfind("listening on port ", 0), 0u) << line;
  std::string base = "http://127.0.0.1:" + line.substr(18);

  // The listing is wrapped in "data" and holds the script file's two models.
  EXPECT_EQ(model_ids(call("GET", base + "/api/v1/models").body["data"]).size(), 2u);
  // Each call gets its own io_context, and run() returns once fetch completes. The returned body
  // holds the whole stream.
  auto stream = [&](const std::string& model) {
    asio::io_context io;
    net::OutboundRequest r;
    r.method = "POST";
    r.url = base + "/v1/chat/completions";
    r.body = json{{"model", model}, {"stream", true}}.dump();
    auto fut = asio::co_spawn(io, net::fetch(r), asio::use_future);
    io.run();
    return fut.get();
  };
  EXPECT_NE(stream("m").body.find("from file"), std::string::npos);
  // Two queued chats: the first applies only to model "other", and the second to any model.
  call("POST", base + "/_control/chat",
       json::array({{{"model", "other"}, {"events", {{{"text", "for other"}}}}},
                    {{"events", {{{"text", "any model"}}}}}}));
  EXPECT_NE(stream("m").body.find("any model"), std::string::npos);  // skips the script for "other"
  EXPECT_NE(stream("other").body.find("for other"), std::string::npos);
  call("POST", base + "/_control/answer", json{{"path", "/api/search"}, {"status", 429}, {"body", {{"detail", "limit"}}}});
  // The queued 429 is used up by this call, so the next search gets the default answer with its
  // billing block.
  EXPECT_EQ(call("POST", base + "/api/search", json{{"q", "x"}, {"num", 5}}).status, 429);
  EXPECT_EQ(call("POST", base + "/api/search", json{{"q", "x"}, {"num", 5}}).body["billing"]["daily_search_limit"], 20);
  auto received = call("GET", base + "/_control/requests").body;
  ASSERT_TRUE(received.is_array());
  // Six requests were recorded: the listing, three completions and two searches.
  EXPECT_EQ(received.size(), 6u);  // control calls are not recorded
  // The child is stopped and reaped before the pipe is closed and the temporary folder removed.
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  close(out[0]);
  std::filesystem::remove_all(dir);
}
