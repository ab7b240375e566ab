// OpenRouterProvider and the proxy token refresh against the scripted model service.
#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "domain/provider/account.hpp"
#include "domain/provider/openrouter.hpp"
#include "fixtures/model_service.hpp"
#include "fixtures/run_awaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>
#include <fstream>

using namespace velmora;
using namespace std::chrono_literals;
using fixtures::ChatScript;
using fixtures::ModelService;
using nlohmann::json;
namespace asio = boost::asio;

namespace {

using fixtures::run;

// What a stream handed out before it ended: the chunks and, if it threw, the ProviderError. Tests
// use `raised` to tell failures thrown before the first chunk from error chunks delivered in the
// stream.
struct RouterCollected {
  std::vector<StreamChunk> chunks;
  std::optional<ProviderError> raised;
};

// Takes the chunks the way the chat loop does: those already parsed first, next() otherwise.
asio::awaitable<RouterCollected> collect_router(std::unique_ptr<ChunkStream> s) {
  RouterCollected c;
  try {
    for (;;) {
      // ready() is tried first so chunks already parsed from one read are drained without
      // suspending; next() is awaited only when that queue is empty.
      auto chunk = s->ready();
      if (!chunk) chunk = co_await s->next();
      // An empty result from next() means the stream has ended.
      if (!chunk) break;
      c.chunks.push_back(std::move(*chunk));
    }
  } catch (const ProviderError& e) {
    // Only ProviderError is caught here, so any other exception leaves run(). The chunks gathered
    // before the throw are kept.
    c.raised = e;
  }
  co_return c;
}

// Chunk types in order, so a whole sequence can be compared in one expectation.
std::vector<std::string> chunk_types_of(const std::vector<StreamChunk>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.type);
  return out;
}

// Binding to port 0 lets the OS pick a free port. The acceptor closes when this function returns,
// so the tests use the port as an address where nothing is listening.
std::uint16_t refused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Every test gets a fresh ModelService and Settings whose openrouter_base_url points at the
// service's /api/v1 path.
class ProviderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = std::make_shared<Settings>();
    s->openrouter_base_url = svc.url("/api/v1");
    settings = s;
    // One priced model and one free model. The free id is what the virtual model velmora/best-free
    // is sent as in the first test.
    svc.set_models(json::array({fixtures::model_entry("a/one", "One", "0.000001", "0.000002"),
                                fixtures::model_entry("minimax/minimax-m2.5:free", "MiniMax Free")}));
  }
  // A minimal request with a single user message.
  ChatRequest request(std::string model) {
    ChatRequest r;
    r.model = std::move(model);
    r.messages = json::array({{{"role", "user"}, {"content", "hi"}}});
    return r;
  }
  ModelService svc;
  std::shared_ptr<Settings> settings;
};

}  // namespace

// The script mixes a reasoning delta, an SSE comment, a text event split across two raw writes,
// and tool-call fragments for index 1 arriving before and after index 0.
TEST_F(ProviderFixture, StreamsTheVocabularyAndSendsOpenRouterOptions) {
  // Expected result: the comment yields no chunk, and the split event yields one text-delta "lo".
  // Tool calls come out before finish in index order, so c1 is chunks[3]. The fragments "{\"q\":"
  // and "1}" are joined and parsed as {"q":1}.
  svc.push_chat(ChatScript()
                    .reasoning("hmm")
                    .comment("OPENROUTER PROCESSING")
                    .text("Hel")
                    .raw("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"}")
                    .raw("}]}\r\n\r\n")
                    .tool_call(1, "c2", "grep", "{\"q\":")
                    .tool_call(0, "c1", "read", "")
                    .tool_call(1, std::nullopt, std::nullopt, "1}")
                    .finish("tool_calls")
                    .usage(json{{"prompt_tokens", 9}, {"completion_tokens", 3}, {"total_tokens", 12}}));
  auto provider = make_openrouter_provider("key-1", *settings);
  auto& p = *provider;
  auto req = request("velmora/best-free");
  req.system = "sys";
  auto got = run(collect_router(p.stream_chat(req)));
  ASSERT_FALSE(got.raised.has_value());
  EXPECT_EQ(chunk_types_of(got.chunks), (std::vector<std::string>{"reasoning-delta", "text-delta", "text-delta", "tool-call",
                                                         "tool-call", "finish", "usage"}));
  EXPECT_EQ(got.chunks[2].text, "lo");
  EXPECT_EQ(got.chunks[3].data["id"], "c1");
  EXPECT_EQ(json(got.chunks[4].data["arguments"]), (json{{"q", 1}}));
  // The usage chunk reports total_tokens 12 under the key "total".
  EXPECT_EQ(got.chunks[6].data["total"], 12);

  auto sent = svc.requests("/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/v1/chat/completions");
  EXPECT_EQ(sent[0].bearer().value_or(""), "key-1");
  EXPECT_EQ(sent[0].headers["x-title"], "Velmora");
  EXPECT_FALSE(sent[0].headers["http-referer"].empty());
  json body = sent[0].json_body();
  EXPECT_EQ(body["model"], "minimax/minimax-m2.5:free");  // virtual id mapped on OpenRouter itself
  // OpenRouter-specific body fields: throughput routing, reasoning turned on, req.system prepended
  // as the first message, and usage requested in the stream.
  EXPECT_EQ(body["provider"], (json{{"sort", "throughput"}}));
  EXPECT_EQ(body["reasoning"], (json{{"enabled", true}}));
  EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", "sys"}}));
  EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));
}

