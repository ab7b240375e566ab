// The session, message and agent routes on a real database, through the real backend.
#include "fixtures/eventually.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/pdf_tools.hpp"
#include "fixtures/sqlite_tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace velmora {
namespace {
using fixtures::BackendProcess;
using fixtures::sql_quote;
using nlohmann::json;
namespace fs = std::filesystem;

class SessionRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new BackendProcess(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // A fresh client on every call, all aimed at the one shared backend.
  fixtures::HttpClient client() const { return backend_->client(); }
  // The helpers below write to this file directly, bypassing the HTTP routes, so seeded rows must
  // match the backend's table layout.
  fs::path db() const { return backend_->data_dir() / "data" / "velmora.db"; }
  std::string sql(const std::string& script) const { return fixtures::sqlite3(db(), script); }

  // A status other than 201 is recorded as a failure but the body is still parsed and returned, so
  // the calling test carries on.
  json create(const json& body) const {
    auto res = client().post_json("/api/sessions", body);
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json();
  }
  // A message with text parts, at a given stored time.
  void add_message(const std::string& session_id, const std::string& id, const std::string& role,
                   const std::vector<json>& parts, const std::string& time) const {
    // The message row's data holds only the role, and both timestamps take the given time.
    std::string script =
        "INSERT INTO message (id, session_id, data, time_created, time_updated) "
        "VALUES (" +
        sql_quote(id) + ", " + sql_quote(session_id) + ", " +
        sql_quote(json{{"role", role}}.dump()) + ", " + sql_quote(time) + ", " + sql_quote(time) +
        ");\n";
    // Part ids are the message id plus "-p" and a counter, e.g. "m1-p0", "m1-p1"; every part
    // shares the message's time.
    int k = 0;
    for (const auto& p : parts) {
      script +=
          "INSERT INTO part (id, message_id, session_id, data, time_created, time_updated) "
          "VALUES (" +
          sql_quote(id + "-p" + std::to_string(k++)) + ", " + sql_quote(id) + ", " +
          sql_quote(session_id) + ", " + sql_quote(p.dump()) + ", " + sql_quote(time) + ", " +
          sql_quote(time) + ");\n";
    }
    // All inserts go to the database in one sqlite3 call.
    sql(script);
  }

  // Set and freed only by the suite hooks above; null outside the suite's run.
  static BackendProcess* backend_;
};
BackendProcess* SessionRoutes::backend_ = nullptr;

TEST_F(SessionRoutes, CreateWithDefaultsAndFields) {
  // Both an empty body and an empty object must yield the same defaults.
  for (const std::string body : {"", "{}"}) {
    auto res =
        client().request("POST", "/api/sessions", body, {{"Content-Type", "application/json"}});
    ASSERT_EQ(res.status, 201) << body << res.body;
    json s = res.json();
    EXPECT_EQ(s["directory"], ".");
    EXPECT_EQ(s["title"], "New Session");
    EXPECT_EQ(s["version"], "0.0.1");
    EXPECT_EQ(s["slug"], "");
    EXPECT_EQ(s["id"].get<std::string>().size(), 26u);
    for (const char* null_field : {"project_id", "parent_id", "summary_additions", "summary_diffs",
                                   "permission", "time_archived", "time_compacting"})
      EXPECT_TRUE(s[null_field].is_null()) << null_field;
    // Index 10 of an ISO timestamp such as "2026-01-01T00:00:00" is the date/time separator.
    EXPECT_EQ(s["time_created"].get<std::string>()[10], 'T');
  }
  json s = create({{"title", "Trip plan"}, {"directory", "/srv/trip"}, {"agent", "plan"}});
  EXPECT_EQ(s["title"], "Trip plan");
  EXPECT_EQ(s["directory"], "/srv/trip");
  auto got = client().get("/api/sessions/" + s["id"].get<std::string>());
  EXPECT_EQ(got.status, 200);
  // Reading the session back must give exactly the object the create call returned.
  EXPECT_EQ(got.json(), s);

  // A wrongly typed field or a body that is not an object is each rejected with 422.
  for (const json& bad : {json{{"title", 5}}, json{{"directory", json::array()}}, json::array()})
    EXPECT_EQ(client().post_json("/api/sessions", bad).status, 422) << bad.dump();
  auto missing = client().get("/api/sessions/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "Session not found");
}

TEST_F(SessionRoutes, PatchChangesOnlyWhatIsGiven) {
  json s = create({{"title", "Before"}, {"directory", "/srv/a"}});
  std::string path = "/api/sessions/" + s["id"].get<std::string>();

  auto res = client().patch_json(path, {{"title", "After"}});
  ASSERT_EQ(res.status, 200) << res.body;
  json t = res.json();
  EXPECT_EQ(t["title"], "After");
  EXPECT_EQ(t["directory"], "/srv/a");
  EXPECT_TRUE(t["time_archived"].is_null());
  // Plain string comparison orders these timestamps because they share one fixed-width format.
  EXPECT_GT(t["time_updated"].get<std::string>(), s["time_updated"].get<std::string>());

  json rules = json::array({{{"action", "deny"}, {"permission", "bash"}, {"pattern", "*"}}});
  res = client().patch_json(
      path, {{"time_archived", "2026-03-01T10:20:30+02:00"}, {"permission", rules}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The offset is folded in and dropped: 10:20:30 at +02:00 is stored and returned as 08:20:30,
  // with six fractional digits.
  EXPECT_EQ(res.json()["time_archived"], "2026-03-01T08:20:30.000000");
  EXPECT_EQ(res.json()["permission"], rules);

  // Nulls change nothing: an archived conversation stays archived.
  res = client().patch_json(
      path, {{"time_archived", nullptr}, {"title", nullptr}, {"permission", nullptr}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["time_archived"], "2026-03-01T08:20:30.000000");
  EXPECT_EQ(res.json()["title"], "After");
  EXPECT_EQ(res.json()["permission"], rules);

  // Each bad value is rejected alone, including a well-formed but impossible date (30 February)
  // and a rule list holding a number.
  for (const json& bad :
       {json{{"time_archived", "yesterday"}}, json{{"time_archived", "2026-02-30T00:00:00"}},
        json{{"time_archived", 5}}, json{{"permission", "allow"}},
        json{{"permission", json::array({1})}}, json{{"title", true}}})
    EXPECT_EQ(client().patch_json(path, bad).status, 422) << bad.dump();
  EXPECT_EQ(client().patch_json("/api/sessions/unknown", {{"title", "x"}}).status, 404);
}

TEST_F(SessionRoutes, ListAndSearch) {
  // Built from the process id so that no session of this run holds it; the project filter must
  // then return an empty array.
  std::string project = "proj-" + std::to_string(::getpid());
  json older = create({{"title", "Garden notes"}, {"project_id", nullptr}});
  json archived = create({{"title", "Archived garden"}});
  // Archived through the API; the patch response is not checked here.
  client().patch_json("/api/sessions/" + archived["id"].get<std::string>(),
                      {{"time_archived", "2026-01-01T00:00:00"}});
  // A sub-agent's conversation and one of a project (no project row: the column is free text
  // for the list filter, foreign keys apart).
  std::string child = "child-of-" + older["id"].get<std::string>();
  // The sub-agent row gets a far-future creation time, so under newest-first ordering it would
  // head the list if it were listed; its absence shows a filter, not paging.
  sql("INSERT INTO session (id, parent_id, slug, directory, title, version, time_created, "
      "time_updated) VALUES (" +
      sql_quote(child) + ", " + sql_quote(older["id"]) +
      ", '', '.', 'Garden sub-agent', '0.0.1', '2099-01-01 00:00:00.000000', "
      "'2099-01-01 00:00:00.000000');");
  // Only this message text contains "tulip", so a hit on that word must come from message content,
  // not a title.
  add_message(older["id"], "search-m1", "user",
              {{{"type", "text"}, {"text", "How deep should tulip bulbs be planted?"}}},
              "2026-01-01 00:00:01.000000");

  // A large limit so that sessions left by other tests do not push these out of the page.
  auto list = client().get("/api/sessions?limit=500").json();
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s["id"]);
  // Yields ids.size() for an id not in the list, since std::find then returns the end iterator.
  auto pos = [&](const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) - ids.begin();
  };
  EXPECT_LT(pos(archived["id"]), static_cast<long>(ids.size()));  // archived ones are listed
  EXPECT_LT(pos(archived["id"]), pos(older["id"]));               // newest created first
  EXPECT_EQ(pos(child), static_cast<long>(ids.size()));           // sub-agents are not
  // With offset 1 and limit 1 the single result must be the second entry of the full list.
  auto page = client().get("/api/sessions?limit=1&offset=1").json();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["id"], ids[1]);
  EXPECT_EQ(client().get("/api/sessions?project_id=" + project).json(), json::array());
  EXPECT_EQ(client().get("/api/sessions?limit=x").status, 422);

  // The query is " TULIP " URL-encoded; matching the lower-case text shows it is trimmed and
  // matched without regard to case.
  auto hits = client().get("/api/sessions/search?q=%20TULIP%20").json();
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["session"]["id"], older["id"]);
  EXPECT_NE(hits[0]["snippet"].get<std::string>().find("tulip"), std::string::npos);
  // Three sessions have "garden" in their title (the older one, the archived one and the
  // sub-agent's); only the older one may come back.
  auto by_title = client().get("/api/sessions/search?q=garden").json();
  ASSERT_EQ(by_title.size(), 1u) << by_title.dump();  // archived and sub-agent ones are left out
  EXPECT_EQ(by_title[0]["session"]["id"], older["id"]);
  // A query of only spaces returns no hits, while a missing q is a validation error.
  EXPECT_EQ(client().get("/api/sessions/search?q=%20%20%20").json(), json::array());
  EXPECT_EQ(client().get("/api/sessions/search").status, 422);
}

TEST_F(SessionRoutes, MessagePagesAndSingleMessages) {
  json s = create({{"title", "Long talk"}});
  std::string sid = s["id"];
  // A recursive CTE counts 1 to 120 and makes messages sid-m001 to sid-m120, odd numbers as user
  // and even as assistant, one second apart; each gets one part whose text is "message N" taken
  // from the id's last three digits, e.g. i = 7 gives "sid-m007", a user message with "message 7".
  std::string script =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)\n"
      "INSERT INTO message (id, session_id, data, time_created, time_updated) SELECT "
      "printf('%s-m%03d', " +
      sql_quote(sid) + ", i), " + sql_quote(sid) +
      ", json_object('role', CASE WHEN i % 2 THEN 'user' ELSE 'assistant' END), "
      "strftime('%Y-%m-%d %H:%M:%f', '2026-01-01 00:00:00', '+' || i || ' seconds'), "
      "strftime('%Y-%m-%d %H:%M:%f', '2026-01-01 00:00:00', '+' || i || ' seconds') FROM n;\n"
      "INSERT INTO part (id, message_id, session_id, data, time_created, time_updated) SELECT "
      "id || '-p', id, session_id, json_object('type', 'text', 'text', 'message ' || "
      "CAST(substr(id, -3) AS INTEGER)), time_created, time_updated FROM message WHERE session_id "
      "= " +
      sql_quote(sid) + ";\n";
  sql(script);

