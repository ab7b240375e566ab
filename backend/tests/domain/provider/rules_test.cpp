// Pure rules of the provider layer: usage normalisation, tool-call assembly, model records,
// masking and the `.env` line editor.
#include "infra/config/env_file.hpp"
#include "domain/provider/account.hpp"
#include "domain/provider/openai_compat.hpp"
#include "domain/provider/openrouter.hpp"
#include "domain/provider/text_delta_scan.hpp"
#include "core/json/json_parse.hpp"
#include "fixtures/run_awaitable.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using velmora::fixtures::read_file;
using velmora::fixtures::write_file;

using namespace velmora;
using nlohmann::json;

// Each case feeds one raw usage object to normalize_usage and checks all six counts. Cached tokens
// inside prompt_tokens_details are taken out of input (100 prompt with 30 cached gives 70), but a
// top-level cache_read_input_tokens leaves input at 100. Reasoning is taken out of completion and
// capped at it (completion 5 with reasoning 9 gives reasoning 5 and output 0). A missing or zero
// total becomes input + output + cache_read and leaves out cache_write (30 + 5 + 10 = 45).
TEST(UsageNormalisation, Table) {
  struct Case {
    const char* name;
    json usage;
    TokenUsage want;  // input, output, reasoning, cache_read, cache_write, total
  };
  std::vector<Case> cases = {
      {"details with cache and reasoning",
       {{"prompt_tokens", 100},
        {"prompt_tokens_details", {{"cached_tokens", 30}}},
        {"completion_tokens", 50},
        {"completion_tokens_details", {{"reasoning_tokens", 20}}},
        {"total_tokens", 150}},
       {70, 30, 20, 30, 0, 150}},
      {"cache read at top level keeps input",
       {{"prompt_tokens", 100}, {"cache_read_input_tokens", 30}, {"completion_tokens", 50}, {"total_tokens", 150}},
       {100, 50, 0, 30, 0, 150}},
      {"reasoning above completion is cut",
       {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"completion_tokens_details", {{"reasoning_tokens", 9}}}},
       {10, 0, 5, 0, 0, 15}},
      {"total absent is the sum without cache_write",
       {{"prompt_tokens", 40},
        {"prompt_tokens_details", {{"cached_tokens", 10}, {"cache_write_tokens", 7}}},
        {"completion_tokens", 5}},
       {30, 5, 0, 10, 7, 45}},
      {"total 0 is computed; cache creation at top level",
       {{"prompt_tokens", 8}, {"completion_tokens", 2}, {"total_tokens", 0}, {"cache_creation_input_tokens", 3}},
       {8, 2, 0, 0, 3, 10}},
      {"null, text, fractions and junk",
       {{"prompt_tokens", "12"}, {"completion_tokens", 4.9}, {"total_tokens", nullptr},
        {"completion_tokens_details", {{"reasoning_tokens", "x"}}}},
       {12, 4, 0, 0, 0, 16}},
      {"negative reasoning raised to 0",
       {{"prompt_tokens", 1}, {"completion_tokens", 3}, {"completion_tokens_details", {{"reasoning_tokens", -2}}}},
       {1, 3, 0, 0, 0, 4}},
      {"empty", json::object(), {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Odd values are coerced rather than rejected. The text "12" counts as 12, 4.9 is cut to 4,
    // and a null total is recomputed (12 + 4 = 16). Non-numeric or negative reasoning counts as 0,
    // and an empty object gives all zeros.
    auto u = normalize_usage(c.usage);
    EXPECT_EQ(u.input, c.want.input);
    EXPECT_EQ(u.output, c.want.output);
    EXPECT_EQ(u.reasoning, c.want.reasoning);
    EXPECT_EQ(u.cache_read, c.want.cache_read);
    EXPECT_EQ(u.cache_write, c.want.cache_write);
    EXPECT_EQ(u.total, c.want.total);
  }
}

namespace {
// Wraps one delta as a chunk with a single choice at index 0. finish defaults to JSON null, which
// the NoFinish test shows does not flush anything.
json delta(json d, json finish = nullptr) {
  return {{"choices", json::array({{{"index", 0}, {"delta", std::move(d)}, {"finish_reason", std::move(finish)}}})}};
}
// Builds a chunk carrying one tool-call fragment for the given index. The id member is added only
// when one is passed, so later fragments of a call can leave it out.
json tc(int index, json fn, std::optional<std::string> id = std::nullopt) {
  json e = {{"index", index}, {"function", std::move(fn)}};
  if (id) e["id"] = *id;
  return delta({{"tool_calls", json::array({e})}});
}
// One parser is kept across all chunks because tool-call fragments accumulate in it between calls.
// A fresh parser per chunk would lose the earlier pieces.
std::vector<StreamChunk> parse(const std::vector<json>& chunks) {
  ChatCompletionsParser p;
  std::vector<StreamChunk> out;
  for (const auto& c : chunks) p.on_chunk(c, out);
  return {out.begin(), out.end()};
}
}  // namespace

// Fragments arrive out of index order (1 before 0), with argument strings split mid-token. The
// expected output shows that calls are held until the chunk with finish_reason and are then
// emitted sorted by index, ahead of its finish event. Their argument pieces are joined before
// parsing, so "{\"pat" + "tern\": \"x\"}" gives {"pattern":"x"}.
TEST(ChatCompletionsParsing, ToolCallsAssembledByIndexAndEmittedBeforeFinish) {
  auto out = parse({
      delta({{"reasoning_content", "think"}}),
      delta({{"reasoning", "alt"}, {"content", ""}}),
      delta({{"content", "Hi"}}),
      tc(1, {{"name", "grep"}, {"arguments", "{\"pat"}}, "call_b"),
      tc(0, {{"name", "read"}}, "call_a"),
      tc(1, {{"arguments", "tern\": \"x\"}"}}),
      tc(0, {{"arguments", ""}}),
      tc(2, {{"name", "bad"}, {"arguments", "{not json"}}, "call_c"),
      tc(2, {{"name", ""}}, ""),  // empty id and name keep the earlier ones
      delta(json::object(), "tool_calls"),
      {{"choices", json::array()}, {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}},
  });
  std::vector<std::string> types;
  for (const auto& c : out) types.push_back(c.type);
  // Both reasoning_content and reasoning produce a reasoning-delta. The empty content "" in the
  // second chunk yields no text-delta, which is why only one text-delta appears.
  EXPECT_EQ(types, (std::vector<std::string>{"reasoning-delta", "reasoning-delta", "text-delta", "tool-call",
                                             "tool-call", "tool-call", "finish", "usage"}));
  EXPECT_EQ(out[0].text, "think");
  EXPECT_EQ(out[1].text, "alt");
  // Call 0 received only an empty arguments string, and it comes out as an empty object rather
  // than as an error.
  EXPECT_EQ(json(out[3].data), (json{{"id", "call_a"}, {"name", "read"}, {"arguments", json::object()}}));
  EXPECT_EQ(json(out[4].data), (json{{"id", "call_b"}, {"name", "grep"}, {"arguments", {{"pattern", "x"}}}}));
  // Arguments that are not valid JSON are kept as text under _raw instead of failing the stream.
  // The later fragment with an empty id and name did not overwrite call_c or bad.
  EXPECT_EQ(json(out[5].data), (json{{"id", "call_c"}, {"name", "bad"}, {"arguments", {{"_raw", "{not json"}}}}));
  EXPECT_EQ(out[6].data["reason"], "tool_calls");
  // The last chunk has an empty choices array and only usage, yet it still yields a usage event
  // carrying the six normalised counts.
  EXPECT_EQ(json(out[7].data), (json{{"input", 3}, {"output", 1}, {"reasoning", 0}, {"cache_read", 0}, {"cache_write", 0},
                               {"total", 4}}));
}

// Buffered tool calls with no finish_reason are never emitted, so a stream that ends before its
// finish produces only the text.
TEST(ChatCompletionsParsing, NoFinishMeansNoToolCallAndNoFinish) {
  auto out = parse({tc(0, {{"name", "read"}, {"arguments", "{}"}}, "c1"), delta({{"content", "x"}})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, "text-delta");
}

namespace {
// What a stream hands on for one chunk's payload: the chunks, or "throws" when the stream fails.
std::string outcome(const std::string& payload, bool scan_first) {
  // A fresh parser per payload lets the scan path and the full-parse path start from the same
  // state.
  ChatCompletionsParser p;
  std::vector<StreamChunk> out;
  try {
    // With scan_first set, a payload the scanner accepts goes to on_text with the decoded text. A
    // payload it declines, or any payload when scan_first is false, is parsed as JSON and handed
    // to on_chunk. Parse errors and parser throws alike become "throws".
    if (auto text = scan_first ? scan_text_delta(payload) : std::nullopt) p.on_text(std::move(*text), out);
    else p.on_chunk(json_text::parse(payload), out);
  } catch (const std::exception&) {
    return "throws";
  }
  std::string s;
  // Each chunk's type and serialised data are joined, and the saw_content flag is appended. The
  // two paths therefore agree only if they emit identical chunks and leave the same flag.
  for (const auto& c : out) s += c.type + json(c)["data"].dump() + ";";
  return s + (p.saw_content() ? "seen" : "");
}
}  // namespace

// Plain text deltas skip the full parse; every payload gives the same chunks (or the same
// failure) either way, and the scan declines whatever it cannot judge alone.
TEST(ChatCompletionsParsing, TextDeltaScanAgreesWithTheFullParse) {
  struct Case {
    const char* name;
    std::string payload;
    // Tells whether scan_text_delta must return text for the payload itself. For false cases the
    // full parse takes over and must still give the same outcome.
    bool scanned;
  };
  // Forty nested arrays inside an unknown field. The scanner declines this depth and leaves it to
  // the full parse.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // Accepted payloads carry only text content (or null text, nulls, or no choices) among fields
  // that are otherwise ignored. The scanner declines anything holding a finish, usage, error,
  // reasoning or tool calls, as well as repeated keys, non-string text, malformed JSON and invalid
  // UTF-8.
  std::vector<Case> cases = {
      {"service chunk",
       R"({"id":"c","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi "},"finish_reason":null}]})",
       true},
      {"escapes", R"({"choices": [{"delta": {"content": "a\"b\\c\/d\b\f\n\r\t"}}]})", true},
      {"unicode escapes and a pair", R"({"choices":[{"delta":{"content":"\u4f60\u597D \ud83d\ude00"}}]})", true},
      {"raw UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 \xc3\xa9\"}}]}", true},
      {"empty text", R"({"choices":[{"delta":{"content":""}}]})", true},
      {"null text and nulls", R"({"choices":[{"delta":{"content":null,"tool_calls":null},"finish_reason":null}],"usage":null,"error":null})", true},
      {"no choices", R"({"choices":[]})", true},
      {"nested unknown fields, a second choice",
       R"({"choices":[{"delta":{"content":"x"},"logprobs":{"content":[{"t":"x","p":-0.5e-3,"q":[true,false,null,1E+2,0]}]}},{"delta":{"content":"second"}}],"x":{}})",
       true},
      {"white space", " \r\n{ \"choices\" :\t[ { \"delta\" : { \"content\" : \"w\" } } ] } \n", true},
      {"escaped key", R"({"choi\u0063es":[{"delta":{"content":"k"}}]})", true},
      {"non-ASCII key", "{\"ch\xc3\xb6ices\":1,\"choices\":[{\"delta\":{\"content\":\"u\"}}]}", true},
      {"bad UTF-8 key", "{\"ch\xc3\x28\":1,\"choices\":[]}", false},
      {"finish", R"({"choices":[{"delta":{"content":"end"},"finish_reason":"stop"}]})", false},
      {"usage", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})", false},
      {"error", R"({"error":{"message":"overloaded","code":503}})", false},
      {"reasoning", R"({"choices":[{"delta":{"reasoning_content":"hm","content":"a"}}]})", false},
      {"tool call", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"read"}}]},"finish_reason":"tool_calls"}]})", false},
      {"repeated text key", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {"repeated choices", R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})", false},
      {"text not a string", R"({"choices":[{"delta":{"content":5}}]})", false},
      {"not an object", R"([{"choices":[]}])", false},
      {"NUL escape", R"({"choices":[{"delta":{"content":"a\u0000b"}}]})", false},
      {"deep unknown field", R"({"choices":[{"delta":{"content":"d"}}],"x":)" + deep + "}", false},
      {"lone high surrogate", R"({"choices":[{"delta":{"content":"\ud800x"}}]})", false},
      {"lone low surrogate", R"({"choices":[{"delta":{"content":"\udc00"}}]})", false},
      {"bad UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"\xc3\x28\"}}]}", false},
      {"overlong UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"\xc0\xaf\"}}]}", false},
      {"UTF-8 surrogate", "{\"choices\":[{\"delta\":{\"content\":\"\xed\xa0\x80\"}}]}", false},
      {"above U+10FFFF", "{\"choices\":[{\"delta\":{\"content\":\"\xf4\x90\x80\x80\"}}]}", false},
      {"cut UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"\xe4\xbd\"}}]}", false},
      {"control character", "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", false},
      {"bad escape", R"({"choices":[{"delta":{"content":"\x"}}]})", false},
      {"leading zero", R"({"n":01,"choices":[]})", false},
      {"bare minus", R"({"n":-,"choices":[]})", false},
      {"trailing text", R"({"choices":[]} x)", false},
      {"cut short", R"({"choices":[{"delta":{"content":"x"}})", false},
      {"trailing comma", R"({"choices":[{"delta":{"content":"x",}}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case checks two things: the accept or decline flag, and that the outcome string is
    // identical either way, including identical failures on malformed input.
    EXPECT_EQ(scan_text_delta(c.payload).has_value(), c.scanned);
    EXPECT_EQ(outcome(c.payload, true), outcome(c.payload, false));
  }
  // Escapes in the third case come back as raw UTF-8 bytes, with the surrogate pair joined into
  // one four-byte sequence and upper-case hex accepted.
  EXPECT_EQ(scan_text_delta(cases[2].payload), "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80");
  // JSON escapes are undone ("\/" becomes "/"), and a text delta sets saw_content.
  EXPECT_EQ(outcome(cases[1].payload, true), "text-delta" + json({{"text", "a\"b\\c/d\b\f\n\r\t"}}).dump() + ";seen");
}

