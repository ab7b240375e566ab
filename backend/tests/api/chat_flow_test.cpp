// The chat road end to end: the real backend binary with the scripted model service as its
// OpenRouter (or hosted proxy), prompts posted over HTTP and their event streams read back;
// what the engine stored is read from the backend's SQLite file.
#include "fixtures/eventually.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/model_service.hpp"
#include "fixtures/chat_road.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;
using fixtures::ChatScript;
using fixtures::ModelService;
using fixtures::SseFrame;
using nlohmann::json;
namespace fs = std::filesystem;

using namespace fixtures::chat_road;

namespace {


// The suite shares one scripted service and one backend, as the automations suite does. SetUp
// resets the service and restores the listing; each test works in conversations of its own, so
// nothing else is cleared. Chat is built without extra environment here.
class ChatFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new ModelService();
    svc_->set_models(listing());
    chat_ = new Chat(*svc_);
  }
  static void TearDownTestSuite() {
    delete chat_;
    delete svc_;
  }
  void SetUp() override {
    svc_->reset();
    svc_->set_models(listing());
  }
  static ModelService* svc_;
  static Chat* chat_;
};
ModelService* ChatFlow::svc_ = nullptr;
Chat* ChatFlow::chat_ = nullptr;

TEST_F(ChatFlow, PlainReplyStreamsStoresAndTitles) {
  // The first script answers the prompt and the second answers the separate title request; the
  // quotes around the scripted title are gone from the stored title.
  svc_->push_chat(ChatScript().text("Hel").text("lo!").finish("stop").usage(10, 2));
  svc_->push_chat(ChatScript().text("\"Greeting chat\"").finish("stop"));
  // The spaces around the prompt survive into storage and into the model request.
  auto started = chat_->prompt({{"text", "  say hello  "}});
  std::string sid = started["session_id"], stream = started["stream_id"];
  ASSERT_FALSE(sid.empty());

  auto events = chat_->all_events(stream);
  EXPECT_EQ(names(events),
            (std::vector<std::string>{"step-start", "text-delta", "text-delta", "step-finish", "done"}));
  auto start = of_kind(events, "step-start").at(0);
  EXPECT_EQ(start["step"], 1);
  EXPECT_EQ(start["session_id"], sid);
  auto deltas = of_kind(events, "text-delta");
  EXPECT_EQ(deltas[0]["text"], "Hel");
  // Every event carries the session id, and each delta carries the id of the assistant message it
  // ends up in.
  EXPECT_EQ(deltas[1]["session_id"], sid);
  auto finish = of_kind(events, "step-finish").at(0);
  EXPECT_EQ(finish["reason"], "stop");
  EXPECT_EQ(finish["tokens"]["input"], 10);
  EXPECT_EQ(finish["tokens"]["output"], 2);
  // 10 x $1/M + 2 x $2/M
  EXPECT_NEAR(finish["cost"].get<double>(), 14e-6, 1e-12);
  // total_cost equals cost because this is the generation's only step.
  EXPECT_NEAR(finish["total_cost"].get<double>(), 14e-6, 1e-12);
  auto done = of_kind(events, "done").at(0);
  EXPECT_EQ(done["finish_reason"], "stop");
  EXPECT_EQ(done["session_id"], sid);
  EXPECT_NEAR(done["total_cost"].get<double>(), 14e-6, 1e-12);

  auto msgs = chat_->messages(sid);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].data["role"], "user");
  EXPECT_EQ(stored_text(msgs, "user"), "  say hello  ");
  const auto& reply = msgs[1];
  EXPECT_EQ(reply.data["role"], "assistant");
  EXPECT_EQ(reply.data["model_id"], kModel);
  EXPECT_EQ(reply.data["provider_id"], "openrouter");
  EXPECT_EQ(deltas[0]["message_id"], reply.id);
  EXPECT_NEAR(reply.data["cost"].get<double>(), 14e-6, 1e-12);
  EXPECT_EQ(reply.data["tokens"]["input"], 10);
  // The total is input plus output: 10 + 2 = 12.
  EXPECT_EQ(reply.data["tokens"]["total"], 12);
  EXPECT_EQ(reply.data["tokens_accumulated"]["output"], 2);
  std::vector<std::string> kinds;
  for (const auto& p : reply.parts) kinds.push_back(p["type"]);
  // The assistant message is stored as three parts, with the two deltas merged into one text part,
  // "Hello!".
  EXPECT_EQ(kinds, (std::vector<std::string>{"step-start", "text", "step-finish"}));
  EXPECT_EQ(reply.parts[1]["text"], "Hello!");
  EXPECT_EQ(chat_->title(sid), "Greeting chat");

  // The model saw the prompt as the last user message, with a system prompt.
  auto reqs = svc_->requests("/chat/completions");
  ASSERT_GE(reqs.size(), 1u);
  auto body = reqs[0].json_body();
  EXPECT_EQ(body["model"], kModel);
  EXPECT_EQ(body["messages"].back()["content"], "  say hello  ");
  EXPECT_EQ(body["messages"].front()["role"], "system");
}

