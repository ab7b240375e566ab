// question, todo, plan and submit_plan with a real generation job, its events and answers.
#include "domain/agent/agent.hpp"
#include "engine/conversation/todo_store.hpp"
#include "infra/storage/database.hpp"
#include "infra/storage/repository.hpp"
#include "engine/streaming/generation_job.hpp"
#include "domain/tool/builtin/plan.hpp"
#include "domain/tool/builtin/question.hpp"
#include "domain/tool/builtin/todo.hpp"
#include "common/spawn_logged.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace velmora {
namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives every test a distinct AgentInfo with only its name filled in; the plan tests below rely on
// that name alone to decide whether the tool is already in plan mode.
std::shared_ptr<const AgentInfo> agent_named(const std::string& name) {
  auto a = std::make_shared<AgentInfo>();
  a->name = name;
  return a;
}

// One tool call on a real job; `answer` (when set) is submitted once the tool waits for it.
struct Call {
  // A fresh job per Call keeps events, pending waits and kept answers from one case out of the
  // next; the fixed stream and session ids let the expected event payloads name "sess-1".
  std::shared_ptr<GenerationJob> job = std::make_shared<GenerationJob>("stream-1", "sess-1");
  ToolContext ctx;
  // Wires the context to this job: the job is the user channel and its abort event is the
  // context's, so a waiting tool is woken by job->submit_response or job->abort; with interactive
  // false the tools treat no client as connected and return without waiting.
  Call(bool interactive) {
    job->interactive = interactive;
    ctx.session_id = "sess-1";
    ctx.call_id = "call-1";
    ctx.user_channel = job;
    ctx.abort_event = job->abort_event;
    ctx.agent = agent_named("build");
    // The publisher holds only a weak pointer, so the context does not keep the job alive, and an
    // event published after the job is gone is dropped instead of reaching a destroyed object.
    std::weak_ptr<GenerationJob> weak = job;
    ctx.publish_fn = [weak](const std::string& event, nlohmann::ordered_json data) {
      if (auto j = weak.lock()) j->publish(event, std::move(data));
    };
  }

  // What the helper coroutine in run does once the tool waits: submit `answer`, abort the job, or
  // nothing, in which case the tool must end by itself, through no client or its own timeout.
  enum class Then { answer, abort, nothing };
  // Runs the tool to completion on a private io_context; use_future turns the coroutine's
  // ToolResult into a future, and fut.get() rethrows anything the tool threw.
  ToolResult run(ToolDefinition& tool, json args, Then then = Then::nothing, json answer = nullptr) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, tool(std::move(args), ctx), asio::use_future);
    // Pass answer or abort only for a tool that will wait: the loop below polls until a call id is
    // pending, so with a tool that never waits it would poll forever and io.run would not return.
    if (then != Then::nothing) {
      velmora::spawn_logged(
          io, "answerer",
          [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io);
            // Polling every 5 ms until the job reports a pending call makes the answer or abort
            // reach the tool while it is actually waiting, not before the wait starts.
            while (job->pending_call_ids().empty()) {
              t.expires_after(5ms);
              co_await t.async_wait(asio::use_awaitable);
            }
            if (then == Then::answer)
              job->submit_response("call-1", answer);
            else
              job->abort();
          });
    }
    // Returns only once both the tool and the answerer have finished, which matters because the
    // answerer captures this Call and the locals by reference.
    io.run();
    return fut.get();
  }

  // The data of the published events of that name.
  std::vector<json> events(const std::string& name) const {
    // Collects, in publication order, the data of every event with the given name; converting to
    // json lets the comparisons below ignore the order of keys.
    std::vector<json> out;
    for (const auto& e : job->events())
      if (e->event.event == name) out.push_back(json(e->event.data));
    return out;
  }
};

