/*
 * Tests the helpers that fit a request to a model. They choose how many output tokens to ask for,
 * estimate the tokens and characters of a message list, and trim and cut that list to a character
 * budget derived from the context size. Further tests check how images are flattened to text and
 * how failures are sorted into retryable reasons and authentication errors. They also cover the
 * delay before a retry and a sleep that an abort signal can end early. Lengths are counted in
 * UTF-8 characters, about four per token.
 */
#include "engine/generation/request_fit.hpp"

#include "domain/provider/provider.hpp"
#include "engine/streaming/generation_job.hpp"
#include "common/spawn_logged.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include <string>

using nlohmann::json;
using namespace velmora::generation;
using namespace velmora::conversation;

namespace {

json msg(const std::string& role, const std::string& content) {
  return {{"role", role}, {"content", content}};
}

// An assistant message making one "read" call with the given id. tool_result with the same id
// answers it, which is how the pair tests link a call to its results.
json assistant_calling(const std::string& content, const std::string& call_id) {
  return {{"role", "assistant"},
          {"content", content},
          {"tool_calls", json::array({{{"id", call_id},
                                       {"type", "function"},
                                       {"function", {{"name", "read"}, {"arguments", "{}"}}}}})}};
}

json tool_result(const std::string& call_id, const std::string& content) {
  return {{"role", "tool"}, {"tool_call_id", call_id}, {"content", content}};
}

// A history whose text contents add up to `tokens * 4` characters.
json history_of_tokens(long long tokens) {
  return json::array({msg("user", std::string(static_cast<std::size_t>(tokens * 4), 'x'))});
}

// Joins the first character of each message's content, so a test can read which messages survived
// and in what order, e.g. "acd". Every content must be a string here.
std::string contents(const json& messages) {
  std::string out;
  for (const auto& m : messages) out += m["content"].get<std::string>().substr(0, 1);
  return out;
}

}  // namespace

TEST(MaxTokens, FitsContextReserveAndOutputLimit) {
  struct Case {
    const char* name;
    std::optional<long long> context, output;
    json history;
    long long expected;
  };
  const json short_history = json::array({msg("user", std::string(400, 'a'))});  // 100 tokens
  // For an 8192 context with no output limit, 8192 - 100 - 2048 = 6044 tokens remain, and a
  // missing context is treated the same way. A 125000-token history in 128000 gives the floor of
  // 256. Output limits of 100 and 100000 come out as 256 and 8192.
  const Case cases[] = {
      {"room for the whole output limit", 128000, 8192, history_of_tokens(100000), 8192},
      {"nearly full context gives the floor", 128000, 8192, history_of_tokens(125000), 256},
      {"no output limit, small context", 8192, std::nullopt, short_history,
       std::min<long long>(8192, 8192 - 100 - 2048)},
      {"tiny output limit is raised to the floor", 128000, 100, short_history, 256},
      {"large output limit is capped", 1000000, 100000, short_history, 8192},
      {"no model information assumes 8192", std::nullopt, std::nullopt, short_history,
       8192 - 100 - 2048},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_safe_max_tokens(c.history, c.context, c.output), c.expected) << c.name;
  }
}

