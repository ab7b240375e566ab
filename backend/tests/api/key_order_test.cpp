// JSON objects keep the key order they arrive in all along the chat road: the tool-call
// arguments in the event stream, in the stored tool part and in the history sent back to the
// model, and the token counts of a step. The routes answer their records' keys in the records'
// order.
#include "fixtures/chat_road.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/files.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace velmora;
using namespace velmora::fixtures::chat_road;
using fixtures::ChatScript;
using fixtures::ModelService;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Whether the quoted names occur in `text` in this order.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& names) {
  // `at` moves to each match, so every name is searched only from where the previous one was
  // found. Example: names {"a","b"} in {"b":1,"a":2} find "a" at 7, then search "b" from 7 and
  // fail.
  std::size_t at = 0;
  for (const auto& n : names) {
    auto found = text.find("\"" + n + "\"", at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << n << " out of order in " << text;
    // `at` is set to the match itself, not past it, so a name listed twice in a row matches the
    // same single occurrence twice.
    at = found;
  }
  return ::testing::AssertionSuccess();
}

TEST(KeyOrder, ArgumentsAndTokensKeepTheOrderReceived) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  // The keys are not in alphabetical order and include a nested object and an array of objects, so
  // any step that sorted keys would make in_order fail.
  const std::string args = R"({"pattern":"*.none","zeta":{"yy":1,"bb":{"q":1,"c":2}},"alpha":[{"z":1,"a":2}]})";
  // Two scripted steps: the first calls glob with these arguments and finishes with tool_calls,
  // the second answers with text and stops.
  svc.push_chat(ChatScript().tool_call(0, "call-1", "glob", args).finish("tool_calls").usage(5, 1));
  svc.push_chat(ChatScript().text("done").finish("stop").usage(7, 2));
  auto started = chat.prompt({{"text", "go"}});
  std::string sid = started["session_id"];
  auto s = chat.open(started["stream_id"]);
  std::string call_frame, finish_frame;
  // Keeps the raw text of the last tool-call frame and the first step-finish frame; the loop ends
  // on done, or when no event arrives within 60 seconds.
  while (auto f = s->next_event(60s)) {
    if (f->event == "tool-call") call_frame = f->raw;
    if (f->event == "step-finish" && finish_frame.empty()) finish_frame = f->raw;
    if (f->event == "done") break;
  }
  // The expected order walks args depth first: each key, then the keys nested under it, then the
  // next key.
  const std::vector<std::string> arg_order = {"pattern", "zeta", "yy", "bb", "q", "c", "alpha", "z", "a"};
  const std::vector<std::string> token_order = {"input", "output", "reasoning", "cache_read", "cache_write", "total"};
  EXPECT_TRUE(in_order(call_frame, arg_order));
  EXPECT_TRUE(in_order(finish_frame, token_order));

  // As stored: the documents' own text.
  SQLite::Database db(chat.db_path().string(), SQLite::OPEN_READONLY, 10000);
  SQLite::Statement q(db, "SELECT data FROM part WHERE session_id = ? ORDER BY rowid");
  q.bind(1, sid);
  std::string tool_doc, finish_doc;
  // rowid order gives the parts in insertion order; the last tool part and the first step-finish
  // part are kept, matching the frames taken from the stream.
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
  // Every request is scanned and the last message carrying tool_calls wins, so `sent` ends up as
  // the replayed tool call's arguments.
  for (const auto& r : svc.requests("/chat/completions")) {
    const json body = r.json_body();  // kept alive: the loop below walks inside it
    for (const auto& m : body["messages"])
      if (m.contains("tool_calls")) sent = m["tool_calls"][0]["function"]["arguments"];
  }
  // On failure, prints the first 2000 characters of the last request body.
  ASSERT_FALSE(sent.empty()) << svc.requests("/chat/completions").back().body.substr(0, 2000);
  EXPECT_TRUE(in_order(sent, arg_order)) << sent;
}

// Splits on whitespace; the expected key lists below are written as space-separated strings.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The keys of the object at `pointer` in an answer, in the order they came.
std::vector<std::string> keys_at(const std::string& body, const std::string& pointer) {
  // Parsing with exceptions off gives a discarded value for a body that is not JSON. ordered_json
  // keeps object keys in arrival order, whereas plain json would sort them and hide the order.
  ordered_json doc = ordered_json::parse(body, nullptr, false);
  std::vector<std::string> out;
  // A one-element marker instead of keys makes the comparison with the expected list fail and
  // shows what was missing.
  if (doc.is_discarded() || !doc.contains(ordered_json::json_pointer(pointer)))
    return {"<missing " + pointer + ">"};
  // An empty pointer names the whole answer; "/0" names the first element of a top-level array.
  const ordered_json& at = doc[ordered_json::json_pointer(pointer)];
  if (!at.is_object()) return {"<not an object: " + at.dump() + ">"};
  for (const auto& [k, v] : at.items()) out.push_back(k);
  return out;
}