  auto text_of = [](const json& m) { return m["parts"][0]["data"]["text"].get<std::string>(); };
  // With no parameters the route returns the last page: 50 messages from offset 70 (120 minus 50),
  // oldest first, so messages 71 to 120.
  auto last = client().get("/api/messages/" + sid).json();
  EXPECT_EQ(last["total"], 120);
  EXPECT_EQ(last["offset"], 70);
  ASSERT_EQ(last["messages"].size(), 50u);
  EXPECT_EQ(text_of(last["messages"][0]), "message 71");
  EXPECT_EQ(text_of(last["messages"][49]), "message 120");

  // A limit of 200 is accepted, the largest allowed, since 201 is rejected below.
  auto all = client().get("/api/messages/" + sid + "?offset=0&limit=200").json();
  EXPECT_EQ(all["offset"], 0);
  ASSERT_EQ(all["messages"].size(), 120u);
  EXPECT_EQ(text_of(all["messages"][0]), "message 1");
  // Offset 10 skips the first ten messages, so the page starts at message 11.
  auto middle = client().get("/api/messages/" + sid + "?offset=10&limit=5").json();
  EXPECT_EQ(text_of(middle["messages"][0]), "message 11");
  EXPECT_EQ(middle["messages"].size(), 5u);

  // Limit must be an integer from 1 to 200, and offset an integer.
  for (const char* q : {"?limit=0", "?limit=201", "?limit=abc", "?offset=1.5"})
    EXPECT_EQ(client().get("/api/messages/" + sid + q).status, 422) << q;
  // An unknown session yields an empty page body rather than a "not found" detail.
  auto none = client().get("/api/messages/no-such-session").json();
  EXPECT_EQ(none, (json{{"total", 0}, {"offset", 0}, {"messages", json::array()}}));