// An image counts as 512 characters, or 128 tokens, text parts count their characters and a null
// content nothing. The mixed list is (40 + 88 + 512) / 4 = 160, and an empty list still gives 1.
TEST(MaxTokens, InputEstimateCountsTextItemsAndImages) {
  const json with_image = json::array(
      {{{"role", "user"},
        {"content", json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}})}}});
  EXPECT_EQ(estimate_llm_message_tokens(with_image), 128);

  const json mixed = json::array(
      {msg("system", std::string(40, 's')),
       {{"role", "user"},
        {"content", json::array({{{"type", "text"}, {"text", std::string(88, 't')}},
                                 {{"type", "image_url"}, {"image_url", {{"url", "u"}}}}})}},
       {{"role", "assistant"}, {"content", nullptr}}});
  EXPECT_EQ(estimate_llm_message_tokens(mixed), (40 + 88 + 512) / 4);
  EXPECT_EQ(estimate_llm_message_tokens(json::array()), 1);
  // Characters, not bytes: four two-byte letters are one token.
  EXPECT_EQ(
      estimate_llm_message_tokens(json::array({msg("user", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")})),
      1);
}

// A missing or zero context gives 160000 characters. 8192 tokens give 28672, at 3.5 per token, and
// 200000 tokens give 500000, at 2.5 per token.
TEST(RequestBudget, BudgetFollowsContextSize) {
  EXPECT_EQ(request_char_budget(std::nullopt), 160000u);
  EXPECT_EQ(request_char_budget(0), 160000u);
  EXPECT_EQ(request_char_budget(8192), 28672u);
  EXPECT_EQ(request_char_budget(200000), 500000u);
}

// The list is well within its 500000-character budget, yet tool and assistant texts are still cut.
// The tool text keeps 20000 characters, as its first 15000 and last 5000 around a marker. The
// assistant text keeps 40000, starting with its first 30000, and the user text stays whole.
TEST(RequestBudget, TrimsToolAndAssistantTexts) {
  std::string tool_text =
      std::string(15000, 'h') + std::string(30000, 'm') + std::string(5000, 't');
  const json out = sanitize_llm_messages_for_request(
      json::array({msg("user", std::string(50000, 'u')), tool_result("c1", tool_text),
                   msg("assistant", std::string(45000, 'a'))}),
      "s1", 200000);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["content"].get<std::string>().size(), 50000u) << "user texts are not trimmed";
  EXPECT_EQ(out[1]["content"],
            std::string(15000, 'h') +
                "\n\n[tool output truncated for context: original 50000 chars, kept 20000]\n\n" +
                std::string(5000, 't'));
  EXPECT_EQ(out[1]["tool_call_id"], "c1");
  const std::string assistant = out[2]["content"];
  EXPECT_NE(assistant.find("[assistant content truncated for context: original 45000 chars, "
                           "kept 40000]"),
            std::string::npos);
  EXPECT_EQ(assistant.substr(0, 30000), std::string(30000, 'a'));
}

TEST(RequestBudget, AlreadyShortenedTextGetsTheSecondMarkerOnly) {
  const std::string original =
      std::string(15000, 'h') + std::string(30000, 'm') + std::string(5000, 't');
  // The first pass leaves 15000 'h', its marker and 5000 't'. Cutting that again to 20000 keeps
  // the same head and tail, so the first marker falls in the removed middle and only the new one
  // remains. The assistant call placed before it keeps the tool message from starting the list.
  const std::string once = trim_for_context(original, 20000, "tool output");
  const json out = sanitize_llm_messages_for_request(
      json::array({assistant_calling("", "c"), tool_result("c", once)}), "s", std::nullopt);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["content"], std::string(15000, 'h') +
                                   "\n\n[tool output truncated for context: original " +
                                   std::to_string(char_length(once)) + " chars, kept 20000]\n\n" +
                                   std::string(5000, 't'));
}

TEST(RequestBudget, TrimCountsCharactersNotBytes) {
  std::string text;
  // At a limit of 10 the ten signs pass unchanged. At 8 the head keeps 6 and the tail 2, the same
  // three-to-one split as 15000 and 5000 of 20000, with no sign split apart.
  for (int i = 0; i < 10; ++i) text += "\xe2\x82\xac";  // ten euro signs, 30 bytes
  EXPECT_EQ(trim_for_context(text, 10, "k"), text);
  const std::string trimmed = trim_for_context(text, 8, "k");
  EXPECT_EQ(
      trimmed,
      std::string("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac") +
          "\n\n[k truncated for context: original 10 chars, kept 8]\n\n" +
          "\xe2\x82\xac\xe2\x82\xac");
}

// Nothing is trimmed or dropped, and list-form content keeps its form.
TEST(RequestBudget, WithinBudgetTheListIsUsedAsItIs) {
  const json in = json::array(
      {msg("system", "s"),
       msg("user", "hello"),
       {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "x"}}})}}});
  EXPECT_EQ(sanitize_llm_messages_for_request(in, "s", 8192), in);
}