// Deltas that arrive in one read go out in the order the model sent them, whatever their kinds.
TEST_F(ChatFlow, DeltasOfOneReadKeepTheirOrderAcrossKinds) {
  // Each delta is one SSE "data:" frame holding a single choice whose delta has one field, either
  // content or reasoning.
  auto delta = [](const char* kind, const std::string& piece) {
    return "data: " + json{{"choices", {{{"index", 0}, {"delta", {{kind, piece}}}}}}}.dump() + "\n\n";
  };
  std::string block, want_text, want_reasoning;
  std::vector<std::string> want;
  for (int i = 0; i < 700; ++i) {
    // Runs of text deltas of varied length, broken by reasoning.
    const bool reasoning = i % 97 == 5 || i % 97 == 6;
    const std::string piece = std::to_string(i) + (reasoning ? "r " : " ");
    block += delta(reasoning ? "reasoning" : "content", piece);
    (reasoning ? want_reasoning : want_text) += piece;
    want.push_back(reasoning ? "reasoning-delta" : "text-delta");
  }
  // All 700 frames go to the service as one raw block, followed by the finish.
  svc_->push_chat(ChatScript().raw(block).finish("stop"));
  auto started = chat_->prompt({{"text", "count"}});
  auto events = chat_->all_events(started["stream_id"]);

  std::vector<std::string> got;
  std::string text, reasoning;
  long long last_id = 0;
  for (const auto& e : events) {
    if (e.event != "text-delta" && e.event != "reasoning-delta") continue;
    got.push_back(e.event);
    (e.event == "text-delta" ? text : reasoning) += json::parse(e.data)["text"].get<std::string>();
    // Consecutive delta events must have consecutive SSE ids, so no other event was published
    // between two deltas.
    if (last_id) EXPECT_EQ(std::stoll(e.id), last_id + 1);  // nothing between them
    last_id = std::stoll(e.id);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(text, want_text);
  EXPECT_EQ(reasoning, want_reasoning);
  auto msgs = chat_->messages(started["session_id"]);
  // Only the text deltas make up the stored assistant text.
  EXPECT_EQ(stored_text(msgs, "assistant"), want_text);
}

// The workspace is indexed for the generation, the prompt tells the model so, and an attached
// file from outside the workspace becomes part of its index (one inside it is left to the scan).
TEST_F(ChatFlow, WorkspaceIndexAndOutsideAttachments) {
  fixtures::TempDir tmp;
  // One file lies inside the workspace and one outside it; both are attached.
  fs::path ws = tmp.path() / "ws", outside = tmp.path() / "notes.txt";
  fs::create_directories(ws);
  std::ofstream(ws / "a.txt") << "alpha\n";
  std::ofstream(outside) << "gamma\n";
  // The second script answers the title request of this first turn.
  svc_->push_chat(ChatScript().text("ok").finish("stop"));
  svc_->push_chat(ChatScript().text("Indexed").finish("stop"));
  json file = {{"type", "file"}, {"mime", "text/plain"}};
  json inside_part = file, outside_part = file;
  inside_part["path"] = (ws / "a.txt").string();
  inside_part["filename"] = "a.txt";
  outside_part["path"] = outside.string();
  outside_part["filename"] = "notes.txt";
  auto started = chat_->prompt({{"text", "look"},
                                {"workspace", ws.string()},
                                {"attachments", {inside_part, outside_part}}});
  std::string sid = started["session_id"];
  chat_->all_events(started["stream_id"]);

  auto reqs = svc_->requests("/chat/completions");
  ASSERT_GE(reqs.size(), 1u);
  std::string system = reqs[0].json_body()["messages"].front().value("content", "");
  // Once a workspace is given, the system prompt sent to the model carries the full-text search
  // section.
  EXPECT_NE(system.find("# Full-Text Search"), std::string::npos) << system;

  auto status = [&] {
    // The index status route takes the workspace path in the URL and the session as a query
    // parameter; it is polled until "indexed".
    return chat_->client().get("/api/fts/index/" + ws.string() + "?session_id=" + sid).json();
  };
  EXPECT_TRUE(fixtures::eventually([&] { return status()["status"] == "indexed"; }));

  std::vector<std::string> stored;
  // Every .db file under the data directory's fts folder is read; the 10000 ms busy timeout lets
  // each read wait out the backend's own writes.
  for (const auto& e : fs::directory_iterator(chat_->process().data_dir() / "data" / "fts")) {
    if (e.path().extension() != ".db") continue;
    SQLite::Database db(e.path().string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db, "SELECT path FROM fts_files ORDER BY path");
    while (q.executeStep()) stored.push_back(q.getColumn(0).getString());
  }
  // The outside file is stored under its canonical absolute path and the inside one relative to
  // the workspace. Ordered by path, "/" sorts before "a", so the absolute one comes first.
  EXPECT_EQ(stored, (std::vector<std::string>{fs::canonical(outside).string(), "a.txt"}));
}

TEST_F(ChatFlow, FallbackTitleAndSecondTurnKeepsTitle) {
  // The title request fails: the first 60 characters of the trimmed prompt become the title.
  std::string prompt_text = "   " + std::string(70, 'x') + "  ";
  // The prompt is 70 x's with 3 spaces before and 2 after. Trimmed, that is 70 characters, of
  // which the fallback keeps 60.
  svc_->push_chat(ChatScript().text("first").finish("stop"));
  // The title request gets the 400, so the fallback title applies.
  svc_->push_chat(ChatScript::http_error(400, "bad request"));
  auto a = chat_->prompt({{"text", prompt_text}});
  chat_->all_events(a["stream_id"]);
  EXPECT_EQ(chat_->title(a["session_id"]), std::string(60, 'x'));

  // A second prompt in the same conversation continues it and does not retitle it.
  svc_->push_chat(ChatScript().text("second").finish("stop"));
  auto b = chat_->prompt({{"text", "again"}, {"session_id", a["session_id"]}});
  // Passing the session id continues the same conversation, which then holds four messages: two
  // from the user and two from the assistant.
  EXPECT_EQ(b["session_id"], a["session_id"]);
  auto events = chat_->all_events(b["stream_id"]);
  EXPECT_EQ(names(events).back(), "done");
  EXPECT_EQ(chat_->title(a["session_id"]), std::string(60, 'x'));
  auto msgs = chat_->messages(a["session_id"]);
  EXPECT_EQ(msgs.size(), 4u);
  auto reqs = svc_->requests("/chat/completions");
  auto last = reqs.back().json_body()["messages"];
  // system, user, assistant "first", user "again"
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[2]["content"], "first");
}

