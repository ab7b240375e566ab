// Compaction and titles against a real SQLite file and the scripted model service.
#include "engine/generation/compaction.hpp"
#include "domain/agent/agent.hpp"
#include "engine/conversation/history.hpp"
#include "engine/generation/request_fit.hpp"
#include "engine/conversation/store.hpp"
#include "engine/generation/title.hpp"
#include "infra/storage/database.hpp"
#include "engine/streaming/generation_job.hpp"
#include "fixtures/model_service.hpp"
#include "fixtures/engine_fixture.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

using nlohmann::json;
using velmora::fixtures::ChatScript;
using namespace velmora;
using namespace velmora::generation;
using namespace velmora::conversation;

namespace {

// Event names of the job in publish order.
std::vector<std::string> event_names(const GenerationJob& job) {
  std::vector<std::string> names;
  for (const auto& e : job.events()) names.push_back(e->event.event);
  return names;
}

// The data is kept as ordered_json, so the exact-dump comparisons below depend on the order the
// keys were written.
std::vector<nlohmann::ordered_json> events_named(const GenerationJob& job,
                                                 const std::string& name) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : job.events())
    if (e->event.event == name) out.push_back(e->event.data);
  return out;
}

// Sums char_length over string contents only. Messages whose content is not a string add nothing.
std::size_t request_chars(const json& messages) {
  std::size_t total = 0;
  for (const auto& m : messages)
    if (m["content"].is_string()) total += char_length(m["content"].get<std::string>());
  return total;
}

// env is declared before sid, so it is constructed first; sid's initializer needs env.
class Compaction : public ::testing::Test {
 protected:
  test::EngineFixture env;
  std::string sid = env.new_session();

  // All messages of the fixture's session with their parts, read inside a synchronous transaction.
  std::vector<MessageWithParts> stored() {
    return env.db->transaction_sync(
        [&](SQLite::Database& c) { return get_messages(c, sid).messages; });
  }
  // Every tool part's output in stored order.
  std::vector<std::string> outputs() {
    std::vector<std::string> out;
    for (const auto& m : stored())
      for (const auto& p : m.parts)
        if (p.data.value("type", "") == "tool") out.push_back(p.data["state"].value("output", ""));
    return out;
  }
  // Returns the number of tool outputs that this pass truncated.
  int prune() {
    return env.db->transaction_sync(
        [&](SQLite::Database& c) { return prune_tool_outputs(c, sid); });
  }
};

}  // namespace

