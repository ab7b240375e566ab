/*
 * Tests the storage layer directly on a temporary file. A fixture opens a Database under a fresh
 * directory and creates every table before each test; the tests then call the free repository
 * functions (create, get_all, update_by_id, delete_by_id) on its connections. Transactions are run
 * synchronously, or as awaitables driven to the end by fixtures::run. One kind of transaction
 * hands back its result before its commit finishes. Further tests cover the per-connection journal
 * of written rows, the cache of kept statements, and the ALTER TABLE text built for a migrated
 * column.
 */
#include "infra/storage/database.hpp"
#include "infra/storage/repository.hpp"
#include "infra/storage/row_changes.hpp"
#include "infra/storage/schema.hpp"
#include "infra/storage/statement_cache.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/run_awaitable.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace velmora::storage {
namespace {
namespace fs = std::filesystem;

// Members initialise in declaration order, so dir exists before db opens a path inside it. Each
// test gets its own directory and file, so no test sees another's rows.
class StorageTest : public ::testing::Test {
 protected:
  fixtures::TempDir dir;
  std::shared_ptr<Database> db = Database::open_path(dir.path() / "data" / "velmora.db");
  // Runs before every test body, so each test starts with the full schema and no rows.
  void SetUp() override { db->create_all(); }
};

TEST_F(StorageTest, FreshDatabaseHasTablesIndexesAndWal) {
  auto& c = db->connection();
  // Every table in the schema's list must exist under its name.
  for (const auto& t : tables()) EXPECT_TRUE(c.tableExists(t.name)) << t.name;
  for (const char* ix :
       {"ix_part_session_id", "ix_message_session_id", "ix_part_message_id",
        "ix_session_time_created", "ix_scheduled_task_next_run_at", "ix_task_run_task_id"}) {
    // One query per name, so a missing index is reported by name.
    SQLite::Statement q(c, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name=?");
    q.bind(1, ix);
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 1) << ix;
  }
  // These are per-connection settings, so the connection handed out must already carry them.
  // Foreign keys must be on for the cascades tested below. synchronous 1 is NORMAL.
  EXPECT_EQ(c.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(c.execAndGet("PRAGMA foreign_keys").getInt(), 1);
  EXPECT_EQ(c.execAndGet("PRAGMA busy_timeout").getInt(), 5000);
  EXPECT_EQ(c.execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
}

TEST_F(StorageTest, CreateFillsIdDefaultsAndTimes) {
  auto& c = db->connection();
  // With an empty object, every column comes from the defaults: a generated 26-character id, the
  // schema's values, and null for the nullable JSON column. The stamp's 26 characters are the 19
  // of date and time, a dot and 6 fraction digits.
  json s = create(c, "session", json::object());
  EXPECT_EQ(s["id"].get<std::string>().size(), 26u);
  EXPECT_EQ(s["title"], "New Session");
  EXPECT_EQ(s["directory"], ".");
  EXPECT_EQ(s["version"], "0.0.1");
  EXPECT_EQ(s["slug"], "");
  EXPECT_TRUE(s["permission"].is_null());
  EXPECT_EQ(s["time_created"].get<std::string>().size(), 26u);  // YYYY-MM-DD HH:MM:SS.ffffff
  // A given id is kept, not replaced by a generated one.
  json kept = create(c, "session", {{"id", "my-id"}, {"title", "T"}});
  EXPECT_EQ(kept["id"], "my-id");
  // schedule_config goes in as a JSON object and comes back as one. enabled comes back as the
  // boolean true.
  json task = create(c, "scheduled_task",
                     {{"name", "n"}, {"prompt", "p"}, {"schedule_config", {{"type", "daily"}}}});
  EXPECT_EQ(task["enabled"], true);
  EXPECT_EQ(task["timeout_seconds"], 1800);
  EXPECT_EQ(task["agent"], "build");
  EXPECT_EQ(task["schedule_config"]["type"], "daily");

  // Returns the updated row, or nothing when no row has that id. GE rather than GT, because both
  // writes may fall in the same microsecond.
  auto updated = update_by_id(c, "session", "my-id", {{"title", "U"}});
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["title"], "U");
  EXPECT_GE((*updated)["time_updated"].get<std::string>(), kept["time_updated"].get<std::string>());
  EXPECT_FALSE(update_by_id(c, "session", "nope", {{"title", "U"}}));
  // A name that is not a column of the table is refused with invalid_argument.
  EXPECT_THROW(create(c, "session", {{"no_such_column", 1}}), std::invalid_argument);
}

TEST_F(StorageTest, DeletingASessionCascadesButKeepsSubAgentSessions) {
  auto& c = db->connection();
  json s = create(c, "session", json::object());
  std::string sid = s["id"];
  json child = create(c, "session", {{"parent_id", sid}});
  json m = create(c, "message", {{"session_id", sid}, {"data", {{"role", "user"}}}});
  create(c, "part", {{"message_id", m["id"]}, {"session_id", sid}, {"data", {{"type", "text"}}}});
  create(c, "todo", {{"session_id", sid}, {"content", "do"}});
  EXPECT_TRUE(delete_by_id(c, "session", sid));
  // The second delete finds no row and returns false.
  EXPECT_FALSE(delete_by_id(c, "session", sid));
  for (const char* t : {"message", "part", "todo"}) EXPECT_TRUE(get_all(c, t).empty()) << t;
  EXPECT_TRUE(get_by_id(c, "session", child["id"].get<std::string>()));

  // Deleting a project removes its sessions. Before this block one session is left (the child);
  // one more is added and then removed with the project, leaving 1.
  json p = create(c, "project", {{"name", "p"}, {"worktree", "/w"}});
  create(c, "session", {{"project_id", p["id"]}});
  EXPECT_TRUE(delete_by_id(c, "project", p["id"].get<std::string>()));
  EXPECT_EQ(get_all(c, "session").size(), 1u);  // only the sub-agent session is left
}

TEST_F(StorageTest, GetAllLimitsOrdersAndFilters) {
  auto& c = db->connection();
  db->transaction_sync([&](SQLite::Database& d) {
    // All 130 inserts run in one transaction.
    for (int i = 0; i < 130; ++i) create(d, "session", {{"title", "s" + std::to_string(i)}, {"summary_files", i}});
  });
  // With no options, get_all returns at most 100 rows.
  EXPECT_EQ(get_all(c, "session").size(), 100u);
  GetAllOptions o;
  // true orders descending: the values run 129, 128, … and offset 1 skips 129, so the first row is
  // 128.
  o.order = {{"summary_files", true}};
  o.limit = 3;
  o.offset = 1;
  auto rows = get_all(c, "session", o);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["summary_files"], 128);
  o = {};
  // Conditions are ANDed: 125 through 129 is five rows, and dropping s127 leaves 4.
  o.conditions = {{"summary_files", ">=", 125}, {"title", "!=", "s127"}};
  EXPECT_EQ(get_all(c, "session", o).size(), 4u);
  // Names that are not columns never reach the SQL text.
  o = {};
  // Order names are checked against the table's columns, so this string is refused before any SQL
  // is built.
  o.order = {{"title; DROP TABLE session", false}};
  EXPECT_THROW(get_all(c, "session", o), std::invalid_argument);
}

TEST_F(StorageTest, FailedTransactionLeavesNothing) {
  // Throwing from the work rolls back the insert, and the work's own exception reaches the caller.
  EXPECT_THROW(db->transaction_sync([](SQLite::Database& d) {
    create(d, "session", {{"id", "gone"}});
    throw std::runtime_error("handler failed");
  }),
               std::runtime_error);
  EXPECT_FALSE(get_by_id(db->connection(), "session", "gone"));
}

// The caller gets the work's result while the commit goes on; what it then learns from the
// commit decides whether the rows stay.
TEST_F(StorageTest, CommitAfterTheResultIsHandedBack) {
  // A deferred reference is checked only at commit. In the third case the work succeeds, and the
  // failure surfaces only when the commit runs.
  db->connection().exec(
      "CREATE TABLE session_ref (session_id VARCHAR REFERENCES session(id) DEFERRABLE INITIALLY DEFERRED)");
  // The enumerators' order is the index into expected[] below.
  enum class Work { writes, throws, breaks_a_deferred_reference };
  struct Case {
    const char* name;
    Work work;
    bool stored;
  };
  for (const Case& c : {Case{"plain", Work::writes, true}, Case{"work fails", Work::throws, false},
                        Case{"commit fails", Work::breaks_a_deferred_reference, false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("s-") + c.name;
    // fixtures::run drives the coroutine to its end and returns its co_return value.
    auto outcome = fixtures::run([&]() -> asio::awaitable<std::string> {
      PendingCommit commit;
      try {
        // Resolves to a pair: the work's return value and a PendingCommit. An exception from the
        // work arrives in the catch below, and nothing is stored.
        auto begun = co_await db->transaction_committing([&](SQLite::Database& d) {
          create(d, "session", {{"id", id}});
          if (c.work == Work::throws) throw std::runtime_error("handler failed");
          if (c.work == Work::breaks_a_deferred_reference)
            d.exec("INSERT INTO session_ref VALUES ('nowhere')");
          return 7;
        });
        EXPECT_EQ(begun.first, 7);
        commit = std::move(begun.second);
      } catch (const std::runtime_error& e) {
        co_return std::string("work: ") + e.what();
      }
      // The result is already in hand while the commit is still pending.
      EXPECT_TRUE(commit.pending());
      try {
        co_await commit.wait();
      } catch (const SQLite::Exception& e) {
        // A failed commit is thrown from wait() as a SQLite::Exception carrying the extended code.
        co_return "commit: " + std::to_string(e.getExtendedErrorCode());
      }
      EXPECT_FALSE(commit.pending());
      co_return "committed";
    }());
    const char* expected[] = {"committed", "work: handler failed",
                              "commit: 787"};  // SQLITE_CONSTRAINT_FOREIGNKEY
    EXPECT_EQ(outcome, expected[static_cast<int>(c.work)]);
    // Seen from another connection, and the writer's connection is left with no transaction
    // open: the next one commits.
    EXPECT_EQ(get_by_id(db->connection(), "session", id).has_value(), c.stored);
    // A later transaction must commit, which shows that a failed work or commit left no
    // transaction open on the writer.
    fixtures::run(db->transaction([&](SQLite::Database& d) { create(d, "session", {{"id", id + "-next"}}); }));
    EXPECT_TRUE(get_by_id(db->connection(), "session", id + "-next"));
  }
  // Pins the number written into expected[].
  static_assert(SQLITE_CONSTRAINT_FOREIGNKEY == 787);
}

// A read sees what the last commit left and cannot write.
TEST_F(StorageTest, ReadsSeeTheLastCommitAndCannotWrite) {
  // read runs the function on a connection and returns its result through an awaitable.
  auto count = [&] {
    return fixtures::run(db->read(
        [](SQLite::Database& c) { return c.execAndGet("SELECT count(*) FROM session").getInt(); }));
  };
  EXPECT_EQ(count(), 0);
  fixtures::run(db->transaction([](SQLite::Database& c) {
    create(c, "session", {{"id", "kept"}});
  }));
  EXPECT_EQ(count(), 1);
  // A write inside read throws SQLite::Exception, and the count stays at 1.
  EXPECT_THROW(fixtures::run(db->read([](SQLite::Database& c) {
                 create(c, "session", {{"id", "written"}});
               })),
               SQLite::Exception);
  EXPECT_EQ(count(), 1);
}

// Every row a connection writes is noted, whatever writes it: a cascade, a transaction rolled
// back, a statement on another thread's connection.
TEST_F(StorageTest, RowChangesNoteEveryWrittenRow) {
  auto& c = db->connection();
  // Returns -1 when no row has that id.
  auto rowid = [&](const char* table, const std::string& id) {
    SQLite::Statement q(c, std::string("SELECT rowid FROM ") + table + " WHERE id = ?");
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
  };
  // Lists the noted rows as table and rowid pairs, and expects the journal to be complete since
  // that position.
  auto noted = [&](std::uint64_t since) {
    auto ch = row_changes_since(c, since);
    EXPECT_TRUE(ch && ch->complete);
    std::vector<std::pair<std::string, std::int64_t>> out;
    if (ch)
      for (const auto& r : ch->rows) out.emplace_back(std::string(r.table), r.rowid);
    return out;
  };
  using Rows = std::vector<std::pair<std::string, std::int64_t>>;
  // Asking from the largest position yields only the current position, made, which serves as a
  // mark.
  auto start = row_changes_since(c, ~0ull)->made;

  json s = create(c, "session", json::object());
  json m = create(c, "message", {{"session_id", s["id"]}, {"data", json::object()}});
  json p = create(c, "part", {{"message_id", m["id"]}, {"session_id", s["id"]}, {"data", json::object()}});
  const auto sr = rowid("session", s["id"]), mr = rowid("message", m["id"]), pr = rowid("part", p["id"]);
  // The inserts are noted in the order they were written.
  EXPECT_EQ(noted(start), (Rows{{"session", sr}, {"message", mr}, {"part", pr}}));

  auto mark = row_changes_since(c, ~0ull)->made;
  update_by_id(c, "part", p["id"].get<std::string>(), {{"data", {{"type", "text"}}}});
  EXPECT_THROW(db->transaction_sync([&](SQLite::Database& d) {
    update_by_id(d, "message", m["id"].get<std::string>(), {{"data", {{"role", "user"}}}});
    throw std::runtime_error("rolled back");
  }),
               std::runtime_error);
  std::thread([&] { update_by_id(db->connection(), "session", s["id"].get<std::string>(), {{"title", "T"}}); }).join();
  EXPECT_TRUE(delete_by_id(c, "session", s["id"].get<std::string>()));
  Rows after = noted(mark);
  // The cascade's order among the deleted rows is SQLite's own.
  std::sort(after.begin() + 3, after.end());
  // Expected: the part update, then the message update that was rolled back, then the update from
  // the other thread. After those come the three rows deleted by the cascade, sorted from index 3
  // so SQLite's order among them does not matter.
  EXPECT_EQ(after, (Rows{{"part", pr}, {"message", mr}, {"session", sr},
                         {"message", mr}, {"part", pr}, {"session", sr}}));

  // A reader further behind than the journal keeps learns that it must start over.
  db->transaction_sync([&](SQLite::Database& d) {
    json t = create(d, "session", json::object());
    for (std::size_t i = 0; i <= kRowChangesKept; ++i) create(d, "todo", {{"session_id", t["id"]}, {"content", "c"}});
  });
  EXPECT_FALSE(row_changes_since(c, mark)->complete);
  // A position only 5 back is still covered.
  EXPECT_TRUE(row_changes_since(c, row_changes_since(c, ~0ull)->made - 5)->complete);

  // Only connections of a Database have a journal.
  SQLite::Database other((dir.path() / "data" / "velmora.db").string(), SQLite::OPEN_READWRITE);
  // A connection opened outside Database yields an empty result rather than an empty list.
  EXPECT_FALSE(row_changes_since(other, 0));
}

// A kept statement serves one use at a time, starts each use unbound, outlives a failed use,
// and is finalised before its connection closes.
TEST_F(StorageTest, KeptStatementsServeOneUseAtATimeAndCloseWithTheirConnection) {
  auto& c = db->connection();
  for (const char* id : {"a", "b", "c"}) create(c, "session", {{"id", id}});
  const char* later = "SELECT id FROM session WHERE id >= ? ORDER BY id";
  std::vector<std::string> counted;
  {
    // While outer steps, inner asks for the same text and must get a separate statement. The
    // counts follow: from a, ids a, b and c give 3; from b, 2; from c, 1.
    auto outer = kept_statement(c, later);
    outer->bind(1, "a");
    while (outer->executeStep()) {
      auto inner = kept_statement(c, later);  // the same text while the outer use steps
      inner->bind(1, outer->getColumn(0).getString());
      int n = 0;
      while (inner->executeStep()) ++n;
      counted.push_back(outer->getColumn(0).getString() + std::to_string(n));
    }
  }
  EXPECT_EQ(counted, (std::vector<std::string>{"a3", "b2", "c1"}));
  {
    // A fresh use starts unbound, so the parameter is NULL and id >= NULL matches nothing.
    auto unbound = kept_statement(c, later);  // NULL matches no row
    EXPECT_FALSE(unbound->executeStep());
  }

  const char* insert =
      "INSERT INTO message (id, session_id, data, time_created, time_updated) VALUES (?, ?, '{}', '', '')";
  auto add_message = [&](const char* id, const char* session) {
    auto q = kept_statement(c, insert);
    q->bind(1, id);
    q->bind(2, session);
    q->exec();
  };
  // The first insert fails its foreign key. The next use of the same text succeeds, so a failed
  // use leaves the statement usable.
  EXPECT_THROW(add_message("m1", "no-such-session"), SQLite::Exception);
  add_message("m1", "a");
  EXPECT_TRUE(get_by_id(c, "message", "m1"));

  // Kept on another thread's connection too; closing them all closes the file, whose WAL file
  // goes with its last connection.
  std::thread([&] {
    auto q = kept_statement(db->connection(), later);
    q->bind(1, "b");
    EXPECT_TRUE(q->executeStep());
  }).join();
  const fs::path wal = dir.path() / "data" / "velmora.db-wal";
  EXPECT_TRUE(fs::exists(wal));
  db->dispose();
  EXPECT_FALSE(fs::exists(wal));
}

// The DEFAULT clause comes from each column's default: strings quoted, booleans as 1 or 0, and a
// nullable column with no default as NULL. time_created gets the constant 0, since SQLite's ADD
// COLUMN accepts only constant defaults.
TEST(Schema, MigrationStatementsFollowTheDefaultRule) {
  struct Case {
    const char* table;
    const char* column;
    const char* sql;
  } cases[] = {
      {"scheduled_task", "timeout_seconds", R"(ALTER TABLE "scheduled_task" ADD COLUMN "timeout_seconds" INTEGER DEFAULT 1800)"},
      {"scheduled_task", "enabled", R"(ALTER TABLE "scheduled_task" ADD COLUMN "enabled" BOOLEAN DEFAULT 1)"},
      {"scheduled_task", "agent", R"(ALTER TABLE "scheduled_task" ADD COLUMN "agent" VARCHAR DEFAULT 'build')"},
      {"session", "time_archived", R"(ALTER TABLE "session" ADD COLUMN "time_archived" DATETIME DEFAULT NULL)"},
      {"part", "session_id", R"(ALTER TABLE "part" ADD COLUMN "session_id" VARCHAR DEFAULT '')"},
      {"todo", "position", R"(ALTER TABLE "todo" ADD COLUMN "position" INTEGER DEFAULT 0)"},
      {"session", "time_created", R"(ALTER TABLE "session" ADD COLUMN "time_created" DATETIME DEFAULT 0)"},
  };
  for (const auto& c : cases) {
    // The column is looked up by name and the pointer dereferenced, so each name in cases must
    // exist in its table.
    const Table& t = table(c.table);
    EXPECT_EQ(add_column_sql(t, *t.column(c.column)), c.sql);
  }
}

}  // namespace
}  // namespace velmora::storage