// The proxy provider is built from a base URL and a token, and its requests go to
// /v1/chat/completions. No script is pushed, so the service's default answer gives text-delta,
// finish and usage.
TEST_F(ProviderFixture, HostedProxyKeepsTheVirtualIdAndCallerExtraBodyWins) {
  auto p = make_proxy_provider(svc.url("//"), "tok");
  auto req = request("velmora/best-free");
  // Caller extra_body fields replace the provider and reasoning defaults rather than merging with
  // them.
  req.extra_body = json{{"provider", {{"order", {"x"}}}}, {"reasoning", {{"enabled", false}}}};
  auto got = run(collect_router(p->stream_chat(req)));
  EXPECT_EQ(chunk_types_of(got.chunks), (std::vector<std::string>{"text-delta", "finish", "usage"}));
  auto sent = svc.requests("/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/chat/completions");
  json body = sent[0].json_body();
  EXPECT_EQ(body["model"], "velmora/best-free");
  EXPECT_EQ(body["provider"], (json{{"order", {"x"}}}));
  EXPECT_EQ(body["reasoning"], (json{{"enabled", false}}));
}

// Rule under test: a failure before any chunk is thrown as a ProviderError, with status 0 for
// connection failures. After the first chunk, a failure ends the stream with an error chunk and
// nothing is thrown.
TEST_F(ProviderFixture, FailuresBeforeTheFirstChunkAreRaisedAfterItTheyAreErrorChunks) {
  struct Case {
    const char* name;
    std::optional<ChatScript> script;  // none = nothing listening
    int raised_status;                 // -1 = nothing raised
    std::vector<std::string> chunk_types;
    const char* text;  // in the raised failure or the error chunk
  };
  // For 429, the Retry-After header stays readable from the error. An error event with code 502 is
  // reported as status 502. In "no finish", a tool call with neither a finish nor [DONE] produces
  // no chunks and no failure.
  std::vector<Case> cases = {
      {"429 with retry-after", ChatScript::http_error(429, "{\"error\":{\"message\":\"Rate limit exceeded\"}}", {{"Retry-After", "3"}}),
       429, {}, "HTTP 429: {\"error\":{\"message\":\"Rate limit exceeded\"}}"},
      {"503", ChatScript::http_error(503, "upstream overloaded"), 503, {}, "HTTP 503: upstream overloaded"},
      {"refused connection", std::nullopt, 0, {}, "Connection error"},
      {"broken before any chunk", ChatScript().fail(), 0, {}, "Connection error"},
      {"error event first", ChatScript().error_event({{"message", "Provider returned error"}, {"code", 502}}), 502, {},
       "HTTP 502: Provider returned error"},
      {"drop after text", ChatScript().text("partial").fail(), -1, {"text-delta", "error"}, "Connection error"},
      {"error event after text", ChatScript().text("partial").error_event({{"message", "boom"}}), -1,
       {"text-delta", "error"}, "boom"},
      {"broken chunk after text", ChatScript().text("partial").raw("data: {nope\n\n"), -1, {"text-delta", "error"},
       "parse"},
      {"no finish", ChatScript().tool_call(0, "c", "read", "{}").no_done(), -1, {}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the service except the refused one, which gets the closed port.
    std::string base = svc.url("/v1");
    if (c.script) {
      svc.push_chat(*c.script);
    } else {
      base = "http://127.0.0.1:" + std::to_string(refused_port()) + "/v1";
    }
    OpenRouterProvider p("k", {base});
    auto got = run(collect_router(p.stream_chat(request("a/one"))));
    if (c.raised_status >= 0) {
      ASSERT_TRUE(got.raised.has_value());
      EXPECT_EQ(got.raised->status, c.raised_status);
      // The expected text only has to appear somewhere in what().
      EXPECT_NE(std::string(got.raised->what()).find(c.text), std::string::npos) << got.raised->what();
      if (c.raised_status == 429) {
        EXPECT_EQ(got.raised->header("retry-after").value_or(""), "3");
      }
      EXPECT_TRUE(got.chunks.empty());
    } else {
      // gtest evaluates the streamed what() only when the assertion fails, and only then does
      // `raised` hold a value.
      ASSERT_FALSE(got.raised.has_value()) << got.raised->what();
      EXPECT_EQ(chunk_types_of(got.chunks), c.chunk_types);
      // The message is checked only when the stream ended with an error chunk.
      if (!got.chunks.empty() && got.chunks.back().type == "error") {
        std::string msg = got.chunks.back().data["message"];
        EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
      }
    }
  }
}

// 3000 deltas in one raw block, so a single read holds many events. All texts must arrive in order
// as "0,1,…,2999,". Finish is the only other chunk because the script has no usage.
TEST_F(ProviderFixture, ChunksOfOneLargeReadComeWholeAndInOrderUntilCancelled) {
  constexpr int kDeltas = 3000;
  std::string block;
  for (int i = 0; i < kDeltas; ++i)
    block += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::to_string(i) + ",\"}}]}\n\n";
  svc.push_chat(ChatScript().raw(block).finish("stop"));
  // The second script answers the stream that is cancelled below.
  svc.push_chat(ChatScript().raw(block).finish("stop"));
  OpenRouterProvider p("k", {settings->openrouter_base_url});
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto s = p.stream_chat(request("a/one"));
    EXPECT_FALSE(s->ready().has_value());  // nothing is sent before the first next()
    std::string text, ends;
    while (auto c = co_await s->next()) {
      // After each next(), the chunks already queued are drained with ready().
      for (; c; c = s->ready()) {
        if (c->type == "text-delta") text += c->text;
        else ends += c->type + ";";
      }
    }
    // A cancelled stream hands out nothing more, though chunks of its last read are still queued.
    auto cut = p.stream_chat(request("a/one"));
    // The first next() yields "0,", and the rest of that read stays queued. After cancel(),
    // neither ready() nor next() may hand any of it out.
    auto first = co_await cut->next();
    cut->cancel();
    bool more = cut->ready().has_value();
    auto after = co_await cut->next();
    if (after) more = true;
    co_return std::vector<std::string>{text, ends, first ? first->text : "", more ? "more" : "ended"};
  }());
  std::string expected;
  for (int i = 0; i < kDeltas; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(got, (std::vector<std::string>{expected, "finish;", "0,", "ended"}));
}

