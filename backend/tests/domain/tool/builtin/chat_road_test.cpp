// The conversation tools on the chat road: the real backend with the scripted model service, the
// user's answers sent through POST /api/chat/respond.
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



// Reads the stream until `event`, then answers the waiting call with `answer`.
json answer_when(fixtures::SseStream& s, Chat& chat, const std::string& stream, const std::string& event,
                 const json& answer) {
  // The last frame read is the awaited event, whose data carries the call_id that identifies the
  // waiting tool call.
  auto upto = s.read_until(event);
  EXPECT_TRUE(upto) << "no " << event;
  // With no event, an empty json is returned, so the caller's field checks fail instead of
  // indexing a missing frame.
  if (!upto) return json();
  json data = upto->back().json();
  // The reply must echo both the stream id and the call id; the backend acknowledges with status
  // "submitted".
  EXPECT_EQ(chat.post("/api/chat/respond", {{"stream_id", stream}, {"call_id", data["call_id"]}, {"response", answer}})["status"],
            "submitted");
  return data;
}

// Keeps only tool parts of assistant messages, in message order, so the indexes follow the order
// of the scripted tool calls.
std::vector<json> tool_parts(Chat& chat, const std::string& session) {
  auto tools = parts_of(chat.messages(session), "assistant");
  std::erase_if(tools, [](const json& p) { return p["type"] != "tool"; });
  return tools;
}

TEST(ConversationToolsOnTheChatRoad, QuestionTodoPlanAndReview) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);

  // A question answered, then a to-do list replaced.
  svc.push_chat(tool_step("q1", "question", {{"question", "Which database?"}, {"options", {"SQLite", "Postgres"}}}));
  json todos = json::array({{{"content", "Schema"}, {"status", "in_progress"}, {"activeForm", "Writing the schema"}},
                            {{"content", "Tests"}, {"status", "pending"}}});
  svc.push_chat(tool_step("t1", "todo", {{"todos", todos}}));
  json replaced = json::array({{{"content", "Schema"}, {"status", "completed"}}});
  svc.push_chat(tool_step("t2", "todo", {{"todos", replaced}}));
  svc.push_chat(ChatScript().text("ok").finish("stop"));
  // No session_id is given, so a new session starts; its stream and session ids come back.
  auto started = chat.prompt({{"text", "plan the db"}});
  std::string stream = started["stream_id"], sid = started["session_id"];
  auto s = chat.open(stream);
  json asked = answer_when(*s, chat, stream, "question", "SQLite");
  EXPECT_EQ(asked["question"], "Which database?");
  EXPECT_EQ(asked["session_id"], sid);
  // Drains the stream until it ends or stays quiet for 60 seconds, so every tool part is stored
  // before the messages are read.
  while (auto f = s->next_event(60s)) {
  }
  auto tools = tool_parts(chat, sid);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["state"]["output"], "SQLite");
  // Two items, none completed, one in_progress and one pending give "0/2 done, 1 in progress, 1
  // pending".
  EXPECT_EQ(tools[1]["state"]["output"], "Todo list updated: 0/2 done, 1 in progress, 1 pending");
  // With one completed item and nothing else, the zero counts are left out of the summary.
  EXPECT_EQ(tools[2]["state"]["output"], "Todo list updated: 1/1 done");
  {
    // Opened read-only with a 10000 ms busy timeout, since the backend process holds the same
    // database.
    SQLite::Database db(chat.db_path().string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db, "SELECT content, status FROM todo WHERE session_id = ? ORDER BY position");
    q.bind(1, sid);
    std::vector<std::string> rows;
    while (q.executeStep()) rows.push_back(q.getColumn(0).getString() + "/" + q.getColumn(1).getString());
    EXPECT_EQ(rows, (std::vector<std::string>{"Schema/completed"}));
  }

  // Plan mode entered, a plan submitted and accepted (back to build), then plan mode left fails.
  svc.reset();
  // The model listing is set again after reset, before the next prompt.
  svc.set_models(listing());
  svc.push_chat(tool_step("p1", "plan", {{"command", "enter"}}));
  svc.push_chat(tool_step("p2", "submit_plan", {{"title", "DB"}, {"plan", "1. Schema"}, {"files_to_modify", {"db.sql"}}}));
  svc.push_chat(tool_step("p3", "plan", {{"command", "exit"}}));
  svc.push_chat(ChatScript().text("done").finish("stop"));
  // Passing the same session_id continues that session, so this turn's tool parts follow at
  // indexes 3 to 5.
  started = chat.prompt({{"text", "plan it"}, {"session_id", sid}});
  stream = started["stream_id"];
  s = chat.open(stream);
  // The answer is sent as a JSON string, not as an object.
  json review = answer_when(*s, chat, stream, "plan-review", R"({"action": "accept"})");
  EXPECT_EQ(review["title"], "DB");
  std::string plan_path = review.value("plan_path", "");
  // rfind with position 0 checks only the prefix: plan_path is relative and starts with
  // data/plans/.
  EXPECT_EQ(plan_path.rfind("data/plans/", 0), 0u) << plan_path;
  while (auto f = s->next_event(60s)) {
  }
  // The relative plan path is resolved against the backend's data folder.
  std::ifstream in(chat.process().data_dir() / plan_path);
  // The plan file holds "# " plus the title, a blank line, then the plan text.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# DB\n\n1. Schema");
  tools = tool_parts(chat, sid);
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[3]["state"]["status"], "completed");
  EXPECT_EQ(tools[4]["state"]["metadata"]["plan_accepted"], true);
  // The accepted plan switched back to build, so leaving plan mode is refused.
  EXPECT_EQ(tools[5]["state"]["output"], "Not in plan mode.");
}

