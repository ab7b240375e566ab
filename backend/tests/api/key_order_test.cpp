// JSON objects keep the key order they arrive in all along the chat road: the tool-call
// arguments in the event stream, in the stored tool part and in the history sent back to the
// model, and the token counts of a step.
#include "fixtures/chat_road.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::fixtures::chat_road;
using fixtures::ChatScript;
using fixtures::ModelService;
using nlohmann::json;

namespace {

// Whether the quoted names occur in `text` in this order.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& names) {
  std::size_t at = 0;
  for (const auto& n : names) {
    auto found = text.find("\"" + n + "\"", at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << n << " out of order in " << text;
    at = found;
  }
  return ::testing::AssertionSuccess();
}

TEST(KeyOrder, ArgumentsAndTokensKeepTheOrderReceived) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  const std::string args = R"({"pattern":"*.none","zeta":{"yy":1,"bb":{"q":1,"c":2}},"alpha":[{"z":1,"a":2}]})";
  svc.push_chat(ChatScript().tool_call(0, "call-1", "glob", args).finish("tool_calls").usage(5, 1));
  svc.push_chat(ChatScript().text("done").finish("stop").usage(7, 2));
  auto started = chat.prompt({{"text", "go"}});
  std::string sid = started["session_id"];
  auto s = chat.open(started["stream_id"]);
  std::string call_frame, finish_frame;
  while (auto f = s->next_event(60s)) {
    if (f->event == "tool-call") call_frame = f->raw;
    if (f->event == "step-finish" && finish_frame.empty()) finish_frame = f->raw;
    if (f->event == "done") break;
  }
  const std::vector<std::string> arg_order = {"pattern", "zeta", "yy", "bb", "q", "c", "alpha", "z", "a"};
  const std::vector<std::string> token_order = {"input", "output", "reasoning", "cache_read", "cache_write", "total"};
  EXPECT_TRUE(in_order(call_frame, arg_order));
  EXPECT_TRUE(in_order(finish_frame, token_order));

  // As stored: the documents' own text.
  SQLite::Database db(chat.db_path().string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT data FROM part WHERE session_id = ? ORDER BY rowid");
  q.bind(1, sid);
  std::string tool_doc, finish_doc;
  while (q.executeStep()) {
    std::string d = q.getColumn(0).getString();
    auto type = json::parse(d).value("type", "");
    if (type == "tool") tool_doc = d;
    if (type == "step-finish" && finish_doc.empty()) finish_doc = d;
  }
  EXPECT_TRUE(in_order(tool_doc, arg_order));
  EXPECT_TRUE(in_order(finish_doc, token_order));

  // As sent back to the model in the next request.
  // The step after the tool call, the title request aside.
  ASSERT_TRUE(svc.wait_for_requests("/chat/completions", 3));
  std::string sent;
  for (const auto& r : svc.requests("/chat/completions")) {
    const json body = r.json_body();  // kept alive: the loop below walks inside it
    for (const auto& m : body["messages"])
      if (m.contains("tool_calls")) sent = m["tool_calls"][0]["function"]["arguments"];
  }
  ASSERT_FALSE(sent.empty()) << svc.requests("/chat/completions").back().body.substr(0, 2000);
  EXPECT_TRUE(in_order(sent, arg_order)) << sent;
}

}  // namespace
