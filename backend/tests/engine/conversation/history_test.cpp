// Building the model history from a stored conversation (real SQLite file, real attached files).
#include "engine/conversation/history.hpp"
#include "engine/conversation/store.hpp"
#include "engine/generation/request_fit.hpp"
#include "infra/storage/database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <thread>

namespace velmora::conversation {
namespace {
using namespace velmora::generation;  // the history is checked against request fitting
namespace fs = std::filesystem;
using json = nlohmann::json;

// Each test gets a fresh folder holding a real SQLite database with all tables created and one
// session. Every helper below works on the session id held in sid.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    auto name = std::string("velmora_hist_") + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root = fs::canonical(fs::temp_directory_path()) / name;
    fs::remove_all(root);
    fs::create_directories(root);
    db = storage::Database::open_path(root / "velmora.db");
    db->create_all();
    sid = db->transaction_sync([](SQLite::Database& c) { return create_session(c).id; });
  }
  void TearDown() override {
    // The database is closed before its folder is deleted.
    db->dispose();
    fs::remove_all(root);
  }
  // One message with its part documents, in order.
  void add(const json& message, const std::vector<json>& parts) {
    // Stores one message and its parts in a single transaction, parts in the given order.
    db->transaction_sync([&](SQLite::Database& c) {
      auto m = create_message(c, sid, message);
      for (const auto& p : parts) create_part(c, m.id, sid, p);
    });
  }
  // Builds the model history for the current sid inside a transaction.
  json history() {
    return db->transaction_sync(
        [&](SQLite::Database& c) { return get_message_history_for_llm(c, sid); });
  }
  // Writes the file in binary mode under the test folder, so "\r\n" and non-text bytes reach disk
  // unchanged. It returns the full path.
  std::string write(const std::string& name, const std::string& content) {
    fs::path p = root / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // n lines "row1".."rowN", each ending with eol, the last one included.
  static std::string numbered(int n, const std::string& eol = "\n") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "row" + std::to_string(i) + eol;
    return s;
  }
  // n rows joined by "\n" with no trailing newline, which is how a preview shows its rows even
  // when the file used "\r\n".
  static std::string first_rows(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += (i > 1 ? "\n" : "") + std::string("row") + std::to_string(i);
    return s;
  }
  // A stored file part. file_id is always "F" and content_hash is null; size defaults to 0 and
  // appears in the output only for binary files.
  json file(const std::string& name, const std::string& path, const std::string& mime,
            int size = 0) {
    return {{"type", "file"},       {"file_id", "F"},         {"name", name},
            {"path", path},         {"size", size},           {"mime_type", mime},
            {"source", "uploaded"}, {"content_hash", nullptr}};
  }
  // text builds a stored part and block builds an expected content block; both have the same
  // shape.
  static json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
  static json block(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

  fs::path root;
  std::shared_ptr<storage::Database> db;
  std::string sid;
};

TEST_F(History, FileBlocksOfEachKind) {
  std::string png = write("pic.png", std::string("\x89PNG\r\n", 6));
  // 150 rows with "\r\n" endings, checked below against "\n"-joined preview rows.
  std::string csv150 = write("big.csv", numbered(150, "\r\n"));
  std::string csv5 = write("small.tsv", numbered(5));
  std::string t200 = write("notes.md", numbered(200));
  std::string t201 = write("long.txt", numbered(201));
  std::string mk = write("Makefile", "all:\n\techo hi\n");
  std::string dotenv = write(".env", "A=1\n");
  std::string missing = (root / "gone").string();

  // Thirteen parts: the two text parts merge into one block joined by "\n", so twelve blocks
  // result.
  add({{"role", "user"}, {"agent", "build"}},
      {text("look"), text("at these"), file("pic.png", png, "application/octet-stream"),
       file("big.csv", csv150, "text/csv"), file("small.tsv", csv5, ""), file("notes.md", t200, ""),
       file("long.txt", t201, "text/plain"), file("Makefile", mk, "application/octet-stream", 14),
       file("Makefile", mk, "text/plain"), file(".env", dotenv, "application/x-env", 4),
       file("photo.jpg", missing, "image/jpeg"), file("gone.csv", missing, "text/csv"),
       file("gone.py", missing, "")});
  json h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["role"], "user");
  const json& c = h[0]["content"];
  ASSERT_EQ(c.size(), 12u);
  EXPECT_EQ(c[0], block("look\nat these"));
  // An image by its extension: the type follows the extension when the mime type is not an image.
  EXPECT_EQ(c[1], (json{{"type", "image_url"},
                        {"image_url", {{"url", "data:image/png;base64,iVBORw0K"}}}}));
  // A data file shows at most 11 lines (showing="1-11" of 150) plus a code_execute hint with its
  // path. The .tsv with an empty mime type is treated the same way, and since it has only 5 rows
  // it shows all of them.
  EXPECT_EQ(
      c[2],
      block("\n<file name=\"big.csv\" path=\"" + csv150 + "\" lines=\"150\" showing=\"1-11\">\n" +
            first_rows(11) +
            "\n</file>\n[Data file with 150 rows. Use code_execute with `pd.read_csv(\"" + csv150 +
            "\")` to analyze the full dataset. Do NOT calculate from this preview.]\n"));
  EXPECT_EQ(
      c[3],
      block("\n<file name=\"small.tsv\" path=\"" + csv5 + "\" lines=\"5\" showing=\"1-5\">\n" +
            first_rows(5) +
            "\n</file>\n[Data file with 5 rows. Use code_execute with `pd.read_csv(\"" + csv5 +
            "\")` to analyze the full dataset. Do NOT calculate from this preview.]\n"));
  // 200 lines is shown whole with no showing attribute. One more line, 201, cuts the text to the
  // first 100 lines and adds a Read hint.
  EXPECT_EQ(c[4], block("\n<file name=\"notes.md\" path=\"" + t200 + "\" lines=\"200\">\n" +
                        numbered(200) + "\n</file>\n"));
  EXPECT_EQ(c[5],
            block("\n<file name=\"long.txt\" path=\"" + t201 +
                  "\" lines=\"201\" showing=\"1-100\">\n" + first_rows(100) +
                  "\n</file>\n[File has 201 total lines. Use the Read tool with file_path=\"" +
                  t201 + "\" to see the full content.]\n"));
  // The same Makefile is binary under application/octet-stream and text under text/plain. For a
  // name without an extension the mime type decides. The binary form carries size and mime instead
  // of content.
  EXPECT_EQ(c[6], block("\n<file name=\"Makefile\" path=\"" + mk +
                        "\" size=\"14\" mime=\"application/octet-stream\">\n"
                        "[Binary file. Use the Read tool with file_path=\"" +
                        mk + "\" to access it.]\n</file>\n"));
  EXPECT_EQ(c[7], block("\n<file name=\"Makefile\" path=\"" + mk +
                        "\" lines=\"2\">\nall:\n\techo hi\n\n</file>\n"));
  // ".env" has no extension, so it is not taken for a text file.
  EXPECT_EQ(c[8], block("\n<file name=\".env\" path=\"" + dotenv +
                        "\" size=\"4\" mime=\"application/x-env\">\n"
                        "[Binary file. Use the Read tool with file_path=\"" +
                        dotenv + "\" to access it.]\n</file>\n"));
  // A missing file gets a hint chosen by its kind: image, data or any other.
  EXPECT_EQ(
      c[9],
      block("\n<file name=\"photo.jpg\" path=\"" + missing +
            "\">\n[Image file \u2014 could not read. Use the Read tool to view it.]\n</file>\n"));
  EXPECT_EQ(c[10], block("\n<file name=\"gone.csv\" path=\"" + missing +
                         "\">\n[Data file. Use code_execute with pd.read_csv(\"" + missing +
                         "\") to analyze it.]\n</file>\n"));
  EXPECT_EQ(c[11], block("\n<file name=\"gone.py\" path=\"" + missing +
                         "\">\n[Could not read file. Use the Read tool with file_path=\"" +
                         missing + "\" to access it.]\n</file>\n"));
}