TEST_F(ChatFlow, UnknownModelEndsWithOneAgentErrorAndNoDone) {
  // With an unknown model, the only event is agent-error: no step starts and no done follows.
  auto started = chat_->prompt({{"text", "hi"}, {"model", "nobody/none"}});
  auto events = chat_->all_events(started["stream_id"]);
  ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(names(events));
  EXPECT_EQ(events[0].event, "agent-error");
  EXPECT_EQ(events[0].json()["error_message"], "Model not found: nobody/none");
}

TEST_F(ChatFlow, EngineChoosesTheFirstFreeModel) {
  // No model is named and no script is queued; the recorded request shows which model the engine
  // chose.
  auto started = chat_->post("/api/chat/prompt", {{"text", "hi"}});
  auto events = chat_->all_events(started["stream_id"]);
  EXPECT_EQ(names(events).back(), "done");
  auto reqs = svc_->requests("/chat/completions");
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json_body()["model"], "acme/small");
}

TEST_F(ChatFlow, RateLimitIsRetriedOnceThenAnswered) {
  // The 429 carries retry-after 0.2, which becomes the retry's delay; the retry event falls
  // between step-start and the first delta.
  svc_->push_chat(ChatScript::http_error(429, "slow down", {{"retry-after", "0.2"}}));
  svc_->push_chat(ChatScript().text("after the wait").finish("stop"));
  auto started = chat_->prompt({{"text", "hi"}});
  auto events = chat_->all_events(started["stream_id"]);
  EXPECT_EQ(names(events),
            (std::vector<std::string>{"step-start", "retry", "text-delta", "step-finish", "done"}));
  auto retry = of_kind(events, "retry").at(0);
  EXPECT_EQ(retry["attempt"], 1);
  // This is attempt 1 of at most 3.
  EXPECT_EQ(retry["max_retries"], 3);
  EXPECT_EQ(retry["reason"], "Rate limited");
  EXPECT_NEAR(retry["delay"].get<double>(), 0.2, 1e-9);
  EXPECT_NE(retry["message"].get<std::string>().find("429"), std::string::npos);
  EXPECT_EQ(stored_text(chat_->messages(started["session_id"]), "assistant"), "after the wait");
}

TEST_F(ChatFlow, AnErrorAnswerIsRetriedOnItsStatusNotOnTheNumbersInItsBody) {
  // The body mentions numbers and a rate limit, but only the 400 status decides, so there is no
  // retry.
  svc_->push_chat(ChatScript::http_error(400, "at most 500 tools, rate limit per connection 3"));
  auto a = chat_->prompt({{"text", "hi"}});
  auto events = chat_->all_events(a["stream_id"]);
  // No "retry": the one attempt ends the step.
  EXPECT_EQ(names(events), (std::vector<std::string>{"step-start", "agent-error", "done"}));
}

TEST_F(ChatFlow, FinalFailuresAndErrorChunksEndTheStepWithAgentError) {
  // A 400 is not retried: one attempt, "LLM stream error: ...", then "done".
  svc_->push_chat(ChatScript::http_error(400, "no such parameter"));
  auto a = chat_->prompt({{"text", "hi"}});
  auto events = chat_->all_events(a["stream_id"]);
  EXPECT_EQ(names(events), (std::vector<std::string>{"step-start", "agent-error", "done"}));
  auto err = of_kind(events, "agent-error").at(0)["error_message"].get<std::string>();
  // rfind from position 0 matches only at the start, so this checks that the message begins with
  // the prefix.
  EXPECT_EQ(err.rfind("LLM stream error: ", 0), 0u) << err;
  EXPECT_NE(err.find("400"), std::string::npos);
  // Nothing of the failed attempt reaches the stored assistant text.
  EXPECT_EQ(stored_text(chat_->messages(a["session_id"]), "assistant"), "");

  // A failure after the first chunk: partial text kept, the provider's message, no retry.
  svc_->push_chat(ChatScript().text("partial ").error_event({{"message", "upstream broke"}}));
  // The error arrives as a stream event after a text chunk has already gone out.
  auto b = chat_->prompt({{"text", "hi"}});
  events = chat_->all_events(b["stream_id"]);
  EXPECT_EQ(names(events), (std::vector<std::string>{"step-start", "text-delta", "agent-error", "done"}));
  EXPECT_NE(of_kind(events, "agent-error").at(0)["error_message"].get<std::string>().find("upstream broke"),
            std::string::npos);
  EXPECT_EQ(stored_text(chat_->messages(b["session_id"]), "assistant"), "partial ");
}

TEST_F(ChatFlow, EmptyAnswersAreRepeatedThenTheStepCountsAsEmpty) {
  // Three empty answers, then an answer in the next step.
  for (int i = 0; i < 3; ++i) svc_->push_chat(ChatScript().finish("stop"));
  svc_->push_chat(ChatScript().text("finally").finish("stop"));
  auto started = chat_->prompt({{"text", "hi"}});
  auto events = chat_->all_events(started["stream_id"]);
  // The three empty answers are all spent within step 1, which ends with reason "empty" and no
  // tokens. The text comes in step 2, so at least four model requests were made.
  EXPECT_EQ(names(events), (std::vector<std::string>{"step-start", "step-finish", "step-start", "text-delta",
                                                     "step-finish", "done"}));
  auto empty = of_kind(events, "step-finish").at(0);
  EXPECT_EQ(empty["reason"], "empty");
  EXPECT_TRUE(empty["tokens"].is_null());
  EXPECT_EQ(svc_->requests("/chat/completions").size() >= 4, true);
  EXPECT_EQ(stored_text(chat_->messages(started["session_id"]), "assistant"), "finally");
}

