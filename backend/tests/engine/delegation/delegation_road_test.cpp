// Sub-agents, artifacts and workspace search on the chat road: the real backend with the scripted
// model service, answers sent through POST /api/chat/respond, results read from the stored parts.
#include "fixtures/eventually.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/chat_road.hpp"
#include "fixtures/files.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/model_service.hpp"
#include "fixtures/tool_runner.hpp"
#include "engine/generation/task_tool.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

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

// Keeps only the session's assistant parts whose type is "tool", in stored order. When `tool` is
// non-empty it also keeps only parts for that tool name, so an empty name returns every tool part.
std::vector<json> tool_parts(const Chat& chat, const std::string& session, const std::string& tool = "") {
  auto parts = parts_of(chat.messages(session), "assistant");
  std::erase_if(parts, [&](const json& p) { return p["type"] != "tool" || (!tool.empty() && p["tool"] != tool); });
  return parts;
}

// Reads the session row straight from the backend's SQLite file, read-only and with a 10000 ms
// busy timeout, so the query can wait while the running backend holds a write lock. An unknown id
// and a top-level session with a NULL parent_id both return nullopt.
std::optional<std::string> parent_of(const Chat& chat, const std::string& session) {
  SQLite::Database db(chat.db_path().string(), SQLite::OPEN_READONLY, 10000);
  SQLite::Statement q(db, "SELECT parent_id FROM session WHERE id = ?");
  q.bind(1, session);
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
}

// The first turn's title comes from one more model request after "done"; scripts queued before it
// is made would be taken by it.
void wait_titled(const Chat& chat, const std::string& session) {
  // A session with no title at all counts as untitled, the same as one still titled "New Session".
  ASSERT_TRUE(fixtures::eventually([&] { return chat.title(session).value_or("New Session") != "New Session"; }));
}

// Reads until the stream ends, allowing up to 120 s per event. This lets the generation finish, so
// the stored parts are final before the test reads them.
void drain(fixtures::SseStream& s) {
  while (s.next_event(120s)) {
  }
}

// The child's user message is the prompt "Do: " + description, which the resume check relies on. A
// task_id is sent only when non-empty, and leaving it out asks for a new child.
json task_args(const std::string& description, const std::string& agent = "general", const std::string& task_id = "") {
  json a = {{"description", description}, {"prompt", "Do: " + description}, {"agent", agent}};
  if (!task_id.empty()) a["task_id"] = task_id;
  return a;
}

// The tool is built with empty arguments, so it has no app services. The cases show the order of
// the checks. The depth check comes before the service check, because valid arguments at depth 3
// give the depth error. Argument validation also precedes the service check, because an unknown
// agent at depth 0 gives the validation error. Only valid arguments below the limit reach "missing
// app state".
TEST(SubAgents, RefusalsComeBackAsToolErrors) {
  struct Case {
    const char* what;
    json args;
    int depth;
    std::string error;
  } cases[] = {
      {"too deep", task_args("Deeper"), 3,
       "Maximum subtask nesting depth (3) exceeded. Complete the current task directly instead of delegating further."},
      {"unknown agent", task_args("Odd", "wizard"), 0,
       "Invalid arguments for task: Parameter 'agent': must be one of ['explore', 'general'], got 'wizard'"},
      {"no services", task_args("Alone"), 2, "SubAgent not available: missing app state"},
  };
  generation::TaskTool tool({}, {});
  for (auto& c : cases) {
    ToolContext ctx;
    ctx.depth = c.depth;
    auto r = velmora::testing::run_tool(tool, c.args, std::nullopt, &ctx);
    // A missing error compares as the empty string, so a call that unexpectedly succeeds fails
    // with a readable diff.
    EXPECT_EQ(r.error.value_or(""), c.error) << c.what;
  }
}