// The empty text part is dropped and only the image remains. A message holding only empty text is
// left out entirely. A message with no role counts as user. A system message is left out.
TEST_F(History, ImageOnlyAndEmptyUserMessages) {
  std::string gif = write("a.gif", "GIF89a");
  add({{"role", "user"}}, {text(""), file("a.gif", gif, "image/gif")});
  add({{"role", "user"}}, {text("")});  // empty: left out
  add({{"agent", "build"}}, {text("no role means user")});
  add({{"role", "system"}}, {text("other roles are left out")});
  json h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["content"],
            json::array({{{"type", "image_url"},
                          {"image_url", {{"url", "data:image/gif;base64,R0lGODlh"}}}}}));
  // A user message holding only text has a plain string as content, not an array of blocks.
  EXPECT_EQ(h[1], (json{{"role", "user"}, {"content", "no role means user"}}));
}

TEST_F(History, AssistantStepsAndToolResults) {
  add({{"role", "user"}, {"agent", "build"}}, {text("go")});
  // Only reasoning: contributes nothing.
  add({{"role", "assistant"}},
      {{{"type", "step-start"}, {"step", 1}}, {{"type", "reasoning"}, {"text", "hmm"}}});
  // Non-ASCII text, mixed array values, nested objects and escaped quotes test how call arguments
  // are serialised.
  json input = json::parse(
      R"({"path": "caf\u00e9.txt", "a": [1, 2.5, true, null], "nested": {"z": 1, "b": "\"q\""}})");
  add({{"role", "assistant"}},
      {text("Let me check."),
       {{"type", "tool"},
        {"tool", "read"},
        {"call_id", "c1"},
        {"state", {{"status", "running"}, {"input", input}}}},
       {{"type", "tool"},
        {"tool", "bash"},
        {"call_id", "c2"},
        {"state",
         {{"status", "completed"},
          {"input", json::object()},
          {"output", "secret stuff"},
          {"time_compacted", "auto"},
          {"title", nullptr},
          {"metadata", json::object()}}}},
       {{"type", "tool"},
        {"tool", "read"},
        {"call_id", "c3"},
        {"state",
         {{"status", "completed"},
          {"input", {{"file_path", "x.png"}}},
          {"output", ""},
          {"metadata", {{"image_data_url", "data:image/png;base64,AAAA"}}}}}},
       {{"type", "tool"},
        {"tool", "grep"},
        {"call_id", "c4"},
        {"state", {{"status", "error"}, {"input", {{"pattern", "x"}}}, {"output", "Error: bad"}}}},
       text("Done."),
       {{"type", "step-finish"}, {"reason", "tool-calls"}}});
  json h = history();
  ASSERT_EQ(h.size(), 6u);
  const json& a = h[1];
  EXPECT_EQ(a["role"], "assistant");
  // The two text parts are joined with "\n"; the tool parts between them become tool_calls, not
  // text.
  EXPECT_EQ(a["content"], "Let me check.\nDone.");
  ASSERT_EQ(a["tool_calls"].size(), 4u);
  // Keys in their stored order; ", " and ": " separators; non-ASCII escaped.
  EXPECT_EQ(
      a["tool_calls"][0],
      (json{
          {"id", "c1"},
          {"type", "function"},
          {"function",
           {{"name", "read"},
            {"arguments",
             R"({"a": [1, 2.5, true, null], "nested": {"b": "\"q\"", "z": 1}, "path": "caf\u00e9.txt"})"}}}}));
  // An empty input object is serialised as "{}".
  EXPECT_EQ(a["tool_calls"][1]["function"]["arguments"], "{}");
  // A call still running has no output and gets "(no output)".
  EXPECT_EQ(h[2], (json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "(no output)"}}));
  // A compacted call shows "[truncated]" whatever its stored output was.
  EXPECT_EQ(h[3], (json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "[truncated]"}}));
  // An image_data_url in the metadata turns the tool message into an "(image)" text block followed
  // by the image.
  EXPECT_EQ(
      h[4],
      (json{{"role", "tool"},
            {"tool_call_id", "c3"},
            {"content", json::array({{{"type", "text"}, {"text", "(image)"}},
                                     {{"type", "image_url"},
                                      {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}})}}));
  // A failed call shows its stored output as is.
  EXPECT_EQ(h[5], (json{{"role", "tool"}, {"tool_call_id", "c4"}, {"content", "Error: bad"}}));
}

