// The conversation store on a real SQLite file: rows, paging, search, edits and uploads.
#include "engine/conversation/store.hpp"
#include "infra/storage/database.hpp"
#include "infra/storage/upload_index.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace velmora::conversation {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Fixture that gives each test its own SQLite file under a fresh temporary folder and makes that
// folder the working directory, because uploads are looked up under the relative path
// data/uploads. Every store call in the tests runs inside tx, so each call commits or rolls back
// on its own.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep folders apart when tests run at the same time, and a
    // rerun of the same test reuses and first wipes its folder.
    auto name = std::string("velmora_store_") + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // canonical resolves any symlink in the temporary path, so root names the same folder as the
    // working directory set below and the absolute upload paths built from it.
    root = fs::canonical(fs::temp_directory_path()) / name;
    fs::remove_all(root);
    fs::create_directories(root);
    // The old working directory is kept so TearDown can return to it before deleting root, which
    // is the current folder until then.
    old_cwd = fs::current_path();
    fs::current_path(root);  // data/uploads lives under the working folder
    // The database file sits at data/velmora.db under root, and create_all builds the schema
    // before any test touches it.
    db = storage::Database::open_path(root / "data" / "velmora.db");
    db->create_all();
  }
  void TearDown() override {
    // The database is disposed before its folder is removed so no open handle keeps the file.
    db->dispose();
    fs::current_path(old_cwd);
    fs::remove_all(root);
  }
  // Runs fn in one synchronous transaction and hands back whatever fn returns; a throw from fn
  // propagates out of tx.
  template <class F>
  auto tx(F fn) {
    return db->transaction_sync(fn);
  }
  // Creates a message with the given role and agent "build", and adds one text part only when text
  // is non-empty, so an empty text yields a message with no parts.
  std::string add_message(const std::string& sid, const std::string& role,
                          const std::string& text) {
    return tx([&](SQLite::Database& c) {
      auto m = create_message(c, sid, {{"role", role}, {"agent", "build"}});
      if (!text.empty()) create_part(c, m.id, sid, {{"type", "text"}, {"text", text}});
      return m.id;
    });
  }
  // Overwrites a session's time_updated directly in SQL so tests can fix the newest-first order;
  // the strings use the same format as stored times and compare in order.
  void set_updated(const std::string& sid, const std::string& when) {
    tx([&](SQLite::Database& c) {
      SQLite::Statement q(c, "UPDATE session SET time_updated = ? WHERE id = ?");
      q.bind(1, when);
      q.bind(2, sid);
      q.exec();
    });
  }
  fs::path root;
  fs::path old_cwd;
  std::shared_ptr<storage::Database> db;
};

// With no options, create_session picks a 26-character id, directory ".", title "New Session",
// version "0.0.1", an empty slug and no parent.
TEST_F(Store, SessionsAndTheirDefaults) {
  auto s = tx([](SQLite::Database& c) { return create_session(c); });
  EXPECT_EQ(s.id.size(), 26u);
  EXPECT_EQ(s.directory, ".");
  EXPECT_EQ(s.title, "New Session");
  EXPECT_EQ(s.version, "0.0.1");
  EXPECT_EQ(s.slug, "");
  EXPECT_FALSE(s.parent_id);

  auto child = tx([&](SQLite::Database& c) {
    // Designated initialisers set only the listed options; a parent_id makes this a sub-agent
    // session.
    return create_session(c, {.id = "CHILD", .directory = "/w", .title = "Sub", .parent_id = s.id});
  });
  EXPECT_EQ(child.id, "CHILD");
  EXPECT_EQ(child.parent_id, s.id);
  auto other = tx([](SQLite::Database& c) { return create_session(c, {.title = "Other"}); });

  // Without paging arguments all top-level sessions come back, newest first.
  auto listed = tx([](SQLite::Database& c) { return list_sessions(c); });
  ASSERT_EQ(listed.size(), 2u);       // the sub-agent session is not listed
  EXPECT_EQ(listed[0].id, other.id);  // newest first
  EXPECT_EQ(listed[1].id, s.id);
  // With 1 and 1 as the paging arguments only the second-newest session, s, comes back.
  EXPECT_EQ(tx([](SQLite::Database& c) { return list_sessions(c, 1, 1); })[0].id, s.id);

  tx([&](SQLite::Database& c) { update_session_title(c, s.id, "Renamed"); });
  // Renaming an id that does not exist throws nothing and changes no row.
  tx([&](SQLite::Database& c) { update_session_title(c, "missing", "x"); });
  EXPECT_EQ(tx([&](SQLite::Database& c) { return get_session(c, s.id); })->title, "Renamed");
  // get_session gives an empty result for an unknown id instead of throwing.
  EXPECT_FALSE(tx([](SQLite::Database& c) { return get_session(c, "missing"); }));
}