  // A single message is addressed by session id and message id; message 7 is odd, so its role is
  // user.
  auto one = client().get("/api/messages/" + sid + "/" + sid + "-m007");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["data"]["role"], "user");
  EXPECT_EQ(text_of(one.json()), "message 7");
  EXPECT_EQ(one.json()["session_id"], sid);
  json other = create(json::object());
  // The message exists but under another session, so the lookup must match both ids to find it.
  auto wrong =
      client().get("/api/messages/" + other["id"].get<std::string>() + "/" + sid + "-m007");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.json()["detail"], "Message not found");
  EXPECT_EQ(client().get("/api/messages/" + sid + "/nope").status, 404);
}

TEST_F(SessionRoutes, DeleteRemovesRowsAndOnlyUnsharedUploads) {
  json s = create({{"title", "To delete"}});
  json keep = create({{"title", "Keeps a shared file"}});
  std::string sid = s["id"];
  // The upload store lives under the data directory; the "outside" file sits beside it, not inside
  // it.
  fs::path uploads = backend_->data_dir() / "data" / "uploads";
  fs::create_directories(uploads);
  fs::path own = uploads / "own.txt", shared = uploads / "shared.txt";
  fs::path outside = backend_->data_dir() / "user-file.txt";
  for (const auto& f : {own, shared, outside}) std::ofstream(f) << "content";
  // A file part records the file's path and uses its file name as content_hash.
  auto file_part = [](const fs::path& p) {
    return json{{"type", "file"}, {"path", p.string()}, {"content_hash", p.filename().string()}};
  };
  add_message(sid, sid + "-a", "user",
              {{{"type", "text"}, {"text", "files"}},
               file_part(own),
               file_part(shared),
               file_part(outside)},
              "2026-01-01 00:00:00.000000");
  // The kept session refers to shared.txt too, so that file has a second reference.
  add_message(keep["id"], "keep-a", "user", {file_part(shared)}, "2026-01-01 00:00:00.000000");
  sql("INSERT INTO todo (id, session_id, content, status, active_form, position, time_created, "
      "time_updated) VALUES ('todo-" +
      sid + "', " + sql_quote(sid) +
      ", 'x', 'pending', '', 0, '2026-01-01 00:00:00', '2026-01-01 00:00:00');\n"
      "INSERT INTO session (id, parent_id, slug, directory, title, version, time_created, "
      "time_updated) VALUES ('sub-" +
      sid + "', " + sql_quote(sid) +
      ", '', '.', 'sub', '0.0.1', '2026-01-01 00:00:00', '2026-01-01 00:00:00');");

  auto res = client().del("/api/sessions/" + sid);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), (json{{"deleted", true}}));
  EXPECT_EQ(client().get("/api/sessions/" + sid).status, 404);
  // The four counts are joined with commas into one line of sqlite3 output, e.g. "0,0,0,1\n".
  std::string counts =
      sql("SELECT (SELECT COUNT(*) FROM message WHERE session_id = " + sql_quote(sid) +
          ") || ',' || (SELECT COUNT(*) FROM part WHERE session_id = " + sql_quote(sid) +
          ") || ',' || (SELECT COUNT(*) FROM todo WHERE session_id = " + sql_quote(sid) +
          ") || ',' || (SELECT COUNT(*) FROM session WHERE id = 'sub-" + sid + "');");
  EXPECT_EQ(counts, "0,0,0,1\n");  // the sub-agent's conversation stays
  // own.txt was referred to only by the deleted session's parts, so it is removed.
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(shared));   // another conversation still refers to it
  EXPECT_TRUE(fs::exists(outside));  // not a file of the upload store

  // A second delete of the same id finds nothing.
  auto again = client().del("/api/sessions/" + sid);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["detail"], "Session not found");
}

