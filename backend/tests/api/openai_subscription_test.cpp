// The ChatGPT subscription end to end: the real backend binary with the scripted identity
// service and responses endpoint; the test plays the browser between the two.
#include "domain/provider/oauth_listener.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/chat_road.hpp"
#include "fixtures/files.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/model_service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

using namespace velmora;
using namespace std::chrono_literals;
using fixtures::Answer;
using fixtures::HttpClient;
using fixtures::ModelService;
using fixtures::ResponsesScript;
using nlohmann::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using fixtures::chat_road::names;
using fixtures::chat_road::of_kind;

namespace {

// Path of the scripted responses endpoint under the codex base URL set in env(); sent requests are
// looked up by it.
const std::string kResponses = "/backend-api/codex/responses";
// The subscription's status route. /login, /callback and /manual-callback are appended to it, and
// DELETE on it signs out.
const std::string kStatus = "/api/config/openai-subscription";

// Milliseconds since the epoch, the unit of the saved expiry value built in the refresh test.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Form bodies use the same name=value&name=value encoding as a query string, so the query parser
// reads them.
QueryMap parse_form(const std::string& text) { return parse_query_string(text); }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// "http://<host>:<port><target>" split into port and target.
std::pair<std::uint16_t, std::string> split_url(const std::string& url) {
  auto rest = url.substr(url.find("://") + 3);
  auto colon = rest.find(':');
  auto slash = rest.find('/');
  return {static_cast<std::uint16_t>(std::stoi(rest.substr(colon + 1, slash - colon - 1))), rest.substr(slash)};
}

// Each test gets its own scripted service and a free callback port, both made before any backend,
// whose environment then points at them.
class Subscription : public ::testing::Test {
 protected:
  // Points the identity service, the client id, the responses base URL and the callback listener's
  // port at this fixture; the backend reads them as environment variables.
  std::map<std::string, std::string> env() {
    return {{"VELMORA_OPENAI_AUTH_BASE_URL", svc.url()},
            {"VELMORA_OPENAI_CLIENT_ID", "client-e2e"},
            {"VELMORA_OPENAI_CODEX_BASE_URL", svc.url("/backend-api/codex")},
            {"VELMORA_OPENAI_OAUTH_CALLBACK_PORT", std::to_string(callback_port)}};
  }
  // The dotenv text, when given, is where the backend's .env begins, so the tests can check which
  // lines sign-in and sign-out add or remove around it.
  fixtures::BackendOptions options(std::optional<std::string> dotenv = std::nullopt) {
    fixtures::BackendOptions o;
    o.env = env();
    o.dotenv = std::move(dotenv);
    return o;
  }