TEST_F(ChatFlow, AbortDuringASlowStreamKeepsThePartialText) {
  // The 60 s pause holds the stream open after the first piece, so " never sent" is never reached.
  svc_->push_chat(ChatScript().text("partial answer").pause(60s).text(" never sent").finish("stop"));
  auto started = chat_->prompt({{"text", "hi"}});
  auto s = chat_->open(started["stream_id"]);
  auto upto = s->read_until("text-delta");
  ASSERT_TRUE(upto);
  EXPECT_EQ(chat_->post("/api/chat/abort", {{"stream_id", started["stream_id"]}})["status"], "aborted");
  std::vector<SseFrame> rest;
  // next_event returns empty when no event comes within 60 s or the stream ends; heartbeats are
  // skipped.
  while (auto f = s->next_event(60s))
    if (f->event != "heartbeat") rest.push_back(*f);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().event, "done");
  EXPECT_EQ(rest.back().json()["finish_reason"], "aborted");
  // After the abort, the open step is finished first; then done reports "aborted".
  EXPECT_EQ(names(rest).front(), "step-finish");
  EXPECT_EQ(stored_text(chat_->messages(started["session_id"]), "assistant"), "partial answer");

  // Aborting a finished generation still answers "aborted"; unknown ids are "not_found".
  EXPECT_EQ(chat_->post("/api/chat/abort", {{"stream_id", started["stream_id"]}})["status"], "aborted");
  EXPECT_EQ(chat_->post("/api/chat/abort", {{"stream_id", "nope"}})["status"], "not_found");
  EXPECT_EQ(chat_->post("/api/chat/respond", {{"stream_id", "nope"}, {"call_id", "x"}, {"response", true}})["status"],
            "not_found");
}

TEST_F(ChatFlow, ConversationDeletedMidStreamEndsTheStreamQuietly) {
  svc_->push_chat(ChatScript().text("partial").pause(60s).text(" never").finish("stop"));
  auto started = chat_->prompt({{"text", "hi"}});
  auto s = chat_->open(started["stream_id"]);
  // Waiting for the first delta makes sure the generation is inside its pause when the
  // conversation is deleted.
  ASSERT_TRUE(s->read_until("text-delta"));
  auto del = chat_->client().del("/api/sessions/" + started["session_id"].get<std::string>());
  ASSERT_EQ(del.status, 200) << del.body;
  std::vector<SseFrame> rest;
  while (auto f = s->next_event(60s))
    if (f->event != "heartbeat") rest.push_back(*f);
  EXPECT_TRUE(s->ended());
  // The generation's next write fails on the missing conversation: neither "done" nor an error.
  auto n = names(rest);
  EXPECT_EQ(std::find(n.begin(), n.end(), "done"), n.end()) << ::testing::PrintToString(n);
  EXPECT_EQ(std::find(n.begin(), n.end(), "agent-error"), n.end()) << ::testing::PrintToString(n);
  // Deleting the conversation removed its stored messages too.
  EXPECT_TRUE(chat_->messages(started["session_id"]).empty());
  EXPECT_TRUE(chat_->process().wait_for_log("deleted during generation, stopping stream", 10s));
}

// The step's assistant message is committed while the model request starts. When that commit
// fails (here a deferred reference broken by a trigger, as a conversation deleted meanwhile
// fails it), the generation ends as it did when the commit came first: quietly, no retry, no
// stream error, and nothing of the answer is published.
// A step whose rows cannot be stored ends the generation before any delta, whether the store
// refuses them as they are written or at the commit; the prompt stays stored either way.
TEST_F(ChatFlow, FailedStepCommitEndsTheGenerationBeforeAnyDelta) {
  struct Case {
    const char* name;
    const char* session;
    const char* failure;  // what the trigger does when the step-start part is written
    std::vector<std::string> events;
  };
  // In "at the commit", the trigger inserts a value no session row has into a column whose
  // reference is deferred. The insert succeeds and the violation shows only at the commit, so only
  // step-start is published. In "as written", RAISE(ABORT) fails the part insert at once and the
  // step ends with agent-error.
  const std::vector<Case> cases = {
      {"at the commit",
       "01STEPCOMMITFAILS000000000",
       "INSERT INTO step_ref VALUES ('no such conversation')",
       {"step-start"}},
      {"as written",
       "01STEPWRITEFAILS0000000000",
       "SELECT RAISE(ABORT, 'step refused')",
       {"step-start", "agent-error"}},
  };
  for (const auto& c : cases) {
    const std::string sid = c.session;
    {
      // The backend may still be writing from its own start; wait for its lock.
      SQLite::Database db(chat_->db_path().string(), SQLite::OPEN_READWRITE, 10000);
      // The inner block closes the test's connection before prompting, so it holds no lock while
      // the backend works.
      db.exec(
          "CREATE TABLE step_ref (session_id VARCHAR REFERENCES session(id) DEFERRABLE INITIALLY "
          "DEFERRED)");
      // The WHEN clause limits the trigger to step-start parts, read from the part's JSON data, of
      // this case's fixed conversation id.
      db.exec("CREATE TRIGGER step_ref_breaks AFTER INSERT ON part WHEN NEW.session_id = '" + sid +
              "' AND json_extract(NEW.data, '$.type') = 'step-start' BEGIN " + c.failure + "; END");
    }
    svc_->push_chat(ChatScript().text("never ").text("shown").finish("stop"));
    auto started = chat_->prompt({{"text", "hi"}, {"session_id", sid}});
    auto events = chat_->all_events(started["stream_id"]);
    EXPECT_EQ(names(events), c.events) << c.name;
    auto msgs = chat_->messages(sid);
    // In both cases only the user message stays stored.
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    EXPECT_EQ(msgs[0].data["role"], "user") << c.name;
    {
      SQLite::Database db(chat_->db_path().string(), SQLite::OPEN_READWRITE, 10000);
      // The trigger and the table are dropped so that the next turn can commit.
      db.exec("DROP TRIGGER step_ref_breaks");
      db.exec("DROP TABLE step_ref");
    }
    // The conversation goes on once the commit can succeed.
    svc_->reset();
    svc_->set_models(listing());
    // The follow-up turn runs on a service reset and relisted as in SetUp, with one plain answer
    // queued.
    svc_->push_chat(ChatScript().text("fine").finish("stop"));
    events =
        chat_->all_events(chat_->prompt({{"text", "again"}, {"session_id", sid}})["stream_id"]);
    EXPECT_EQ(names(events),
              (std::vector<std::string>{"step-start", "text-delta", "step-finish", "done"}))
        << c.name;
    EXPECT_EQ(stored_text(chat_->messages(sid), "assistant"), "fine") << c.name;
  }
}