TEST_F(History, TrimmingMarkers) {
  // Characters, not bytes: 40001 two-byte characters.
  std::string e = "\xC3\xA9";
  std::string long_text;
  // 40001 "é" characters take 80002 bytes, so a limit counted in bytes would cut at a different
  // point than the one expected below.
  for (int i = 0; i < 40001; ++i) long_text += e;
  // The tool output is 20001 characters: 15000 "a" followed by 5001 "b".
  std::string long_output = std::string(15000, 'a') + std::string(5001, 'b');
  add({{"role", "assistant"}},
      {text(long_text),
       {{"type", "tool"},
        {"tool", "bash"},
        {"call_id", "c"},
        {"state", {{"status", "completed"}, {"input", json::object()}, {"output", long_output}}}}});
  json h = history();
  ASSERT_EQ(h.size(), 2u);
  std::string head, tail;
  for (int i = 0; i < 30000; ++i) head += e;
  for (int i = 0; i < 10000; ++i) tail += e;
  // The 40001-character text keeps its first 30000 and last 10000 characters around a marker
  // giving both counts.
  EXPECT_EQ(
      h[0]["content"],
      head + "\n\n[assistant message truncated for context: original 40001 chars, kept 40000]\n\n" +
          tail);
  // Tool output keeps its first 15000 and last 5000 characters. Because the head ends exactly
  // where the "b"s start, the one character dropped is the first "b".
  EXPECT_EQ(h[1]["content"],
            std::string(15000, 'a') +
                "\n\n[tool output truncated for context: original 20001 chars, kept 20000]\n\n" +
                std::string(4999, 'b') + std::string(1, 'b'));
}