  // Parsing with exceptions off turns a non-JSON body into a discarded value that fails the
  // caller's comparison instead of throwing.
  json get_json(fixtures::BackendProcess& b, const std::string& path) {
    auto r = b.client().get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Starts a sign-in and returns the address the browser would open, or an empty string if the
  // answer has none.
  std::string login(fixtures::BackendProcess& b) {
    auto r = b.client().post(kStatus + "/login");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("auth_url", "");
  }
  // The browser at the identity service: where it is sent back to.
  std::string authorize(const std::string& auth_url) {
    // The sign-in address must point at the scripted service. Its 302 Location is the redirect
    // back to the callback listener, or an empty string if the header is missing.
    auto [port, target] = split_url(auth_url);
    EXPECT_EQ(port, svc.port());
    auto r = HttpClient(port).get(target);
    EXPECT_EQ(r.status, 302);
    return r.header("location").value_or("");
  }
  // ... and then at the address it was sent back to.
  fixtures::HttpResponse follow(const std::string& location) {
    // A fresh client on whichever port the address names, whether the callback listener's or the
    // backend's.
    auto [port, target] = split_url(location);
    return HttpClient(port).get(target);
  }
  std::string env_text(const fixtures::BackendProcess& b) { return fixtures::read_file(b.data_dir() / ".env"); }
  std::vector<std::string> model_ids(fixtures::BackendProcess& b) {
    std::vector<std::string> out;
    json models = get_json(b, "/api/models");
    // Accepts either a bare array or an object holding a "models" list.
    const json& list = models.is_array() ? models : models["models"];
    for (const auto& m : list) out.push_back(m.value("id", ""));
    return out;
  }

  ModelService svc;
  // A free port chosen when the fixture is built; env() gives it to the backend as the callback
  // listener's port, and the manual-paste test occupies it.
  std::uint16_t callback_port = fixtures::free_port();
};

// The status answer with no subscription signed in.
const json kSignedOut = {{"is_connected", false}, {"email", ""}, {"needs_reauth", false}};

}  // namespace

TEST_F(Subscription, SignInThroughTheBrowserThenChatWithAToolAndTheServicesSearch) {
  // The .env starts with an unrelated line, which must survive both sign-in and sign-out.
  fixtures::BackendProcess backend(options("VELMORA_OTHER_LINE=kept\n"));
  EXPECT_EQ(get_json(backend, kStatus), kSignedOut);
  // The queued token answer holds an access token, a refresh token and an unsigned JWT whose
  // claims carry the account id and email the backend reports after exchanging the code.
  svc.push_answer("/oauth/token",
                  Answer(200, fixtures::token_answer("at-e2e-1", "rt-e2e-1",
                                                     fixtures::unsigned_jwt(fixtures::account_claims("acct-e2e", "me@example.com")))));

  std::string auth_url = login(backend);
  // Login, then the service's redirect, then a GET on the callback listener, which exchanges the
  // code and answers the success page.
  auto page = follow(authorize(auth_url));
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "Signed in as <strong>me@example.com</strong>"));
  EXPECT_EQ(get_json(backend, kStatus), (json{{"is_connected", true}, {"email", "me@example.com"}, {"needs_reauth", false}}));
  auto ids = model_ids(backend);
  // Seven models with the subscription prefix are listed once signed in; rfind(prefix, 0) == 0 is
  // a starts-with test.
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](const std::string& id) { return id.rfind("openai-subscription/", 0) == 0; }), 7);
  auto authorize_req = svc.requests("/oauth/authorize").at(0);
  // The authorize request carries the configured client id and a URL-encoded redirect URI on
  // localhost at the callback port.
  EXPECT_TRUE(contains(authorize_req.target, "client_id=client-e2e&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                                                 std::to_string(callback_port) + "%2Fauth%2Fcallback&response_type=code"));
  std::string text = env_text(backend);
  // The saved lines follow the kept line in this order. The expiry depends on the clock, so the
  // match stops at its equals sign and the email line is checked on its own.
  EXPECT_TRUE(contains(text, "VELMORA_OTHER_LINE=kept\nVELMORA_OPENAI_OAUTH_ACCESS_TOKEN=at-e2e-1\n"
                             "VELMORA_OPENAI_OAUTH_REFRESH_TOKEN=rt-e2e-1\nVELMORA_OPENAI_OAUTH_ACCOUNT_ID=acct-e2e\n"
                             "VELMORA_OPENAI_OAUTH_EXPIRES_AT="))
      << text;
  EXPECT_TRUE(contains(text, "\nVELMORA_OPENAI_OAUTH_EMAIL=me@example.com\n"));

  // A chat: the model lists the workspace and searches on its own, then answers.
  fixtures::TempDir ws;
  fixtures::write_file(ws.path() / "notes.md", "n");
  // First step: reasoning, the service's own search with one source, a glob call, and completion
  // with token usage. The second step answers in two text pieces.
  svc.push_responses(ResponsesScript()
                         .reasoning("Looking.")
                         .search("ws_1", "velmora docs", json::array({{{"url", "https://docs.example/v"}, {"title", "Docs"}, {"snippet", "About"}}}))
                         .function_call("fc_1", "glob", R"({"pattern":"*.md"})")
                         .completed({"web_search_call", "function_call"},
                                    {{"input_tokens", 100}, {"output_tokens", 20}, {"output_tokens_details", {{"reasoning_tokens", 5}}}, {"total_tokens", 120}}));
  svc.push_responses(ResponsesScript().text("There is ").text("notes.md.").completed({"message"}).done());
  HttpClient client = backend.client();
  auto started = client.post_json("/api/chat/prompt", {{"text", "what is here?"},
                                                       {"model", "openai-subscription/gpt-5.4"},
                                                       {"workspace", ws.path().string()}});
  ASSERT_EQ(started.status, 200) << started.body;
  std::string stream_id = started.json()["stream_id"];
  auto s = client.open_stream("/api/chat/stream/" + stream_id + "?last_event_id=0");
  std::vector<fixtures::SseFrame> events;
  while (auto f = s->next_event(120s))
    if (f->event != "heartbeat") events.push_back(*f);
  auto kinds = names(events);
  EXPECT_EQ(kinds.back(), "done") << ::testing::PrintToString(kinds);
  EXPECT_TRUE(of_kind(events, "agent-error").empty());
  auto results = of_kind(events, "tool-result");
  ASSERT_EQ(results.size(), 2u) << ::testing::PrintToString(kinds);
  // The native search is surfaced as a web_search tool result ahead of the glob result, in the
  // order the service emitted them.
  EXPECT_EQ(results[0]["tool"], "web_search");
  EXPECT_EQ(results[0]["metadata"]["query"], "velmora docs");
  EXPECT_EQ(results[1]["tool"], "glob");
  EXPECT_TRUE(contains(results[1]["output"].get<std::string>(), "notes.md"));
  std::string answer;
  for (const auto& d : of_kind(events, "text-delta")) answer += d.value("text", "");
  EXPECT_EQ(answer, "There is notes.md.");

  // What the endpoint received: the first step's tools, the second step's history.
  auto sent = svc.requests(kResponses);
  ASSERT_GE(sent.size(), 2u);
  for (const auto& r : sent) {
    // Every request carries the saved access token as bearer and the account id from the token's
    // claims as a header.
    EXPECT_EQ(r.bearer().value_or(""), "at-e2e-1");
    EXPECT_EQ(r.headers.at("chatgpt-account-id"), "acct-e2e");
  }
  json first = sent[0].json_body();
  EXPECT_EQ(first["model"], "gpt-5.4");
  EXPECT_EQ(first["store"], false);
  EXPECT_FALSE(first.value("instructions", "").empty());
  // The service's search is offered as the last tool, and its sources are requested through
  // include.
  EXPECT_EQ(first["include"], json::array({"web_search_call.action.sources"}));
  EXPECT_EQ(first["tools"].back(), (json{{"type", "web_search"}}));
  bool offers_glob = false, offers_client_search = false;
  for (const auto& t : first["tools"]) {
    offers_glob |= t.value("name", "") == "glob";
    offers_client_search |= t.value("name", "") == "web_search";
  }
  EXPECT_TRUE(offers_glob);
  EXPECT_FALSE(offers_client_search);  // the service's own search stands in for the tool
  json second = sent[1].json_body();
  json input = second["input"];
  ASSERT_FALSE(input.empty());
  // The history starts with the user's prompt as a plain role and content item.
  EXPECT_EQ(input[0], (json{{"role", "user"}, {"content", "what is here?"}})) << input.dump(1);
  std::vector<json> calls, outputs;
  for (const auto& item : input) {
    if (item.value("type", "") == "function_call") calls.push_back(item);
    if (item.value("type", "") == "function_call_output") outputs.push_back(item);
  }
  ASSERT_EQ(calls.size(), 1u) << input.dump(1);
  // The argument text is the stored call's, as the conversation store writes it.
  ASSERT_TRUE(calls[0]["arguments"].is_string());
  // The arguments are compared after parsing, since only their content must match. The remaining
  // fields, with both id and call_id set to the call's id, are then compared exactly.
  EXPECT_EQ(json::parse(calls[0]["arguments"].get<std::string>()), (json{{"pattern", "*.md"}}));
  calls[0].erase("arguments");
  EXPECT_EQ(calls[0], (json{{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "fc_1"}, {"name", "glob"}}));
  ASSERT_EQ(outputs.size(), 1u) << input.dump(1);
  EXPECT_EQ(outputs[0]["call_id"], "fc_1");
  EXPECT_TRUE(contains(outputs[0]["output"].get<std::string>(), "notes.md"));
  EXPECT_FALSE(contains(second.dump(), "ws_1"));  // the native search is not sent back

  // Sign-out: the five lines and the models go, the other line stays.
  auto out = client.del(kStatus);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.json(), kSignedOut);
  // Sign-out leaves the .env holding exactly the unrelated line.
  EXPECT_EQ(env_text(backend), "VELMORA_OTHER_LINE=kept\n");
  ids = model_ids(backend);
  EXPECT_TRUE(std::none_of(ids.begin(), ids.end(), [](const std::string& id) { return id.rfind("openai-subscription/", 0) == 0; }));
  EXPECT_EQ(get_json(backend, kStatus), kSignedOut);

  // No code, state, verifier or token in the backend's log.
  std::string log = backend.stderr_text();
  // The code and code verifier come from the form the backend sent to the token route. The state
  // comes from the query after '?' in the sign-in address. None of these, and neither token, may
  // appear in stderr.
  auto token_form = parse_form(svc.requests("/oauth/token").at(0).body);
  for (const std::string& secret : {std::string("at-e2e-1"), std::string("rt-e2e-1"), token_form["code"],
                                    token_form["code_verifier"], parse_form(split_url(auth_url).second.substr(split_url(auth_url).second.find('?') + 1))["state"]})
    EXPECT_FALSE(contains(log, secret)) << secret;
}