TEST(KeyOrder, RouteAnswersKeepTheirRecordsOrder) {
  ModelService svc;
  svc.set_models(listing());
  fixtures::TempDir project;
  // A project-level skill named pdf, so the skills list and /api/skills/pdf have a record to
  // answer.
  fixtures::write_file(project.path() / ".velmora" / "skills" / "pdf" / "SKILL.md",
                       "---\nname: pdf\ndescription: Make PDFs\n---\nUse the pdf library.");
  fixtures::write_file(
      project.path() / ".velmora" / "google-tokens.json",
      R"({"access_token": "at", "refresh_token": "rt", "scope": "s", "expires_at": 1})");
  Chat chat(svc, {{"VELMORA_OPENROUTER_API_KEY", "sk-or-test-key-0000"},
                  {"VELMORA_OPENROUTER_BASE_URL", svc.url("/api/v1")},
                  {"VELMORA_PROJECT_DIR", project.path().string()},
                  {"VELMORA_REMOTE_TUNNEL_MODE", "manual"},
                  {"VELMORA_REMOTE_TUNNEL_URL", "https://phone.example.test"}});
  auto c = chat.client();

  // The schedule's keys (type before cron) are checked again in the answers of the template and
  // automation routes below.
  const json schedule = {{"type", "cron"}, {"cron", "0 8 * * *"}};
  auto created =
      c.post_json("/api/automations",
                  {{"prompt", "Brief me"}, {"name", "Brief"}, {"schedule_config", schedule}});
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = created.json()["id"];
  // One scripted reply for the automation's run; the wait ends once the first run's status has
  // left "running".
  svc.push_chat(ChatScript().model(kModel).text("done").finish("stop"));
  ASSERT_EQ(c.post("/api/automations/" + id + "/run").status, 200);
  ASSERT_TRUE(fixtures::eventually([&] {
    auto runs = c.get("/api/automations/" + id + "/runs").json();
    return !runs.empty() && runs[0]["status"] != "running";
  }));
  svc.push_chat(ChatScript().model(kModel).text("hi").finish("stop"));
  chat.prompt({{"text", "hi"}});

  // The field order of an automation record, shared by the list, PATCH and from-template answers.
  const std::string automation =
      "id name description prompt schedule_config agent model workspace enabled template_id "
      "last_run_at last_run_status last_session_id next_run_at run_count timeout_seconds "
      "time_created time_updated";
  const std::string subscription = "is_connected email needs_reauth";
  struct Case {
    const char* method;
    std::string path;
    json body;  // null: none
    std::string pointer;
    std::string keys;  // in order, space separated
  };
  const std::vector<Case> cases = {
      {"GET", "/api/config/openai-subscription", nullptr, "", subscription},
      {"DELETE", "/api/config/openai-subscription", nullptr, "", subscription},
      {"GET", "/api/skills", nullptr, "/0", "name description location source"},
      {"GET", "/api/skills/pdf", nullptr, "", "name description location content"},
      {"GET", "/api/automations/templates", nullptr, "/0",
       "id name description prompt schedule_config category icon"},
      {"GET", "/api/automations/templates", nullptr, "/0/schedule_config", "type cron"},
      {"GET", "/api/automations", nullptr, "/0", automation},
      {"GET", "/api/automations/" + id, nullptr, "/schedule_config", "type cron"},
      {"PATCH", "/api/automations/" + id, {{"enabled", false}}, "", automation},
      {"POST", "/api/automations/from-template?template_id=daily-briefing", nullptr, "",
       automation},
      {"GET", "/api/automations/" + id + "/runs", nullptr, "/0",
       "id task_id session_id status error_message started_at finished_at triggered_by "
       "time_created"},
      {"POST", "/api/remote/enable", nullptr, "", "token tunnel_url"},
      {"GET", "/api/remote/status", nullptr, "",
       "enabled tunnel_url token_preview active_tasks tunnel_mode permission_mode "
       "active_providers"},
      {"GET", "/api/remote/provider-info", nullptr, "", "providers primary"},
      {"GET", "/api/remote/tasks", nullptr, "/0", "stream_id session_id status"},
      {"POST", "/api/remote/rotate-token", nullptr, "", "token token_preview"},
      {"GET", "/api/google/status", nullptr, "", "connected expired scope has_refresh"},
      {"POST", "/api/mcp/nobody/auth-start", nullptr, "", "success error"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path + " " + k.pointer);
    // Cases with a body send it as JSON with a Content-Type header; the others send no body.
    auto r = k.body.is_null() ? c.request(k.method, k.path)
                              : c.request(k.method, k.path, k.body.dump(),
                                          {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The keys are compared as ordered lists, so an answer with the same keys in another order
    // fails; the body is printed on failure.
    EXPECT_EQ(keys_at(r.body, k.pointer), words(k.keys)) << r.body;
  }
}

}  // namespace