// A history built earlier is reused only where the stored conversation is unchanged: every kind
// of change made between two builds shows in the second.
TEST_F(History, EachChangeBetweenTwoBuildsShowsInTheSecond) {
  // Ids of what the cases change, captured when each conversation is built.
  struct Ids {
    std::string question_msg, answer_text, answer_tool, file_path;
  };
  // A completed bash call. Setting compacted adds time_compacted, which makes the history show
  // "[truncated]".
  auto tool = [](const std::string& output, bool compacted) {
    json state = {{"status", "completed"}, {"input", json::object()}, {"output", output}};
    if (compacted) state["time_compacted"] = "auto";
    return json{{"type", "tool"}, {"tool", "bash"}, {"call_id", "c1"}, {"state", state}};
  };
  // The texts of the first build; each case overrides one field with a designated initializer.
  struct Shown {
    std::string question = "question", answer = "answer", output = "first", file = "v1\n";
  };
  // The question, the answer with its tool call and result, then a message with a text file.
  auto expected = [](const Ids& ids, const Shown& s) {
    return json::array(
        {{{"role", "user"}, {"content", s.question}},
         {{"role", "assistant"},
          {"content", s.answer},
          {"tool_calls",
           json::array({{{"id", "c1"},
                         {"type", "function"},
                         {"function", {{"name", "bash"}, {"arguments", "{}"}}}}})}},
         {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", s.output}},
         {{"role", "user"},
          {"content", json::array({block("\n<file name=\"notes.txt\" path=\"" + ids.file_path +
                                         "\" lines=\"1\">\n" + s.file + "\n</file>\n")})}}});
  };
  // Replaces a whole part document through the store.
  auto replace_part = [&](const std::string& id, const json& data) {
    db->transaction_sync([&](SQLite::Database& c) { update_part_data(c, id, data); });
  };

  struct Case {
    const char* name;
    std::function<void(const Ids&)> change;
    std::function<json(const Ids&)> after;
  };
  const std::vector<Case> cases = {
      {"a part document replaced",
       [&](const Ids& ids) { replace_part(ids.answer_text, text("better")); },
       [&](const Ids& ids) { return expected(ids, {.answer = "better"}); }},
      {"a tool output compacted",
       [&](const Ids& ids) { replace_part(ids.answer_tool, tool("first", true)); },
       [&](const Ids& ids) { return expected(ids, {.output = "[truncated]"}); }},
      {"a message text edited",
       [&](const Ids& ids) {
         db->transaction_sync(
             [&](SQLite::Database& c) { update_message_text(c, ids.question_msg, "again"); });
       },
       [&](const Ids& ids) { return expected(ids, {.question = "again"}); }},
      {"an attached file changed on disk",
       [&](const Ids& ids) { std::ofstream(ids.file_path, std::ios::binary) << "v2\n"; },
       [&](const Ids& ids) { return expected(ids, {.file = "v2\n"}); }},
      {"later messages deleted",
       [&](const Ids& ids) {
         db->transaction_sync(
             [&](SQLite::Database& c) { delete_messages_after(c, sid, ids.question_msg); });
       },
       [&](const Ids&) { return json::array({{{"role", "user"}, {"content", "question"}}}); }},
      {"a message added", [&](const Ids&) { add({{"role", "assistant"}}, {text("more")}); },
       [&](const Ids& ids) {
         json h = expected(ids, {});
         h.push_back({{"role", "assistant"}, {"content", "more"}});
         return h;
       }},
  };
  // Each case uses a new session and its own file, so one case's built history cannot leak into
  // the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Reassigning sid points add() and history() at the new session.
    sid = db->transaction_sync([](SQLite::Database& d) { return create_session(d).id; });
    Ids ids;
    ids.file_path = write("notes_" + std::to_string(i) + ".txt", "v1\n");
    db->transaction_sync([&](SQLite::Database& d) {
      ids.question_msg = create_message(d, sid, {{"role", "user"}, {"agent", "build"}}).id;
      create_part(d, ids.question_msg, sid, text("question"));
      auto answer = create_message(d, sid, {{"role", "assistant"}}).id;
      ids.answer_text = create_part(d, answer, sid, text("answer")).id;
      ids.answer_tool = create_part(d, answer, sid, tool("first", false)).id;
      auto attached = create_message(d, sid, {{"role", "user"}, {"agent", "build"}}).id;
      create_part(d, attached, sid, file("notes.txt", ids.file_path, "text/plain"));
    });
    // The first build; the second must reflect the change made after it.
    ASSERT_EQ(history(), expected(ids, {}));
    c.change(ids);
    EXPECT_EQ(history(), c.after(ids));
  }
}