// Parts come back in the order they were created, and update_part_data swaps the whole data
// document instead of merging keys into it.
TEST_F(Store, PartsKeepTheirOrderAndAreReplacedWhole) {
  auto sid = tx([](SQLite::Database& c) { return create_session(c).id; });
  auto mid = tx([&](SQLite::Database& c) {
    auto m = create_message(c, sid, {{"role", "assistant"}});
    create_part(c, m.id, sid, {{"type", "step-start"}, {"step", 1}});
    // The optional last argument sets the part id, so the test can address this part later as
    // PART1.
    create_part(c, m.id, sid,
                {{"type", "tool"},
                 {"tool", "read"},
                 {"call_id", "c1"},
                 {"state", {{"status", "running"}, {"input", {{"file_path", "a"}}}}}},
                std::string("PART1"));
    create_part(c, m.id, sid, {{"type", "text"}, {"text", "done"}});
    return m.id;
  });
  auto done = tx([&](SQLite::Database& c) {
    // The new document has no tool, call_id or input keys; the equality check below shows that
    // none of them survive.
    return update_part_data(c, "PART1", {{"type", "tool"}, {"state", {{"status", "completed"}}}});
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data, (json{{"type", "tool"}, {"state", {{"status", "completed"}}}}));
  // An unknown part id yields an empty result.
  EXPECT_FALSE(tx([](SQLite::Database& c) { return update_part_data(c, "nope", json::object()); }));

  auto page = tx([&](SQLite::Database& c) { return get_messages(c, sid); });
  ASSERT_EQ(page.messages.size(), 1u);
  const auto& parts = page.messages[0].parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].data["type"], "step-start");
  EXPECT_EQ(parts[1].id, "PART1");
  EXPECT_EQ(parts[2].data["text"], "done");

  // to_json puts total and offset beside the messages, copies each part's message and session ids
  // into it, and writes time_created as an ISO-style time with 'T' at index 10 and no trailing
  // 'Z'.
  json record = to_json(page);
  EXPECT_EQ(record["total"], 1);
  EXPECT_EQ(record["offset"], 0);
  const json& m = record["messages"][0];
  EXPECT_EQ(m["id"], mid);
  EXPECT_EQ(m["data"], (json{{"role", "assistant"}}));
  EXPECT_EQ(m["parts"][1]["message_id"], mid);
  EXPECT_EQ(m["parts"][1]["session_id"], sid);
  std::string t = m["time_created"];
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t.find('Z'), std::string::npos);
}