TEST(SubAgents, AskThroughTheCallersStreamAndResume) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);

  // The general sub-agent runs a command, which needs the user's consent.
  svc.push_chat(tool_step("t1", "task", task_args("Say hello")));
  svc.push_chat(tool_step("b1", "bash", {{"command", "echo hello-from-child"}}));
  svc.push_chat(ChatScript().text("The command said ").text("hello.").finish("stop"));
  svc.push_chat(ChatScript().text("parent done").finish("stop"));
  auto started = chat.prompt({{"text", "delegate"}});
  std::string stream = started["stream_id"], parent = started["session_id"];
  auto s = chat.open(stream);
  // The result holds every event up to and including the first permission request, so back() is
  // the request itself.
  auto upto = s->read_until("permission-request");
  ASSERT_TRUE(upto);
  auto subtask = of_kind(*upto, "subtask_start");
  ASSERT_EQ(subtask.size(), 1u);
  EXPECT_EQ(subtask[0]["parent_id"], parent);
  // The first child is one level below the caller and is new, so it is not resumed.
  EXPECT_EQ(subtask[0]["depth"], 1);
  EXPECT_EQ(subtask[0]["resumed"], false);
  json ask = upto->back().json();
  EXPECT_EQ(ask["permission"], "bash");
  // The answer names the stream and the request's call_id; "submitted" means the waiting child was
  // released.
  EXPECT_EQ(chat.post("/api/chat/respond", {{"stream_id", stream}, {"call_id", ask["call_id"]}, {"response", "allow"}})["status"],
            "submitted");
  drain(*s);

  auto tasks = tool_parts(chat, parent, "task");
  ASSERT_EQ(tasks.size(), 1u);
  const json& state = tasks[0]["state"];
  EXPECT_EQ(state["status"], "completed");
  // The task output is the child's final text, joined from both chunks: "The command said " +
  // "hello.".
  EXPECT_EQ(state["output"], "The command said hello.");
  EXPECT_EQ(state["title"], "SubAgent (general): Say hello");
  // metadata.task_id is the child session's id. It is used below both to find the child's parent
  // and as the id to resume.
  std::string child = state["metadata"]["task_id"];
  EXPECT_EQ(parent_of(chat, child), parent);
  EXPECT_EQ(chat.title(child), "Say hello");
  auto bash = tool_parts(chat, child, "bash");
  ASSERT_EQ(bash.size(), 1u);
  EXPECT_EQ(bash[0]["state"]["status"], "completed");
  EXPECT_NE(bash[0]["state"]["output"].get<std::string>().find("hello-from-child"), std::string::npos);

  // Resuming by task_id continues that child; a task_id of another conversation starts a new one.
  auto other = chat.prompt({{"text", "elsewhere"}});
  // This second conversation is a separate top-level session, and its id is offered below as a
  // task_id from outside the parent's own children.
  chat.all_events(other["stream_id"]);
  std::string foreign = other["session_id"];
  wait_titled(chat, parent);
  wait_titled(chat, foreign);
  // Order of replies for the parent's second turn: resume call t2, then the resumed child's
  // answer, then call t3 with the foreign id, then the new child's answer, then the parent's
  // closing "ok".
  svc.push_chat(tool_step("t2", "task", task_args("Again", "explore", child)));
  svc.push_chat(ChatScript().text("resumed answer").finish("stop"));
  svc.push_chat(tool_step("t3", "task", task_args("Foreign", "explore", foreign)));
  svc.push_chat(ChatScript().text("fresh answer").finish("stop"));
  svc.push_chat(ChatScript().text("ok").finish("stop"));
  auto events = chat.all_events(chat.prompt({{"text", "more"}, {"session_id", parent}})["stream_id"]);
  auto starts = of_kind(events, "subtask_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["session_id"], child);
  EXPECT_EQ(starts[0]["resumed"], true);
  // The foreign id is not reused. A new session is started, not resumed.
  EXPECT_NE(starts[1]["session_id"], foreign);
  EXPECT_EQ(starts[1]["resumed"], false);
  tasks = tool_parts(chat, parent, "task");
  // The parent now holds three task parts, one from its first turn and two from this one, in call
  // order.
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[1]["state"]["output"], "resumed answer");
  EXPECT_EQ(tasks[2]["state"]["output"], "fresh answer");
  // The fresh child belongs to the caller, not to the conversation whose id was passed.
  EXPECT_EQ(parent_of(chat, starts[1]["session_id"]), parent);
  // The resumed child holds both of its turns.
  EXPECT_EQ(stored_text(chat.messages(child), "user"), "Do: Say helloDo: Again");
}