// A long conversation changed in every way the backend changes one (and by plain SQL, a
// rolled-back transaction, another thread, another program, more writes than the row journal
// keeps): after each change the history equals the one built from scratch over a connection of
// its own.
TEST_F(History, LongConversationMatchesAFreshBuildAfterEachChange) {
  // Ids of each turn's messages and parts, kept so changes can target any turn.
  struct Turn {
    std::string user, answer, text_part, tool_part, artifact_part;
  };
  std::vector<Turn> turns;
  auto tool = [](const std::string& output, bool compacted) {
    json state = {{"status", "completed"}, {"input", {{"cmd", "ls"}}}, {"output", output}};
    if (compacted) state["time_compacted"] = "auto";
    return json{{"type", "tool"}, {"tool", "bash"}, {"call_id", "c"}, {"state", state}};
  };
  // Every tenth turn also changes an artifact; its state is what later turns start from.
  auto artifact = [](const std::string& content, const std::string& status) {
    // The content appears in both the input and the metadata.
    json state = {{"status", status},
                  {"input", {{"command", "create"}, {"identifier", "page"}, {"content", content}}},
                  {"output", "ok"},
                  {"metadata", {{"identifier", "page"}, {"content", content}}}};
    return json{{"type", "tool"}, {"tool", "artifact"}, {"call_id", "a"}, {"state", state}};
  };
  // One turn is a user question plus an assistant reply with step-start, text, a tool call, an
  // artifact part on every tenth turn, and step-finish. Among multiples of 10, multiples of 20 are
  // "completed" and the rest "error". So turns 0..299 hold 30 artifact parts.
  auto add_turn = [&](int i) {
    db->transaction_sync([&](SQLite::Database& c) {
      Turn t;
      t.user = create_message(c, sid, {{"role", "user"}, {"agent", "build"}}).id;
      create_part(c, t.user, sid, text("question " + std::to_string(i)));
      t.answer = create_message(c, sid, {{"role", "assistant"}, {"agent", "build"}}).id;
      create_part(c, t.answer, sid, {{"type", "step-start"}, {"step", 1}});
      t.text_part = create_part(c, t.answer, sid, text("answer " + std::to_string(i))).id;
      t.tool_part = create_part(c, t.answer, sid, tool("out " + std::to_string(i), false)).id;
      if (i % 10 == 0)
        t.artifact_part = create_part(c, t.answer, sid,
                                      artifact("v" + std::to_string(i), i % 20 ? "error" : "completed"))
                              .id;
      create_part(c, t.answer, sid, {{"type", "step-finish"}, {"reason", "stop"}});
      turns.push_back(t);
    });
  };
  const std::string file_path = write("attached.txt", "first\n");
  // A read-only second connection on the same database file; fresh() builds the history from
  // scratch over it.
  SQLite::Database fresh_connection((root / "velmora.db").string(), SQLite::OPEN_READONLY);
  auto fresh = [&] { return get_message_history_for_llm(fresh_connection, sid); };
  // A connection of its own has no kept history: its states are read from the rows alone.
  auto artifacts = [&] {
    return db->transaction_sync([&](SQLite::Database& c) { return get_artifact_states(c, sid); });
  };
  auto fresh_artifacts = [&] { return get_artifact_states(fresh_connection, sid); };
  // What a request sends from the kept history, and its token estimate, against fitting a
  // from-scratch build; with the default budget and with one that drops older turns.
  auto sent_of = [](const RequestMessages& request) {
    json sent = json::array();
    for (const auto& m : request) sent.push_back(m.message->message());
    return sent;
  };
  auto request_now = [&] {
    return db->transaction_sync([&](SQLite::Database& c) { return get_request_history_for_llm(c, sid); });
  };
  // With the default budget and with a 2000-token context, fitting the kept request history must
  // equal sanitising the fresh build, both in messages and in token estimate.
  auto expect_requests_match = [&](const json& built) {
    for (std::optional<long long> context : {std::optional<long long>{}, std::optional<long long>{2000}}) {
      SCOPED_TRACE(context ? "small context" : "default budget");
      auto fitted = db->transaction_sync([&](SQLite::Database& c) {
        return fit_request_messages(get_request_history_for_llm(c, sid), sid, context);
      });
      const json expected = sanitize_llm_messages_for_request(built, sid, context);
      EXPECT_EQ(sent_of(*fitted), expected);
      EXPECT_EQ(estimate_llm_message_tokens(*fitted), estimate_llm_message_tokens(expected));
    }
  };
  // Runs raw SQL inside a transaction, bypassing the store functions.
  auto sql = [&](const std::string& statement) {
    db->transaction_sync([&](SQLite::Database& c) { c.exec(statement); });
  };
  auto replace = [&](const std::string& part_id, const json& data) {
    db->transaction_sync([&](SQLite::Database& c) { update_part_data(c, part_id, data); });
  };

  for (int i = 0; i < 300; ++i) add_turn(i);
  replace(turns[299].tool_part, tool(std::string(25000, 'x'), false));  // trimmed for requests
  add({{"role", "user"}, {"agent", "build"}},
      {text("see the file"), file("attached.txt", file_path, "text/plain")});

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}},
      {"a text part replaced", [&] { replace(turns[10].text_part, text("better")); }},
      {"a tool output compacted", [&] { replace(turns[20].tool_part, tool("out", true)); }},
      {"an artifact changed", [&] { replace(turns[40].artifact_part, artifact("new", "completed")); }},
      {"a prompt edited",
       [&] {
         db->transaction_sync(
             [&](SQLite::Database& c) { update_message_text(c, turns[30].user, "edited"); });
       }},
      {"the attached file changed on disk",
       [&] { std::ofstream(file_path, std::ios::binary) << "second\n"; }},
      {"a turn added", [&] { add_turn(300); }},
      {"a compaction summary added",
       [&] {
         add({{"role", "user"}, {"agent", "compaction"}, {"system", true}},
             {{{"type", "text"}, {"text", "summary"}, {"synthetic", true}}});
         add_turn(301);
       }},
      {"later messages deleted, the summary with them",
       [&] {
         db->transaction_sync(
             [&](SQLite::Database& c) { delete_messages_after(c, sid, turns[250].answer); });
       }},
      {"a part added by plain SQL",
       [&] {
         // A raw INSERT into the part table with placeholder timestamps; no store function runs.
         sql("INSERT INTO part (id, message_id, session_id, data, time_created, time_updated) "
             "VALUES ('PLAINSQL', '" + turns[40].answer + "', '" + sid +
             "', '{\"type\":\"text\",\"text\":\"plain\"}', '9999', '9999')");
       }},
      {"a part added by another program (no journal sees it)",
       [&] {
         // A separate connection writes outside db's transactions.
         SQLite::Database other((root / "velmora.db").string(), SQLite::OPEN_READWRITE);
         other.exec("INSERT INTO part (id, message_id, session_id, data, time_created, time_updated) "
                    "VALUES ('OUTSIDE', '" + turns[42].answer + "', '" + sid +
                    "', '{\"type\":\"text\",\"text\":\"outside\"}', '9999', '9999')");
       }},
      {"a message deleted by plain SQL, its parts by the cascade",
       [&] { sql("DELETE FROM message WHERE id = '" + turns[50].answer + "'"); }},
      {"a change rolled back",
       [&] {
         // The throw inside the transaction rolls the update back, so the history must equal its
         // state before. That is why this case is exempt from the must-change check below.
         EXPECT_THROW(db->transaction_sync([&](SQLite::Database& c) {
           update_part_data(c, turns[60].text_part, text("never"));
           throw std::runtime_error("rolled back");
         }),
                      std::runtime_error);
       }},
      {"a part replaced from another thread",
       [&] { std::thread([&] { replace(turns[70].text_part, text("threaded")); }).join(); }},
      {"more writes than the journal keeps, then a change",
       [&] {
         db->transaction_sync([&](SQLite::Database& c) {
           SQLite::Statement q(c, "INSERT INTO todo (id, session_id, content, status, "
                                  "active_form, position, time_created, time_updated) VALUES "
                                  "(?, ?, 'c', 'pending', '', 0, 't', 't')");
           for (int i = 0; i < 17000; ++i) {
             q.bind(1, "T" + std::to_string(i));
             q.bind(2, sid);
             q.exec();
             q.reset();
           }
         });
         replace(turns[80].text_part, text("after many"));
       }},
      {"every message deleted", [&] { sql("DELETE FROM message WHERE session_id = '" + sid + "'"); }},
      {"a new turn in the emptied session", [&] { add_turn(400); }},
  };
  ASSERT_EQ(history(), fresh());
  ASSERT_EQ(artifacts().size(), 30u);
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    json before = history();
    // A request under way keeps the list it was given.
    const SharedRequest held = request_now();
    const json held_sent = sent_of(*held);
    change.apply();
    json expected = fresh();
    EXPECT_EQ(history(), expected);
    // A second build with nothing changed in between must give the same result.
    EXPECT_EQ(history(), expected);  // built again with nothing changed in between
    EXPECT_EQ(artifacts(), fresh_artifacts());
    expect_requests_match(expected);
    EXPECT_EQ(sent_of(*held), held_sent);
    // Every change other than "nothing" and the rollback must alter the history.
    if (std::string(change.name) != "nothing" && std::string(change.name) != "a change rolled back")
      EXPECT_NE(before, expected);
  }
}