TEST_F(SessionRoutes, ConversationExportAsPdf) {
  // The title's non-ASCII letter checks how the download file name is encoded.
  json s = create({{"title", "Plan für Q3"}});
  std::string sid = s["id"];
  add_message(sid, sid + "-1", "user", {{{"type", "text"}, {"text", "  What is the budget?  "}}},
              "2026-01-01 00:00:01.000000");
  add_message(sid, sid + "-2", "assistant",
              {{{"type", "reasoning"}, {"text", "hidden thoughts"}},
               {{"type", "text"}, {"text", "The budget is 40 units."}},
               {{"type", "tool"}, {"tool", "read"}, {"state", {{"status", "completed"}}}},
               {{"type", "text"}, {"text", "Split over two months."}}},
              "2026-01-01 00:00:02.000000");
  // A message whose only text is blanks and a newline.
  add_message(sid, sid + "-3", "assistant", {{{"type", "text"}, {"text", "   \n "}}},
              "2026-01-01 00:00:03.000000");

  auto res = client().get("/api/sessions/" + sid + "/export-pdf");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type").value_or(""), "application/pdf");
  // The plain filename swaps the non-ASCII letter for one "_", while filename* percent-encodes the
  // UTF-8 bytes: "ü" becomes %C3%BC and each space %20.
  EXPECT_EQ(res.header("Content-Disposition").value_or(""),
            "attachment; filename=\"Plan f_r Q3.pdf\"; filename*=UTF-8''Plan%20f%C3%BCr%20Q3.pdf");
  fixtures::PdfFile pdf(res.body);
  std::string text = pdf.text();
  std::vector<std::string> in_order = {
      "Plan für Q3",           "Exported on", "You:",
      "What is the budget?",   "Assistant:",  "The budget is 40 units.",
      "Split over two months."};
  // Each search starts after the end of the last piece found, so the pieces must appear in this
  // order; a missing piece leaves the position where it was.
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    std::size_t found = text.find(piece, at);
    EXPECT_NE(found, std::string::npos) << piece << "\n" << text;
    if (found != std::string::npos) at = found + piece.size();
  }
  // Reasoning parts are not exported.
  EXPECT_EQ(text.find("hidden thoughts"), std::string::npos);
  // One "Assistant:" only: the message of blanks is left out.
  EXPECT_EQ(text.find("Assistant:", text.find("Assistant:") + 1), std::string::npos) << text;

  // An empty title falls back to "Conversation" for the file name.
  json untitled = create({{"title", ""}});
  res = client().get("/api/sessions/" + untitled["id"].get<std::string>() + "/export-pdf");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Disposition").value_or(""),
            "attachment; filename=\"Conversation.pdf\"; filename*=UTF-8''Conversation.pdf");
  EXPECT_EQ(client().get("/api/sessions/nope/export-pdf").status, 404);
}