// Scripts n0..n3 are taken by the top session, then the children at depths 1, 2 and 3. The depth-3
// child's call is refused, so that child continues and takes the long answer. The three "done"
// texts then go back up, innermost first.
TEST(SubAgents, NestAtMostThreeLevelsAndReturnLongAnswersWhole) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  // Depth 1, 2 and 3 delegate again; the fourth level is refused and the innermost answers.
  for (int i = 0; i < 4; ++i) svc.push_chat(tool_step("n" + std::to_string(i), "task", task_args("Level " + std::to_string(i + 1))));
  // Far more chunks than an event buffer keeps.
  ChatScript longest;
  std::string expected;
  // 6000 chunks "w0 ", "w1 ", … and `expected` collects their concatenation. The answer must
  // arrive whole even after the stream's buffer has dropped early events.
  for (int i = 0; i < 6000; ++i) {
    std::string piece = "w" + std::to_string(i) + " ";
    longest.text(piece);
    expected += piece;
  }
  svc.push_chat(longest.finish("stop"));
  svc.push_chat(ChatScript().text("level two done").finish("stop"));
  svc.push_chat(ChatScript().text("level one done").finish("stop"));
  svc.push_chat(ChatScript().text("top done").finish("stop"));
  auto started = chat.prompt({{"text", "nest"}});
  auto events = chat.all_events(started["stream_id"]);
  // Only the caller's own call is announced on its stream.
  ASSERT_EQ(of_kind(events, "subtask_start").size(), 1u);

  std::string session = started["session_id"];
  std::vector<json> chain;
  // Walks down the chain by each task part's metadata.task_id. At level 3 the walk stops, because
  // that call was the refused one and has no child to follow.
  for (int level = 0; level < 4; ++level) {
    auto tasks = tool_parts(chat, session, "task");
    ASSERT_EQ(tasks.size(), 1u) << "level " << level;
    chain.push_back(tasks[0]["state"]);
    if (level == 3) break;
    session = tasks[0]["state"]["metadata"]["task_id"];
  }
  EXPECT_EQ(chain[0]["output"], "level one done");
  EXPECT_EQ(chain[1]["output"], "level two done");
  EXPECT_EQ(chain[2]["output"], expected);
  // The depth in metadata is the child's depth: the task called from depth 2 made a depth-3 child.
  EXPECT_EQ(chain[2]["metadata"]["depth"], 3);
  EXPECT_EQ(chain[3]["status"], "error");
  EXPECT_EQ(chain[3]["output"],
            "Maximum subtask nesting depth (3) exceeded. Complete the current task directly instead of delegating "
            "further.");
}

// The child's question is shown on the caller's stream, and aborting that stream must end the
// waiting child too.
TEST(SubAgents, StoppingTheCallerStopsTheChild) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  svc.push_chat(tool_step("t1", "task", task_args("Ask first")));
  // The child writes, then asks a question, which reaches the caller's stream.
  svc.push_chat(ChatScript()
                    .text("half of the work")
                    .tool_call(0, "q1", "question", json{{"question", "Which one?"}}.dump())
                    .finish("tool_calls"));
  auto started = chat.prompt({{"text", "go"}});
  std::string stream = started["stream_id"], parent = started["session_id"];
  auto s = chat.open(stream);
  auto upto = s->read_until("question");
  ASSERT_TRUE(upto);
  EXPECT_EQ(upto->back().json()["question"], "Which one?");
  EXPECT_EQ(chat.post("/api/chat/abort", {{"stream_id", stream}})["status"], "aborted");
  // After the abort the caller still gets its "done" event, with finish_reason "aborted".
  auto rest = s->read_until("done", 120s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->back().json()["finish_reason"], "aborted");
  drain(*s);

  auto tasks = tool_parts(chat, parent, "task");
  ASSERT_EQ(tasks.size(), 1u);
  // The task returns what the child had written before it stopped.
  EXPECT_EQ(tasks[0]["state"]["output"], "half of the work");
  std::string child = tasks[0]["state"]["metadata"]["task_id"];
  auto questions = tool_parts(chat, child, "question");
  ASSERT_EQ(questions.size(), 1u);
  // The unanswered question is stored as an error, not left pending.
  EXPECT_EQ(questions[0]["state"]["status"], "error");
  // The child never asked its model again.
  for (const auto& r : svc.requests("/chat/completions"))
    for (const auto& m : r.json_body().value("messages", json::array()))
      EXPECT_NE(m.value("tool_call_id", ""), "q1");
}

