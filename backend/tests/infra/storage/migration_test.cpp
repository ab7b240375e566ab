// An older database file, made with the sqlite3 command-line tool, is brought up to date by the
// start-up migration of the real backend.
#include "fixtures/backend_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora {
namespace {
namespace fs = std::filesystem;

// Runs SQL through the sqlite3 command-line tool rather than the backend's own code, so the file
// is written and read by a separate program. The SQL goes into a file in a fresh temporary
// directory, and the tool's stdout and stderr are merged into one captured output. A nonzero exit
// fails the test and prints that output, but the output is still returned to the caller.
std::string sqlite_cli(const fs::path& db, const std::string& sql) {
  fixtures::TempDir tmp;
  // The temporary ofstream is flushed and closed at the end of this statement, before the shell
  // command reads the file.
  std::ofstream(tmp.path() / "in.sql") << sql;
  std::string cmd = "sqlite3 -batch '" + db.string() + "' < '" + (tmp.path() / "in.sql").string() +
                    "' > '" + (tmp.path() / "out").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(tmp.path() / "out");
  std::stringstream ss;
  ss << in.rdbuf();
  // EXPECT rather than ASSERT, so the function still returns the output and the caller's own
  // comparison runs too.
  EXPECT_EQ(rc, 0) << ss.str();
  return ss.str();
}

// Keeps only the migration messages from a log, in logged order. Each one is cut to start at its
// "Auto-migration: " marker, so whatever precedes it on the line drops out and the lines compare
// exactly. An empty result means the start-up logged no migration step.
std::vector<std::string> migration_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto p = line.find("Auto-migration: ");
    if (p != std::string::npos) out.push_back(line.substr(p));
  }
  return out;
}