// An abort that arrives while the set-up waits for the store ends the generation before its
// first step: only the prompt stays.
TEST_F(ChatFlow, AbortDuringTheSetUpLeavesOnlyThePrompt) {
  const std::string sid = "01ABORTDURINGSETUP00000000";
  // The backend may still be writing from its own start; the lock is taken once that is done.
  SQLite::Database db(chat_->db_path().string(), SQLite::OPEN_READWRITE, 10000);
  // BEGIN IMMEDIATE takes the write lock at once, so the backend's set-up write waits behind it
  // until COMMIT; the abort lands during that wait.
  db.exec("BEGIN IMMEDIATE");  // the set-up's write waits behind this
  svc_->push_chat(ChatScript().text("never").finish("stop"));
  auto started = chat_->prompt({{"text", "hi"}, {"session_id", sid}});
  EXPECT_EQ(chat_->post("/api/chat/abort", {{"stream_id", started["stream_id"]}})["status"],
            "aborted");
  db.exec("COMMIT");
  auto events = chat_->all_events(started["stream_id"]);
  // Only done, with "aborted", is published: no step began.
  ASSERT_EQ(names(events), (std::vector<std::string>{"done"}));
  EXPECT_EQ(events[0].json()["finish_reason"], "aborted");
  auto msgs = chat_->messages(sid);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].data["role"], "user");
}

TEST_F(ChatFlow, DoomLoopAsksTheUserAndARefusalStopsTheStep) {
  // Three calls in a row with the same arguments; the second argument object is built by parsing
  // text, yet holds the same keys and values.
  json args = {{"b", 1}, {"a", "same"}};
  json reordered = json::parse(R"({"a": "same", "b": 1})");
  svc_->push_chat(tool_step("c1", "lookup_thing", args));
  svc_->push_chat(tool_step("c2", "lookup_thing", reordered));
  svc_->push_chat(tool_step("c3", "lookup_thing", args));
  auto started = chat_->prompt({{"text", "loop please"}});
  auto s = chat_->open(started["stream_id"]);
  // The third call is the one that raises the doom-loop question.
  auto upto = s->read_until("permission-request");
  ASSERT_TRUE(upto);
  auto ask = upto->back().json();
  EXPECT_EQ(ask["permission"], "doom_loop");
  EXPECT_EQ(ask["tool_call_id"], "c3");
  EXPECT_EQ(ask["message"], "Tool 'lookup_thing' called 3 times with identical arguments. Continue?");
  EXPECT_EQ(of_kind(*upto, "step-start").size(), 3u);
  // An unknown name runs the "invalid" tool: its failure reaches the model as a tool error.
  EXPECT_EQ(of_kind(*upto, "tool-call").at(0)["tool"], "invalid");
  // The first two calls failed as tool errors; the third was held for the question.
  EXPECT_EQ(of_kind(*upto, "tool-error").size(), 2u);

  // Answering "no" refuses, and the step stops with nothing more than done.
  EXPECT_EQ(chat_->post("/api/chat/respond",
                        {{"stream_id", started["stream_id"]}, {"call_id", ask["call_id"]}, {"response", "no"}})["status"],
            "submitted");
  std::vector<SseFrame> rest;
  while (auto f = s->next_event(60s))
    if (f->event != "heartbeat") rest.push_back(*f);
  EXPECT_EQ(names(rest), (std::vector<std::string>{"done"}));
  auto tools = parts_of(chat_->messages(started["session_id"]), "assistant");
  std::erase_if(tools, [](const json& p) { return p["type"] != "tool"; });
  // All three calls are stored as tool parts. The refused one is an error with its own output and
  // keeps the name the model used.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools.back()["state"]["status"], "error");
  EXPECT_EQ(tools.back()["state"]["output"], "Doom loop blocked by user");
  EXPECT_EQ(tools.back()["tool"], "lookup_thing");
}

// A write asks the user under the build agent; the answer decides.
struct AskCase {
  const char* name;
  json answer;
  bool granted;
};

// Each parameter pairs a test-name suffix, the JSON sent as the response, and whether the write is
// expected to happen.
class PermissionAnswers : public ChatFlow, public ::testing::WithParamInterface<AskCase> {};