TEST(RequestBudget, DropsOldestMessagesThatDoNotFit) {
  // 700000 characters for a 200000-token model: budget 500000.
  const json in = json::array({
      msg("user", "a" + std::string(99999, '.')),   // 100000, oldest, fits after b was dropped
      msg("user", "b" + std::string(299999, '.')),  // 300000, does not fit after c and d
      msg("user", "c" + std::string(199999, '.')),  // 200000
      msg("user", "d" + std::string(99999, '.')),   // 100000, newest
  });
  // Counting from the newest, d and c make 300000 and b would reach 600000, so b is dropped. a
  // still fits at 400000, so one misfit does not end the walk, and the kept messages stay in
  // order.
  const json out = sanitize_llm_messages_for_request(in, "s", 200000);
  EXPECT_EQ(contents(out), "acd");

  // The newest message stays even when it alone is over the budget.
  const json huge = json::array(
      {msg("user", "o" + std::string(10, '.')), msg("user", "n" + std::string(600000, '.'))});
  EXPECT_EQ(contents(sanitize_llm_messages_for_request(huge, "s", 200000)), "n");
}

TEST(RequestBudget, AssistantCallsAndTheirResultsGoTogether) {
  // Budget 28672 characters (8192-token model). The pair of the old call does not fit: both go.
  const json in = json::array({
      msg("user", "q" + std::string(999, '.')),
      assistant_calling("A" + std::string(99, '.'), "c1"),
      tool_result("c1", "R" + std::string(15999, '.')),
      tool_result("c1", "S" + std::string(1999, '.')),
      msg("user", "u" + std::string(9999, '.')),
      assistant_calling("B" + std::string(99, '.'), "c2"),
      tool_result("c2", "T" + std::string(4999, '.')),
  });
  // From the newest, B and T make 5100 and u brings the sum to 15100. The c1 group of 100 + 16000
  // + 2000 would reach 33200, over 28672, so it goes with both its results, while q fits at 16100.
  const json out = sanitize_llm_messages_for_request(in, "s", 8192);
  EXPECT_EQ(contents(out), "quBT");

  // The newest pair is over the budget on its own: it stays whole, rather than its result alone.
  const json tail_pair = json::array({
      msg("user", "q" + std::string(24999, '.')),
      assistant_calling("B" + std::string(24999, '.'), "c2"),
      tool_result("c2", "T" + std::string(4999, '.')),
  });
  // The pair is 30000 characters, over 28672, yet it is kept and q is dropped, so the first
  // message sent is the assistant call c2.
  const json fitted = sanitize_llm_messages_for_request(tail_pair, "s", 8192);
  EXPECT_EQ(contents(fitted), "BT");
  EXPECT_EQ(fitted[0]["tool_calls"][0]["id"], "c2");
}

TEST(RequestBudget, NeverStartsWithAToolMessage) {
  const json in = json::array(
      {tool_result("orphan", "o" + std::string(20, '.')), msg("user", "u"), msg("assistant", "a")});
  // The whole list fits, so the orphan result is dropped for its place at the head, not for its
  // size.
  const json out = sanitize_llm_messages_for_request(in, "s", 8192);
  EXPECT_EQ(contents(out), "ua");
}

