// The sign-in: pending flows, the loopback listener played by a scripted browser, the manual
// paste, the result pages, status and sign-out, against the scripted identity service.
#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "domain/provider/registry.hpp"
#include "domain/provider/openai_signin.hpp"
#include "domain/provider/openai_subscription.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/model_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <thread>
#include <type_traits>

using namespace velmora;
using namespace std::chrono_literals;
using fixtures::Answer;
using fixtures::HttpClient;
using nlohmann::json;
namespace asio = boost::asio;

namespace {

// Returns a query parameter of the address, decoded by parse_query_string, or an empty string when
// it is absent.
std::string param_of(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  auto query = parse_query_string(url.substr(q + 1));
  return query.count(key) ? query[key] : "";
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Runs an io_context on its own thread and sends each call into the sign-in object through
// on_loop. The object is used only on the loop, while the test thread waits for results.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = std::make_shared<Settings>();
    env = dir.path() / ".env";
    // An unrelated key already in .env. The tests check that it survives every write and the
    // sign-out.
    fixtures::write_file(env, "VELMORA_OPENROUTER_API_KEY=keep-me\n");
    registry = std::make_shared<ProviderRegistry>();
    // The callback listener binds this port, so the browser client and the occupied-port test use
    // it too.
    port = fixtures::free_port();
    // Both loggers also write to a ring buffer at debug level, so tests can search the log for
    // text that must not appear.
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500);
    for (const char* name : {"openai_oauth", "openai_subscription"}) {
      auto l = log::get(name);
      l->sinks().push_back(sink);
      l->set_level(spdlog::level::debug);
    }
    // The loop must be running before make_signin, which blocks until the loop runs its lambda.
    thread = std::thread([this] { io.run(); });
    make_signin({});
  }

  void TearDown() override {
    // The sign-in object is destroyed on the loop, where its listener lives. The work guard is
    // dropped after that so run() can return and the thread can be joined.
    on_loop([this] {
      signin.reset();
      return 0;
    });
    work.reset();
    thread.join();
    // Removes the sink added in SetUp and sets the level back to info.
    for (const char* name : {"openai_oauth", "openai_subscription"}) {
      auto l = log::get(name);
      l->sinks().pop_back();
      l->set_level(spdlog::level::info);
    }
  }

  void make_signin(OpenAISignIn::Options o) {
    // Each sign-in object writes to this test's .env.
    o.env_file = env;
    on_loop([this, o] {
      // The endpoints send both the identity calls and the responses base to the scripted service,
      // and put the callback on the free port.
      auto ends = [this](const Settings&) {
        SubscriptionEndpoints e;
        e.oauth = {svc.url(), "client-x"};
        e.responses_base_url = svc.url("/backend-api/codex");
        e.callback_port = port;
        return e;
      };
      signin = std::make_unique<OpenAISignIn>(io.get_executor(), settings, [this] { return registry; }, ends, o);
      return 0;
    });
  }

  // Runs `f` on the event loop and waits for its result.
  template <class F>
  std::invoke_result_t<F> on_loop(F f) {
    using R = std::invoke_result_t<F>;
    // co_spawn with use_future returns a future. get() blocks the test thread until the lambda has
    // run on the loop, and rethrows anything it threw.
    return asio::co_spawn(io, [f]() -> asio::awaitable<R> { co_return f(); }, asio::use_future).get();
  }
  template <class T>
  T await(std::function<asio::awaitable<T>()> f) {
    // Like on_loop but for an awaitable: f builds it on the test thread and the loop runs it.
    return asio::co_spawn(io, f(), asio::use_future).get();
  }

  std::string login() {
    return on_loop([this] { return signin->login(); });
  }
  json status() {
    return on_loop([this] { return signin->status(); });
  }
  // The outcome of a pasted address: {status, detail or email}.
  std::pair<int, std::string> paste(const std::string& url) {
    try {
      // A success returns 200 with the signed-in e-mail, and a SignInError becomes its status and
      // message.
      return {200, await<std::string>([this, url] { return signin->manual_callback(url); })};
    } catch (const SignInError& e) {
      return {e.status, e.what()};
    }
  }
  // Each request opens a new connection to the listener's port.
  fixtures::HttpResponse browser(const std::string& target) { return HttpClient(port).get(target); }

  void script_tokens(std::string access = "at-1", json claims = fixtures::account_claims("acct-9", "me@example.com")) {
    // Queues one token answer whose id token carries the given claims, with an expiry of 3600
    // seconds.
    svc.push_answer("/oauth/token", Answer(200, fixtures::token_answer(access, "rt-1", fixtures::unsigned_jwt(claims), 3600)));
  }

  std::string logs() const {
    std::string out;
    for (const auto& l : sink->last_formatted()) out += l;
    return out;
  }

  fixtures::ModelService svc;
  fixtures::TempDir dir;
  std::filesystem::path env;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<ProviderRegistry> registry;
  std::uint16_t port = 0;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  asio::io_context io;
  // Keeps io.run() from returning while no work is queued. It is optional so TearDown can release
  // it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread;
  std::unique_ptr<OpenAISignIn> signin;
};

}  // namespace