TEST(ConversationToolsOnTheChatRoad, CancelledQuestionRevisedAndStoppedPlans) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  // The list form of the question tool, with a header and labelled options.
  json questions = json::array({{{"question", "Scope?"}, {"header", "Scope"},
                                 {"options", {{{"label", "small"}}, {{"label", "large"}}}}}});
  svc.push_chat(tool_step("q1", "question", {{"questions", questions}}));
  svc.push_chat(tool_step("s1", "submit_plan", {{"title", "A"}, {"plan", "1. a"}, {"files_to_modify", json::array()}}));
  svc.push_chat(tool_step("s2", "submit_plan", {{"title", "B"}, {"plan", "1. b"}, {"files_to_modify", json::array()}}));
  svc.push_chat(ChatScript().text("waiting").finish("stop"));
  auto started = chat.prompt({{"text", "go"}});
  std::string stream = started["stream_id"], sid = started["session_id"];
  auto s = chat.open(stream);
  // Answers with the object the test treats as a cancellation; the stored output records its key
  // and value as a Q/A pair.
  answer_when(*s, chat, stream, "question", R"({"__cancelled__": "true"})");
  // A revision sends the feedback back to the model, which then runs the next scripted
  // submit_plan.
  answer_when(*s, chat, stream, "plan-review", R"({"action": "revise", "feedback": "smaller"})");
  answer_when(*s, chat, stream, "plan-review", R"({"action": "stop"})");
  while (auto f = s->next_event(60s)) {
  }
  auto tools = tool_parts(chat, sid);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["state"]["output"], "Q: __cancelled__\nA: true");
  EXPECT_EQ(tools[1]["state"]["output"],
            "User requested revisions to the plan.\nFeedback: smaller\n\nRevise your plan based on this feedback and "
            "call submit_plan again.");
  EXPECT_EQ(tools[2]["state"]["metadata"]["plan_stopped"], true);
  // Each submission gets its own plan file, so the revised plan does not overwrite the first.
  EXPECT_NE(tools[1]["state"]["metadata"]["plan_path"], tools[2]["state"]["metadata"]["plan_path"]);
}

}  // namespace