// Reads far larger than a parsing batch give the same chunks, in the same order and with the
// same failures, as any other split of the answer; a cancelled stream stops handing them out.
TEST_F(ProviderFixture, LargeReadsKeepOrderFailuresAndCancellation) {
  // One SSE data event carrying a single delta key, such as content or reasoning.
  auto content = [](const std::string& key, const std::string& value) {
    return "data: " + json{{"choices", {{{"index", 0}, {"delta", {{key, value}}}}}}}.dump() + "\n\n";
  };
  // 20,000 text deltas (about 1.4 MB), with `middle` after the first 12,000.
  auto answer = [&](const std::string& middle, std::string& text_before, std::string& text_after) {
    std::string block;
    for (int i = 0; i < 20000; ++i) {
      if (i == 12000) block += middle;
      block += content("content", std::to_string(i) + " ");
      (i < 12000 ? text_before : text_after) += std::to_string(i) + " ";
    }
    return block;
  };
  struct Case {
    const char* name;
    std::string middle;
    std::vector<std::string> ends;  // chunk types other than text deltas, in order
    bool rest_arrives;              // the text after `middle` is handed out
    const char* error;              // in the error chunk
  };
  const std::string tool = "data: " + json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", 0},
                           {"id", "c1"}, {"function", {{"name", "read"}, {"arguments", "{}"}}}}}}}}}}}}.dump() + "\n\n";
  // A tool call in the middle lets all the text through and still ends with finish. An error event
  // or broken chunk keeps only the text before it and ends with an error chunk. [DONE] ends the
  // stream quietly, with no finish chunk even though the script sends one later.
  std::vector<Case> cases = {
      {"reasoning and a tool call", content("reasoning", "think") + tool,
       {"reasoning-delta", "tool-call", "finish"}, true, ""},
      {"error event", "data: {\"error\": {\"message\": \"upstream died\"}}\n\n", {"error"}, false, "upstream died"},
      {"broken chunk", "data: {nope\n\n", {"error"}, false, "parse"},
      {"[DONE]", "data: [DONE]\n\n", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before, after;
    svc.push_chat(ChatScript().raw(answer(c.middle, before, after)).finish("stop"));
    OpenRouterProvider p("k", {settings->openrouter_base_url});
    auto got = run(collect_router(p.stream_chat(request("a/one"))));
    ASSERT_FALSE(got.raised.has_value()) << got.raised->what();
    std::string text;
    std::vector<std::string> ends;
    for (const auto& ch : got.chunks) {
      if (ch.type == "text-delta") text += ch.text;
      else ends.push_back(ch.type);
    }
    EXPECT_EQ(text, c.rest_arrives ? before + after : before);
    EXPECT_EQ(ends, c.ends);
    if (c.ends == std::vector<std::string>{"error"}) {
      const std::string message = got.chunks.back().data["message"];
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
    }
  }

  // Cancelled while the answer is being parsed, and dropped with parsing still under way.
  std::string before, after;
  // An empty middle gives 20000 plain deltas, and the two scripts serve the cancelled stream and
  // the dropped one.
  const std::string big = answer("", before, after);
  svc.push_chat(ChatScript().raw(big).finish("stop"));
  svc.push_chat(ChatScript().raw(big).finish("stop"));
  OpenRouterProvider p("k", {settings->openrouter_base_url});
  auto cut = run([&]() -> asio::awaitable<std::string> {
    auto s = p.stream_chat(request("a/one"));
    std::string text;
    // The deltas hold 108,890 characters in all (20 + 270 + 3,600 + 45,000 + 60,000), so stopping
    // at 100,000 cancels while parsing is still under way.
    while (text.size() < 100000) {
      auto ch = s->ready();
      if (!ch) ch = co_await s->next();
      if (!ch) break;
      text += ch->text;
    }
    s->cancel();
    bool more = s->ready().has_value();
    auto next = co_await s->next();
    if (next) more = true;
    // This stream is destroyed after a single next(), with most of its answer still unparsed.
    auto dropped = p.stream_chat(request("a/one"));
    co_await dropped->next();
    dropped.reset();
    // Anything handed out after cancel() turns the result into "more after cancel". Otherwise the
    // first twelve characters confirm the deltas came in order.
    co_return more ? "more after cancel" : text.substr(0, 12);
  }());
  EXPECT_EQ(cut, "0 1 2 3 4 5 ");
}