// 120 messages, each tagged with its number n and holding one text part whose text is that number,
// so each page can be checked by number.
TEST_F(Store, PagingWithTheLastPage) {
  auto sid = tx([](SQLite::Database& c) { return create_session(c).id; });
  tx([&](SQLite::Database& c) {
    for (int i = 1; i <= 120; ++i) {
      auto m = create_message(c, sid, {{"role", "user"}, {"n", i}});
      create_part(c, m.id, sid, {{"type", "text"}, {"text", std::to_string(i)}});
    }
  });
  auto numbers = [](const MessagePage& p) {
    std::vector<int> out;
    for (const auto& m : p.messages) out.push_back(m.message.data["n"]);
    return out;
  };
  auto range = [](int a, int b) {
    std::vector<int> out;
    for (int i = a; i <= b; ++i) out.push_back(i);
    return out;
  };
  // Each case gives the limit, the requested offset, the offset the page reports and the numbers
  // it must hold. An offset of -1 asks for the last page: with limit 50 the reported offset is 120
  // - 50 = 70 and the page holds 71 to 120; with limit 500 it is clamped to 0 and holds all 120.
  // An offset past the end keeps its value and returns nothing, and no limit returns everything
  // from the offset on.
  struct Case {
    std::optional<long long> limit;
    long long offset;
    long long used;
    std::vector<int> expected;
  } cases[] = {
      {50, -1, 70, range(71, 120)},
      {50, 0, 0, range(1, 50)},
      {50, 100, 100, range(101, 120)},
      {500, -1, 0, range(1, 120)},
      {10, 200, 200, {}},
      {std::nullopt, 0, 0, range(1, 120)},
      {std::nullopt, 115, 115, range(116, 120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit.value_or(-99)) + "/" + std::to_string(c.offset));
    // The lambda's parameter is named db and hides the fixture member inside the lambda.
    auto page = tx([&](SQLite::Database& db) { return get_messages(db, sid, c.limit, c.offset); });
    // total is always the session's full message count, whatever the page holds.
    EXPECT_EQ(page.total, 120);
    EXPECT_EQ(page.offset, c.used);
    EXPECT_EQ(numbers(page), c.expected);
    for (const auto& m : page.messages) {
      ASSERT_EQ(m.parts.size(), 1u);
      EXPECT_EQ(m.parts[0].data["text"], std::to_string(int(m.message.data["n"])));
    }
  }
  EXPECT_EQ(tx([&](SQLite::Database& c) { return count_messages(c, sid); }), 120);
}

// Search looks at titles and at message text, ignores ASCII case, and leaves out archived sessions
// and sub-agent sessions.
TEST_F(Store, SearchByTitleAndContent) {
  auto make = [&](const std::string& title) {
    return tx([&](SQLite::Database& c) { return create_session(c, {.title = title}).id; });
  };
  auto titled = make("Quarterly Report");
  auto content = make("Numbers");
  std::string before(60, 'x');
  std::string text = before + " the REPORT is due " + std::string(200, 'y');
  // The match sits at index 65: 60 'x' characters, then " the " puts the R of REPORT five further
  // on.
  add_message(content, "user", text);
  auto archived = make("Old report");
  tx([&](SQLite::Database& c) {
    SQLite::Statement q(c, "UPDATE session SET time_archived = ? WHERE id = ?");
    q.bind(1, storage::now_utc());
    q.bind(2, archived);
    q.exec();
  });
  // The child session has a matching title and matching text, but a session with a parent is never
  // a hit.
  auto child = tx([&](SQLite::Database& c) {
    return create_session(c, {.title = "report child", .parent_id = titled}).id;
  });
  add_message(child, "user", "report");
  auto both = make("Report and text");
  add_message(both, "user", "a report inside");
  make("Unrelated");

  // Fixed future update times make the order of the three expected hits certain: titled, then
  // content, then both.
  set_updated(titled, "2030-01-01 00:00:03.000000");
  set_updated(content, "2030-01-01 00:00:02.000000");
  set_updated(both, "2030-01-01 00:00:01.000000");

  auto hits = tx([](SQLite::Database& c) { return search_sessions(c, "report"); });
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].session.id, titled);
  // A session found only by its title has no snippet.
  EXPECT_FALSE(hits[0].snippet);
  EXPECT_EQ(hits[1].session.id, content);
  ASSERT_TRUE(hits[1].snippet);
  // 120 characters starting 40 before the match.
  EXPECT_EQ(*hits[1].snippet, text.substr(65 - 40, 120));
  EXPECT_EQ(hits[2].session.id, both);

  // The query's case does not matter, and with 1 and 1 as the paging arguments only the second hit
  // comes back.
  auto paged = tx([](SQLite::Database& c) { return search_sessions(c, "REPORT", 1, 1); });
  ASSERT_EQ(paged.size(), 1u);
  EXPECT_EQ(paged[0].session.id, content);

  // A match near the start, in a text with multibyte characters, begins at the first character.
  auto early = make("Early");
  std::string accents;
  // 150 copies of a two-byte character make a text whose byte length is twice its character
  // length.
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
  add_message(early, "user", "zebra " + accents);
  auto e = tx([](SQLite::Database& c) { return search_sessions(c, "ZEBRA"); });
  ASSERT_EQ(e.size(), 1u);
  // The match is at character 0, so the window cannot start 40 earlier and starts at 0; its 120
  // characters are the 6 of "zebra " plus 114 two-byte characters, or 228 bytes, showing the
  // snippet counts characters, not bytes.
  EXPECT_EQ(*e[0].snippet, "zebra " + accents.substr(0, 114 * 2));
  EXPECT_TRUE(
      tx([](SQLite::Database& c) { return search_sessions(c, "nothing-like-it"); }).empty());
}