TEST_F(SignIn, TheBrowserRedirectCompletesTheFlowThroughTheListener) {
  // Before any sign-in the status shows not connected and no e-mail.
  EXPECT_EQ(status(), (json{{"is_connected", false}, {"email", ""}, {"needs_reauth", false}}));
  script_tokens();
  std::string url = login();
  const std::string state = param_of(url, "state");
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(param_of(url, "redirect_uri"), "http://localhost:" + std::to_string(port) + "/auth/callback");

  // The browser follows the redirect with a code and the state taken from the address.
  auto page = browser("/auth/callback?code=the-code&state=" + state);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_TRUE(contains(page.body, "<title>Velmora \u2014 Authentication Successful</title>"));
  EXPECT_TRUE(contains(page.body, "Signed in as <strong>me@example.com</strong>. ChatGPT subscription models are now "
                                  "available in Velmora."));
  EXPECT_TRUE(contains(page.body, "You can close this tab."));

  // The exchange sent the flow's verifier, whose challenge was in the authorization address.
  auto sent = svc.requests("/oauth/token");
  ASSERT_EQ(sent.size(), 1u);
  auto form = parse_query_string(sent[0].body);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "the-code");
  EXPECT_EQ(form["redirect_uri"], param_of(url, "redirect_uri"));
  EXPECT_EQ(openai_oauth::code_challenge(form["code_verifier"]), param_of(url, "code_challenge"));

  std::string text = fixtures::read_file(env);
  const auto expires = std::to_string(settings->openai_oauth_expires_at);
  // The existing line stays first and five keys follow in this order. The expiry written is
  // whatever the settings now hold.
  EXPECT_EQ(text, "VELMORA_OPENROUTER_API_KEY=keep-me\n"
                  "VELMORA_OPENAI_OAUTH_ACCESS_TOKEN=at-1\n"
                  "VELMORA_OPENAI_OAUTH_REFRESH_TOKEN=rt-1\n"
                  "VELMORA_OPENAI_OAUTH_ACCOUNT_ID=acct-9\n"
                  "VELMORA_OPENAI_OAUTH_EXPIRES_AT=" + expires + "\n"
                  "VELMORA_OPENAI_OAUTH_EMAIL=me@example.com\n");
  // The expiry is in milliseconds: about now plus 3600 s, within a minute.
  EXPECT_NEAR(static_cast<double>(settings->openai_oauth_expires_at), static_cast<double>(openai_oauth::now_ms() + 3600'000), 60'000);
  EXPECT_EQ(settings->openai_oauth_access_token, "at-1");
  EXPECT_EQ(status(), (json{{"is_connected", true}, {"email", "me@example.com"}, {"needs_reauth", false}}));
  auto models = on_loop([this] { return registry->all_models(); });
  // Signing in made seven models available in the registry.
  ASSERT_EQ(models.size(), 7u);
  EXPECT_EQ(models[0].id, "openai-subscription/gpt-5.4");
  // A completed callback shuts the listener down.
  EXPECT_FALSE(on_loop([this] { return signin->listener_running(); }));

  // No code, state, verifier or token reaches the log.
  std::string all = logs();
  for (const std::string& secret : {std::string("the-code"), state, form["code_verifier"], std::string("at-1"), std::string("rt-1")})
    EXPECT_FALSE(contains(all, secret)) << secret;
}

TEST_F(SignIn, TheListenerAnswersOnlyItsCallbackAndSurvivesIdleAndStrayConnections) {
  script_tokens();
  std::string state = param_of(login(), "state");
  fixtures::RawConnection idle(port);  // a browser's speculative connection that never asks
  auto stray = browser("/favicon.ico");
  // Any path other than the callback gets 404, and the listener keeps serving.
  EXPECT_EQ(stray.status, 404);
  fixtures::RawConnection huge(port);
  // A request line far longer than any callback ends with the connection being closed.
  huge.send("GET /auth/callback?" + std::string(20000, 'a') + " HTTP/1.1\r\n");
  EXPECT_TRUE(huge.wait_closed());
  // Despite the idle and the cut connections, the real callback still gets its page.
  auto page = browser("/auth/callback?state=" + state + "&code=c1");
  EXPECT_EQ(page.status, 200);
  EXPECT_THROW(browser("/auth/callback?state=" + state + "&code=c1"), std::runtime_error);  // one-shot: closed now
}

