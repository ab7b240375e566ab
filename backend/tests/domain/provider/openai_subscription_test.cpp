// The subscription provider: request translation, event-stream parsing, and the token refresh
// before expiry and after a 401, against the scripted identity service and responses endpoint.
#include "infra/config/settings.hpp"
#include "domain/provider/openai_subscription.hpp"
#include "fixtures/files.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/model_service.hpp"
#include "fixtures/run_awaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace velmora;
using namespace std::chrono_literals;
using fixtures::Answer;
using fixtures::ModelService;
using fixtures::ResponsesScript;
using nlohmann::json;
namespace asio = boost::asio;

namespace {

using fixtures::run;

// Outcome of draining one stream: the chunks received before any failure, plus at most one
// failure. A ProviderError is kept whole so its status and headers can be checked, while any other
// exception keeps only its what() text. Both optionals stay empty when the stream ends normally.
struct Collected {
  std::vector<StreamChunk> chunks;
  std::optional<ProviderError> provider_error;
  std::optional<std::string> raised;  // any other failure
};

// Pulls next() until it yields an empty optional. ProviderError is matched before the general
// std::exception handler, so it lands in its own field. Chunks pushed before a throw are kept in
// either case.
asio::awaitable<Collected> collect(std::unique_ptr<ChunkStream> s) {
  Collected c;
  try {
    while (auto chunk = co_await s->next()) c.chunks.push_back(*chunk);
  } catch (const ProviderError& e) {
    c.provider_error = e;
  } catch (const std::exception& e) {
    c.raised = e.what();
  }
  co_return c;
}

// Reduces chunks to their type strings so a whole event sequence can be compared in one EXPECT_EQ.
std::vector<std::string> types(const std::vector<StreamChunk>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.type);
  return out;
}

// Feeds every line, in order, to a single WhamStreamParser, so state carried across lines (open
// function calls, remembered search queries, whether completion was seen) builds up as in a real
// stream. Only what on_line appends is returned.
std::vector<StreamChunk> parse_lines(const std::vector<std::string>& lines) {
  WhamStreamParser parser;
  std::vector<StreamChunk> out;
  for (const auto& l : lines) parser.on_line(l, out);
  return {out.begin(), out.end()};
}

// Lists keys in the order the object holds them. The expected body key orders below are not
// alphabetical, so these checks pin down the exact insertion order of the request body.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The path the provider posts to: the configured base "/backend-api/codex/" plus "responses". It
// is used to filter the scripted service's recorded requests.
const std::string kResponses = "/backend-api/codex/responses";

}  // namespace

// ---- request translation --------------------------------------------------------------------