TEST_P(PermissionAnswers, WriteAsksAndTheAnswerDecides) {
  const auto& c = GetParam();
  fixtures::TempDir dir;
  auto file = (dir.path() / "notes.txt").string();
  json args = {{"file_path", file}, {"content", "TOKEN=abc"}};
  // The model names the tool "Write", while the question, the stored part and the permission all
  // use "write".
  svc_->push_chat(tool_step("r1", "Write", args));
  svc_->push_chat(ChatScript().text("checked").finish("stop"));
  auto started = chat_->prompt({{"text", "read it"}});
  // D3: the job waits for its answer even though nobody has subscribed yet; the question is
  // read later from the replay.
  ASSERT_TRUE(svc_->wait_for_requests("/chat/completions", 1, 60s));
  auto s = chat_->open(started["stream_id"]);
  auto upto = s->read_until("permission-request");
  ASSERT_TRUE(upto);
  auto ask = upto->back().json();
  EXPECT_EQ(ask["permission"], "write");
  EXPECT_EQ(ask["tool_call_id"], "r1");
  // The question quotes the tool's arguments as args.dump() renders them.
  EXPECT_EQ(ask["message"], ("Allow tool 'write' with arguments: " + args.dump() + "?"));
  EXPECT_EQ(chat_->post("/api/chat/respond",
                        {{"stream_id", started["stream_id"]}, {"call_id", ask["call_id"]}, {"response", c.answer}})["status"],
            "submitted");
  std::vector<SseFrame> rest;
  while (auto f = s->next_event(60s))
    if (f->event != "heartbeat") rest.push_back(*f);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().event, "done");
  auto tools = parts_of(chat_->messages(started["session_id"]), "assistant");
  std::erase_if(tools, [](const json& p) { return p["type"] != "tool"; });
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["tool"], "write");
  EXPECT_EQ(tools[0]["call_id"], "r1");
  if (c.granted) {
    EXPECT_EQ(names(rest).at(0), "tool-call");
    EXPECT_EQ(of_kind(rest, "tool-result").size(), 1u);
    EXPECT_EQ(tools[0]["state"]["status"], "completed");
    std::ifstream in(file);
    // The whole file is read back and must hold exactly the written content.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "TOKEN=abc");
  } else {
    auto errors = of_kind(rest, "tool-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"], "User denied permission for: write");
    EXPECT_EQ(errors[0]["call_id"], "r1");
    EXPECT_EQ(tools[0]["state"]["status"], "error");
    EXPECT_EQ(tools[0]["state"]["output"], "Permission denied by user");
    EXPECT_FALSE(fs::exists(file));
  }
  // Either way the model saw the outcome in the next step.
  auto next = svc_->requests("/chat/completions").at(1).json_body()["messages"];
  EXPECT_EQ(next.back()["role"], "tool");
  EXPECT_EQ(next.back()["tool_call_id"], "r1");
}

// The strings "allow" and "Yes" (in any case), JSON true and the number 1 grant; "deny" and false
// refuse.
INSTANTIATE_TEST_SUITE_P(Answers, PermissionAnswers,
                         ::testing::Values(AskCase{"allow", "allow", true}, AskCase{"yes_any_case", "Yes", true},
                                           AskCase{"json_true", true, true}, AskCase{"number_one", 1, true},
                                           AskCase{"deny", "deny", false}, AskCase{"json_false", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatFlow, DeniedToolIsReportedWithoutAsking) {
  // The plan agent's rules deny writing.
  svc_->push_chat(tool_step("w1", "write", {{"file_path", "x.txt"}, {"content", "no"}}));
  svc_->push_chat(ChatScript().text("ok then").finish("stop"));
  auto started = chat_->prompt({{"text", "write"}, {"agent", "plan"}});
  auto events = chat_->all_events(started["stream_id"]);
  auto errors = of_kind(events, "tool-error");
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(names(events));
  EXPECT_EQ(errors[0]["error"], "Permission denied for tool: write");
  EXPECT_TRUE(of_kind(events, "permission-request").empty());
  auto tools = parts_of(chat_->messages(started["session_id"]), "assistant");
  std::erase_if(tools, [](const json& p) { return p["type"] != "tool"; });
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["state"]["output"], "Permission denied");
}

TEST_F(ChatFlow, StepCapRunsFiftyOneStepsWithTheNote) {
  // Each of the 51 scripts is a tool call with a different argument, so no doom loop is detected
  // and the step cap ends the generation.
  for (int i = 0; i < 51; ++i) svc_->push_chat(tool_step("t" + std::to_string(i), "probe", {{"n", i}}));
  auto started = chat_->prompt({{"text", "never stop"}});
  auto events = chat_->all_events(started["stream_id"]);
  EXPECT_EQ(of_kind(events, "step-start").size(), 51u);
  EXPECT_EQ(of_kind(events, "step-start").back()["step"], 51);
  EXPECT_EQ(names(events).back(), "done");
  auto msgs = chat_->messages(started["session_id"]);
  int notes = 0;
  for (const auto& m : msgs)
    if (m.data.value("system", false)) {
      ++notes;
      EXPECT_EQ(m.parts.at(0)["text"],
                "[System: You have reached the maximum number of steps. Stop using tools and provide a final "
                "summary of what you have accomplished and any remaining work.]");
    }
  EXPECT_EQ(notes, 1);
  // The cost and token totals sit on the last assistant message only.
  const Stored* last = nullptr;
  int with_cost = 0;
  for (const auto& m : msgs)
    if (m.data["role"] == "assistant") {
      last = &m;
      // contains() gives a bool that is added as 0 or 1, counting the messages that carry totals.
      with_cost += m.data.contains("tokens_accumulated");
    }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(with_cost, 1);
  // tokens_accumulated sums the input tokens over all 51 steps.
  EXPECT_EQ(last->data["tokens_accumulated"]["input"], 51 * 5);
}

TEST_F(ChatFlow, LengthFinishContinuesWithTheNextStep) {
  // A "length" finish does not end the generation: a second step follows, and the final reason is
  // "stop".
  svc_->push_chat(ChatScript().text("cut off").finish("length"));
  svc_->push_chat(ChatScript().text(" and done").finish("stop"));
  auto started = chat_->prompt({{"text", "long one"}});
  auto events = chat_->all_events(started["stream_id"]);
  EXPECT_EQ(names(events), (std::vector<std::string>{"step-start", "text-delta", "step-finish", "step-start",
                                                     "text-delta", "step-finish", "done"}));
  EXPECT_EQ(of_kind(events, "step-finish").at(0)["reason"], "length");
  EXPECT_EQ(of_kind(events, "done").at(0)["finish_reason"], "stop");
  // The first step's end was stored before the second step read its history.
  auto reqs = svc_->requests("/chat/completions");
  ASSERT_GE(reqs.size(), 2u);
  auto second = reqs[1].json_body()["messages"];
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second.back()["role"], "assistant");
  EXPECT_EQ(second.back()["content"], "cut off");
  // Each step's message holds its start, its text and its end.
  std::vector<std::pair<std::string, std::string>> replies;
  // For each assistant message, the part types are joined with commas, and the reason is taken
  // from its step-finish part.
  for (const auto& m : chat_->messages(started["session_id"])) {
    if (m.data["role"] != "assistant") continue;
    std::string kinds, reason;
    for (const auto& p : m.parts) {
      kinds += (kinds.empty() ? "" : ",") + p["type"].get<std::string>();
      if (p["type"] == "step-finish") reason = p["reason"];
    }
    replies.emplace_back(kinds, reason);
  }
  EXPECT_EQ(replies, (std::vector<std::pair<std::string, std::string>>{
                         {"step-start,text,step-finish", "length"}, {"step-start,text,step-finish", "stop"}}));
}