// Covers the single "question" form and the "questions" list form, both with no client connected
// and with an answer submitted.
TEST(QuestionTool, SingleAndMultiMode) {
  QuestionTool tool;
  {  // No client: the event still goes out and the call returns at once.
    // No client: run gets no Then, since the tool publishes its event and returns at once without
    // waiting.
    Call c(false);
    auto r = c.run(tool, {{"question", "Which colour?"}, {"options", {"red", "blue"}}});
    EXPECT_EQ(r.output, "[No user connected] Question asked: Which colour?");
    EXPECT_EQ(*r.title, "Question (no listener)");
    EXPECT_EQ(r.metadata, json({{"question", "Which colour?"}, {"options", {"red", "blue"}}}));
    auto ev = c.events("question");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], json({{"call_id", "call-1"}, {"session_id", "sess-1"}, {"question", "Which colour?"},
                           {"options", {"red", "blue"}}}));
  }
  {
    // With a client, a plain string answer comes back verbatim as the output and is echoed in the
    // title.
    Call c(true);
    auto r = c.run(tool, {{"question", "Which colour?"}}, Call::Then::answer, "blue, please");
    ASSERT_TRUE(r.success()) << *r.error;
    EXPECT_EQ(r.output, "blue, please");
    EXPECT_EQ(*r.title, "User answered: blue, please");
    EXPECT_EQ(r.metadata, json({{"question", "Which colour?"}, {"answer", "blue, please"}}));
  }

  // Two questions, the second allowing several choices; the same list is sent in every case below
  // and must come back untouched in both the metadata and the event.
  json questions = json::array({{{"question", "Database?"}, {"header", "DB"},
                                 {"options", {{{"label", "SQLite"}}, {{"label", "Postgres"}}}}},
                                {{"question", "Tests?"}, {"header", "Tests"},
                                 {"options", {{{"label", "yes"}}, {{"label", "no"}}}}, {"multiSelect", true}}});
  // An object answer is written as Q/A pairs in the order its text gives, so "Tests?" comes first
  // even though it sorts after "Database?"; arrays are printed as compact JSON and the title
  // counts the pairs (2). Plain text and a JSON list text count as one answer, a cancel marker is
  // formatted like any other pair, and an object value is printed compactly and counted by its
  // keys.
  struct Case {
    std::string name;
    json answer;
    std::string output, title;
  } cases[] = {
      {"object text", R"({"Tests?": ["unit", "e2e"], "Database?": "SQLite"})",
       "Q: Tests?\nA: [\"unit\",\"e2e\"]\nQ: Database?\nA: SQLite", "User answered 2 questions"},
      {"one pair", R"({"Database?": "SQLite"})", "Q: Database?\nA: SQLite", "User answered 1 questions"},
      {"cancel card", R"({"__cancelled__": "true"})", "Q: __cancelled__\nA: true", "User answered 1 questions"},
      {"plain text", "just use sqlite", "just use sqlite", "User answered 1 questions"},
      {"json list text", "[1, 2]", "[1, 2]", "User answered 1 questions"},
      {"object value", {{"a", 1}, {"b", 2}}, R"({"a":1,"b":2})", "User answered 2 questions"},
  };
  // A new Call per case, so each job holds exactly one question event to check.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Call c(true);
    auto r = c.run(tool, {{"questions", questions}}, Call::Then::answer, k.answer);
    ASSERT_TRUE(r.success()) << *r.error;
    EXPECT_EQ(r.output, k.output);
    EXPECT_EQ(*r.title, k.title);
    EXPECT_EQ(r.metadata["questions"], questions);
    auto ev = c.events("question");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["questions"], questions);
    // The multi-question event carries the whole list and no single "question" field.
    EXPECT_FALSE(ev[0].contains("question"));
  }
  // No client with several questions: the output counts them instead of quoting them.
  Call c(false);
  auto r = c.run(tool, {{"questions", questions}});
  EXPECT_EQ(r.output, "[No user connected] [Multi-question] 2 questions");
}

TEST(QuestionTool, TimeOutAndAbortEndTheWait) {
  // A 50 ms limit lets the timeout fire quickly; the expected output still names the five-minute
  // default limit (300 s).
  QuestionTool quick(50ms);
  {
    Call c(true);
    auto r = c.run(quick, {{"question", "Still there?"}});
    EXPECT_EQ(r.error.value_or(""), "Question timed out — no response from user");
    EXPECT_EQ(r.output, "(user did not respond within 5 minutes)");
    // After a timeout the job must no longer report that it is waiting, or later answers would go
    // to a dead wait.
    EXPECT_FALSE(c.job->waiting_for_response());
    // An answer after the wait is kept for a later wait on the same call id.
    c.job->submit_response("call-1", "late");
    // The late answer has no waiter, so the job keeps it and counts it as an early answer for the
    // same call id.
    EXPECT_EQ(c.job->early_answer_count(), 1u);
  }
  {
    QuestionTool tool;  // 300 s: only the abort can end it within the test
    Call c(true);
    // The default limit is far longer than the test runs, so only the answerer's abort, sent once
    // the call is pending, can end this wait.
    auto r = c.run(tool, {{"question", "Still there?"}}, Call::Then::abort);
    ASSERT_FALSE(r.success());
    EXPECT_NE(r.error->find("aborted"), std::string::npos);
    EXPECT_FALSE(c.job->waiting_for_response());
  }
}

class TodoToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-todo-" + std::to_string(::getpid()));
    // Removes any folder left behind by an earlier run with the same process id, so no old rows
    // survive into this test.
    fs::remove_all(dir_);
    db_ = storage::Database::open_path(dir_ / "t.db");
    db_->create_all();
    db_->transaction_sync([](SQLite::Database& c) {
      storage::create(c, "session", {{"id", "sess-1"}});
      storage::create(c, "session", {{"id", "other"}});
      storage::create(c, "todo", {{"id", "keep"}, {"session_id", "other"}, {"content", "x"}});
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<json> rows(const std::string& session) {
    storage::GetAllOptions o;
    o.conditions = {{"session_id", "=", session}};
    o.order = {{"position", false}};
    return db_->transaction_sync([&](SQLite::Database& c) { return storage::get_all(c, "todo", o); });
  }

  fs::path dir_;
  asio::io_context io_;
  std::shared_ptr<storage::Database> db_;
};

TEST_F(TodoToolTest, ListReplacedAndCounted) {
  TodoTool tool;
  Call c(false);
  // Only this Call gets a store; the `bare` Call at the end has none.
  c.ctx.todos = std::make_shared<DatabaseTodoStore>(db_);
  json three = json::array({{{"content", "Read"}, {"status", "completed"}, {"activeForm", "Reading"}},
                            {{"content", "Write"}, {"status", "in_progress"}, {"activeForm", "Writing"}},
                            {{"content", "Test"}, {"status", "pending"}}});
  auto r = c.run(tool, {{"todos", three}});
  ASSERT_TRUE(r.success()) << *r.error;
  // One completed, one in progress and one pending out of three gives "1/3 done, 1 in progress, 1
  // pending".
  EXPECT_EQ(r.output, "Todo list updated: 1/3 done, 1 in progress, 1 pending");
  EXPECT_EQ(*r.title, "Todo list");
  EXPECT_EQ(r.metadata, json({{"todos", three}}));
  auto stored = rows("sess-1");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1]["content"], "Write");
  EXPECT_EQ(stored[1]["status"], "in_progress");
  // activeForm is stored as active_form; an item without one is stored with an empty string, and
  // position is the item's zero-based index in the list.
  EXPECT_EQ(stored[1]["active_form"], "Writing");
  EXPECT_EQ(stored[2]["active_form"], "");
  EXPECT_EQ(stored[2]["position"], 2);

  json done = three;
  for (auto& t : done) t["status"] = "completed";
  r = c.run(tool, {{"todos", done}});
  // With every item completed, the zero in-progress and pending counts are left out of the
  // summary.
  EXPECT_EQ(r.output, "Todo list updated: 3/3 done");
  EXPECT_EQ(rows("sess-1").size(), 3u);

  // Items that are not objects fail the call and leave the stored list as it was.
  r = c.run(tool, {{"todos", json::array({{{"content", "a"}, {"status", "pending"}}, "oops"})}});
  EXPECT_FALSE(r.success());
  EXPECT_EQ(rows("sess-1").size(), 3u);

  // An empty list deletes all of this session's rows and reports "0/0 done".
  r = c.run(tool, {{"todos", json::array()}});
  EXPECT_EQ(r.output, "Todo list updated: 0/0 done");
  EXPECT_TRUE(rows("sess-1").empty());
  EXPECT_EQ(rows("other").size(), 1u);  // other sessions keep theirs

  // Without a database the list is still reported.
  Call bare(false);
  r = bare.run(tool, {{"todos", three}});
  EXPECT_EQ(r.output, "Todo list updated: 1/3 done, 1 in progress, 1 pending");
}