TEST_F(SessionRoutes, Agents) {
  auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a["name"]);
    return out;
  };
  // The four primary agents appear both with and without include_hidden; the three internal ones
  // appear only when it is true.
  auto visible = names(client().get("/api/agents").json());
  auto all = names(client().get("/api/agents?include_hidden=true").json());
  for (const char* n : {"build", "plan", "explore", "general"}) {
    EXPECT_NE(std::find(visible.begin(), visible.end(), n), visible.end()) << n;
    EXPECT_NE(std::find(all.begin(), all.end(), n), all.end()) << n;
  }
  for (const char* n : {"compaction", "title", "summary"}) {
    EXPECT_EQ(std::find(visible.begin(), visible.end(), n), visible.end()) << n;
    EXPECT_NE(std::find(all.begin(), all.end(), n), all.end()) << n;
  }
  auto build = client().get("/api/agents/build");
  ASSERT_EQ(build.status, 200);
  EXPECT_EQ(build.json()["name"], "build");
  // The agent's mode is returned alongside its name.
  EXPECT_EQ(build.json()["mode"], "primary");
  auto missing = client().get("/api/agents/nobody");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "Agent not found: nobody");
  // A value for include_hidden that is not a boolean is rejected.
  EXPECT_EQ(client().get("/api/agents?include_hidden=maybe").status, 422);
}