TEST_F(ChatFlow, CompactionRunsWhenUsageNearsTheLimit) {
  // A step that used 31000 of acme/small's usable 30768 tokens asks for compaction.
  svc_->push_chat(ChatScript().text("big answer").finish("stop").usage(30990, 10));
  svc_->push_chat(ChatScript().text("Summary of the talk.").finish("stop"));
  // The second script is the summary; the third answers the step that follows compaction.
  svc_->push_chat(ChatScript().text("after compaction").finish("stop").usage(50, 5));
  auto started = chat_->prompt({{"text", "fill it"}, {"model", "acme/small"}});
  auto events = chat_->all_events(started["stream_id"]);
  auto n = names(events);
  EXPECT_NE(std::find(n.begin(), n.end(), "compaction-start"), n.end()) << ::testing::PrintToString(n);
  EXPECT_NE(std::find(n.begin(), n.end(), "compacted"), n.end());
  EXPECT_EQ(of_kind(events, "step-start").size(), 2u);
  EXPECT_EQ(n.back(), "done");
  // The next step's history starts from the summary.
  auto reqs = svc_->requests("/chat/completions");
  ASSERT_GE(reqs.size(), 3u);
  // Request 2 is the step after the summary; its messages are dumped as text so the summary can be
  // searched for.
  auto msgs = reqs[2].json_body()["messages"].dump();
  EXPECT_NE(msgs.find("Summary of the talk."), std::string::npos) << msgs;
}

TEST_F(ChatFlow, EditOfTheFirstMessageRegeneratesFromIt) {
  svc_->push_chat(ChatScript().text("one").finish("stop"));
  // The second script is the title, which is kept through the edit.
  svc_->push_chat(ChatScript().text("Kept title").finish("stop"));
  auto a = chat_->prompt({{"text", "original"}});
  chat_->all_events(a["stream_id"]);
  svc_->push_chat(ChatScript().text("two").finish("stop"));
  auto b = chat_->prompt({{"text", "follow-up"}, {"session_id", a["session_id"]}});
  chat_->all_events(b["stream_id"]);
  std::string sid = a["session_id"];
  auto before = chat_->messages(sid);
  ASSERT_EQ(before.size(), 4u);

  svc_->push_chat(ChatScript().text("regenerated").finish("stop"));
  // Editing the first user message keeps its id, drops everything after it and starts a new
  // stream.
  auto e = chat_->post("/api/chat/edit",
                       {{"session_id", sid}, {"message_id", before[0].id}, {"text", "edited"}, {"model", kModel}});
  EXPECT_EQ(e["session_id"], sid);
  EXPECT_NE(e["stream_id"], a["stream_id"]);
  auto events = chat_->all_events(e["stream_id"]);
  EXPECT_EQ(names(events).back(), "done");
  auto after = chat_->messages(sid);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(stored_text(after, "user"), "edited");
  EXPECT_EQ(stored_text(after, "assistant"), "regenerated");
  EXPECT_EQ(chat_->title(sid), "Kept title");
  auto last = svc_->requests("/chat/completions").back().json_body()["messages"];
  // The model's request after the edit holds two messages, the second being the edited prompt.
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[1]["content"], "edited");

  // An edit that cannot be applied starts nothing.
  auto bad = chat_->client().post_json("/api/chat/edit",
                                       {{"session_id", sid}, {"message_id", "missing"}, {"text", "x"}});
  // An unknown message id answers 500 and leaves the conversation as it was.
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(chat_->messages(sid).size(), 2u);
}

TEST_F(ChatFlow, BodiesThatDoNotFitAre422) {
  // Missing text, wrong types and missing required fields all answer 422 on each chat route.
  auto c = chat_->client();
  EXPECT_EQ(c.post_json("/api/chat/prompt", json::object()).status, 422);
  EXPECT_EQ(c.post_json("/api/chat/prompt", {{"text", 5}}).status, 422);
  EXPECT_EQ(c.post_json("/api/chat/prompt", {{"text", "x"}, {"attachments", "no"}}).status, 422);
  EXPECT_EQ(c.post_json("/api/chat/edit", {{"text", "x"}}).status, 422);
  EXPECT_EQ(c.post_json("/api/chat/abort", json::object()).status, 422);
  EXPECT_EQ(c.post_json("/api/chat/respond", {{"stream_id", "s"}, {"call_id", "c"}}).status, 422);
}