TEST(Migration, OlderDatabaseGainsMissingColumnsAndKeepsItsRows) {
  const char* older = R"(
CREATE TABLE project (id VARCHAR NOT NULL PRIMARY KEY, name VARCHAR NOT NULL, worktree VARCHAR NOT NULL,
  time_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, time_updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE session (id VARCHAR NOT NULL PRIMARY KEY, project_id VARCHAR, parent_id VARCHAR, slug VARCHAR NOT NULL,
  directory VARCHAR NOT NULL, version VARCHAR NOT NULL, summary_additions INTEGER, summary_deletions INTEGER,
  summary_files INTEGER, summary_diffs JSON, permission JSON, time_compacting DATETIME,
  time_created DATETIME NOT NULL, time_updated DATETIME NOT NULL);
CREATE TABLE message (id VARCHAR NOT NULL PRIMARY KEY, session_id VARCHAR NOT NULL REFERENCES session(id) ON DELETE CASCADE,
  data JSON NOT NULL, time_created DATETIME NOT NULL, time_updated DATETIME NOT NULL);
CREATE TABLE part (id VARCHAR NOT NULL PRIMARY KEY, message_id VARCHAR NOT NULL REFERENCES message(id) ON DELETE CASCADE,
  data JSON NOT NULL, time_created DATETIME NOT NULL, time_updated DATETIME NOT NULL);
CREATE TABLE scheduled_task (id VARCHAR NOT NULL PRIMARY KEY, name VARCHAR NOT NULL, description VARCHAR NOT NULL,
  prompt VARCHAR NOT NULL, schedule_config JSON NOT NULL, model VARCHAR, workspace VARCHAR, template_id VARCHAR,
  last_run_at DATETIME, last_run_status VARCHAR, last_session_id VARCHAR, next_run_at DATETIME,
  run_count INTEGER NOT NULL, time_created DATETIME NOT NULL, time_updated DATETIME NOT NULL);
INSERT INTO session VALUES ('S1', NULL, NULL, '', '/w', '0.0.1', NULL, NULL, NULL, NULL, NULL, NULL,
  '2024-01-01 10:00:00.000000', '2024-01-01 10:00:00.000000');
INSERT INTO message VALUES ('M1', 'S1', '{"role":"user"}', '2024-01-01 10:00:01.000000', '2024-01-01 10:00:01.000000');
INSERT INTO part VALUES ('P1', 'M1', '{"type":"text","text":"hi"}', '2024-01-01 10:00:02.000000', '2024-01-01 10:00:02.000000');
INSERT INTO scheduled_task VALUES ('T1', 'daily', '', 'do it', '{"type":"daily"}', NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, 3, '2024-01-01 10:00:00.000000', '2024-01-01 10:00:00.000000');
)";
  // The backend opens data/velmora.db under data_dir, so the older file must sit exactly there.
  // The data directory is made first because sqlite3 creates only the file.
  fixtures::TempDir home;
  fs::path data_dir = home.path() / "velmora";
  fs::create_directories(data_dir / "data");
  fs::path db = data_dir / "data" / "velmora.db";
  // The result is ignored; a failing command already shows through the EXPECT inside sqlite_cli.
  sqlite_cli(db, older);

  fixtures::BackendOptions o;
  o.data_dir = data_dir;
  {
    // Scoped so this backend is gone before the file is read with sqlite3 below.
    fixtures::BackendProcess backend(o);
    // The vectors are compared whole, so the order matters as well as the content: session's
    // columns, then part's, then scheduled_task's, and the text index last.
    std::vector<std::string> expected = {
        R"(Auto-migration: ALTER TABLE "session" ADD COLUMN "title" VARCHAR DEFAULT 'New Session')",
        R"(Auto-migration: ALTER TABLE "session" ADD COLUMN "time_archived" DATETIME DEFAULT NULL)",
        R"(Auto-migration: ALTER TABLE "part" ADD COLUMN "session_id" VARCHAR DEFAULT '')",
        R"(Auto-migration: ALTER TABLE "scheduled_task" ADD COLUMN "agent" VARCHAR DEFAULT 'build')",
        R"(Auto-migration: ALTER TABLE "scheduled_task" ADD COLUMN "enabled" BOOLEAN DEFAULT 1)",
        R"(Auto-migration: ALTER TABLE "scheduled_task" ADD COLUMN "timeout_seconds" INTEGER DEFAULT 1800)",
        R"(Auto-migration: ALTER TABLE "scheduled_task" ADD COLUMN "remote" BOOLEAN DEFAULT 0)",
        "Auto-migration: indexing the texts of text parts",
    };
    // On failure the whole stderr is printed, so a missing or extra migration line shows in
    // context.
    EXPECT_EQ(migration_lines(backend.stderr_text()), expected) << backend.stderr_text();
    // An exit code of 0 on stop also checks that the migrated file left the backend able to run
    // and shut down.
    EXPECT_EQ(backend.stop(), 0);
  }
  // Rows kept, new columns filled by their defaults, the missing table created.
  EXPECT_EQ(sqlite_cli(db, "SELECT id, title, directory, quote(time_archived) FROM session;"),
            "S1|New Session|/w|NULL\n");
  // The part keeps its data. session_id prints as nothing between the bars, which is what the new
  // column's '' default looks like here.
  EXPECT_EQ(sqlite_cli(db, "SELECT id, session_id, data FROM part;"), "P1||{\"type\":\"text\",\"text\":\"hi\"}\n");
  // run_count 3 is the older row's own value; it sits next to the three defaults that were filled
  // in.
  EXPECT_EQ(sqlite_cli(db, "SELECT agent, enabled, timeout_seconds, run_count FROM scheduled_task;"),
            "build|1|1800|3\n");
  // Both tables that were absent from the older schema are created whole, not altered.
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('todo','task_run');"),
            "2\n");
  // No index is added to a table that existed, except the lookups of a conversation's messages
  // and of a message's parts, and the order of the conversation list.
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM sqlite_master WHERE name='ix_part_session_id';"), "0\n");
  // These are the only indexes added to tables that already existed; ORDER BY name fixes the
  // output order.
  EXPECT_EQ(sqlite_cli(db,
                    "SELECT name FROM sqlite_master WHERE name IN ('ix_message_session_id', "
                    "'ix_part_message_id', 'ix_session_time_created') ORDER BY name;"),
            "ix_message_session_id\nix_part_message_id\nix_session_time_created\n");
  // task_run is a new table, so its index comes with it.
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM sqlite_master WHERE name='ix_task_run_task_id';"), "1\n");

  // A second start changes nothing.
  {
    // A second backend on the same data_dir must log no migration line, since every column, table
    // and index from the first start is already in place. That includes the text index, which is
    // not rebuilt.
    fixtures::BackendProcess again(o);
    EXPECT_TRUE(migration_lines(again.stderr_text()).empty()) << again.stderr_text();
  }
  // Each of the two statements prints its own line. A count of 1 for each shows that neither start
  // duplicated or dropped a row.
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM session; SELECT count(*) FROM message;"), "1\n1\n");
}