// Chunks read after one of the same shape, with only their content put in its place, come out
// as scan_text_delta reads them alone.
TEST(ChatCompletionsParsing, ChunksOfOneShapeScanAsEachAlone) {
  // Each payload is before + content + after, so the first one fixes a shape that later payloads
  // repeat with only the content value changed.
  const std::string before = R"({"id":"c1","choices":[{"index":0,"delta":{"content":)", after = R"(},"finish_reason":null}]})";
  // Some contents are not plain strings, and some slip in a second content key or a finish_reason.
  // A scanner that has seen the shape before must still treat each of these exactly as a
  // standalone scan would.
  const std::vector<std::string> contents = {
      R"("Hi ")", R"("a\"b\\c\n")", R"("\u4f60\ud83d\ude00")", "\"\xe4\xbd\xa0 \xc3\xa9\"", R"("")", "null", "5",
      R"("a\u0000b")", R"("\ud800x")", "\"\xc3\x28\"", "\"\xe4\xbd\"", "\"a\tb\"", R"("\x")", R"("a","content":"b")",
      R"("a"},"finish_reason":"stop","x":{"content":"b")", R"("x" )", R"("x",)", R"("unterminated)", R"(")", R"("ok")"};
  // One scanner is kept across all payloads, so whatever it keeps from earlier payloads is
  // exercised. Each result must equal the stateless scan_text_delta.
  TextDeltaScanner scanner;
  auto check = [&](const std::string& payload) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(scanner.scan(payload), scan_text_delta(payload));
  };
  for (const auto& c : contents) check(before + c + after);
  // Another shape in between, then the first again.
  check(R"({"choices":[{"delta":{"content":"other"}}]})");
  // A payload that is declined because of its NUL escape also sits between the two rounds.
  check(R"({"choices":[{"delta":{"content":"a\u0000"}}]})");
  for (const auto& c : contents) check(before + c + after);
  // The prefix is the same, but finish_reason is "stop", so the payload must be declined just as a
  // standalone payload with a finish is.
  check(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})");
  // Cutting the prefix one character short drops the colon, leaving the content key without a
  // value and the JSON invalid.
  check(before.substr(0, before.size() - 1) + after);
}