TEST_F(SignIn, BrowserErrorsAndBadCallbacksGiveTheirPages) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& state)> target;
    std::function<void()> script;
    int status;
    std::string message;
  };
  const std::string claim = "https://api.openai.com/auth";
  // Requests rejected before any exchange answer 400. Failures after the code is accepted answer
  // 500: a refused exchange, no access token, a bad id token, or a value .env cannot hold.
  std::vector<Case> cases = {
      {"access denied", [](const std::string&) { return "/auth/callback?error=access_denied&error_description=User+said+no"; },
       nullptr, 400, "Authentication error: access_denied \u2014 User said no"},
      {"error without description", [](const std::string&) { return "/auth/callback?error=server_error"; }, nullptr, 400,
       "Authentication error: server_error \u2014 "},
      {"no state", [](const std::string&) { return "/auth/callback?code=c"; }, nullptr, 400, "Missing code or state parameter"},
      {"empty code", [](const std::string& s) { return "/auth/callback?code=&state=" + s; }, nullptr, 400,
       "Missing code or state parameter"},
      {"a foreign state", [](const std::string&) { return "/auth/callback?code=c&state=forged"; }, nullptr, 400,
       "Invalid or expired state. Please try again."},
      {"exchange refused", [](const std::string& s) { return "/auth/callback?code=c&state=" + s; },
       [this] { svc.push_answer("/oauth/token", Answer(400, json{{"error", "invalid_grant"}})); }, 500,
       "Token exchange failed: HTTP 400"},
      {"no access token", [](const std::string& s) { return "/auth/callback?code=c&state=" + s; },
       [this] { svc.push_answer("/oauth/token", Answer(200, json{{"id_token", "x.y.z"}})); }, 500, "No access token received"},
      {"id token without the account claim", [](const std::string& s) { return "/auth/callback?code=c&state=" + s; },
       [this, claim] { script_tokens("at", {{claim, {{"chatgpt_plan_type", "plus"}}}}); }, 500,
       "Failed to extract account ID: No chatgpt_account_id found in id_token"},
      {"id token that is not a JWT", [](const std::string& s) { return "/auth/callback?code=c&state=" + s; },
       [this] { svc.push_answer("/oauth/token", Answer(200, fixtures::token_answer("at", "", "opaque"))); }, 500,
       "Failed to extract account ID: Invalid JWT: expected at least 2 parts"},
      {"a token that would break .env", [](const std::string& s) { return "/auth/callback?code=c&state=" + s; },
       [this] { script_tokens("at\nVELMORA_PROXY_URL=http://evil"); }, 500,
       "The sign-in answer cannot be stored: Value for VELMORA_OPENAI_OAUTH_ACCESS_TOKEN must not contain line breaks or "
       "NUL characters"},
      {"markup in the message is escaped", [](const std::string&) { return "/auth/callback?error=%3Cscript%3E"; }, nullptr,
       400, "Authentication error: &lt;script&gt; \u2014 "},
  };
  // Every failing case must leave .env as it was and the status not connected.
  const std::string env_before = fixtures::read_file(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts the token answer, when the case needs one, before the login so that the exchange
    // finds it.
    if (c.script) c.script();
    // A fresh login per case gives a new state for the target.
    std::string state = param_of(login(), "state");
    auto page = browser(c.target(state));
    EXPECT_EQ(page.status, c.status);
    EXPECT_TRUE(contains(page.body, "<h1>Authentication Failed</h1>"));
    // The message is compared as HTML, so escaped markup such as &lt;script&gt; is what must
    // appear.
    EXPECT_TRUE(contains(page.body, "<p class=\"message\">" + c.message + "</p>")) << page.body;
    EXPECT_TRUE(contains(page.body, "Please close this tab and try again."));
    EXPECT_EQ(fixtures::read_file(env), env_before);
    EXPECT_FALSE(status()["is_connected"].get<bool>());
  }
}