// Histories dropped from the kept ones (more conversations than are kept, or one too large to
// keep at all) are built again from their rows: each build matches a fresh one after every change.
TEST_F(History, ConversationsNotKeptAreBuiltAgainCorrectly) {
  // Six sessions: sid from the fixture plus five new ones.
  std::vector<std::string> sessions = {sid};
  for (int i = 0; i < 5; ++i)
    sessions.push_back(db->transaction_sync([](SQLite::Database& c) { return create_session(c).id; }));
  std::map<std::string, std::vector<std::string>> text_parts;
  // One question and one answer per turn. The tool output is output_size copies of "o" plus the
  // turn number, so each output is distinct.
  auto add_turn = [&](const std::string& s, int i, std::size_t output_size) {
    db->transaction_sync([&](SQLite::Database& c) {
      auto u = create_message(c, s, {{"role", "user"}, {"agent", "build"}});
      create_part(c, u.id, s, text("question " + std::to_string(i)));
      auto a = create_message(c, s, {{"role", "assistant"}, {"agent", "build"}});
      text_parts[s].push_back(create_part(c, a.id, s, text("answer " + std::to_string(i))).id);
      json state = {{"status", "completed"},
                    {"input", {{"cmd", "ls"}}},
                    {"output", std::string(output_size, 'o') + std::to_string(i)}};
      create_part(c, a.id, s, {{"type", "tool"}, {"tool", "bash"}, {"call_id", "c"}, {"state", state}});
    });
  };
  // The last conversation alone outgrows what is kept of all of them.
  for (std::size_t k = 0; k < sessions.size(); ++k)
    for (int i = 0; i < (k + 1 < sessions.size() ? 20 : 250); ++i)
      add_turn(sessions[k], i, k + 1 < sessions.size() ? 10 : 19000);
  // Five sessions get 20 turns with short outputs. The last gets 250 turns with outputs of over
  // 19000 characters each.
  SQLite::Database fresh_connection((root / "velmora.db").string(), SQLite::OPEN_READONLY);
  auto built = [&](const std::string& s) {
    return db->transaction_sync([&](SQLite::Database& c) { return get_message_history_for_llm(c, s); });
  };
  auto requested = [&](const std::string& s) {
    auto request = db->transaction_sync(
        [&](SQLite::Database& c) { return get_request_history_for_llm(c, s); });
    json sent = json::array();
    for (const auto& m : *request) sent.push_back(m.message->message());
    return sent;
  };
  // Three rounds over all sessions. Each session is built twice and compared with a fresh build,
  // its request must have as many messages as the history, and then one of its answers (chosen by
  // round) is changed and a turn added before the next session is used.
  for (int round = 0; round < 3; ++round) {
    for (const auto& s : sessions) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + s);
      json fresh = get_message_history_for_llm(fresh_connection, s);
      EXPECT_EQ(built(s), fresh);
      EXPECT_EQ(built(s), fresh);
      EXPECT_EQ(requested(s).size(), fresh.size());
      // A change to each while the others are used in between.
      db->transaction_sync([&](SQLite::Database& c) {
        update_part_data(c, text_parts[s][static_cast<std::size_t>(round)],
                         text("changed in round " + std::to_string(round)));
      });
      add_turn(s, 1000 + round, 10);
    }
  }
}