// A file of a version that searched without the text index: its texts are found once it is
// opened, in the same order and with the same snippets, and texts written later are found too.
TEST(Migration, TextsOfAnOlderDatabaseAreFoundBySearch) {
  // Every session, message and part column is already present, so building the text index is the
  // only step expected. The rows are chosen for search: S3 is archived, and S4 is a child of S1.
  // S2 has no message but has the word in its title. S5's first match is in a tool part, not a
  // text part. P6's text holds a JSON escape, and the search matches the decoded text.
  const char* older = R"(
CREATE TABLE session (id VARCHAR NOT NULL, project_id VARCHAR, parent_id VARCHAR, slug VARCHAR NOT NULL,
  directory VARCHAR NOT NULL, title VARCHAR NOT NULL, version VARCHAR NOT NULL, summary_additions INTEGER,
  summary_deletions INTEGER, summary_files INTEGER, summary_diffs JSON, permission JSON, time_compacting DATETIME,
  time_archived DATETIME, time_created DATETIME NOT NULL, time_updated DATETIME NOT NULL, PRIMARY KEY (id));
CREATE TABLE message (id VARCHAR NOT NULL, session_id VARCHAR NOT NULL, data JSON NOT NULL,
  time_created DATETIME NOT NULL, time_updated DATETIME NOT NULL, PRIMARY KEY (id),
  FOREIGN KEY(session_id) REFERENCES session (id) ON DELETE CASCADE);
CREATE TABLE part (id VARCHAR NOT NULL, message_id VARCHAR NOT NULL, session_id VARCHAR NOT NULL,
  data JSON NOT NULL, time_created DATETIME NOT NULL, time_updated DATETIME NOT NULL, PRIMARY KEY (id),
  FOREIGN KEY(message_id) REFERENCES message (id) ON DELETE CASCADE);
INSERT INTO session (id, slug, directory, title, version, time_created, time_updated, parent_id, time_archived) VALUES
  ('S1', '', '.', 'First', '0.0.1', '2024-01-01 10:00:00', '2024-01-03 10:00:00', NULL, NULL),
  ('S2', '', '.', 'A Wolf Story', '0.0.1', '2024-01-01 10:00:00', '2024-01-02 10:00:00', NULL, NULL),
  ('S3', '', '.', 'Archived', '0.0.1', '2024-01-01 10:00:00', '2024-01-04 10:00:00', NULL, '2024-01-05 10:00:00'),
  ('S4', '', '.', 'Child', '0.0.1', '2024-01-01 10:00:00', '2024-01-04 10:00:00', 'S1', NULL),
  ('S5', '', '.', 'Last', '0.0.1', '2024-01-01 10:00:00', '2024-01-01 10:00:00', NULL, NULL);
INSERT INTO message VALUES ('M1', 'S1', '{"role":"user"}', '2024-01-01 10:00:01', '2024-01-01 10:00:01'),
  ('M3', 'S3', '{"role":"user"}', '2024-01-01 10:00:01', '2024-01-01 10:00:01'),
  ('M4', 'S4', '{"role":"user"}', '2024-01-01 10:00:01', '2024-01-01 10:00:01'),
  ('M5', 'S5', '{"role":"assistant"}', '2024-01-01 10:00:01', '2024-01-01 10:00:01');
INSERT INTO part VALUES
  ('P1', 'M1', 'S1', '{"type":"text","text":"the WOLF came by"}', '2024-01-01 10:00:02', '2024-01-01 10:00:02'),
  ('P2', 'M1', 'S1', '{"type":"text","text":"a wolf again"}', '2024-01-01 10:00:03', '2024-01-01 10:00:03'),
  ('P3', 'M3', 'S3', '{"type":"text","text":"wolf"}', '2024-01-01 10:00:02', '2024-01-01 10:00:02'),
  ('P4', 'M4', 'S4', '{"type":"text","text":"wolf"}', '2024-01-01 10:00:02', '2024-01-01 10:00:02'),
  ('P5', 'M5', 'S5', '{"type":"tool","tool":"read","state":{"output":"wolf"}}', '2024-01-01 10:00:02', '2024-01-01 10:00:02'),
  ('P6', 'M5', 'S5', '{"type":"text","text":"were\u0077olf"}', '2024-01-01 10:00:03', '2024-01-01 10:00:03');
)";
  fixtures::TempDir home;
  fs::path data_dir = home.path() / "velmora";
  fs::create_directories(data_dir / "data");
  fs::path db = data_dir / "data" / "velmora.db";
  sqlite_cli(db, older);

  fixtures::BackendOptions o;
  o.data_dir = data_dir;
  // Calls the search endpoint and reduces each hit, in the order returned, to its session id and
  // its snippet. The snippet is compared as JSON, so a hit with no text snippet shows as null.
  auto found = [](fixtures::BackendProcess& backend, const std::string& q) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& hit : backend.client().get("/api/sessions/search?q=" + q).json())
      out.emplace_back(hit["session"]["id"].get<std::string>(), hit["snippet"]);
    return out;
  };
  {
    fixtures::BackendProcess backend(o);
    // Exactly one migration line, because only the index is missing.
    EXPECT_EQ(migration_lines(backend.stderr_text()),
              std::vector<std::string>{"Auto-migration: indexing the texts of text parts"});
    // The hits come ordered by time_updated, newest first: S1 (01-03), S2 (01-02), S5 (01-01). S3
    // and S4 are left out, though their texts match, because one is archived and the other is a
    // child. S2 matches by title alone, so its snippet is null. P5's tool output is not indexed,
    // so S5's snippet comes from P6. S1's snippet is P1, the earlier of its two matching parts.
    // "Wolf" finding "WOLF" shows that matching ignores case.
    std::vector<std::pair<std::string, nlohmann::json>> wolf = {
        {"S1", "the WOLF came by"}, {"S2", nullptr}, {"S5", "werewolf"}};
    EXPECT_EQ(found(backend, "Wolf"), wolf);
    // Stopped before sqlite3 edits the file below.
    EXPECT_EQ(backend.stop(), 0);
  }
  // Written by another program on the upgraded file: found after the next start.
  sqlite_cli(db,
          "UPDATE part SET data = '{\"type\":\"text\",\"text\":\"no animal here\"}' WHERE id = 'P1';"
          "INSERT INTO message VALUES ('M2', 'S2', '{\"role\":\"user\"}', '2024-01-01 10:00:01', "
          "'2024-01-01 10:00:01');"
          "INSERT INTO part VALUES ('P7', 'M2', 'S2', '{\"type\":\"text\",\"text\":\"an owl\"}', "
          "'2024-01-01 10:00:02', '2024-01-01 10:00:02');");
  // The edit bypassed the backend entirely, and this start logs no migration line. The search must
  // still reflect it, so the index follows rows written by another program.
  fixtures::BackendProcess again(o);
  EXPECT_TRUE(migration_lines(again.stderr_text()).empty()) << again.stderr_text();
  // P1 no longer matches, so S1's snippet moves to P2. The edit left S1's time_updated alone, so
  // the order is the same as before. S2 still matches only by title, since P7 has no wolf in it.
  std::vector<std::pair<std::string, nlohmann::json>> wolf = {
      {"S1", "a wolf again"}, {"S2", nullptr}, {"S5", "werewolf"}};
  EXPECT_EQ(found(again, "wOLF"), wolf);
  std::vector<std::pair<std::string, nlohmann::json>> owl = {{"S2", "an owl"}};
  // Text written after the upgrade is found. S2's hit now has a snippet because the match is in a
  // text part.
  EXPECT_EQ(found(again, "owl"), owl);
}

}  // namespace
}  // namespace velmora