TEST(WhamRequest, TranslatesTheConversationByTheRules) {
  // One request mixing parts the translation keeps, reshapes or drops. The model is passed to
  // build_wham_request separately, so r.model stays unset here.
  ChatRequest r;
  // A text part, a plain string and an image part. Only the two texts reach the instructions
  // checked below.
  r.system = json::array({{{"type", "text"}, {"text", "You are helpful."}}, "Be brief.", {{"type", "image"}}});
  r.temperature = 0.5;
  r.max_tokens = 99;
  // Asks for reasoning to be disabled and for a JSON response format. The body still gets the
  // fixed medium/auto reasoning, and response_format and text stay absent.
  r.extra_body = json{{"reasoning", {{"enabled", false}}}};
  r.response_format = json{{"type", "json_object"}};
  // A full function, a bare function that comes out with an empty description and empty
  // parameters, and a retrieval tool that comes out as {"type":"web_search"}.
  r.tools = json::array({{{"type", "function"},
                          {"function", {{"name", "read"}, {"description", "Read a file"}, {"parameters", {{"type", "object"}}}}}},
                         {{"type", "function"}, {"function", {{"name", "bare"}}}},
                         {{"type", "retrieval"}}});
  // Expected mapping: system messages go to instructions, not input; part types become input_text
  // and input_image (with the URL flattened), input_audio passes through and a bare string part is
  // dropped; assistant tool_calls become function_call items, a missing arguments string becoming
  // "{}", while that assistant's text is not sent; tool replies become function_call_output, with
  // array content dumped to a string; the web_search call and its reply, the empty assistant
  // message and the developer message all vanish.
  r.messages = json::array({
      {{"role", "system"}, {"content", "Workspace: /w"}},
      {{"role", "user"}, {"content", "hi"}},
      {{"role", "user"},
       {"content", json::array({{{"type", "text"}, {"text", "look"}},
                                {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}},
                                {{"type", "input_audio"}, {"data", "x"}},
                                "dropped"})}},
      {{"role", "assistant"},
       {"content", "let me read"},
       {"tool_calls", json::array({{{"id", "fc_1"}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", "{\"path\":\"a\"}"}}}},
                                   {{"id", "fc_2"}, {"type", "function"}, {"function", {{"name", "read"}}}}})}},
      {{"role", "tool"}, {"tool_call_id", "fc_1"}, {"content", "file text"}},
      {{"role", "tool"}, {"tool_call_id", "fc_2"}, {"content", json::array({{{"type", "text"}, {"text", "t"}}})}},
      {{"role", "assistant"},
       {"content", "searched"},
       {"tool_calls", json::array({{{"id", "ws_1"}, {"type", "function"}, {"function", {{"name", "web_search"}, {"arguments", "{}"}}}}})}},
      {{"role", "tool"}, {"tool_call_id", "ws_1"}, {"content", "results"}},
      {{"role", "assistant"}, {"content", ""}},
      {{"role", "assistant"}, {"content", "done"}},
      {{"role", "developer"}, {"content", "ignored"}},
      {{"role", "system"}, {"content", json{{"k", 1}}}},
  });

  auto body = build_wham_request(r, "gpt-5.2");
  // temperature comes last, after include. max_tokens 99 produces no key at all, as the loop at
  // the end confirms.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "store", "stream", "instructions", "input", "reasoning",
                                                     "tools", "include", "temperature"}));
  EXPECT_EQ(body["model"], "gpt-5.2");
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["stream"], true);
  // Joined with "\n" in this order: the system field's texts, then system message strings, then
  // non-string system content dumped as compact JSON ({"k":1}).
  EXPECT_EQ(body["instructions"], "You are helpful.\nBe brief.\nWorkspace: /w\n{\"k\":1}");
  // Fixed values, regardless of the extra_body request for reasoning to be off.
  EXPECT_EQ(body["reasoning"].dump(), R"({"effort":"medium","summary":"auto"})");
  EXPECT_EQ(body["temperature"], 0.5);
  // Asks the service to include the sources of its own web search calls. This appears alongside
  // the web_search tool the retrieval entry produced.
  EXPECT_EQ(body["include"].dump(), R"(["web_search_call.action.sources"])");
  EXPECT_EQ(body["tools"].dump(),
            R"([{"type":"function","name":"read","description":"Read a file","parameters":{"type":"object"}},)"
            R"({"type":"function","name":"bare","description":"","parameters":{}},{"type":"web_search"}])");
  EXPECT_EQ(body["input"].dump(),
            R"([{"role":"user","content":"hi"},)"
            R"({"role":"user","content":[{"type":"input_text","text":"look"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,AA"},{"data":"x","type":"input_audio"}]},)"
            R"({"type":"function_call","id":"fc_1","call_id":"fc_1","name":"read","arguments":"{\"path\":\"a\"}"},)"
            R"({"type":"function_call","id":"fc_2","call_id":"fc_2","name":"read","arguments":"{}"},)"
            R"({"type":"function_call_output","call_id":"fc_1","output":"file text"},)"
            R"({"type":"function_call_output","call_id":"fc_2","output":"[{\"text\":\"t\",\"type\":\"text\"}]"},)"
            R"({"role":"assistant","content":"done"}])");
  // Neither a token limit nor a response format is sent under any of these names.
  for (const char* absent : {"max_tokens", "max_output_tokens", "response_format", "text"})
    EXPECT_FALSE(body.contains(absent)) << absent;
}

// With only a user message, none of instructions, tools, include or temperature appears.
TEST(WhamRequest, WithoutToolsOrSystemTheOptionalFieldsStayAway) {
  ChatRequest r;
  r.messages = json::array({{{"role", "user"}, {"content", "hi"}}});
  // An absent tool list and an empty array must both leave out tools and include.
  for (auto tools : {std::optional<json>(), std::optional<json>(json::array())}) {
    r.tools = tools;
    auto body = build_wham_request(r, "gpt-5.4");
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "store", "stream", "input", "reasoning"}));
  }
}

// ---- stream parsing -------------------------------------------------------------------------