// The current agent's name decides the outcome: "enter" from build and "exit" from plan succeed
// and name the target agent in metadata "switch_agent"; the other two combinations fail with a
// fixed message.
TEST(PlanTool, EnterAndExit) {
  PlanTool tool;
  struct Case {
    std::string agent, command;
    std::optional<std::string> error, switch_to;
  } cases[] = {
      {"build", "enter", std::nullopt, "plan"},
      {"plan", "enter", "Already in plan mode.", std::nullopt},
      {"plan", "exit", std::nullopt, "build"},
      {"build", "exit", "Not in plan mode.", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.agent + " " + k.command);
    Call c(false);
    c.ctx.agent = agent_named(k.agent);
    auto r = c.run(tool, {{"command", k.command}});
    // Compared as optionals, so a successful case must carry no error at all.
    EXPECT_EQ(r.error, k.error);
    if (k.switch_to) EXPECT_EQ(r.metadata["switch_agent"], *k.switch_to);
  }
  // The Call's default agent is "build", so this "enter" succeeds and its full output text is
  // checked.
  Call c(false);
  auto r = c.run(tool, {{"command", "enter"}});
  EXPECT_EQ(r.output,
            "Switched to plan mode. You now have read-only access for analysis and planning. Use "
            "plan(command='exit') to return to build mode when ready to implement.");
}

// Runs in a temporary working folder: plan files go to data/plans below it.
class SubmitPlanTest : public ::testing::Test {
 protected:
  // Plan files are written under the relative path data/plans, so each test switches the process's
  // working folder to a fresh temporary one; TearDown switches back before deleting it so the
  // process is not left in a removed folder.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("velmora-plan-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Reads a whole file in binary mode so its bytes compare exactly, line ends included.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path old_, dir_;
};

TEST_F(SubmitPlanTest, ReviewOutcomes) {
  const json args = {{"title", "Add login"}, {"plan", "1. Edit `src/a.ts`\n2. Test"}, {"files_to_modify", {"src/a.ts"}}};
  const std::string plan = "1. Edit `src/a.ts`\n2. Test";
  // Each case holds the review answer and the expected output and title; `extra` holds the
  // metadata keys that this outcome adds to the fields common to all outcomes.
  struct Case {
    std::string name;
    json answer;
    std::string output, title;
    json extra;
  } cases[] = {
      {"accept", R"({"action": "accept"})",
       "Plan accepted by user (mode: auto). Switch to build mode and implement the plan:\n\n" + plan,
       "Plan accepted: Add login", {{"switch_agent", "build"}, {"plan_accepted", true}, {"build_mode", "auto"}}},
      {"accept ask", R"({"action": "accept", "mode": "ask"})",
       "Plan accepted by user (mode: ask). Switch to build mode and implement the plan:\n\n" + plan,
       "Plan accepted: Add login", {{"switch_agent", "build"}, {"plan_accepted", true}, {"build_mode", "ask"}}},
      {"no action", json::object(), "Plan accepted by user (mode: auto). Switch to build mode and implement the plan:\n\n" + plan,
       "Plan accepted: Add login", {{"switch_agent", "build"}, {"plan_accepted", true}, {"build_mode", "auto"}}},
      {"stop", R"({"action": "stop"})",
       "User chose to stop and review the plan independently. The plan is saved for their review. Do not "
       "continue — wait for the user's next message.",
       "Plan saved: Add login", {{"plan_stopped", true}}},
      {"revise", R"({"action": "revise", "feedback": "Add tests first"})",
       "User requested revisions to the plan.\nFeedback: Add tests first\n\nRevise your plan based on this "
       "feedback and call submit_plan again.",
       "Plan revision requested", {{"plan_revised", true}, {"feedback", "Add tests first"}}},
      {"text", "looks odd", "User response: looks odd\n\nRevise your plan and call submit_plan again.",
       "Plan response received", json::object()},
  };
  // The "no action" case shows that an empty object is taken as accept in "auto" mode; a plain
  // text answer that is not an object gives a generic response and adds no metadata keys.
  SubmitPlanTool tool;
  std::set<std::string> paths;
  // Every run writes a new plan file before publishing its review event, even though the title is
  // the same each time.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Call c(true);
    auto r = c.run(tool, args, Call::Then::answer, k.answer);
    ASSERT_TRUE(r.success()) << *r.error;
    EXPECT_EQ(r.output, k.output);
    EXPECT_EQ(*r.title, k.title);
    std::string path = r.metadata.value("plan_path", "");
    // rfind with position 0 tests for a prefix: the path is relative and lies under data/plans/.
    EXPECT_EQ(path.rfind("data/plans/", 0), 0u) << path;
    // The file holds "# " plus the title, a blank line, then the plan text as given.
    EXPECT_EQ(read(path), "# Add login\n\n" + plan);
    paths.insert(path);
    json want = {{"title", "Add login"}, {"plan", plan}, {"plan_path", path}, {"files_to_modify", {"src/a.ts"}}};
    // update merges the outcome's own keys over the common fields, giving the full metadata
    // expected.
    want.update(k.extra);
    EXPECT_EQ(r.metadata, want);
    auto ev = c.events("plan-review");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], json({{"call_id", "call-1"}, {"title", "Add login"}, {"plan", plan}, {"plan_path", path},
                           {"files_to_modify", {"src/a.ts"}}, {"session_id", "sess-1"}}));
  }
  // Six runs with one title produced six distinct paths, so a file name depends on more than the
  // title.
  EXPECT_EQ(paths.size(), std::size(cases));  // same title, different files

  // No client: the plan is saved and reported without a review wait.
  Call unattended(false);
  auto r = unattended.run(tool, args);
  EXPECT_EQ(r.output, "[No user connected] Plan submitted: Add login");
  EXPECT_EQ(*r.title, "Plan: Add login");

  // A 50 ms limit makes the review time out quickly; the output names the ten-minute default, and
  // the metadata still carries the title.
  SubmitPlanTool quick(50ms);
  Call waiting(true);
  r = waiting.run(quick, args);
  EXPECT_EQ(r.error.value_or(""), "Plan review timed out — no response from user");
  EXPECT_EQ(r.output, "(user did not respond within 10 minutes)");
  EXPECT_EQ(r.metadata["title"], "Add login");

  // A folder that cannot be written fails the call and publishes nothing.
  fs::remove_all("data");
  { std::ofstream("data") << "a file in the way"; }
  // A regular file named "data" now stands where the plans folder must go, so saving fails, and
  // the test checks that the failure comes before any review event is published.
  Call blocked(true);
  r = blocked.run(tool, args);
  EXPECT_FALSE(r.success());
  EXPECT_TRUE(blocked.events("plan-review").empty());
}