TEST_F(ProviderFixture, CancelEndsAWaitingStream) {
  // The 20s pause holds the second delta far longer than the 200ms cancel timer below.
  svc.push_chat(ChatScript().text("a").pause(20s).text("b").finish("stop"));
  OpenRouterProvider p("k", {settings->openrouter_base_url});
  auto start = std::chrono::steady_clock::now();
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto s = p.stream_chat(request("a/one"));
    std::vector<std::string> seen;
    auto first = co_await s->next();
    seen.push_back(first ? first->type : "none");
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    // The timer cancels while the second next() is suspended. That next() must then return empty
    // rather than wait out the pause, which the 15s bound checks.
    t.async_wait([&](auto) { s->cancel(); });
    auto second = co_await s->next();
    seen.push_back(second ? second->type : "end");
    co_return seen;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"text-delta", "end"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// Request bodies are written into buffers kept between requests: a body must reach the service
// whole while later requests are written, and a later, shorter body must not carry the rest of
// an earlier one.
TEST_F(ProviderFixture, EachRequestSendsItsOwnBodyWhileOthersAreUnderWay) {
  // A default answer lets every request finish without pushing a script each time.
  svc.set_default_chat(ChatScript().text("ok").finish("stop"));
  OpenRouterProvider p("k", {settings->openrouter_base_url});
  // A large body is followed by a one-character body, so leftover bytes from an earlier body would
  // show up as a mismatch.
  const std::vector<std::string> contents = {std::string(300000, 'a'), "b", std::string(5000, 'c'),
                                             "d"};
  auto with = [&](const std::string& content) {
    auto r = request("a/one");
    r.messages = json::array({{{"role", "user"}, {"content", content}}});
    return r;
  };
  run([&]() -> asio::awaitable<void> {
    // The first three exist together (each written before any is sent); the last comes after.
    std::vector<std::unique_ptr<ChunkStream>> together;
    for (std::size_t i = 0; i < 3; ++i) together.push_back(p.stream_chat(with(contents[i])));
    for (auto& s : together) co_await collect_router(std::move(s));
    co_await collect_router(p.stream_chat(with(contents[3])));
  }());
  auto sent = svc.requests("/chat/completions");
  ASSERT_EQ(sent.size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    // Bodies are compared in the order the service recorded them.
    EXPECT_EQ(sent[i].json_body()["messages"], with(contents[i]).messages);
  }
}

// The two fixture models come first and the virtual model is appended third.
TEST_F(ProviderFixture, ListingAddsTheVirtualModelLastAndCaches) {
  OpenRouterProvider p("k", {settings->openrouter_base_url});
  auto models = run(p.list_models());
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[2].id, "velmora/best-free");
  EXPECT_EQ(models[2].name, "Velmora Best Free");
  EXPECT_TRUE(models[2].is_free());
  // The virtual model reports the same context limit as models[1], the free model it maps to.
  EXPECT_EQ(models[2].capabilities.max_context, models[1].capabilities.max_context);
  // The fixture gives a prompt price of "0.000001" per token, which reads back as 1.0, a price per
  // million tokens.
  EXPECT_NEAR(models[0].pricing.prompt, 1.0, 1e-9);
  EXPECT_EQ(svc.requests("/models").size(), 1u);
  run(p.list_models());
  EXPECT_EQ(svc.requests("/models").size(), 1u);  // served from the cache
  // Changing the key invalidates the cache, so the next listing is fetched again with the new
  // bearer.
  p.update_api_key("k2");
  run(p.list_models());
  auto reqs = svc.requests("/models");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].bearer().value_or(""), "k2");

  // After clear_cache, the listing is fetched again. When it lacks the free model, no virtual
  // entry is added.
  svc.set_models(json::array({fixtures::model_entry("a/one", "One")}));
  p.clear_cache();
  auto without = run(p.list_models());
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].id, "a/one");
}