TEST_F(Subscription, ManualPasteWhenTheListenerCannotTakeItsPortAndTheBrowsersErrors) {
  fixtures::BackendProcess backend(options());
  HttpClient client = backend.client();
  // Token answer with an empty refresh token and claims holding an account but no email, so the
  // sign-in succeeds with email "".
  svc.push_answer("/oauth/token",
                  Answer(200, fixtures::token_answer("at-m", "", fixtures::unsigned_jwt(fixtures::account_claims("acct-m")))));
  std::string location;
  {
    asio::io_context io;
    // While this acceptor holds the callback port, the backend's listener cannot bind, so the
    // redirect address is kept for manual paste. The port is released when the block ends.
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), callback_port});
    location = authorize(login(backend));
    EXPECT_TRUE(backend.wait_for_log("Could not start OAuth callback listener on port " + std::to_string(callback_port)));
  }
  struct Case {
    const char* name;
    json body;
    int status;
    json answer;
  };
  std::vector<Case> cases = {
      {"no state", {{"callback_url", "http://localhost:1455/auth/callback?code=x"}}, 400,
       {{"detail", "URL is missing code or state parameters"}}},
      {"the redirected address", {{"callback_url", location}}, 200, {{"success", true}, {"email", ""}}},
      {"the same state twice", {{"callback_url", location}}, 400, {{"detail", "Invalid or expired state. Please try again."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.post_json(kStatus + "/manual-callback", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json(), c.answer);
    // The raw body is compared too, because comparing json values ignores key order.
    if (c.status == 200)
      EXPECT_EQ(r.body, R"({"success":true,"email":""})");  // in the record's order
  }
  // An empty object lacks callback_url and fails validation with 422.
  EXPECT_EQ(client.post_json(kStatus + "/manual-callback", json::object()).status, 422);
  EXPECT_EQ(get_json(backend, kStatus), (json{{"is_connected", true}, {"email", ""}, {"needs_reauth", false}}));

  // The user declines at the identity service: the listener's page and the backend's own route.
  svc.push_authorize({{"error", "access_denied"}, {"error_description", "The user declined"}});
  location = authorize(login(backend));
  // The same error query goes first to the callback listener, now that the port is free, and then
  // to the backend's own callback route. Both must answer 400 with the error page.
  for (auto port : {callback_port, backend.port()}) {
    std::string target = split_url(location).second;
    // For the backend, the listener's path is swapped for the status route's /callback, and the
    // query from '?' is kept.
    if (port == backend.port()) target = kStatus + "/callback" + target.substr(target.find('?'));
    auto page = HttpClient(port).get(target);
    EXPECT_EQ(page.status, 400);
    EXPECT_TRUE(contains(page.body, "Authentication error: access_denied \u2014 The user declined")) << page.body;
    EXPECT_TRUE(contains(page.body, "Velmora \u2014 Authentication Failed"));
  }
}

TEST_F(Subscription, SavedTokensAtStartRefreshOnceAndAFailedRefreshAsksForSignIn) {
  // Expiring within the buffer: start-up refreshes it once.
  svc.push_answer("/oauth/token", Answer(200, fixtures::token_answer("at-fresh", "rt-fresh", "", 3600)));
  // The saved expiry is 10 seconds from now, in milliseconds, so start-up finds it expiring and
  // refreshes once with the saved refresh token.
  std::string dotenv = "VELMORA_OPENAI_OAUTH_ACCESS_TOKEN=at-saved\nVELMORA_OPENAI_OAUTH_REFRESH_TOKEN=rt-saved\n"
                       "VELMORA_OPENAI_OAUTH_ACCOUNT_ID=acct-s\nVELMORA_OPENAI_OAUTH_EXPIRES_AT=" +
                       std::to_string(now_ms() + 10'000) + "\nVELMORA_OPENAI_OAUTH_EMAIL=s@example.com\n";
  fixtures::BackendProcess backend(options(dotenv));
  EXPECT_TRUE(contains(backend.stderr_text(), "OpenAI subscription provider registered from saved tokens"));
  // Exactly one token request by the time the backend is ready shows that the refresh happened
  // during start-up.
  ASSERT_EQ(svc.requests("/oauth/token").size(), 1u);
  EXPECT_EQ(parse_form(svc.requests("/oauth/token")[0].body)["refresh_token"], "rt-saved");
  EXPECT_TRUE(contains(env_text(backend), "VELMORA_OPENAI_OAUTH_ACCESS_TOKEN=at-fresh\n"));
  EXPECT_TRUE(contains(env_text(backend), "VELMORA_OPENAI_OAUTH_REFRESH_TOKEN=rt-fresh\n"));
  EXPECT_EQ(get_json(backend, kStatus), (json{{"is_connected", true}, {"email", "s@example.com"}, {"needs_reauth", false}}));
  auto ids = model_ids(backend);
  EXPECT_EQ(ids.front(), "openai-subscription/gpt-5.4");

  // The service refuses the token and the identity service refuses the refresh.
  svc.set_accepted_tokens({"never"});
  auto started = backend.client().post_json("/api/chat/prompt", {{"text", "hi"}, {"model", "openai-subscription/gpt-5.2"}});
  ASSERT_EQ(started.status, 200);
  auto s = backend.client().open_stream("/api/chat/stream/" + started.json()["stream_id"].get<std::string>() + "?last_event_id=0");
  std::vector<fixtures::SseFrame> events;
  while (auto f = s->next_event(120s))
    if (f->event != "heartbeat") events.push_back(*f);
  auto errors = of_kind(events, "agent-error");
  ASSERT_FALSE(errors.empty()) << ::testing::PrintToString(names(events));
  EXPECT_EQ(errors[0]["error_message"], "Authentication failed. Please re-authorize your ChatGPT subscription.");
  // The failure keeps the account connected but sets needs_reauth; the saved access token stays
  // the refreshed one.
  EXPECT_EQ(get_json(backend, kStatus), (json{{"is_connected", true}, {"email", "s@example.com"}, {"needs_reauth", true}}));
  EXPECT_TRUE(contains(env_text(backend), "VELMORA_OPENAI_OAUTH_ACCESS_TOKEN=at-fresh\n"));

  // A restart builds the provider from what the refresh saved (valid for an hour: no refresh);
  // after sign-out nothing is built.
  std::string logs = backend.stderr_text();
  // The token request count before the restart. It must not grow after the restart, since the
  // saved expiry is an hour away.
  const auto refreshes = svc.requests("/oauth/token").size();
  svc.set_accepted_tokens({});
  backend.restart();
  // The logs are gathered across each run, so the final check covers every start of the backend.
  logs += backend.stderr_text();
  EXPECT_EQ(get_json(backend, kStatus)["is_connected"], true);
  EXPECT_EQ(svc.requests("/oauth/token").size(), refreshes);
  ASSERT_EQ(backend.client().del(kStatus).status, 200);
  backend.restart();
  EXPECT_EQ(get_json(backend, kStatus), kSignedOut);
  EXPECT_FALSE(contains(backend.stderr_text(), "registered from saved tokens"));
  logs += backend.stderr_text();
  // None of the four token values may appear in the collected stderr of any run.
  for (const char* secret : {"at-saved", "rt-saved", "at-fresh", "rt-fresh"}) EXPECT_FALSE(contains(logs, secret)) << secret;
}