// What the search finds is what a scan parsing every document finds, whatever wildcards,
// escapes, case or scripts the query and the stored text hold (some written with escapes this
// program does not write itself): after texts are changed, retyped, replaced or deleted, and after
// a file written without the text index is opened again.
TEST_F(Store, SearchFindsWhatParsingEveryDocumentFinds) {
  // Counter for the ids p0, p1, … of parts written by raw SQL.
  int n = 0;
  // Writes a part row by plain SQL with a fixed 2020 creation time, so the stored document can
  // hold escapes and layouts that create_part never produces.
  auto insert_part = [&](const std::string& sid, const std::string& mid, const std::string& doc) {
    std::string id = "p" + std::to_string(n++);
    tx([&](SQLite::Database& c) {
      SQLite::Statement q(
          c,
          "INSERT INTO part (id, message_id, session_id, data, time_created, time_updated) "
          "VALUES (?, ?, ?, ?, '2020-01-01 00:00:00.000000', '2020-01-01 00:00:00.000000')");
      q.bind(1, id);
      q.bind(2, mid);
      q.bind(3, sid);
      q.bind(4, doc);
      q.exec();
    });
    return id;
  };
  std::vector<std::string> sessions, messages, parts;
  // Each session has an empty title, so only its text can match, plus one message with no parts
  // and one raw part holding doc; the three ids are stored under the same index.
  auto add_session = [&](const std::string& doc) {
    auto sid =
        tx([](SQLite::Database& c) { return create_session(c, {.title = std::string()}).id; });
    auto mid = add_message(sid, "user", "");
    int at = static_cast<int>(sessions.size());
    // Update times 00:00:00, 00:00:01, … with a zero pad below ten keep string order equal to
    // creation order, so later sessions list first.
    set_updated(sid, "2030-01-01 00:00:" + std::string(at < 10 ? "0" : "") + std::to_string(at) +
                         ".000000");
    sessions.push_back(sid);
    messages.push_back(mid);
    parts.push_back(insert_part(sid, mid, doc));
  };
  for (const char* doc : {
           R"({"type":"text","text":"Line one\nline \"two\" a/b c\\d"})",
           R"({"type":"text","text":"caf\u00e9 au lait"})",
           R"({"type":"text","text":"café noir"})",
           R"({"type":"text","text":"50% off_sale"})",
           R"({"type":"text","text":"\u0051uiet letter"})",
           R"({"type":"tool","text":"a tool part: needle"})",
           R"({"type":"text","text":"Tab\there and a NEEDLE"})",
           R"({"type" : "text", "text" : "spaced keys, needle"})",
           R"({"text":"needle first","type":"text"})",
           R"({"type":"text","text":"a\/b written with a solidus escape"})",
           R"({"type":"text","text":"ÉCOLE ÜBER ΣΟΦΙΑ"})",
           R"({"type":"text","text":123456})",
           R"({"type":"text"})",
           R"({"type":"text","text":"ends with a nul\u0000needle hidden"})",
       })
    add_session(doc);
  // A second match in the first conversation, later: the snippet stays the first one's.
  add_message(sessions[0], "user", "needle and line again");

  // The sessions a scan parsing every part finds, and those of matching titles, newest update
  // first; and the first text of each that holds the query.
  auto scanned = [&](const std::string& query) {
    // Reference search in plain SQL: top-level sessions that are not archived whose title or any
    // text-type part's text holds the query, compared by SQLite's lower and LIKE, newest update
    // first and then id; the second column is the text of the earliest matching text part, or
    // null.
    return tx([&](SQLite::Database& c) {
      SQLite::Statement q(
          c,
          "SELECT id, (SELECT json_extract(data, '$.text') FROM part WHERE session_id = session.id "
          "AND json_extract(data, '$.type') = 'text' "
          "AND lower(json_extract(data, '$.text')) LIKE '%' || lower(?1) || '%' "
          "ORDER BY time_created, rowid LIMIT 1) FROM session "
          "WHERE time_archived IS NULL AND parent_id IS NULL AND "
          "(lower(title) LIKE '%' || lower(?1) || '%' OR id IN "
          "(SELECT session_id FROM part WHERE json_extract(data, '$.type') = 'text' "
          "AND lower(json_extract(data, '$.text')) LIKE '%' || lower(?1) || '%')) "
          "ORDER BY time_updated DESC, id DESC");
      // The query goes straight into the LIKE pattern, so % and _ in it act as wildcards in the
      // reference too, and search_sessions must agree with that.
      q.bind(1, query);
      std::vector<std::pair<std::string, std::optional<std::string>>> out;
      while (q.executeStep())
        out.emplace_back(q.getColumn(0).getString(),
                         q.getColumn(1).isNull()
                             ? std::nullopt
                             : std::optional<std::string>(q.getColumn(1).getString()));
      return out;
    });
  };
  // Runs every query through both searches and checks that they give the same sessions in the same
  // order, and that each snippet lies inside the reference's first matching text.
  auto same_as_scan = [&](const std::string& when) {
    SCOPED_TRACE(when);
    // The queries cover wildcards, quotes, backslashes, newlines, tabs, non-ASCII case, a number
    // stored as JSON, a tool part's text, an embedded NUL and raw non-UTF-8 bytes.
    for (std::string query : std::vector<std::string>{"needle", "NEEDLE", "line \"two\"", "a/b", "c\\d", "café", "CAFÉ", "é", "50%", "%", "_",
          "off_sale", "f_s", "quiet", "one\nline", "\there", "caf", "au lait", "t\"w",
          "nothing like it", "%needle%", "nee_le", "ne%dle", "école", "über", "σοφια", "ΣΟΦΙΑ",
          "2345", "\"\"\"", "tool part", "hidden", "ine", "in", std::string("nee\0dle", 7),
          "\xff\xfe needle"}) {
      SCOPED_TRACE(query);
      auto expected = scanned(query);
      auto hits = tx([&](SQLite::Database& c) { return search_sessions(c, query, 100, 0); });
      ASSERT_EQ(hits.size(), expected.size());
      for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].session.id, expected[i].first);
        // Only a title match goes without a snippet, and a snippet is cut from the first text
        // that holds the query.
        ASSERT_EQ(hits[i].snippet.has_value(), expected[i].second.has_value());
        // find on the reference text proves the snippet is cut from that same text, not from a
        // later one.
        if (hits[i].snippet) EXPECT_NE(expected[i].second->find(*hits[i].snippet), std::string::npos);
      }
    }
  };
  same_as_scan("as written");
  // Session 0 has two text parts holding "line"; the raw one was created with a 2020 time, earlier
  // than the part added later, so its whole text, shorter than 120 characters, is the snippet.
  auto hits = tx([](SQLite::Database& c) { return search_sessions(c, "line", 100, 0); });
  auto at = std::find_if(hits.begin(), hits.end(),
                         [&](const SearchHit& h) { return h.session.id == sessions[0]; });
  ASSERT_NE(at, hits.end());
  EXPECT_EQ(at->snippet, "Line one\nline \"two\" a/b c\\d");

  // Runs one SQL statement with string arguments in its own transaction, changing rows behind the
  // store's back.
  auto exec = [&](const std::string& sql, std::vector<std::string> args) {
    tx([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      for (std::size_t i = 0; i < args.size(); ++i) q.bind(static_cast<int>(i + 1), args[i]);
      q.exec();
    });
  };
  const std::string set_data = "UPDATE part SET data = ? WHERE id = ?";
  // The changes below retype a part to a type search skips, turn a tool part into text, store a
  // value that is not JSON and later restore it, rename a part id, delete single parts, a message
  // and a whole session, add a part, and replace a row with INSERT OR REPLACE; after each the
  // search must still agree with the scan.
  exec(set_data, {R"({"type":"text","text":"now a needle in café"})", parts[1]});
  exec(set_data, {R"({"type":"reasoning","text":"needle"})", parts[6]});
  exec(set_data, {R"({"type":"text","text":"a tool part no longer: needle"})", parts[5]});
  exec(set_data, {"not a document", parts[7]});
  exec("UPDATE part SET id = 'moved' WHERE id = ?", {parts[8]});
  exec("DELETE FROM part WHERE id = ?", {parts[3]});
  exec("DELETE FROM message WHERE id = ?", {messages[2]});
  tx([&](SQLite::Database& c) { return delete_session(c, sessions[4]); });
  insert_part(sessions[9], messages[9], R"({"type":"text","text":"added: needle, 50% off"})");
  exec("INSERT OR REPLACE INTO part (id, message_id, session_id, data, time_created, "
       "time_updated) VALUES (?, ?, ?, ?, '2020-01-01', '2020-01-01')",
       {parts[10], messages[10], sessions[10], R"({"type":"text","text":"école again"})"});
  exec(set_data, {R"({"type":"text","text":"back to text: needle"})", parts[7]});
  same_as_scan("changed");

  // A file of a version without the text index, written by that version, gains it on opening.
  for (const char* sql : {"DROP TRIGGER part_text_insert", "DROP TRIGGER part_text_update",
                          "DROP TRIGGER part_text_delete", "DROP TABLE part_text_index",
                          "DROP TABLE part_text_ref"})
    exec(sql, {});
  add_session(R"({"type":"text","text":"written before the index: needle"})");
  exec(set_data, {R"({"type":"text","text":"changed before the index: café"})", parts[0]});
  // create_all must rebuild the index from the rows already present, and calling it a second time
  // must leave results unchanged.
  db->create_all();
  same_as_scan("indexed on opening");
  db->create_all();
  same_as_scan("opened again");
}