// The artifact persists in the session: a second turn edits by identifier what the first turn
// created.
TEST(Artifacts, CreateUpdateRewriteAcrossTurns) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  svc.push_chat(tool_step("a1", "artifact", {{"command", "create"}, {"identifier", "todo-page"}, {"type", "html"},
                                             {"title", "Todo"}, {"content", "<ul><li>a</li><li>a</li></ul>"}}));
  svc.push_chat(ChatScript().text("created").finish("stop"));
  auto first = chat.prompt({{"text", "make a page"}});
  std::string sid = first["session_id"];
  auto events = chat.all_events(first["stream_id"]);
  auto calls = of_kind(events, "tool-call");
  ASSERT_EQ(calls.size(), 1u);
  // The tool-call event carries the full arguments, including the content.
  EXPECT_EQ(calls[0]["arguments"]["content"], "<ul><li>a</li><li>a</li></ul>");
  wait_titled(chat, sid);

  // A later turn changes what the first one made.
  svc.push_chat(tool_step("a2", "artifact", {{"command", "update"}, {"identifier", "todo-page"}, {"old_str", "<li>a</li>"},
                                             {"new_str", "<li>b</li>"}}));
  svc.push_chat(tool_step("a3", "artifact", {{"command", "update"}, {"identifier", "todo-page"}, {"old_str", "<li>zzz</li>"}}));
  svc.push_chat(tool_step("a4", "artifact", {{"command", "rewrite"}, {"identifier", "todo-page"}, {"content", "<p>done</p>"},
                                             {"title", "Done"}}));
  svc.push_chat(ChatScript().text("changed").finish("stop"));
  events = chat.all_events(chat.prompt({{"text", "change it"}, {"session_id", sid}})["stream_id"]);
  auto results = of_kind(events, "tool-result");
  // Only a2 and a4 produce tool results; a3 is reported as a tool-error instead.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["metadata"], (json{{"command", "update"}, {"type", "html"}, {"title", "Todo"}, {"identifier", "todo-page"},
                                          {"language", nullptr}, {"content", "<ul><li>b</li><li>a</li></ul>"}}));
  // 10 is the length of the old_str "<li>a</li>".
  EXPECT_EQ(results[0]["output"], "Artifact 'todo-page' updated (10 chars replaced).");
  EXPECT_EQ(results[1]["metadata"]["content"], "<p>done</p>");
  EXPECT_EQ(results[1]["metadata"]["title"], "Done");
  auto errors = of_kind(events, "tool-error");
  ASSERT_EQ(errors.size(), 1u);
  // 29 is the length of the updated content "<ul><li>b</li><li>a</li></ul>", i.e. 4 + 10 + 10 + 5.
  EXPECT_EQ(errors[0]["error"],
            "old_str not found in artifact 'todo-page'. The content may have changed. Current content length: 29 chars.");
  // The generation went on after the refusal.
  EXPECT_EQ(of_kind(events, "done").size(), 1u);
  // All four calls are stored: the create from the first turn and three updates/rewrites, the
  // failed one included.
  EXPECT_EQ(tool_parts(chat, sid, "artifact").size(), 4u);
}

// All three files contain "quokka", but only the source file may be returned. The dependency
// folder and the env file must not appear.
TEST(WorkspaceSearch, FindsIndexedFilesButNeverDependenciesOrSecrets) {
  ModelService svc;
  svc.set_models(listing());
  fixtures::TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  fixtures::write_file(ws / "src/orbit.py", "def launch():\n    return 'quokka telescope'\n");
  fixtures::write_file(ws / "node_modules/pkg/index.js", "quokka in a dependency\n");
  fixtures::write_file(ws / ".env", "SECRET=quokka\n");
  Chat chat(svc, {{"VELMORA_OPENROUTER_API_KEY", "sk-or-test-key-0000"},
                  {"VELMORA_OPENROUTER_BASE_URL", svc.url("/api/v1")},
                  {"VELMORA_FTS_ENABLED", "true"}});
  auto first = chat.prompt({{"text", "hi"}, {"workspace", ws.string()}});
  chat.all_events(first["stream_id"]);
  std::string sid = first["session_id"];
  std::string target = "/api/fts/index/" + ws.string() + "?session_id=" + sid;
  json status;
  // Polls the index status for the workspace, scoped by session_id, until it reports "indexed". On
  // timeout the last status is printed.
  ASSERT_TRUE(fixtures::eventually([&] {
    status = chat.client().get(target).json();
    return status["status"] == "indexed";
  })) << status.dump();
  wait_titled(chat, sid);

  svc.push_chat(tool_step("s1", "search", {{"query", "quokka"}}));
  // The second query contains a wildcard, an unbalanced quote and a parenthesis. It must still
  // complete and return the same file.
  svc.push_chat(tool_step("s2", "search", {{"query", "quokka* \"(telescope"}}));
  svc.push_chat(ChatScript().text("found").finish("stop"));
  chat.all_events(chat.prompt({{"text", "find it"}, {"session_id", sid}})["stream_id"]);
  auto searches = tool_parts(chat, sid, "search");
  ASSERT_EQ(searches.size(), 2u);
  for (const auto& part : searches) {
    const json& state = part["state"];
    EXPECT_EQ(state["status"], "completed") << state.dump();
    std::string out = state["output"];
    // rfind with position 0 tests for a prefix: the first ranked hit is src/orbit.py, and count 1
    // says nothing else matched.
    EXPECT_EQ(out.rfind("1. src/orbit.py  [score: ", 0), 0u) << out;
    EXPECT_EQ(out.find("node_modules"), std::string::npos) << out;
    EXPECT_EQ(out.find(".env"), std::string::npos) << out;
    EXPECT_EQ(state["metadata"]["count"], 1);
  }
}

}  // namespace