// Each output has 20000 chars, about 5000 tokens at four chars per token. Outputs 1–8 fill the
// 40000-token budget (8 × 5000), so outputs 9 and 10 are truncated and prune() returns 2. The last
// two rounds form the four protected messages.
TEST_F(Compaction, PruningKeepsTheOldestOutputsWithinTheBudget) {
  // Ten old tool outputs of 5000 tokens each, then the protected newest four messages.
  for (int i = 0; i < 10; ++i) {
    env.add_user(sid, "step " + std::to_string(i));
    env.add_tool_step(sid, "read", std::string(20000, static_cast<char>('a' + i)));
  }
  for (int i = 0; i < 2; ++i) {
    env.add_user(sid, "recent");
    env.add_tool_step(sid, "read", std::string(20000, 'z'));
  }
  EXPECT_EQ(prune(), 2);
  const auto out = outputs();
  ASSERT_EQ(out.size(), 12u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(out[i], std::string(20000, static_cast<char>('a' + i))) << i;
  EXPECT_EQ(out[8], "[truncated]");
  EXPECT_EQ(out[9], "[truncated]");
  EXPECT_EQ(out[10], std::string(20000, 'z'));
  EXPECT_EQ(out[11], std::string(20000, 'z'));

  // The pruned part keeps its document and says when it was compacted.
  for (const auto& m : stored()) {
    for (const auto& p : m.parts) {
      if (p.data.value("type", "") != "tool" || p.data["state"]["output"] != "[truncated]")
        continue;
      // A pruned part keeps its tool, status and input; only the output is replaced, and
      // time_compacted records "auto".
      EXPECT_EQ(p.data["state"]["time_compacted"], "auto");
      EXPECT_EQ(p.data["state"]["status"], "completed");
      EXPECT_EQ(p.data["tool"], "read");
      EXPECT_TRUE(p.data["state"].contains("input"));
    }
  }
  // A second pass finds the budget used by the same kept outputs and prunes nothing more.
  EXPECT_EQ(prune(), 0);
}

// The first message holds two outputs, 200000 'x' and 100 'y'. The second holds 200000 'z'. With
// the two user messages, that makes four messages in total.
TEST_F(Compaction, PruningNeverTouchesTheNewestFourMessages) {
  env.add_tool_steps(sid, {std::string(200000, 'x'), std::string(100, 'y')});
  env.add_tool_step(sid, "read", std::string(200000, 'z'));
  env.add_user(sid, "a");
  env.add_user(sid, "b");
  EXPECT_EQ(prune(), 0) << "four messages are all protected";

  // A fifth message makes the oldest one a candidate: its first output uses up the budget and
  // its second is pruned; the large output of the second message is protected.
  env.add_user(sid, "c");
  // 200000 chars is about 50000 tokens, which alone reaches the budget, so the 100-char 'y' output
  // is the one truncated.
  EXPECT_EQ(prune(), 1);
  EXPECT_EQ(outputs(), (std::vector<std::string>{std::string(200000, 'x'), "[truncated]",
                                                 std::string(200000, 'z')}));
}

// All five tool steps are older than the four protected user messages added after them.
TEST_F(Compaction, PruningSkipsSkillEmptyAndAlreadyCompactedOutputs) {
  env.add_tool_step(sid, "read", std::string(160000, 'k'));   // 40000 tokens: uses the budget
  env.add_tool_step(sid, "skill", std::string(4000, 's'));    // never pruned
  env.add_tool_step(sid, "bash", "");                         // no output: not counted
  env.add_tool_step(sid, "grep", "old", /*compacted=*/true);  // already compacted: left alone
  env.add_tool_step(sid, "bash", std::string(400, 'p'));      // pruned
  for (int i = 0; i < 4; ++i) env.add_user(sid, "recent");
  EXPECT_EQ(prune(), 1);
  const auto out = outputs();
  EXPECT_EQ(out, (std::vector<std::string>{std::string(160000, 'k'), std::string(4000, 's'), "",
                                           "old", "[truncated]"}));
}

// Three stored messages are summarised. The trailing "  \n" chunk must be trimmed from the stored
// summary.
TEST_F(Compaction, StoresTheSummaryAndPublishesItsEvents) {
  env.add_user(sid, "Please refactor the parser.");
  env.add_tool_step(sid, "read", "int main() {}");
  env.add_assistant_text(sid, "Done with the first pass.");
  // 450 characters in pieces of 100 and 50: progress at 200 and 400.
  ChatScript script;
  for (int i = 0; i < 4; ++i) script.text(std::string(100, static_cast<char>('A' + i)));
  script.text(std::string(50, 'E')).text("  \n").finish("stop");
  env.models.push_chat(script);

  auto job = std::make_shared<GenerationJob>("stream-1", sid);
  env.run(run_compaction(sid, job, env.db, env.providers, env.agents, env.model_id));

  EXPECT_EQ(event_names(*job),
            (std::vector<std::string>{"compaction-start", "compaction-phase", "compaction-phase",
                                      "compaction-phase", "compaction-progress",
                                      "compaction-progress", "compaction-phase", "compacted"}));
  // Exact dumps: the start event lists the phases in run order, prune then summarize.
  EXPECT_EQ(job->events()[0]->event.data.dump(),
            R"({"session_id":")" + sid + R"(","phases":["prune","summarize"]})");
  EXPECT_EQ(job->events()[1]->event.data.dump(),
            R"({"session_id":")" + sid + R"(","phase":"prune","status":"started"})");
  EXPECT_EQ(job->events()[3]->event.data.dump(),
            R"({"session_id":")" + sid + R"(","phase":"summarize","status":"started"})");
  const auto progress = events_named(*job, "compaction-progress");
  EXPECT_EQ(progress[0].dump(),
            R"({"session_id":")" + sid + R"(","phase":"summarize","chars":200})");
  EXPECT_EQ(progress[1]["chars"], 400);
  // The final "compacted" event carries only the session id.
  EXPECT_EQ(job->events()[7]->event.data.dump(), R"({"session_id":")" + sid + R"("})");

  // The request: the history, then the summary request; the agent's prompt; 4096 tokens.
  const auto requests = env.models.requests("/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  const json body = requests[0].json_body();
  // The summary request sends 4096 max tokens, no tools and no temperature.
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("temperature"));
  const json& sent = body["messages"];
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_EQ(sent[0]["content"], *env.agents->get("compaction")->system_prompt);
  EXPECT_EQ(sent[1]["content"], "Please refactor the parser.");
  EXPECT_EQ(sent.back()["role"], "user");
  EXPECT_EQ(sent.back()["content"],
            "Summarize the conversation above. Follow the format in your system prompt.");

  const auto messages = stored();
  const auto& summary = messages.back();
  // The summary is stored as a synthetic user message from the compaction agent, flagged system.
  // Its text is wrapped in the "[Context Summary]" prefix and the "Continue…" suffix.
  EXPECT_EQ(summary.message.data,
            (json{{"role", "user"}, {"agent", "compaction"}, {"system", true}}));
  ASSERT_EQ(summary.parts.size(), 2u);
  const std::string text = std::string(100, 'A') + std::string(100, 'B') + std::string(100, 'C') +
                           std::string(100, 'D') + std::string(50, 'E');
  EXPECT_EQ(summary.parts[0].data,
            (json{{"type", "text"},
                  {"text", "[Context Summary]\n\n" + text + "\n\nContinue if you have next steps."},
                  {"synthetic", true}}));
  EXPECT_EQ(summary.parts[1].data, (json{{"type", "compaction"}, {"auto", true}}));
  // Nothing was removed.
  EXPECT_EQ(messages.size(), 4u);
}

// A single 450-char chunk passes both the 200 and 400 marks but yields one report carrying the
// full count.
TEST_F(Compaction, OnePieceGivesOneProgressReport) {
  env.add_user(sid, "hello");
  env.models.push_chat(ChatScript().text(std::string(450, 's')).finish("stop"));
  auto job = std::make_shared<GenerationJob>("s", sid);
  env.run(run_compaction(sid, job, env.db, env.providers, env.agents, env.model_id));
  const auto progress = events_named(*job, "compaction-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["chars"], 450);
}

// Each case uses a fresh fixture. Whatever fails, the job still publishes start and compacted, and
// no summary message is added to the two stored ones.
TEST_F(Compaction, WithoutASummaryTheConversationIsOnlyPruned) {
  struct Case {
    const char* name;
    std::function<void(test::EngineFixture&)> arrange;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {"provider error chunk",
       [](test::EngineFixture& e) {
         e.models.push_chat(ChatScript().error_event({{"message", "upstream broke"}}));
       },
       std::nullopt},
      {"HTTP failure",
       [](test::EngineFixture& e) { e.models.push_chat(ChatScript::http_error(500, "boom")); },
       std::nullopt},
      {"blank answer",
       [](test::EngineFixture& e) {
         e.models.push_chat(ChatScript().text("  \n ").finish("stop"));
       },
       std::nullopt},
      {"no compaction prompt",
       [](test::EngineFixture& e) {
         // Registering the copy with a blank prompt replaces the compaction agent.
         AgentInfo a = *e.agents->get("compaction");
         a.system_prompt = "";
         e.agents->register_agent(a);
       },
       std::nullopt},
      {"unknown model", [](test::EngineFixture&) {}, std::string("no/such-model")},
  };
  for (const auto& c : cases) {
    test::EngineFixture e;
    const std::string s = e.new_session();
    e.add_user(s, "hi");
    e.add_assistant_text(s, "hello");
    c.arrange(e);
    auto job = std::make_shared<GenerationJob>("x", s);
    e.run(run_compaction(s, job, e.db, e.providers, e.agents, c.model ? c.model : e.model_id));
    const auto names = event_names(*job);
    ASSERT_FALSE(names.empty()) << c.name;
    EXPECT_EQ(names.front(), "compaction-start") << c.name;
    EXPECT_EQ(names.back(), "compacted") << c.name;
    const auto messages =
        e.db->transaction_sync([&](SQLite::Database& db) { return get_messages(db, s).messages; });
    EXPECT_EQ(messages.size(), 2u) << c.name;
  }
}

// With no model named, the request goes to the fixture's model, and the summary is stored after
// the one user message.
TEST_F(Compaction, FirstModelOfTheIndexWhenNoneIsNamed) {
  env.add_user(sid, "hi");
  env.models.push_chat(ChatScript().text("summary").finish("stop"));
  auto job = std::make_shared<GenerationJob>("x", sid);
  env.run(run_compaction(sid, job, env.db, env.providers, env.agents, std::nullopt));
  const auto requests = env.models.requests("/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json_body()["model"], env.model_id);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Compaction, TheNextRequestIsSmallerAndNotCompactedAgainWithoutNewContent) {
  // A long conversation: ten rounds with large tool outputs.
  for (int i = 0; i < 10; ++i) {
    env.add_user(sid, "round " + std::to_string(i) + ": " + std::string(2000, 'q'));
    env.add_tool_step(sid, "read", std::string(18000, static_cast<char>('a' + i)));
    env.add_assistant_text(sid, std::string(3000, 'r'));
  }
  // The history as it would be sent, built from the stored messages and sanitised with a 128000
  // limit.
  auto history = [&] {
    json h = env.db->transaction_sync(
        [&](SQLite::Database& c) { return get_message_history_for_llm(c, sid); });
    return sanitize_llm_messages_for_request(h, sid, 128000);
  };
  const json before = history();
  env.models.push_chat(ChatScript().text("## Goal\nRead ten files.").finish("stop"));
  auto job = std::make_shared<GenerationJob>("x", sid);
  env.run(run_compaction(sid, job, env.db, env.providers, env.agents, env.model_id));

  // After compaction the history is only the summary message, less than a hundredth of the
  // characters it had before.
  json after = history();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["role"], "user");
  EXPECT_EQ(after[0]["content"],
            "[Context Summary]\n\n## Goal\nRead ten files.\n\nContinue if you have next steps.");
  EXPECT_LT(request_chars(after) * 100, request_chars(before));

  // Compacting again before anything new arrived does nothing at all.
  auto again = std::make_shared<GenerationJob>("y", sid);
  env.run(run_compaction(sid, again, env.db, env.providers, env.agents, env.model_id));
  // With no new content after the summary, the second run publishes no events and sends no model
  // request.
  EXPECT_TRUE(again->events().empty());
  EXPECT_EQ(env.models.requests("/chat/completions").size(), 1u);

  // After new content the next compaction summarises from the previous summary on.
  env.add_user(sid, "now the eleventh");
  env.add_assistant_text(sid, "ok");
  env.models.push_chat(ChatScript().text("second summary").finish("stop"));
  auto third = std::make_shared<GenerationJob>("z", sid);
  env.run(run_compaction(sid, third, env.db, env.providers, env.agents, env.model_id));
  const auto requests = env.models.requests("/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  // The second summary starts from the first summary message, not from the ten original rounds.
  const json sent = requests[1].json_body()["messages"];
  ASSERT_EQ(sent.size(), 5u);  // system, previous summary, user, assistant, summary request
  EXPECT_EQ(sent[1]["content"], after[0]["content"]);
  // The history now starts from the newest summary.
  EXPECT_EQ(history()[0]["content"],
            "[Context Summary]\n\nsecond summary\n\nContinue if you have next steps.");
}

// Covers outer whitespace, one or two layers of quotes with spaces inside them trimmed, answers
// that clean to empty, and a 100-character limit.
TEST(Title, CleanUp) {
  struct Case {
    std::string answer, title;
  };
  const Case cases[] = {
      {"Fix login redirect", "Fix login redirect"},
      {"  \"Quarterly report\"\n", "Quarterly report"},
      {"'Single quoted'", "Single quoted"},
      {"\"'Both kinds'\"", "Both kinds"},
      {"\" spaced inside \"", "spaced inside"},
      {"\"\"", ""},
      {"   ", ""},
      {std::string(150, 't'), std::string(100, 't')},
      // Characters, not bytes: 150 two-byte letters become 100 letters.
      {[] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  // Each case prints the raw answer when it fails.
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.answer), c.title) << c.answer;
}

// The two chunks are joined before the quotes are removed. The request has 64 max tokens and
// temperature 0.5, with the title agent's prompt and the raw user text as its only messages.
TEST(Title, GeneratedThroughTheTitleAgent) {
  test::EngineFixture env;
  env.models.push_chat(ChatScript().text("\"Plan a").text(" trip to Lyon\"").finish("stop"));
  const auto title = env.run(
      generate_title("Help me plan a weekend in Lyon", env.providers, env.agents, env.model_id));
  EXPECT_EQ(title, std::optional<std::string>("Plan a trip to Lyon"));
  const auto requests = env.models.requests("/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  const json body = requests[0].json_body();
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.5);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], *env.agents->get("title")->system_prompt);
  EXPECT_EQ(body["messages"][1],
            (json{{"role", "user"}, {"content", "Help me plan a weekend in Lyon"}}));
}

// Each case must give no title: an answer that cleans to empty, a model error, a missing title
// prompt, or no model to use.
TEST(Title, NoTitleCases) {
  struct Case {
    const char* name;
    std::function<void(test::EngineFixture&)> arrange;
  };
  const Case cases[] = {
      {"quotes only",
       [](test::EngineFixture& e) {
         e.models.push_chat(ChatScript().text("\"\"").finish("stop"));
       }},
      {"error chunk",
       [](test::EngineFixture& e) {
         e.models.push_chat(ChatScript().error_event({{"message", "no"}}));
       }},
      {"HTTP failure",
       [](test::EngineFixture& e) { e.models.push_chat(ChatScript::http_error(401, "bad key")); }},
      {"no title prompt",
       [](test::EngineFixture& e) {
         AgentInfo a = *e.agents->get("title");
         a.system_prompt.reset();
         e.agents->register_agent(a);
       }},
      {"no models", [](test::EngineFixture& e) { e.clear_models(); }},
  };
  for (const auto& c : cases) {
    test::EngineFixture e;
    c.arrange(e);
    EXPECT_EQ(e.run(generate_title("hello", e.providers, e.agents, std::nullopt)), std::nullopt)
        << c.name;
  }
}

// A successful title is written to the session row. A later failure returns nullopt and leaves the
// stored title unchanged.
TEST(Title, StoredOnTheSession) {
  test::EngineFixture env;
  const std::string sid = env.new_session();
  env.models.push_chat(ChatScript().text("Lyon weekend").finish("stop"));
  EXPECT_EQ(env.run(auto_title_session(sid, "plan Lyon", env.db, env.providers, env.agents,
                                       env.model_id)),
            std::optional<std::string>("Lyon weekend"));
  auto row = env.db->transaction_sync([&](SQLite::Database& c) { return get_session(c, sid); });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Lyon weekend");

  // A failure leaves the title alone.
  env.models.push_chat(ChatScript::http_error(503, "down"));
  EXPECT_EQ(env.run(auto_title_session(sid, "x", env.db, env.providers, env.agents, env.model_id)),
            std::nullopt);
  row = env.db->transaction_sync([&](SQLite::Database& c) { return get_session(c, sid); });
  EXPECT_EQ(row->title, "Lyon weekend");
}