TEST(ImageRemoval, ListContentsBecomeText) {
  const json in = json::array({
      {{"role", "user"},
       {"content", json::array({{{"type", "text"}, {"text", "look"}},
                                {{"type", "image_url"}, {"image_url", {{"url", "data:"}}}},
                                {{"type", "text"}, {"text", "here"}}})}},
      {{"role", "tool"},
       {"tool_call_id", "c"},
       {"content", json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:"}}}}})}},
      msg("assistant", "plain"),
  });
  // Text parts are joined with a newline and images dropped, and a content that was only an image
  // becomes "(image)". Other fields and string contents stay as they are.
  const json out = strip_image_content(in);
  EXPECT_EQ(out[0]["content"], "look\nhere");
  EXPECT_EQ(out[1]["content"], "(image)");
  EXPECT_EQ(out[1]["tool_call_id"], "c");
  EXPECT_EQ(out[2], in[2]);

  // The request form gives the same, also after the list was cut back and grown again.
  auto request = std::make_shared<RequestMessages>();
  // The shared-list form must follow the list's current entries. After cut(0) empties it and
  // entries are pushed again, only those are stripped and returned.
  auto sent = [&] {
    json result = json::array();
    const velmora::SharedMessageListPtr stripped = strip_image_content(request);
    for (const auto& m : stripped->messages()) result.push_back(m->message());
    return result;
  };
  for (const auto& m : in) request->push_back(request_message(velmora::share_message(m)));
  EXPECT_EQ(sent(), out);
  request->cut(0);
  request->push_back(request_message(velmora::share_message(in[2])));
  EXPECT_EQ(sent(), json::array({in[2]}));
  request->push_back(request_message(velmora::share_message(in[1])));
  EXPECT_EQ(sent(), json::array({in[2], out[1]}));
}

TEST(FailureClasses, RetryableReasonsAndAuthFailures) {
  struct Case {
    const char* text;
    std::optional<std::string> reason;
    bool auth;
  };
  // Text alone decides here. Context-length wording gives no retry reason even with 429 in it, and
  // the first status code in the text names the server error, e.g. 500 in "500 and 502".
  // Authentication wording is matched in any letter case.
  const Case cases[] = {
      {"HTTP 503: Service Unavailable", "Server error (503)", false},
      {"maximum context length exceeded (429)", std::nullopt, false},
      {"context_length_exceeded", std::nullopt, false},
      {"max_tokens is too large", std::nullopt, false},
      {"Too many tokens in request", std::nullopt, false},
      {"prompt exceeds the context window", std::nullopt, false},
      {"Input too long", std::nullopt, false},
      {"Rate limit reached", "Rate limited", false},
      {"HTTP 429", "Rate limited", false},
      {"error: too_many_requests", "Rate limited", false},
      {"Provider Overloaded", "Provider overloaded", false},
      {"HTTP 500 and 502", "Server error (500)", false},
      {"upstream 504 gateway", "Server error (504)", false},
      {"Connection reset by peer", "Network error", false},
      {"read timeout", "Network error", false},
      {"ECONNREFUSED", "Network error", false},
      {"HTTP 401: Unauthorized", std::nullopt, true},
      {"uNaUtHoRiZeD", std::nullopt, true},
      {"Authentication required", std::nullopt, true},
      {"Invalid request: bad tool schema", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_reason(c.text), c.reason) << c.text;
    EXPECT_EQ(is_auth_error(c.text), c.auth) << c.text;
  }
}

// An error answer is decided on its status and a failed transfer on its kind, whatever numbers
// or words their texts hold; the service's own messages keep the text rules.
TEST(FailureClasses, TypedFailuresDecideOnStatusAndTransportKind) {
  using velmora::ProviderError;
  using Kind = velmora::net::TransportErrorKind;
  auto answer = [](int status, const std::string& text) { return ProviderError(status, {}, text); };
  auto transfer = [](Kind kind, const std::string& text) {
    return ProviderError::from_transport(velmora::net::TransportError(kind, text));
  };
  auto service = [](int code, const std::string& text) {
    return ProviderError(ProviderError::Kind::service_message, code, {}, text);
  };
  struct Case {
    const char* name;
    ProviderError failure;
    std::optional<std::string> reason;
    bool auth;
  };
  // With a status, the status decides: a 400 is not retried whatever its body says, and a 502
  // stays 502 though its body names 500. Overloaded wording over 503 or 529 gives overloaded, and
  // of these statuses only 401 counts as authentication. A failed transfer is a network error
  // whatever its text, unless cancelled. Service messages and untyped failures keep the text
  // rules.
  const Case cases[] = {
      {"400 whose body holds 500", answer(400, "HTTP 400: at most 500 tools"), std::nullopt, false},
      {"400 about a rate limit setting", answer(400, "HTTP 400: rate limit field unknown"), std::nullopt, false},
      {"400 about a connection field", answer(400, "HTTP 400: unknown field connection"), std::nullopt, false},
      {"502 whose body holds 500", answer(502, "HTTP 502: upstream answered 500"), "Server error (502)", false},
      {"503", answer(503, "HTTP 503: Service Unavailable"), "Server error (503)", false},
      {"503 overloaded", answer(503, "HTTP 503: upstream overloaded"), "Provider overloaded", false},
      {"529 overloaded", answer(529, "HTTP 529: Overloaded"), "Provider overloaded", false},
      {"501", answer(501, "HTTP 501: Not Implemented"), std::nullopt, false},
      {"429", answer(429, "HTTP 429: slow down"), "Rate limited", false},
      {"429 over the context", answer(429, "HTTP 429: maximum context length is 8192"), std::nullopt, false},
      {"401", answer(401, "HTTP 401: bad key"), std::nullopt, true},
      {"403 naming authentication", answer(403, "HTTP 403: authentication required"), std::nullopt, false},
      {"404 whose body holds 401", answer(404, "HTTP 404: no model 401-mini"), std::nullopt, false},
      {"refused on port 5000", transfer(Kind::connect, "Connection error: Failed to connect to 127.0.0.1 port 5000"),
       "Network error", false},
      {"read time-out", transfer(Kind::read_timeout, "Read timeout: no data received for 120.0 s"), "Network error",
       false},
      {"broken off", transfer(Kind::other, "Connection error: Recv failure"), "Network error", false},
      {"address 10.0.0.401", transfer(Kind::connect, "Connection error: 10.0.0.401 unauthorized"), "Network error",
       false},
      {"cancelled", transfer(Kind::cancelled, "Request cancelled"), std::nullopt, false},
      {"service message with a code", service(502, "HTTP 502: Provider returned error"), "Server error (502)", false},
      {"service message naming a rate limit", service(0, "Rate limit reached"), "Rate limited", false},
      {"service message unauthorized", service(0, "Unauthorized"), std::nullopt, true},
      {"untyped text", ProviderError(ProviderError::Kind::other, 0, {}, "ECONNRESET"), "Network error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_reason(c.failure), c.reason);
    EXPECT_EQ(is_auth_error(c.failure), c.auth);
  }
}

TEST(FailureClasses, AnyRaisedFailureIsTypedByWhatItIs) {
  using velmora::ProviderError;
  using velmora::provider_error_of;
  // A transport failure keeps its kind, and a provider error keeps its status and headers. Any
  // other exception becomes Kind::other, and its text is still read, so "HTTP 401" in it counts as
  // authentication.
  auto of = provider_error_of(velmora::net::TransportError(velmora::net::TransportErrorKind::connect_timeout, "x"));
  EXPECT_EQ(of.kind, ProviderError::Kind::transport);
  EXPECT_EQ(of.transport, velmora::net::TransportErrorKind::connect_timeout);
  of = provider_error_of(ProviderError(429, {{"retry-after", "3"}}, "HTTP 429"));
  EXPECT_EQ(of.kind, ProviderError::Kind::status);
  EXPECT_EQ(of.status, 429);
  EXPECT_EQ(of.header("retry-after"), "3");
  of = provider_error_of(std::runtime_error("Token refresh failed: HTTP 401"));
  EXPECT_EQ(of.kind, ProviderError::Kind::other);
  EXPECT_TRUE(is_auth_error(of));
}

TEST(RetryDelay, HeadersGiveTheDelayAsTheyAre) {
  // retry-after is read as seconds and retry-after-ms as milliseconds, in any letter case. The
  // millisecond header wins when both are present, and 0 means no wait.
  EXPECT_DOUBLE_EQ(retry_delay(0, {{"retry-after", "1.5"}}), 1.5);
  EXPECT_DOUBLE_EQ(retry_delay(2, {{"Retry-After-Ms", "2500"}}), 2.5);
  EXPECT_DOUBLE_EQ(retry_delay(0, {{"retry-after", "120"}, {"retry-after-ms", "250"}}), 0.25);
  EXPECT_DOUBLE_EQ(retry_delay(5, {{"retry-after", "0"}}), 0.0);
  // A date, or a text that is no finite number, falls back to the computed back-off.
  for (const char* value : {"Wed, 21 Oct 2026 07:28:00 GMT", "inf", "nan", "-3", ""}) {
    const double d = retry_delay(0, {{"retry-after", value}});
    EXPECT_GE(d, 1.6) << value;
    EXPECT_LE(d, 2.4) << value;
  }
}

TEST(RetryDelay, BackoffWithJitter) {
  struct Case {
    int attempt;
    double low, high;
  };
  // Attempts 0 to 2 centre on 2, 4 and 8 seconds with 20 percent either way, e.g. 1.6 to 2.4.
  // Attempt 5 centres on 30 rather than 64, so the doubling is capped. The bounds are taken over
  // 2000 draws.
  for (const Case c : {Case{0, 1.6, 2.4}, Case{1, 3.2, 4.8}, Case{2, 6.4, 9.6}, Case{5, 24, 36}}) {
    double lowest = 1e9, highest = 0;
    for (int i = 0; i < 2000; ++i) {
      const double d = retry_delay(c.attempt);
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
    EXPECT_GE(lowest, c.low) << c.attempt;
    EXPECT_LT(highest, c.high) << c.attempt;
    // The jitter really spreads the delays over most of the range.
    EXPECT_GT(highest - lowest, (c.high - c.low) * 0.8) << c.attempt;
  }
}

namespace {

// Runs one sleep on its own loop; none when it did not end within the guard time. `meanwhile`
// runs on another thread once the sleep waits.
std::optional<bool> run_sleep(double delay, std::shared_ptr<velmora::AbortSignal> signal,
                              std::function<void()> meanwhile = {}) {
  // result is set only when the coroutine finishes, so an empty result marks a sleep that
  // outlasted the 60-second run_for guard.
  boost::asio::io_context io;
  std::optional<bool> result;
  velmora::spawn_logged(
      io, "sleeper",
      [&]() -> boost::asio::awaitable<void> { result = co_await sleep_with_abort(delay, signal); });
  std::thread other;
  if (meanwhile) {
    // Every ready handler has run: the sleep now waits on its timer, or it has ended already.
    io.poll();
    EXPECT_FALSE(result.has_value()) << "the sleep did not wait";
    other = std::thread(meanwhile);
  }
  io.run_for(std::chrono::seconds(60));
  if (other.joinable()) other.join();
  return result;
}

}  // namespace

TEST(SleepWithAbort, TheSignalCutsTheWaitShort) {
  // 600 seconds outlasts the guard, so a true result can only come from the signal, and true means
  // the wait was aborted.
  auto signal = std::make_shared<velmora::AbortSignal>();
  // Set from another thread while the wait runs (a 10-minute delay would outlast the guard).
  EXPECT_EQ(run_sleep(600, signal, [signal] { signal->set(); }), std::optional<bool>(true));
  // Already set: no wait at all.
  EXPECT_EQ(run_sleep(600, signal), std::optional<bool>(true));
}

TEST(SleepWithAbort, TheDelayPasses) {
  // A delay that runs out gives false, whether there is a signal or none, and so does a negative
  // delay.
  EXPECT_EQ(run_sleep(0.05, std::make_shared<velmora::AbortSignal>()), std::optional<bool>(false));
  EXPECT_EQ(run_sleep(0.05, nullptr), std::optional<bool>(false));
  EXPECT_EQ(run_sleep(-1, nullptr), std::optional<bool>(false));
}