TEST_F(ProviderFixture, ListingFailsAtOnceOnAnErrorStatusAndRetriesConnections) {
  // A 401 fails the listing after a single request, with no retry.
  svc.push_answer("/models", {401, {{"error", {{"message", "No auth credentials found"}}}}});
  OpenRouterProvider p("k", {settings->openrouter_base_url});
  try {
    run(p.list_models());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP 401"), std::string::npos) << e.what();
  }
  EXPECT_EQ(svc.requests("/models").size(), 1u);

  // A ring buffer holding up to 50 lines is attached to the "provider" logger to capture the retry
  // messages, and it is removed again after the call.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50);
  auto logger = log::get("provider");
  logger->sinks().push_back(sink);
  // Nothing listens on this port, so all three attempts fail with waits of 1s and then 2s. That
  // makes the total at least 3s.
  OpenRouterProvider down("k", {"http://127.0.0.1:" + std::to_string(refused_port()) + "/api/v1"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run(down.list_models()), std::exception);
  auto waited = std::chrono::steady_clock::now() - start;
  logger->sinks().pop_back();
  std::vector<std::string> retries;
  for (const auto& line : sink->last_formatted())
    if (line.find("OpenRouter model fetch attempt") != std::string::npos) retries.push_back(line);
  ASSERT_EQ(retries.size(), 2u);  // three attempts
  EXPECT_NE(retries[0].find("attempt 1 failed"), std::string::npos);
  EXPECT_NE(retries[0].find("retrying in 1s"), std::string::npos);
  EXPECT_NE(retries[1].find("retrying in 2s"), std::string::npos);
  EXPECT_GE(waited, 3s);
}

namespace {
// Moves the working directory into a fresh mkdtemp directory so the refresh writes its .env there.
// The destructor restores the old directory and removes the temporary one.
struct InTempDir {
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::path dir;
  InTempDir() {
    char tmpl[] = "/tmp/velmora-refresh-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::current_path(dir);
  }
  ~InTempDir() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  // The whole .env file, or an empty string if it was never written.
  std::string env() const {
    std::ifstream in(dir / ".env");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};
}  // namespace

TEST_F(ProviderFixture, ProxyTokenRefresh) {
  InTempDir cwd;
  settings->proxy_url = svc.url("/");
  settings->proxy_token = "old-access";
  settings->proxy_refresh_token = "refresh-1";
  // The registry holds the proxy provider, so a refresh can replace that provider's key as well as
  // the settings.
  auto registry = std::make_shared<ProviderRegistry>();
  auto provider = make_proxy_provider(settings->proxy_url, settings->proxy_token);
  registry->register_provider(provider);

  // Two callers at once: one request, both see success (the second uses the first's token).
  // The first request is answered only once both callers are under way: a quick answer could
  // otherwise end the first call before the second begins.
  svc.push_answer("/api/auth/refresh", {200, {{"access_token", "new-access"}}});
  // The refresh answer is held until released below.
  svc.hold("/api/auth/refresh");
  auto results = run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    // Both refreshes run at once on this executor. Their futures are polled between 10ms timer
    // waits, so this coroutine yields and the spawned refreshes keep running.
    auto a = asio::co_spawn(ex, refresh_proxy_token(settings, registry), asio::use_future);
    auto b = asio::co_spawn(ex, refresh_proxy_token(settings, registry), asio::use_future);
    asio::steady_timer t(ex);
    auto pause = [&]() -> asio::awaitable<void> {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    while (svc.requests("/api/auth/refresh").empty()) co_await pause();
    svc.release("/api/auth/refresh");
    while (a.wait_for(0s) != std::future_status::ready || b.wait_for(0s) != std::future_status::ready)
      co_await pause();
    co_return std::pair{a.get(), b.get()};
  }());
  EXPECT_TRUE(results.first);
  EXPECT_TRUE(results.second);
  auto sent = svc.requests("/api/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body(), (json{{"refresh_token", "refresh-1"}}));
  EXPECT_EQ(settings->proxy_token, "new-access");
  EXPECT_EQ(settings->proxy_refresh_token, "refresh-1");  // no new one came: kept
  EXPECT_EQ(provider->api_key(), "new-access");
  // Only the access token is written, because no refresh token came back.
  EXPECT_EQ(cwd.env(), "VELMORA_PROXY_TOKEN=new-access\n");

  // This time a refresh token comes back, and both values are stored and written to .env.
  svc.push_answer("/api/auth/refresh", {200, {{"access_token", "third"}, {"refresh_token", "refresh-2"}}});
  EXPECT_TRUE(run(refresh_proxy_token(settings, registry)));
  EXPECT_EQ(settings->proxy_refresh_token, "refresh-2");
  EXPECT_EQ(cwd.env(), "VELMORA_PROXY_TOKEN=third\nVELMORA_PROXY_REFRESH_TOKEN=refresh-2\n");

  // An empty access token counts as a failed refresh.
  svc.push_answer("/api/auth/refresh", {200, {{"access_token", ""}}});
  EXPECT_FALSE(run(refresh_proxy_token(settings, registry)));
  EXPECT_FALSE(run(refresh_proxy_token(settings, registry)));  // the fixture's default: 401
  // Failed refreshes leave the stored token unchanged.
  EXPECT_EQ(settings->proxy_token, "third");
  settings->proxy_refresh_token.clear();
  // With no refresh token, the refresh fails without a request. The count stays at 4: the shared
  // one, "third", the empty token and the 401.
  EXPECT_FALSE(run(refresh_proxy_token(settings, registry)));
  EXPECT_EQ(svc.requests("/api/auth/refresh").size(), 4u);
}