// update_message_text rewrites the text part as just type and text, dropping extra keys such as
// synthetic, and adds a text part to a message that has none.
TEST_F(Store, EditingMessages) {
  auto sid = tx([](SQLite::Database& c) { return create_session(c).id; });
  auto first = add_message(sid, "user", "hello");
  tx([&](SQLite::Database& c) {
    SQLite::Statement q(
        c,
        "UPDATE part SET data = json_set(data, '$.synthetic', json('true')) WHERE message_id = ?");
    q.bind(1, first);
    q.exec();
    update_message_text(c, first, "hello again");
  });
  auto page = tx([&](SQLite::Database& c) { return get_messages(c, sid); });
  ASSERT_EQ(page.messages[0].parts.size(), 1u);
  EXPECT_EQ(page.messages[0].parts[0].data, (json{{"type", "text"}, {"text", "hello again"}}));

  auto bare = add_message(sid, "user", "");
  tx([&](SQLite::Database& c) { update_message_text(c, bare, "now with text"); });
  page = tx([&](SQLite::Database& c) { return get_messages(c, sid); });
  ASSERT_EQ(page.messages[1].parts.size(), 1u);
  EXPECT_EQ(page.messages[1].parts[0].data["text"], "now with text");
  // The part created for a bare message carries the message's session id.
  EXPECT_EQ(page.messages[1].parts[0].session_id, sid);

  // Editing an unknown message throws NotFoundError naming the id.
  try {
    tx([&](SQLite::Database& c) { update_message_text(c, "GHOST", "x"); });
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Message GHOST not found");
  }

  tx([&](SQLite::Database& c) {
    create_part(c, first, sid, {{"type", "file"}, {"name", "old.txt"}, {"path", "/x/old.txt"}});
    // Every existing file part of the message is replaced by one part per array entry, kept after
    // the text part; the old.txt part does not survive.
    update_message_file_parts(c, first, sid,
                              json::array({{{"file_id", "F1"},
                                            {"name", "a.png"},
                                            {"path", "/u/a.png"},
                                            {"size", 12},
                                            {"mime_type", "image/png"},
                                            {"source", "referenced"},
                                            {"content_hash", nullptr}},
                                           {{"name", "b.txt"}}}));
  });
  page = tx([&](SQLite::Database& c) { return get_messages(c, sid); });
  const auto& parts = page.messages[0].parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].data["type"], "text");
  EXPECT_EQ(parts[1].data, (json{{"type", "file"},
                                 {"file_id", "F1"},
                                 {"name", "a.png"},
                                 {"path", "/u/a.png"},
                                 {"size", 12},
                                 {"mime_type", "image/png"},
                                 {"source", "referenced"},
                                 {"content_hash", nullptr}}));
  // Fields an entry leaves out get defaults: empty file_id, path and mime_type, size 0, source
  // "uploaded" and a null content_hash.
  EXPECT_EQ(parts[2].data, (json{{"type", "file"},
                                 {"file_id", ""},
                                 {"name", "b.txt"},
                                 {"path", ""},
                                 {"size", 0},
                                 {"mime_type", ""},
                                 {"source", "uploaded"},
                                 {"content_hash", nullptr}}));
}