TEST_F(ChatFlow, TwentyFirstGenerationWaitsForAPermit) {
  // Twenty answers that hang; the 21st generation (and every title) gets the short default.
  for (int i = 0; i < 20; ++i) svc_->push_chat(ChatScript().text("busy").pause(120s).finish("stop"));
  std::vector<json> started;
  // Twenty-one prompts are started; the first twenty requests take the hanging scripts.
  for (int i = 0; i < 21; ++i) started.push_back(chat_->prompt({{"text", "p" + std::to_string(i)}}));
  ASSERT_TRUE(svc_->wait_for_requests("/chat/completions", 20, 60s))
      << chat_->client().get("/api/chat/active").body;

  // All 21 jobs are listed, in the order they were started, though only 20 are running.
  auto active = chat_->client().get("/api/chat/active").json();
  ASSERT_EQ(active.size(), 21u);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(active[i]["stream_id"], started[i]["stream_id"]);

  // The 21st has not started: its job exists but it published nothing.
  auto last = chat_->open(started[20]["stream_id"]);
  // Within 2 s the waiting stream publishes nothing other than heartbeats, and the service has
  // seen exactly 20 chat requests.
  auto first_event = last->next_event(2s);
  EXPECT_FALSE(first_event && first_event->event != "heartbeat");
  EXPECT_EQ(svc_->requests("/chat/completions").size(), 20u);

  // One generation ends: the waiting one gets its permit and starts.
  chat_->post("/api/chat/abort", {{"stream_id", started[0]["stream_id"]}});
  // Aborting one running generation frees a permit, and the waiting one starts its first step.
  auto step = last->read_until("step-start", 60s);
  ASSERT_TRUE(step);
  for (int i = 1; i < 21; ++i) chat_->post("/api/chat/abort", {{"stream_id", started[i]["stream_id"]}});
  EXPECT_TRUE(last->read_until("done", 60s));
  // Once all generations are aborted, the active list empties.
  EXPECT_TRUE(fixtures::eventually([&] { return chat_->client().get("/api/chat/active").json().empty(); }));
}

TEST(ChatProxy, UnauthorizedStreamRefreshesTheTokenAndRetries) {
  ModelService svc;
  svc.set_models(listing());
  // At start-up the service accepts "old-access"; the swap below makes the first chat request fail
  // with 401.
  svc.set_accepted_tokens({"old-access"});
  Chat chat(svc, {{"VELMORA_PROXY_URL", svc.url()},
                  {"VELMORA_PROXY_TOKEN", "old-access"},
                  {"VELMORA_PROXY_REFRESH_TOKEN", "refresh-1"}});
  // The token is now refused; the refresh hands out a new one.
  svc.set_accepted_tokens({"new-access"});
  // The refresh answer hands out a new access token and a new refresh token.
  svc.push_answer("/api/auth/refresh", {200, {{"access_token", "new-access"}, {"refresh_token", "refresh-2"}}});
  svc.push_chat(ChatScript().text("via proxy").finish("stop"));

  auto started = chat.prompt({{"text", "hi"}});
  auto events = chat.all_events(started["stream_id"]);
  EXPECT_EQ(names(events), (std::vector<std::string>{"step-start", "text-delta", "step-finish", "done"}));
  auto chats = svc.requests("/chat/completions");
  ASSERT_GE(chats.size(), 2u);
  // The same chat request is sent twice, first with the old bearer and then with the new one.
  // Exactly one refresh was made, carrying the original refresh token.
  EXPECT_EQ(chats[0].bearer(), "old-access");
  EXPECT_EQ(chats[1].bearer(), "new-access");
  ASSERT_EQ(svc.requests("/api/auth/refresh").size(), 1u);
  EXPECT_EQ(svc.requests("/api/auth/refresh")[0].json_body()["refresh_token"], "refresh-1");
  EXPECT_TRUE(chat.process().wait_for_log("Proxy token refreshed after 401, retrying stream", 10s));
}

// Routes, providers and tools share the one settings record: an account connected through its
// route after start-up is what the web search tool signs its requests with.
TEST(SharedSettings, AccountConnectedAfterStartIsUsedByWebSearch) {
  ModelService svc;
  svc.set_models(listing());
  // The service accepts both the model key and the account token.
  svc.set_accepted_tokens({"sk-or-test-key-0000", "acc-1"});
  Chat chat(svc);
  // The account is connected through its route after start-up, with no restart afterwards.
  auto connect = chat.client().post_json("/api/config/velmora-account", {{"proxy_url", svc.url()}, {"token", "acc-1"}});
  ASSERT_EQ(connect.status, 200) << connect.body;

  svc.set_search_results(json::array({{{"title", "Found"}, {"link", "https://a.example/1"}, {"snippet", "one"}}}));
  svc.push_chat(tool_step("s1", "web_search", {{"query", "velmora"}}));
  svc.push_chat(ChatScript().text("searched").finish("stop"));
  auto started = chat.prompt({{"text", "look it up"}});
  auto events = chat.all_events(started["stream_id"]);
  ASSERT_EQ(of_kind(events, "tool-result").size(), 1u);
  auto searches = svc.requests("/api/search");
  ASSERT_EQ(searches.size(), 1u);
  // The search request is signed with the account token, and its query is the tool's argument.
  EXPECT_EQ(searches[0].bearer().value_or(""), "acc-1");
  EXPECT_EQ(searches[0].json_body()["q"], "velmora");
}

}  // namespace