// A conversation given a folder (on creation or later) gets that folder indexed in the
// background; deleting it forgets its binding, and one without a folder binds nothing.
TEST_F(SessionRoutes, FolderIsIndexedAndDeletionForgetsTheBinding) {
  // Two folders, each holding one file, so each indexed folder reports a file_count of 1.
  fixtures::TempDir tmp;
  for (const auto* name : {"one", "two"}) {
    fs::create_directories(tmp.path() / name);
    std::ofstream(tmp.path() / name / "a.txt") << "alpha\n";
  }
  // The index status route takes the folder path in the URL and the session id as a query
  // parameter.
  auto status = [&](const fs::path& ws, const std::string& id) {
    return client().get("/api/fts/index/" + ws.string() + "?session_id=" + id).json();
  };
  // Polls until the background indexing reports "indexed" and returns that last status object.
  auto wait_indexed = [&](const fs::path& ws, const std::string& id) {
    json s;
    fixtures::eventually([&] {
      s = status(ws, id);
      return s["status"] == "indexed";
    });
    return s;
  };

  std::string created = create({{"directory", (tmp.path() / "one").string()}})["id"];
  EXPECT_EQ(wait_indexed(tmp.path() / "one", created)["file_count"], 1);

  std::string later = create({{"title", "Later"}})["id"];
  // Before the folder is given, that folder has no index for this session.
  EXPECT_EQ(status(tmp.path() / "two", later)["status"], "not_indexed");
  ASSERT_EQ(client().patch_json("/api/sessions/" + later, {{"directory", (tmp.path() / "two").string()}}).status, 200);
  EXPECT_EQ(wait_indexed(tmp.path() / "two", later)["file_count"], 1);
  // A patch that leaves out directory keeps the existing binding.
  ASSERT_EQ(client().patch_json("/api/sessions/" + later, {{"title", "Only the title"}}).status, 200);
  EXPECT_EQ(status(tmp.path() / "two", later)["status"], "indexed");

  // Deleting one session forgets only its own binding; the other session's folder stays indexed.
  ASSERT_EQ(client().del("/api/sessions/" + created).status, 200);
  EXPECT_EQ(status(tmp.path() / "one", created)["status"], "not_indexed");
  EXPECT_EQ(status(tmp.path() / "two", later)["status"], "indexed");
}

}  // namespace
}  // namespace velmora