// delete_messages_after removes every message after the kept one and reports the uploads those
// messages showed; files go only when delete_unreferenced_uploads runs after that commit.
TEST_F(Store, DeletingLaterMessagesAndTheirUploads) {
  fs::create_directories("data/uploads");
  // Writes a file under data/uploads, records it in the hash index under "hash-" plus its name,
  // and returns its absolute path.
  auto upload = [&](const std::string& name) {
    fs::path p = fs::absolute(fs::path("data/uploads") / name);
    std::ofstream(p) << name;
    storage::add_to_hash_index("hash-" + name, p);
    return p.string();
  };
  std::string own = (root / "mine.txt").string();
  std::ofstream(own) << "user's own file";
  std::string gone = upload("01_gone.png");
  std::string shared = upload("02_shared.png");
  std::string outside = (root / "elsewhere.png").string();
  std::ofstream(outside) << "not an upload";

  auto sid = tx([](SQLite::Database& c) { return create_session(c).id; });
  auto other = tx([](SQLite::Database& c) { return create_session(c).id; });
  auto keep = add_message(sid, "user", "first");
  // Builds a file part document; a null source leaves the key out, and that part still counts as
  // an upload below.
  auto file = [](const std::string& path, const char* source, const std::string& hash) {
    json d = {{"type", "file"},
              {"name", fs::path(path).filename().string()},
              {"path", path},
              {"content_hash", hash}};
    if (source) d["source"] = source;
    return d;
  };
  tx([&](SQLite::Database& c) {
    auto m = create_message(c, sid, {{"role", "user"}});
    create_part(c, m.id, sid, file(gone, "uploaded", "hash-01_gone.png"));
    create_part(c, m.id, sid, file(shared, nullptr, "hash-02_shared.png"));
    create_part(c, m.id, sid, file(own, "referenced", ""));
    create_part(c, m.id, sid, file(outside, "uploaded", ""));
    auto m2 = create_message(c, other, {{"role", "user"}});
    create_part(c, m2.id, other, file(shared, "uploaded", "hash-02_shared.png"));
  });
  add_message(sid, "assistant", "reply");

  // The kept message belongs to sid, so asking for it in the other session throws NotFoundError
  // naming both ids.
  try {
    tx([&](SQLite::Database& c) { return delete_messages_after(c, other, keep); });
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Message " + keep + " not found in session " + other);
  }

  // A failing transaction keeps every file: nothing is removed before the commit.
  EXPECT_THROW(tx([&](SQLite::Database& c) {
                 delete_messages_after(c, sid, keep);
                 throw std::runtime_error("rolled back");
               }),
               std::runtime_error);
  // After the rollback the session still holds its three messages: the kept one, the one with
  // files and the reply.
  EXPECT_EQ(tx([&](SQLite::Database& c) { return count_messages(c, sid); }), 3);
  EXPECT_TRUE(fs::exists(gone));

  auto deleted = tx([&](SQLite::Database& c) { return delete_messages_after(c, sid, keep); });
  EXPECT_EQ(deleted.count, 2);
  // Candidates are the uploaded part, the part without a source and the uploaded part outside
  // data/uploads; the referenced part is left out.
  ASSERT_EQ(deleted.uploads.size(), 3u);  // the referenced file is never a candidate
  EXPECT_TRUE(fs::exists(gone));          // not before the caller has committed
  int removed =
      tx([&](SQLite::Database& c) { return delete_unreferenced_uploads(c, deleted.uploads); });
  // Only the first file goes: the shared one is still shown by the other conversation and the
  // outside one is not under data/uploads.
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(fs::exists(gone));
  // Removing a file also drops its hash index entry, while the kept file keeps its entry.
  EXPECT_FALSE(storage::find_in_hash_index("hash-01_gone.png"));
  EXPECT_TRUE(fs::exists(shared));  // another conversation still shows it
  EXPECT_TRUE(storage::find_in_hash_index("hash-02_shared.png"));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(outside));  // not inside data/uploads

  auto page = tx([&](SQLite::Database& c) { return get_messages(c, sid); });
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.messages[0].message.id, keep);
  // With nothing after the kept message, a second call deletes no message.
  auto none = tx([&](SQLite::Database& c) { return delete_messages_after(c, sid, keep); });
  EXPECT_EQ(none.count, 0);

  // The other conversation goes: its session's uploads are collected before the rows go.
  auto uploads = tx([&](SQLite::Database& c) {
    // Uploads must be collected before the session row is deleted, since the parts that name them
    // go with it.
    auto files = collect_session_uploads(c, other);
    SQLite::Statement q(c, "DELETE FROM session WHERE id = ?");
    q.bind(1, other);
    q.exec();
    return files;
  });
  ASSERT_EQ(uploads.size(), 1u);
  // No message now shows the shared file, so it is removed this time.
  EXPECT_EQ(tx([&](SQLite::Database& c) { return delete_unreferenced_uploads(c, uploads); }), 1);
  EXPECT_FALSE(fs::exists(shared));
  // Deleting again finds the file gone: no failure, nothing counted.
  EXPECT_EQ(tx([&](SQLite::Database& c) { return delete_unreferenced_uploads(c, uploads); }), 0);
}

}  // namespace
}  // namespace velmora::conversation