// A bare request sends only model, messages, stream true and stream_options asking for usage. The
// other fields appear only when they are set.
TEST(ChatRequestBody, FieldsSentOnlyWhenGiven) {
  ChatRequest r;
  r.model = "m";
  r.messages = json::array({{{"role", "user"}, {"content", "hi"}}});
  auto bare = build_chat_body(r);
  EXPECT_EQ(bare, (json{{"model", "m"},
                        {"messages", r.messages},
                        {"stream", true},
                        {"stream_options", {{"include_usage", true}}}}));
  r.system = "be brief";
  r.tools = json::array({{{"type", "function"}, {"function", {{"name", "read"}}}}});
  r.temperature = 0.5;
  r.max_tokens = 100;
  r.response_format = json{{"type", "json_object"}};
  // The members of extra_body are merged into the top level of the body, which is where provider
  // shows up below.
  r.extra_body = json{{"provider", {{"order", {"x"}}}}, {"stream", true}};
  auto full = build_chat_body(r);
  // A system prompt is sent as a leading system message ahead of the given messages, which makes
  // two messages.
  EXPECT_EQ(full["messages"][0], (json{{"role", "system"}, {"content", "be brief"}}));
  EXPECT_EQ(full["messages"].size(), 2u);
  EXPECT_EQ(full["tools"].size(), 1u);
  EXPECT_EQ(full["temperature"], 0.5);
  EXPECT_EQ(full["max_tokens"], 100);
  EXPECT_EQ(full["response_format"]["type"], "json_object");
  EXPECT_EQ(full["provider"], (json{{"order", {"x"}}}));
  // An empty system prompt, an empty tools array and an empty response_format object all count as
  // not given and are left out.
  r.system = "";
  r.tools = json::array();
  r.response_format = json::object();
  auto empties = build_chat_body(r);
  EXPECT_EQ(empties["messages"].size(), 1u);
  EXPECT_FALSE(empties.contains("tools"));
  EXPECT_FALSE(empties.contains("response_format"));
}