TEST_F(SignIn, ManualPasteCompletesWhenThePortIsTaken) {
  asio::io_context other;
  // Holding the port on another io_context makes the listener fail to bind. login still returns an
  // address and logs the failure.
  asio::ip::tcp::acceptor holder(other, {asio::ip::make_address("127.0.0.1"), port});
  script_tokens("at-2", fixtures::account_claims("acct-2"));
  std::string url = login();
  EXPECT_FALSE(on_loop([this] { return signin->listener_running(); }));
  EXPECT_TRUE(contains(logs(), "Could not start OAuth callback listener on port " + std::to_string(port)));
  const std::string state = param_of(url, "state");

  using R = std::pair<int, std::string>;
  // A pasted address without a state, or text that is not an address at all, gets 400 with the
  // same message.
  EXPECT_EQ(paste("http://localhost:" + std::to_string(port) + "/auth/callback?code=c"), (R{400, "URL is missing code or state parameters"}));
  EXPECT_EQ(paste("not a url"), (R{400, "URL is missing code or state parameters"}));
  // The fragment after # is ignored.
  EXPECT_EQ(paste("http://localhost/auth/callback?code=c&state=" + state + "#frag"), (R{200, ""}));  // no e-mail claim
  EXPECT_EQ(settings->openai_oauth_account_id, "acct-2");
  // With no e-mail claim the EMAIL key is still written, with an empty value.
  EXPECT_TRUE(contains(fixtures::read_file(env), "VELMORA_OPENAI_OAUTH_EMAIL=\n"));
  // The same state once more.
  EXPECT_EQ(paste("http://localhost/auth/callback?code=c&state=" + state), (R{400, "Invalid or expired state. Please try again."}));
}

TEST_F(SignIn, TwoLoginsKeepBothFlowsButOnlyTheSecondListener) {
  script_tokens("at-a");
  std::string first = param_of(login(), "state");
  // The second login starts a new listener and cancels the first, but both flows stay pending.
  std::string second = param_of(login(), "state");
  EXPECT_NE(first, second);
  EXPECT_TRUE(contains(logs(), "OAuth callback listener cancelled"));
  EXPECT_EQ(browser("/auth/callback?code=c&state=" + first).status, 200);  // the second listener serves the first flow
  // A new token answer, so the stored token shows which exchange ran last.
  script_tokens("at-b");
  EXPECT_EQ(paste("http://localhost/auth/callback?code=c&state=" + second).first, 200);
  EXPECT_EQ(settings->openai_oauth_access_token, "at-b");
}

TEST_F(SignIn, FlowsExpireAndTheTableIsBounded) {
  OpenAISignIn::Options o;
  // A lifetime of zero makes the flow expire at once, so the paste is refused before any token
  // request is sent.
  o.flow_lifetime = 0s;
  make_signin(o);
  script_tokens();
  std::string state = param_of(login(), "state");
  EXPECT_EQ(paste("http://localhost/auth/callback?code=c&state=" + state).first, 400);
  // Nothing was sent to the token endpoint.
  EXPECT_TRUE(svc.requests("/oauth/token").empty());

  OpenAISignIn::Options bounded;
  // With room for two flows, the third login evicts the oldest, while the middle one still
  // completes.
  bounded.max_pending_flows = 2;
  make_signin(bounded);
  std::string oldest = param_of(login(), "state");
  std::string middle = param_of(login(), "state");
  std::string newest = param_of(login(), "state");
  EXPECT_EQ(paste("http://localhost/auth/callback?code=c&state=" + oldest).first, 400);
  EXPECT_EQ(paste("http://localhost/auth/callback?code=c&state=" + middle).first, 200);
}

TEST_F(SignIn, SignOutForgetsTheTokensAndDropsTheModels) {
  script_tokens();
  std::string state = param_of(login(), "state");
  ASSERT_EQ(paste("http://localhost/auth/callback?code=c&state=" + state).first, 200);
  ASSERT_EQ(on_loop([this] { return registry->all_models().size(); }), 7u);
  // sign_out returns the new status, which must also match a later status() call.
  json after = await<nlohmann::ordered_json>([this] { return signin->sign_out(); });
  EXPECT_EQ(after, (json{{"is_connected", false}, {"email", ""}, {"needs_reauth", false}}));
  // Only the sign-in keys are removed, and the unrelated line stays.
  EXPECT_EQ(fixtures::read_file(env), "VELMORA_OPENROUTER_API_KEY=keep-me\n");
  EXPECT_TRUE(settings->openai_oauth_access_token.empty());
  EXPECT_EQ(settings->openai_oauth_expires_at, 0);
  // The subscription models leave the registry.
  EXPECT_EQ(on_loop([this] { return registry->all_models().size(); }), 0u);
  EXPECT_EQ(status(), after);
}