// Checks that concurrent writers never receive the same file name, and that a folder already
// holding every plain name still yields a new one.
TEST_F(SubmitPlanTest, NamesAreExclusiveAndNeverRunOut) {
  // Many writers at once never share a name.
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> names;
  // Four threads each write 100 plans into the same folder; 400 distinct names means no two writes
  // shared a file.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto p = write_plan_file("plans", "x");
        std::lock_guard lock(mu);
        names.insert(p.filename().string());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(names.size(), 400u);

  // Every plain name taken: the next plan gets a suffixed name instead of waiting forever.
  fs::create_directories("full");
  // Creates an empty .md file for each of the 24 × 24 × 24 = 13,824 adjective-verb-noun
  // combinations listed; with all of them present the next write must still return, using a name
  // with a "-2.md" suffix.
  const char* adjectives[] = {"calm", "bold", "warm", "cool", "swift", "keen", "pale", "bright", "wild", "soft", "deep", "clear",
                              "quiet", "gentle", "vivid", "subtle", "steady", "crisp", "light", "sharp", "smooth", "fresh", "silent", "rapid"};
  const char* verbs[] = {"rising", "flowing", "drifting", "glowing", "spinning", "racing", "diving", "soaring",
                         "dancing", "weaving", "blazing", "sailing", "chasing", "orbiting", "rolling", "winding",
                         "climbing", "floating", "sparking", "humming", "fading", "rushing", "pulsing", "turning"};
  const char* nouns[] = {"falcon", "river", "ember", "crystal", "whisper", "thunder", "shadow", "breeze",
                         "comet", "nebula", "meadow", "glacier", "phoenix", "quokka", "cedar", "prism",
                         "beacon", "harbor", "canyon", "aurora", "pebble", "lantern", "sparrow", "summit"};
  for (auto a : adjectives)
    for (auto v : verbs)
      for (auto n : nouns) std::ofstream(fs::path("full") / (std::string(a) + "-" + v + "-" + n + ".md"));
  auto p = write_plan_file("full", "last");
  EXPECT_NE(p.filename().string().find("-2.md"), std::string::npos) << p;
  // The content written is exactly the string passed in.
  EXPECT_EQ(read(p), "last");
}

}  // namespace
}  // namespace velmora