TEST_F(History, StartsAtTheNewestCompactionSummary) {
  add({{"role", "user"}, {"agent", "build"}}, {text("old question")});
  add({{"role", "assistant"}}, {text("old answer")});
  // A compaction summary is a system user message from the "compaction" agent, with a synthetic
  // text part and a compaction part.
  auto summary = [&](const std::string& s) {
    add({{"role", "user"}, {"agent", "compaction"}, {"system", true}},
        {{{"type", "text"},
          {"text", "[Context Summary]\n\n" + s + "\n\nContinue if you have next steps."},
          {"synthetic", true}},
         {{"type", "compaction"}, {"auto", true}}});
  };
  summary("first");
  add({{"role", "assistant"}}, {text("middle")});
  add({{"role", "user"}, {"agent", "build"}, {"system", true}}, {text("engine note")});
  // The history starts at the first summary: the summary, "middle" and the system-flagged engine
  // note.
  EXPECT_EQ(history().size(), 3u);  // the first summary, the reply, the note
  summary("second");
  add({{"role", "assistant"}}, {text("after")});
  json h = history();
  ASSERT_EQ(h.size(), 2u);
  // The summary's text becomes a plain string user message; its compaction part adds nothing.
  EXPECT_EQ(h[0],
            (json{{"role", "user"},
                  {"content", "[Context Summary]\n\nsecond\n\nContinue if you have next steps."}}));
  EXPECT_EQ(h[1], (json{{"role", "assistant"}, {"content", "after"}}));

  // Older messages are still stored and shown.
  auto page = db->transaction_sync([&](SQLite::Database& c) { return get_messages(c, sid); });
  // All seven stored messages still count: old question, old answer, two summaries, middle, the
  // note and after.
  EXPECT_EQ(page.total, 7);
}

}  // namespace
}  // namespace velmora::conversation