// Each case builds one request whose messages come partly from a SharedMessageList and whose tools
// come from a ToolSpecList with pre-serialised text. It also builds an equivalent request holding
// plain copies. build_chat_body and chat_body_text must both match what the copied request
// produces.
TEST(ChatRequestBody, SharedMessagesAndToolsAreSentAsThoughCopied) {
  const json user = {{"role", "user"}, {"content", "caf\u00e9 \"quoted\" \\ line\nbreak \u4e2d"}};
  const json assistant = {{"role", "assistant"},
                          {"content", ""},
                          {"tool_calls", json::array({{{"id", "c1"}, {"type", "function"},
                                                       {"function", {{"name", "read"}, {"arguments", "{}"}}}}})}};
  const json tool = {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "out"}};
  const json tools = json::array(
      {{{"type", "function"}, {"function", {{"name", "read"}, {"description", "caf\u00e9 \"q\""}}}},
       {{"type", "function"}, {"function", {{"name", "grep"}, {"parameters", {{"type", "object"}}}}}}});
  struct Case {
    const char* name;
    std::function<void(ChatRequest&)> set;
  };
  const std::vector<Case> cases = {
      {"bare", [](ChatRequest&) {}},
      {"every field",
       [](ChatRequest& r) {
         r.system = "be brief";
         r.tools = json::array({{{"type", "function"}, {"function", {{"name", "read"}}}}});
         r.temperature = 0.25;
         r.max_tokens = 100;
         r.response_format = json{{"type", "json_object"}};
       }},
      {"extra members around the messages, one holding messages of its own",
       [](ChatRequest& r) {
         // An extra member that holds a messages key of its own must not be mistaken for the
         // top-level messages.
         r.extra_body = json{{"logit_bias", {{"messages", json::array()}}}, {"provider", {{"order", {"x"}}}}};
       }},
      {"extra messages replace them", [](ChatRequest& r) { r.extra_body = json{{"messages", json::array()}}; }},
      // Tools, in the requests below given shared with their kept text.
      {"tools with extra members before and after them",
       [&](ChatRequest& r) {
         r.tools = tools;
         r.extra_body = json{{"provider", {{"order", {"x"}}}}, {"top_p", 0.5}, {"user", "u"}};
       }},
      {"tools last", [&](ChatRequest& r) { r.tools = tools; }},
      {"extra tools replace them",
       [&](ChatRequest& r) {
         r.tools = tools;
         r.extra_body = json{{"tools", json::array()}};
       }},
      {"tools with extra messages",
       [&](ChatRequest& r) {
         r.tools = tools;
         r.max_tokens = 7;
         // Extra messages replace both the shared list and the request's own messages.
         r.extra_body = json{{"messages", json::array({user})}, {"zeta", 1}};
       }},
      {"no tools", [](ChatRequest& r) { r.tools = json::array(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest shared;
    shared.model = "m";
    c.set(shared);
    // copied is taken after set runs but before the shared parts are attached, so the two requests
    // agree in every other field.
    ChatRequest copied = shared;
    auto list = std::make_shared<SharedMessageList>();
    // The first two messages go into the shared list and the third stays in messages. The body
    // must send all three as one array in that order.
    for (const auto& m : {user, assistant}) list->push_back(share_message(m));
    shared.shared_messages = list;
    shared.messages = json::array({tool});
    copied.messages = json::array({user, assistant, tool});
    if (shared.tools) {
      auto specs = std::make_shared<ToolSpecList>();
      specs->specs = *shared.tools;
      // text holds the specs already serialised. tools is then reset, so the shared list is the
      // only source of the tools.
      specs->text = specs->specs.dump();
      shared.shared_tools = specs;
      shared.tools.reset();
    }
    EXPECT_EQ(build_chat_body(shared), build_chat_body(copied));
    EXPECT_EQ(chat_body_text(shared), build_chat_body(copied).dump());
  }

  // Cut back and grown again, a list sends what it holds now.
  auto list = std::make_shared<SharedMessageList>();
  for (const auto& m : {user, assistant, tool}) list->push_back(share_message(m));
  // cut(1) keeps only the first message. Pushing the tool message afterwards gives user then tool,
  // matching copied.
  list->cut(1);
  list->push_back(share_message(tool));
  ChatRequest grown, copied;
  grown.model = copied.model = "m";
  grown.shared_messages = list;
  copied.messages = json::array({user, tool});
  EXPECT_EQ(chat_body_text(grown), build_chat_body(copied).dump());
  // A message whose text cannot be written fails the body as a copied one does; once it is cut
  // away the rest is sent again.
  list->push_back(share_message({{"role", "user"}, {"content", "\xff"}}));
  EXPECT_THROW(chat_body_text(grown), json::exception);
  // cut(2) drops the bad message again, leaving user and tool.
  list->cut(2);
  EXPECT_EQ(chat_body_text(grown), build_chat_body(copied).dump());

  // Each request sends its own system prompt, whichever came before it.
  for (const std::string system : {"first", "second \"prompt\"\n", "first", "\xff", "after a bad one"}) {
    ChatRequest r;
    r.model = "m";
    r.system = system;
    if (system == "\xff") EXPECT_THROW(chat_body_text(r), json::exception);
    else EXPECT_EQ(chat_body_text(r), build_chat_body(r).dump()) << system;
  }
}

// Pricing strings are per-token prices and come out per million tokens ("0.000003" gives 3.0).
// Either "tools" or "tool_choice" in supported_parameters gives function calling, and an image in
// the modality gives vision.
TEST(OpenRouterModels, CapabilitiesAndPricesFromTheListing) {
  struct Case {
    const char* name;
    json entry;
    std::function<void(const ModelInfo&)> check;
  };
  std::vector<Case> cases = {
      {"full entry",
       {{"id", "anthropic/claude-x"},
        {"name", "Claude X"},
        {"description", "d"},
        {"context_length", 200000},
        {"architecture", {{"modality", "text+image->text"}}},
        {"top_provider", {{"max_completion_tokens", 64000}}},
        {"pricing", {{"prompt", "0.000003"}, {"completion", "0.000015"}}},
        {"supported_parameters", {"temperature", "tools"}},
        {"per_request_limits", {{"x", 1}}}},
       [](const ModelInfo& m) {
         EXPECT_EQ(m.name, "Claude X");
         EXPECT_EQ(m.provider_id, "openrouter");
         EXPECT_TRUE(m.capabilities.function_calling);
         EXPECT_TRUE(m.capabilities.vision);
         EXPECT_FALSE(m.capabilities.reasoning);
         EXPECT_TRUE(m.capabilities.json_output);
         EXPECT_TRUE(m.capabilities.prompt_caching);
         EXPECT_EQ(m.capabilities.max_context, 200000);
         EXPECT_EQ(m.capabilities.max_output, 64000);
         EXPECT_NEAR(m.pricing.prompt, 3.0, 1e-9);
         EXPECT_NEAR(m.pricing.completion, 15.0, 1e-9);
         EXPECT_EQ(m.metadata["description"], "d");
         EXPECT_EQ(m.metadata["per_request_limits"], (json{{"x", 1}}));
         EXPECT_FALSE(m.is_free());
       }},
      {"bare entry with nulls",
       {{"id", "deepseek/DeepSeek-R1"}, {"architecture", nullptr}, {"pricing", {{"prompt", nullptr}}}, {"top_provider", nullptr}},
       [](const ModelInfo& m) {
         EXPECT_EQ(m.name, "deepseek/DeepSeek-R1");
         EXPECT_TRUE(m.capabilities.reasoning);  // "r1" in the lower-cased id
         EXPECT_FALSE(m.capabilities.function_calling);
         EXPECT_FALSE(m.capabilities.vision);
         // Without context_length the context falls back to 4096, no max_output is set, and null
         // prices count as free.
         EXPECT_EQ(m.capabilities.max_context, 4096);
         EXPECT_FALSE(m.capabilities.max_output.has_value());
         EXPECT_TRUE(m.is_free());
         // A missing description reads as an empty string, and missing per_request_limits reads as
         // null.
         EXPECT_EQ(m.metadata["description"], "");
         EXPECT_TRUE(m.metadata["per_request_limits"].is_null());
       }},
      {"thinking and gpt-4 caching",
       {{"id", "openai/gpt-4o-thinking"}, {"supported_parameters", {"tool_choice"}}},
       [](const ModelInfo& m) {
         EXPECT_TRUE(m.capabilities.reasoning);
         EXPECT_TRUE(m.capabilities.prompt_caching);
         EXPECT_TRUE(m.capabilities.function_calling);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parse_openrouter_model(c.entry));
  }
  // ModelInfo converts to JSON, where an unset max_output becomes null and missing prices become
  // 0.0.
  json j = parse_openrouter_model(cases[1].entry);
  EXPECT_TRUE(j["capabilities"]["max_output"].is_null());
  EXPECT_EQ(j["pricing"], (json{{"prompt", 0.0}, {"completion", 0.0}}));
}

// Keys shorter than 12 characters are hidden entirely. From 12 characters on, the first 7 and the
// last 4 are shown around "...".
TEST(KeyMask, Table) {
  EXPECT_EQ(mask_key(""), "****");
  EXPECT_EQ(mask_key("abcdefghijk"), "****");              // 11
  EXPECT_EQ(mask_key("abcdefghijkl"), "abcdefg...ijkl");   // 12
  EXPECT_EQ(mask_key("sk-or-v1-0123456789abcdef"), "sk-or-v...cdef");
  // Every trailing slash is removed, not just one.
  EXPECT_EQ(strip_trailing_slashes("http://x//"), "http://x");
}

namespace {
// mkdtemp creates a unique directory under /tmp, and the destructor removes it with everything
// inside when the case ends.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/velmora-env-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};
}  // namespace

// Each case optionally seeds a .env file, runs one edit, and then checks the content, the mode and
// that the directory holds nothing else.
TEST(EnvFileEditor, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none = no file
    std::function<void(const std::filesystem::path&)> edit;
    std::optional<std::string> after;
  };
  using env_file::remove_env_key;
  using env_file::update_env_file;
  // Lines match on the key before "=", ignoring spaces before the "=". Only the first match is
  // replaced, and it is written back without the space while later duplicates stay. Removal drops
  // every match. A longer key sharing the prefix does not match, and values may contain "=".
  std::vector<Case> cases = {
      {"replaces the first spaced line only",
       "A=1\nVELMORA_PROXY_TOKEN =old\nVELMORA_PROXY_TOKEN=second\n",
       [](auto& f) { fixtures::run(update_env_file("VELMORA_PROXY_TOKEN", "new", f)); },
       "A=1\nVELMORA_PROXY_TOKEN=new\nVELMORA_PROXY_TOKEN=second\n"},
      {"removal drops every matching line",
       "VELMORA_PROXY_TOKEN =old\nB=2\nVELMORA_PROXY_TOKEN=second",
       [](auto& f) { fixtures::run(remove_env_key("VELMORA_PROXY_TOKEN", f)); }, "B=2\n"},
      {"appends when absent, prefix of another key is no match",
       "VELMORA_PROXY_TOKEN_X=1\r\n# comment\n",
       [](auto& f) { fixtures::run(update_env_file("VELMORA_PROXY_TOKEN", "v=with=eq", f)); },
       "VELMORA_PROXY_TOKEN_X=1\n# comment\nVELMORA_PROXY_TOKEN=v=with=eq\n"},
      {"missing file is created", std::nullopt, [](auto& f) { fixtures::run(update_env_file("K", "", f)); }, "K=\n"},
      {"removing from a missing file leaves it missing", std::nullopt,
       [](auto& f) { fixtures::run(remove_env_key("K", f)); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto f = dir.path / ".env";
    if (c.before) write_file(f, *c.before);
    c.edit(f);
    // Removing a key from a missing file must not create the file, so existence is checked before
    // the content.
    ASSERT_EQ(std::filesystem::exists(f), c.after.has_value());
    if (!c.after) continue;
    // A CRLF ending comes back as LF, and the last line gains a final newline ("B=2" gets one).
    EXPECT_EQ(read_file(f), *c.after);
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The file ends up readable and writable by the owner only, whether it was created or
    // rewritten.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);  // no temporary left
  }
  // Values holding a newline, a carriage return or a NUL byte are rejected. The call itself
  // throws, since the returned awaitable is never run, and no file is created.
  TempDir dir;
  for (std::string bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3)})
    EXPECT_THROW(env_file::update_env_file("K", bad, dir.path / ".env"), env_file::EnvValueError);
  EXPECT_FALSE(std::filesystem::exists(dir.path / ".env"));
}