TEST(WhamStream, EventsBecomeTheStreamVocabulary) {
  // Builds a well-formed event line, with one space after "data:". Some cases build malformed
  // lines by hand instead.
  auto ev = [](json j) { return "data: " + j.dump(); };
  // The check runs only when the type sequence matched (see the loop), because it indexes chunks
  // by position.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> types;
    std::function<void(const std::vector<StreamChunk>&)> check;
  };
  // Expected in the first case as input 11, output 7, reasoning 3 (from output_tokens_details),
  // total 18, and zero for both cache fields, which the event does not carry.
  const json usage = {{"input_tokens", 11}, {"output_tokens", 7}, {"output_tokens_details", {{"reasoning_tokens", 3}}},
                      {"total_tokens", 18}};
  // Besides the cases checked by lambdas: status completed maps to reason "stop"; incomplete with
  // content_filter keeps that reason; max_output_tokens and missing details both map to "length";
  // "[DONE]" before completion adds an error chunk with kCutOffMessage, while after completion it
  // adds nothing.
  std::vector<Case> cases = {
      {"text, reasoning, and lines that do not count",
       {ev({{"type", "response.reasoning_summary_text.delta"}, {"delta", "think"}}),
        "event: response.output_text.delta", "data:" + json{{"type", "response.output_text.delta"}, {"delta", "no space"}}.dump(),
        "data: {not json", ": comment", ev({{"type", "response.output_text.delta"}, {"delta", ""}}),
        ev({{"type", "response.output_text.delta"}, {"delta", "Hello"}}), ev({{"type", "response.unknown"}}),
        ev({{"type", "response.completed"}, {"response", {{"status", "completed"}, {"usage", usage}}}})},
       {"reasoning-delta", "text-delta", "finish", "usage"},
       [](const auto& c) {
         // Lines that add no chunk here: the "event:" line, "data:" without a space, unparseable
         // JSON, the ":" comment, the empty delta and the unknown event type.
         EXPECT_EQ(c[0].text, "think");
         EXPECT_EQ(c[1].text, "Hello");
         EXPECT_EQ(c[2].data["reason"], "stop");
         // A completed response gives "finish" first and then "usage".
         EXPECT_EQ(json(c[3].data), (json{{"input", 11}, {"output", 7}, {"reasoning", 3}, {"cache_read", 0}, {"cache_write", 0}, {"total", 18}}));
       }},
      {"function calls: done emits at once, open ones at completion in start order",
       {ev({{"type", "response.output_item.added"}, {"item", {{"type", "function_call"}, {"id", "fc_b"}, {"name", "grep"}}}}),
        ev({{"type", "response.output_item.added"}, {"item", {{"type", "function_call"}, {"id", "fc_a"}, {"name", "read"}}}}),
        ev({{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_a"}, {"delta", "{\"path\":"}}),
        ev({{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_a"}, {"delta", "\"x\"}"}}),
        ev({{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_c"}, {"delta", "not json"}}),
        ev({{"type", "response.function_call_arguments.done"}, {"item_id", "fc_a"}}),
        ev({{"type", "response.function_call_arguments.done"}, {"item_id", "unknown"}}),
        ev({{"type", "response.completed"},
            {"response", {{"status", "incomplete"}, {"output", json::array({{{"type", "function_call"}}})}}}})},
       {"tool-call", "tool-call", "tool-call", "finish"},
       [](const auto& c) {
         // fc_a is emitted at its arguments.done, with the two deltas joined and parsed. fc_b was
         // never done, so it is emitted at completion with empty arguments. fc_c appeared only
         // through a delta, so it has no name and keeps its unparseable text under "_raw". A done
         // for an unknown id emits nothing.
         EXPECT_EQ(json(c[0].data), (json{{"id", "fc_a"}, {"name", "read"}, {"arguments", {{"path", "x"}}}}));
         EXPECT_EQ(json(c[1].data), (json{{"id", "fc_b"}, {"name", "grep"}, {"arguments", json::object()}}));
         EXPECT_EQ(json(c[2].data), (json{{"id", "fc_c"}, {"name", ""}, {"arguments", {{"_raw", "not json"}}}}));
         // The status here is incomplete and the output lists a function_call item, yet the reason
         // is "tool_calls", not "length".
         EXPECT_EQ(c[3].data["reason"], "tool_calls");
       }},
      {"the service's own search, with the query remembered from its start",
       {ev({{"type", "response.output_item.added"},
            {"item", {{"type", "web_search_call"}, {"id", "ws_1"}, {"action", {{"query", "velmora"}}}}}}),
        ev({{"type", "response.output_item.done"},
            {"item",
             {{"type", "web_search_call"},
              {"id", "ws_1"},
              {"action",
               {{"sources", json::array({{{"url", "https://a"}, {"title", "A"}, {"snippet", "sa"}},
                                         {{"url", "https://b"}, {"quote", "qb"}},
                                         json::object()})}}}}}}),
        ev({{"type", "response.output_item.added"}, {"item", {{"type", "web_search_call"}, {"id", "ws_2"}}}}),
        ev({{"type", "response.completed"}, {"response", {{"status", "completed"}, {"usage", json::object()}}}})},
       {"web-search-start", "web-search-result", "web-search-start", "finish"},
       [](const auto& c) {
         // The done item carries no query, so the result reuses "velmora", remembered from the
         // added event. ws_2 had no action, so its query is empty. An empty usage object yields no
         // usage chunk.
         EXPECT_EQ(json(c[0].data), (json{{"id", "ws_1"}, {"query", "velmora"}}));
         // Sources are normalized: a missing title becomes "", a quote stands in for a missing
         // snippet, and an empty source object becomes three empty strings.
         EXPECT_EQ(json(c[1].data), (json{{"id", "ws_1"},
                                    {"query", "velmora"},
                                    {"results", json::array({{{"url", "https://a"}, {"title", "A"}, {"snippet", "sa"}},
                                                             {{"url", "https://b"}, {"title", ""}, {"snippet", "qb"}},
                                                             {{"url", ""}, {"title", ""}, {"snippet", ""}}})}}));
         EXPECT_EQ(json(c[2].data), (json{{"id", "ws_2"}, {"query", ""}}));
       }},
      {"incomplete reasons",
       {ev({{"type", "response.completed"},
            {"response", {{"status", "incomplete"}, {"incomplete_details", {{"reason", "content_filter"}}}}}})},
       {"finish"},
       [](const auto& c) { EXPECT_EQ(c[0].data["reason"], "content_filter"); }},
      {"max_output_tokens is reported as length",
       {ev({{"type", "response.completed"},
            {"response", {{"status", "incomplete"}, {"incomplete_details", {{"reason", "max_output_tokens"}}}}}})},
       {"finish"},
       [](const auto& c) { EXPECT_EQ(c[0].data["reason"], "length"); }},
      {"incomplete without details is length",
       {ev({{"type", "response.completed"}, {"response", {{"status", "incomplete"}}}})},
       {"finish"},
       [](const auto& c) { EXPECT_EQ(c[0].data["reason"], "length"); }},
      {"an error event with a map does not end the answer",
       {ev({{"type", "response.output_text.delta"}, {"delta", "a"}}),
        ev({{"type", "error"}, {"error", {{"message", "Rate limit reached"}, {"code", "rate_limit"}}}}),
        ev({{"type", "response.output_text.delta"}, {"delta", "b"}}),
        ev({{"type", "response.completed"}, {"response", {{"status", "completed"}}}})},
       {"text-delta", "error", "text-delta", "finish"},
       [](const auto& c) {
         // The error chunk carries the map's message, and parsing continues, so the later delta
         // "b" and the finish still arrive.
         EXPECT_EQ(c[1].data["message"], "Rate limit reached");
         EXPECT_EQ(c[2].text, "b");
       }},
      {"an error event with text", {ev({{"type", "error"}, {"error", "overloaded"}})}, {"error"},
       [](const auto& c) { EXPECT_EQ(c[0].data["message"], "overloaded"); }},
      {"a failed response", {ev({{"type", "response.failed"}, {"response", {{"error", {{"message", "Model crashed"}}}}}})},
       {"error"}, [](const auto& c) { EXPECT_EQ(c[0].data["message"], "Model crashed"); }},
      {"an early [DONE] means the answer was cut off",
       {ev({{"type", "response.output_text.delta"}, {"delta", "par"}}), "data: [DONE]"},
       {"text-delta", "error"},
       [](const auto& c) { EXPECT_EQ(c[1].data["message"], kCutOffMessage); }},
      {"[DONE] after completion ends quietly",
       {ev({{"type", "response.completed"}, {"response", {{"status", "completed"}}}}), "data: [DONE]"},
       {"finish"},
       nullptr},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = parse_lines(c.lines);
    EXPECT_EQ(types(chunks), c.types);
    // Skipping the check on a type mismatch avoids indexing past the end, or into the wrong
    // chunks.
    if (c.check && types(chunks) == c.types) c.check(chunks);
  }
}

// ---- the provider against the scripted services ----------------------------------------------

class SubscriptionProvider : public ::testing::Test {
 protected:
  // A fresh .env per test holds an unrelated key and an old access token. The refresh tests check
  // that only the provider's keys change and that this unrelated line survives.
  void SetUp() override {
    settings = std::make_shared<Settings>();
    env = dir.path() / ".env";
    fixtures::write_file(env, "VELMORA_OTHER=keep\nVELMORA_OPENAI_OAUTH_ACCESS_TOKEN=old-access\n");
  }

  // Both the responses base and the token issuer point at the scripted service. The account id is
  // fixed to "acct-1". An expires_at of 0 means the expiry is unknown, and an empty access token
  // leaves the provider unconfigured.
  std::shared_ptr<OpenAISubscriptionProvider> make(std::string access, std::string refresh, long long expires_at) {
    OpenAISubscriptionProvider::Options o;
    o.base_url = svc.url("/backend-api/codex/");
    o.oauth.issuer = svc.url();
    o.oauth.client_id = "client-x";
    o.env_file = env;
    return std::make_shared<OpenAISubscriptionProvider>(std::move(access), "acct-1", std::move(refresh), expires_at,
                                                        settings, o);
  }

  // The default model carries the provider prefix. The header test shows that both prefixed and
  // bare names are sent bare.
  ChatRequest request(std::string model = "openai-subscription/gpt-5.4") {
    ChatRequest r;
    r.model = std::move(model);
    r.messages = json::array({{{"role", "user"}, {"content", "hi"}}});
    return r;
  }

  void push_stream(const ResponsesScript& s) { svc.push_responses(s); }
  // One text delta and a completion with a message output and no usage, so a full run yields
  // exactly text-delta, finish.
  static ResponsesScript hello() { return ResponsesScript().text("Hello").completed({"message"}); }

  ModelService svc;
  fixtures::TempDir dir;
  std::filesystem::path env;
  std::shared_ptr<Settings> settings;
};

TEST_F(SubscriptionProvider, ListsItsSevenModelsAndReportsHealth) {
  // Expiry 0 and no refresh token, so nothing can trigger a refresh.
  auto p = make("tok", "", 0);
  auto models = run(p->list_models());
  ASSERT_EQ(models.size(), 7u);
  EXPECT_EQ(models[0].id, "openai-subscription/gpt-5.4");
  EXPECT_EQ(models[0].capabilities.max_context, 1050000);
  EXPECT_EQ(models[6].id, "openai-subscription/gpt-5.1-codex-mini");
  EXPECT_EQ(models[6].capabilities.max_output, 16384);
  for (const auto& m : models) {
    EXPECT_EQ(m.provider_id, "openai-subscription");
    EXPECT_TRUE(m.capabilities.function_calling && m.capabilities.vision && m.capabilities.reasoning &&
                m.capabilities.json_output && !m.capabilities.prompt_caching);
    EXPECT_TRUE(m.is_free());
  }
  EXPECT_EQ(run(p->health_check()).status, "connected");
  EXPECT_EQ(run(p->health_check()).model_count, 7);
  // An empty access token reports "unconfigured" instead of "connected".
  EXPECT_EQ(run(make("", "", 0)->health_check()).status, "unconfigured");
  // Listing models and checking health must not contact the service.
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(SubscriptionProvider, SendsTheRequestWithItsHeadersAndStreamsTheAnswer) {
  for (const char* model : {"openai-subscription/gpt-5.3-codex", "gpt-5.3-codex"}) {
    SCOPED_TRACE(model);
    svc.reset();
    // Usage 3/1/4 on completion adds the usage chunk after finish. The trailing done() follows
    // completion, so it adds nothing.
    push_stream(ResponsesScript().reasoning("hm").text("Hi").completed({"message"}, {{"input_tokens", 3}, {"output_tokens", 1}, {"total_tokens", 4}}).done());
    auto got = run(collect(make("tok-1", "", 0)->stream_chat(request(model))));
    EXPECT_EQ(types(got.chunks), (std::vector<std::string>{"reasoning-delta", "text-delta", "finish", "usage"}));
    auto sent = svc.requests(kResponses);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, kResponses);
    // Header names are compared in lower case, as the scripted service records them.
    EXPECT_EQ(sent[0].headers["authorization"], "Bearer tok-1");
    EXPECT_EQ(sent[0].headers["chatgpt-account-id"], "acct-1");
    EXPECT_EQ(sent[0].headers["content-type"], "application/json");
    // The provider prefix is stripped before sending, and a bare name passes through unchanged.
    EXPECT_EQ(sent[0].json_body()["model"], "gpt-5.3-codex");
  }
}

TEST_F(SubscriptionProvider, FailuresOfTheCallAndOfTheStream) {
  // An empty script means a port with nothing listening. raised_status -1 means the failure must
  // arrive as chunks instead of a throw. An empty text leaves the message unchecked.
  struct Case {
    const char* name;
    std::optional<ResponsesScript> script;  // none: nothing listens
    int raised_status;                      // -1: nothing raised
    std::vector<std::string> chunk_types;
    std::string text;  // the raised text or the error chunk's message
  };
  // Statuses other than 401 are raised as ProviderError with the status and body in the message. A
  // 300-character body keeps only its first 200 characters. Failures after the call succeeded come
  // as a final error chunk. A refused connection raises with status 0.
  std::vector<Case> cases = {
      {"other status", ResponsesScript::http_error(429, "slow down", {{"retry-after", "3"}}), 429, {},
       "WHAM API error: 429 \u2014 slow down"},
      {"long answer text is cut to 200 characters", ResponsesScript::http_error(500, std::string(300, 'x')), 500, {},
       "WHAM API error: 500 \u2014 " + std::string(200, 'x')},
      {"a stream that closes before completion", ResponsesScript().text("par"), -1, {"text-delta", "error"},
       kCutOffMessage},
      {"a connection dropped after the first chunk", ResponsesScript().text("par").fail(), -1, {"text-delta", "error"},
       ""},
      {"a stream that closes before anything", ResponsesScript(), -1, {"error"}, kCutOffMessage},
      {"nothing listening", std::nullopt, 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.reset();
    std::shared_ptr<OpenAISubscriptionProvider> p;
    if (c.script) {
      svc.push_responses(*c.script);
      p = make("tok", "", 0);
    } else {
      OpenAISubscriptionProvider::Options o;
      asio::io_context io;
      // Binding port 0 picks a free port. Closing the acceptor at once leaves nothing listening,
      // so the connection should be refused.
      asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
      o.base_url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
      a.close();
      o.env_file = env;
      // Built directly, without the OAuth options the fixture sets, since no refresh is expected
      // here.
      p = std::make_shared<OpenAISubscriptionProvider>("tok", "acct", "", 0, settings, o);
    }
    auto got = run(collect(p->stream_chat(request())));
    if (c.raised_status >= 0) {
      ASSERT_TRUE(got.provider_error.has_value());
      EXPECT_EQ(got.provider_error->status, c.raised_status);
      if (!c.text.empty()) EXPECT_EQ(std::string(got.provider_error->what()), c.text);
      // The response headers stay reachable through the error, so a caller can honour retry-after.
      if (c.raised_status == 429) EXPECT_EQ(got.provider_error->header("retry-after").value_or(""), "3");
    } else {
      EXPECT_FALSE(got.provider_error.has_value());
      EXPECT_EQ(types(got.chunks), c.chunk_types);
      // The failure message is checked on the last chunk only, which must be the error.
      if (!got.chunks.empty() && !c.text.empty()) EXPECT_EQ(got.chunks.back().data["message"], c.text);
    }
  }
}

// The buffer is 300 s. At 299 s (now + 299 000 ms) the token is refreshed first, at 301 s it is
// not. A long-expired token is refreshed. An unknown expiry (0) is not. Without a refresh token
// the old access token is sent even after expiry.
TEST_F(SubscriptionProvider, RefreshesBeforeExpiryOnlyWithinTheBuffer) {
  struct Case {
    const char* name;
    long long expires_in_s;  // from now; 0 = expiry unknown
    std::string refresh;
    bool refreshes;
  };
  std::vector<Case> cases = {
      {"expires in 299 s", 299, "rt-1", true},
      {"expires in 301 s", 301, "rt-1", false},
      {"expired long ago", -1000, "rt-1", true},
      {"expiry unknown", 0, "rt-1", false},
      {"no refresh token", -1000, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.reset();
    // The token answer has an empty refresh token and expires_in 7200 s. Both matter for the
    // checks on the refresh token and the expiry.
    svc.push_answer("/oauth/token", Answer(200, fixtures::token_answer("new-access", "", "", 7200)));
    push_stream(hello());
    // An offset of 0 maps to expires_at 0, the "unknown" marker, instead of "now".
    long long expires_at = c.expires_in_s ? openai_oauth::now_ms() + c.expires_in_s * 1000 : 0;
    auto p = make("old-access", c.refresh, expires_at);
    auto got = run(collect(p->stream_chat(request())));
    EXPECT_EQ(types(got.chunks), (std::vector<std::string>{"text-delta", "finish"}));
    // The token request happens exactly once when refreshing and never otherwise. The responses
    // request is sent once either way.
    EXPECT_EQ(svc.requests("/oauth/token").size(), c.refreshes ? 1u : 0u);
    auto sent = svc.requests(kResponses);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bearer().value_or(""), c.refreshes ? "new-access" : "old-access");
    if (c.refreshes) {
      auto form = svc.requests("/oauth/token")[0].body;
      // A form-encoded refresh grant with the configured client id and the old refresh token.
      EXPECT_EQ(form, "grant_type=refresh_token&client_id=client-x&refresh_token=rt-1");
      // No new refresh token came: the old one stays, in the provider and in `.env`.
      EXPECT_EQ(p->refresh_token(), "rt-1");
      // The new expiry is about now + 7200 × 1000 ms. The 60 s tolerance absorbs the time taken by
      // the test run.
      EXPECT_NEAR(static_cast<double>(p->expires_at_ms()), static_cast<double>(openai_oauth::now_ms() + 7200'000), 60'000);
      std::string text = fixtures::read_file(env);
      // The .env is rewritten with the new token and expiry, writes no refresh-token key because
      // none came back, and keeps the unrelated line.
      EXPECT_NE(text.find("VELMORA_OPENAI_OAUTH_ACCESS_TOKEN=new-access\n"), std::string::npos) << text;
      EXPECT_NE(text.find("VELMORA_OPENAI_OAUTH_EXPIRES_AT=" + std::to_string(p->expires_at_ms())), std::string::npos);
      EXPECT_EQ(text.find("REFRESH_TOKEN"), std::string::npos) << text;
      EXPECT_NE(text.find("VELMORA_OTHER=keep"), std::string::npos);
      // The shared Settings object mirrors the same three values.
      EXPECT_EQ(settings->openai_oauth_access_token, "new-access");
      EXPECT_EQ(settings->openai_oauth_refresh_token, "rt-1");
      EXPECT_EQ(settings->openai_oauth_expires_at, p->expires_at_ms());
    }
  }
}

TEST_F(SubscriptionProvider, A401RefreshesOnceAndRetriesWithTheNewToken) {
  // Expiry unknown: nothing is refreshed before the request, the 401 still triggers a refresh.
  svc.push_responses(ResponsesScript::http_error(401, R"({"detail":"expired"})"));
  svc.push_answer("/oauth/token", Answer(200, fixtures::token_answer("access-2", "refresh-2", "", 3600)));
  push_stream(hello());
  auto p = make("access-1", "refresh-1", 0);
  auto got = run(collect(p->stream_chat(request())));
  EXPECT_EQ(types(got.chunks), (std::vector<std::string>{"text-delta", "finish"}));
  auto sent = svc.requests(kResponses);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bearer().value_or(""), "access-1");
  EXPECT_EQ(sent[1].bearer().value_or(""), "access-2");
  // The retry resends the identical body; only the bearer changes.
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_FALSE(p->needs_reauth());
  std::string text = fixtures::read_file(env);
  // A refresh token that does come back replaces the old one in the file and in settings.
  EXPECT_NE(text.find("VELMORA_OPENAI_OAUTH_REFRESH_TOKEN=refresh-2\n"), std::string::npos) << text;
  EXPECT_EQ(settings->openai_oauth_refresh_token, "refresh-2");
}

TEST_F(SubscriptionProvider, FailedRefreshesGiveTheirTextsAndLeaveEnvAlone) {
  // Every failing case must leave the file byte-for-byte as SetUp wrote it.
  const std::string env_before = fixtures::read_file(env);
  struct Case {
    const char* name;
    std::vector<ResponsesScript> responses;  // scripted answers of the responses endpoint
    Answer token;
    long long expires_in_s;  // 0 = unknown
    std::function<void(const Collected&)> check;
  };
  // A refused grant, an answer without an access token, and a token containing CR LF, which would
  // write an extra line into .env, all end in a needs_reauth error chunk. A refresh forced by an
  // expiry 10 s away fails before any request, so it surfaces as a plain exception text, not a
  // ProviderError.
  std::vector<Case> cases = {
      {"401 and the refresh is refused", {ResponsesScript::http_error(401, "{}")}, Answer(400, json{{"error", "invalid_grant"}}), 0,
       [](const Collected& got) {
         ASSERT_EQ(types(got.chunks), (std::vector<std::string>{"error"}));
         // The chunk holds only the fixed message and code, nothing taken from the token answer.
         EXPECT_EQ(json(got.chunks[0].data), (json{{"message", kNeedsReauthMessage}, {"code", "needs_reauth"}}));
       }},
      {"401 and the refresh answers no access token", {ResponsesScript::http_error(401, "{}")}, Answer(200, json{{"expires_in", 10}}), 0,
       [](const Collected& got) { EXPECT_EQ(got.chunks.at(0).data.value("code", ""), "needs_reauth"); }},
      {"401 and a token that cannot be one .env line", {ResponsesScript::http_error(401, "{}")},
       Answer(200, fixtures::token_answer("bad\r\nVELMORA_X=1")), 0,
       [](const Collected& got) { EXPECT_EQ(got.chunks.at(0).data.value("code", ""), "needs_reauth"); }},
      {"refresh before expiry fails: raised to the caller", {}, Answer(401, json{{"error", "invalid_grant"}}), 10,
       [](const Collected& got) {
         EXPECT_TRUE(got.chunks.empty());
         EXPECT_FALSE(got.provider_error.has_value());
         EXPECT_EQ(got.raised.value_or(""), "Token refresh failed: HTTP 401");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.reset();
    for (const auto& a : c.responses) svc.push_responses(a);
    svc.push_answer("/oauth/token", c.token);
    // The "secret" prefix on both tokens lets the last check search the chunks for any leaked
    // credential.
    auto p = make("secret-access", "secret-refresh", c.expires_in_s ? openai_oauth::now_ms() + c.expires_in_s * 1000 : 0);
    auto got = run(collect(p->stream_chat(request())));
    c.check(got);
    // After any failed refresh the flag is set, and the old access token stays in place.
    EXPECT_TRUE(p->needs_reauth());
    EXPECT_EQ(fixtures::read_file(env), env_before);
    EXPECT_EQ(p->access_token(), "secret-access");
    for (const auto& chunk : got.chunks) EXPECT_EQ(chunk.data.dump().find("secret"), std::string::npos);
  }
  // A later successful refresh clears the flag.
  svc.reset();
  // 401, successful refresh, then a stream: the flag set earlier in this provider type is clear
  // after this run.
  svc.push_responses(ResponsesScript::http_error(401, "{}"));
  svc.push_answer("/oauth/token", Answer(200, fixtures::token_answer("fresh")));
  push_stream(hello());
  auto p = make("stale", "rt", 0);
  auto first = run(collect(p->stream_chat(request())));
  EXPECT_FALSE(p->needs_reauth());
}

TEST_F(SubscriptionProvider, ARetryAfterRefreshThatFailsIsReportedAsSuch) {
  // The responses queue answers 401, then 503, around one successful refresh.
  svc.push_responses(ResponsesScript::http_error(401, "{}"));
  svc.push_answer("/oauth/token", Answer(200, fixtures::token_answer("access-2")));
  svc.push_responses(ResponsesScript::http_error(503, "busy"));
  auto got = run(collect(make("access-1", "rt", 0)->stream_chat(request())));
  ASSERT_TRUE(got.provider_error.has_value());
  EXPECT_EQ(got.provider_error->status, 503);
  // A failure of the retry is raised with "after refresh" in its text. The two requests counted
  // below show it is not followed by a second refresh.
  EXPECT_EQ(std::string(got.provider_error->what()), "WHAM API error after refresh: 503 \u2014 busy");
  EXPECT_EQ(svc.requests(kResponses).size(), 2u);
}

TEST_F(SubscriptionProvider, ConcurrentStreamsShareOneRefresh) {
  // Both streams find the token about to expire; the second waits for the first one's refresh.
  svc.push_answer("/oauth/token", Answer(200, fixtures::token_answer("access-2", "refresh-2")));
  for (int i = 0; i < 2; ++i) push_stream(hello());
  // An expiry 5 s away is inside the 300 s buffer, so both streams want a refresh before sending.
  auto p = make("access-1", "refresh-1", openai_oauth::now_ms() + 5'000);
  asio::io_context io;
  // Both coroutines run on one io_context, so their steps interleave. The futures are read only
  // after io.run() returns.
  auto a = asio::co_spawn(io, collect(p->stream_chat(request())), asio::use_future);
  auto b = asio::co_spawn(io, collect(p->stream_chat(request())), asio::use_future);
  io.run();
  EXPECT_EQ(types(a.get().chunks), (std::vector<std::string>{"text-delta", "finish"}));
  EXPECT_EQ(types(b.get().chunks), (std::vector<std::string>{"text-delta", "finish"}));
  EXPECT_EQ(svc.requests("/oauth/token").size(), 1u);
  // Both responses requests carry the token from the single refresh.
  for (const auto& r : svc.requests(kResponses)) EXPECT_EQ(r.bearer().value_or(""), "access-2");
}

TEST_F(SubscriptionProvider, TwoStreamsRefusedWithOneTokenRefreshOnce) {
  // Whatever the order of arrival, both first requests carry the stale token and get 401; the
  // second refresh finds the token already replaced and sends nothing.
  svc.set_accepted_tokens({"access-3"});
  svc.push_answer("/oauth/token", Answer(200, fixtures::token_answer("access-3")));
  auto p = make("access-x", "rt", 0);
  asio::io_context io;
  auto c = asio::co_spawn(io, collect(p->stream_chat(request())), asio::use_future);
  auto d = asio::co_spawn(io, collect(p->stream_chat(request())), asio::use_future);
  io.run();
  EXPECT_EQ(types(c.get().chunks), (std::vector<std::string>{"text-delta", "finish"}));
  EXPECT_EQ(types(d.get().chunks), (std::vector<std::string>{"text-delta", "finish"}));
  EXPECT_EQ(svc.requests("/oauth/token").size(), 1u);
  // Two refused first requests plus two retries with "access-3".
  EXPECT_EQ(svc.requests(kResponses).size(), 4u);
}
