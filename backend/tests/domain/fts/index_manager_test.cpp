// The index manager on a real workspace tree: what a pass takes in and leaves out, searches,
// the watcher's passes, triggers during a pass, and workspace keys.
#include "domain/fts/index_manager.hpp"
#include "domain/fts/workspace_index.hpp"
#include "core/async/async.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/files.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

using velmora::fixtures::write_file;

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs one coroutine on a fresh event loop to its end, rethrowing its failure.
void run(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io), [&](std::exception_ptr ep) { failure = ep; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Runs one coroutine on a loop that has run before, to its end, rethrowing its failure.
void run_until_done(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr ep) {
    failure = ep;
    done = true;
  });
  while (!done && io.run_one() > 0) {
  }
  EXPECT_TRUE(done);
  if (failure) std::rethrow_exception(failure);
}

// The found file names, sorted and joined with ",".
std::string filenames(const json& result) {
  std::set<std::string> names;
  for (const auto& r : result["results"]) names.insert(r["filename"].get<std::string>());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

TEST(FtsText, MatchExpressionsAndFileTypes) {
  struct Case {
    std::string query, expected;
  } cases[] = {
      {"alpha beta", R"("alpha" "beta")"},
      {"  \"quoted phrase\"  ", R"("quoted" "phrase")"},
      {"foo* NOT bar", R"("foo*" "NOT" "bar")"},
      {"a\"b", R"("a" "b")"},
      {" \t\" \"\n", ""},
      // Unicode white space (no-break, ideographic, narrow no-break) separates tokens too.
      {"alpha\u00a0beta\u3000gamma\u202fd\u00e9j\u00e0", "\"alpha\" \"beta\" \"gamma\" \"d\u00e9j\u00e0\""},
      {"\u2003\u00a0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fts::match_expression(c.query), c.expected) << c.query;
  EXPECT_EQ(fts::file_type_patterns(".py, md,"), (std::vector<std::string>{"%.py", "%.md"}));
  EXPECT_TRUE(fts::file_type_patterns(" , ..,").empty());
}

TEST(FtsText, WorkspaceKeysWithAndWithoutTrailingSlash) {
  EXPECT_EQ(fts::normalize_workspace("/a/b/"), "/a/b");
  EXPECT_EQ(fts::normalize_workspace("/a//c/../b/."), "/a/b");
  EXPECT_EQ(fts::database_path("f", "/a/b/"), fts::database_path("f", "/a/b"));
  EXPECT_NE(fts::database_path("f", "/a/b"), fts::database_path("f", "/a/c"));
  EXPECT_EQ(fts::database_path("f", "/a/b").filename().string().size(), 16u + 3u);
}

TEST(FtsText, PlainTextReading) {
  fixtures::TempDir dir;
  std::string early(100, 'x');
  early[50] = '\0';
  write_file(dir.path() / "early.txt", early);
  std::string late(9000, 'y');
  late[8500] = '\0';
  write_file(dir.path() / "late.txt", late);
  // Multi-byte characters: the NUL lies beyond 8192 characters but within 8192 * 2 bytes.
  std::string wide;
  for (int i = 0; i < 8200; ++i) wide += "\xc3\xa9";
  wide += '\0';
  write_file(dir.path() / "wide.txt", wide);
  write_file(dir.path() / "long.txt", std::string(600000, 'z'));
  std::string four_byte;  // 600,000 characters of four bytes each: the cap is in characters
  for (int i = 0; i < 600000; ++i) four_byte += "\xF0\x9F\x98\x80";
  write_file(dir.path() / "four_byte.txt", four_byte);
  write_file(dir.path() / "latin1.txt", "caf\xe9 ok");

  EXPECT_FALSE(fts::read_plain_text((dir.path() / "early.txt").string()));
  EXPECT_TRUE(fts::read_plain_text((dir.path() / "late.txt").string()));
  EXPECT_TRUE(fts::read_plain_text((dir.path() / "wide.txt").string()));
  EXPECT_EQ(fts::read_plain_text((dir.path() / "long.txt").string())->size(), 500000u);
  EXPECT_EQ(*fts::read_plain_text((dir.path() / "four_byte.txt").string()), four_byte.substr(0, 2000000));
  EXPECT_EQ(*fts::read_plain_text((dir.path() / "latin1.txt").string()), "caf\xef\xbf\xbd ok");
  EXPECT_FALSE(fts::read_plain_text((dir.path() / "missing.txt").string()));
}

struct Tree {
  fixtures::TempDir tmp;
  fs::path ws = tmp.path() / "workspace";
  fs::path data = tmp.path() / "fts";
  Tree() {
    write_file(ws / "src/main.py", "def handler():\n    return 'apple banana'\n");
    write_file(ws / "src/util.md", "apple only here\n");
    write_file(ws / "docs/guide.txt", "banana split NOT special foo* here\n");
    write_file(ws / "docs/Crème.txt", "crème brûlée recipe\n");
    write_file(ws / "node_modules/pkg/index.js", "apple banana hidden\n");
    write_file(ws / ".git/config", "apple banana hidden\n");
    write_file(ws / "build/out.txt", "apple banana hidden\n");
    write_file(ws / "image.PNG", "apple banana hidden\n");
    write_file(ws / ".gitignore", "gitignoretoken\n");
    write_file(ws / ".env", "OPENROUTER_API_KEY=secretvalue\n");
    write_file(ws / "mcp-tokens.json", "{\"t\": \"secretvalue\"}\n");
    write_file(ws / "remote_token.json", "{\"t\": \"secretvalue\"}\n");
    std::string bin(200, 'a');
    bin[10] = '\0';
    write_file(ws / "blob.dat", bin + " binarytoken");
    std::string late(9000, 'b');
    late[8800] = '\0';
    write_file(ws / "late.dat", late + " latenultoken");
    write_file(ws / "big.txt", std::string(499900, 'q') + " cutoffbefore " + std::string(100000, 'r') +
                              " cutoffafter");
    write_file(tmp.path() / "outside/linked.txt", "apple banana linked\n");
    fs::create_directory_symlink(tmp.path() / "outside", ws / "link");
  }
  IndexManager::Options options(std::chrono::milliseconds period = 30000ms) const {
    IndexManager::Options o;
    o.folder = data;
    o.watch_period = period;
    return o;
  }
};

asio::awaitable<bool> wait_indexed(IndexManager& m, const std::string& session) {
  co_return co_await fixtures::eventually([&]() -> asio::awaitable<bool> {
    co_return m.index_status(session)["status"] == "indexed";
  });
}

TEST(IndexManager, IndexesTreeAndSearches) {
  Tree tree;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto m = IndexManager::create(io.get_executor(), tree.options());
    std::string ws = tree.ws.string();
    EXPECT_EQ(m->index_status("s1")["status"], "not_indexed");
    co_await m->ensure_index(ws + "/", "s1");
    EXPECT_TRUE(co_await wait_indexed(*m, "s1"));
    // main.py, util.md, guide.txt, Crème.txt, .gitignore, blob.dat, late.dat, big.txt
    EXPECT_EQ(m->index_status("s1")["file_count"], 8);

    auto r = co_await m->search(ws, "apple banana");
    EXPECT_EQ(filenames(r), "src/main.py");
    EXPECT_EQ(r["total"], 1);
    EXPECT_NE(r["results"][0]["highlight"].get<std::string>().find(">>>apple<<<"), std::string::npos);
    EXPECT_GT(r["results"][0]["relevance_score"].get<double>(), 0.0);

    EXPECT_EQ(filenames(co_await m->search(ws, "apple")), "src/main.py,src/util.md");
    // Operators are plain words; quotes and blanks alone give nothing.
    EXPECT_EQ(filenames(co_await m->search(ws, "NOT special")), "docs/guide.txt");
    EXPECT_EQ(filenames(co_await m->search(ws, "foo*")), "docs/guide.txt");
    EXPECT_EQ(filenames(co_await m->search(ws, "\"banana split\"")), "docs/guide.txt");
    auto blank = co_await m->search(ws, "  \"\" ");
    EXPECT_EQ(blank["total"], 0);
    EXPECT_TRUE(blank["results"].empty());
    EXPECT_EQ(filenames(co_await m->search(ws, "creme brulee")), "docs/Crème.txt");
    EXPECT_EQ(filenames(co_await m->search(ws, "gitignoretoken")), ".gitignore");
    // Skipped folders, extensions, links, secrets, binaries.
    EXPECT_EQ(filenames(co_await m->search(ws, "hidden")), "");
    EXPECT_EQ(filenames(co_await m->search(ws, "linked")), "");
    EXPECT_EQ(filenames(co_await m->search(ws, "secretvalue")), "");
    EXPECT_EQ(filenames(co_await m->search(ws, "binarytoken")), "");
    EXPECT_EQ(filenames(co_await m->search(ws, "latenultoken")), "late.dat");
    EXPECT_EQ(filenames(co_await m->search(ws, "cutoffbefore")), "big.txt");
    EXPECT_EQ(filenames(co_await m->search(ws, "cutoffafter")), "");
    // Filters.
    EXPECT_EQ(filenames(co_await m->search(ws, "apple", std::string("src\\ma"))),
              "src/main.py");
    EXPECT_EQ(filenames(co_await m->search(ws, "apple", std::nullopt, std::string(".md, txt,"))),
              "src/util.md");
    EXPECT_EQ((co_await m->search(ws, "apple", std::nullopt, std::nullopt, 1))["total"], 1);
    // Another spelling of the same workspace reaches the same database.
    EXPECT_EQ((co_await m->search(ws + "//", "apple"))["total"], 2);
    EXPECT_EQ((co_await m->search(tree.tmp.path().string() + "/other", "apple"))["total"], 0);
    EXPECT_EQ(m->active_workspaces(), 1u);

    // A file from outside the workspace becomes searchable; a secret file never does.
    co_await m->ingest_file(ws, (tree.tmp.path() / "outside/linked.txt").string());
    co_await m->ingest_file(ws, (tree.ws / ".env").string());
    EXPECT_EQ(filenames(co_await m->search(ws, "linked")),
              fs::weakly_canonical(tree.tmp.path() / "outside/linked.txt").string());
    EXPECT_EQ((co_await m->search(ws, "secretvalue"))["total"], 0);

    co_await m->cleanup_session("s1");
    EXPECT_EQ(m->index_status("s1")["status"], "not_indexed");
    EXPECT_EQ(m->active_sessions(), 0u);
    EXPECT_EQ((co_await m->search(ws, "apple"))["total"], 3);
    co_await m->shutdown();
  });
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.data), fs::directory_iterator()) >= 1, true);
}

TEST(IndexManager, WatcherPicksUpChangesAndRestartReadsOnlyChanges) {
  Tree tree;
  std::string ws = tree.ws.string();
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto m = IndexManager::create(io.get_executor(), tree.options(300ms));
    co_await m->ensure_index(ws, "s");
    EXPECT_TRUE(co_await wait_indexed(*m, "s"));
    fs::remove(tree.ws / "src/util.md");
    write_file(tree.ws / "fresh.txt", "pineapple\n");
    // Same modification time within 0.01 s: not picked up.
    auto guide = tree.ws / "docs/guide.txt";
    auto t = fs::last_write_time(guide);
    write_file(guide, "banana replaced\n");
    fs::last_write_time(guide, t + 5ms);
    EXPECT_TRUE(co_await fixtures::eventually([&]() -> asio::awaitable<bool> {
      auto r = co_await m->search(ws, "apple");
      auto p = co_await m->search(ws, "pineapple");
      co_return filenames(r) == "src/main.py" && p["total"] == 1;
    }));
    EXPECT_EQ((co_await m->search(ws, "special"))["total"], 1);
    // Touching it re-reads it.
    fs::last_write_time(guide, t + 2s);
    EXPECT_TRUE(co_await fixtures::eventually([&]() -> asio::awaitable<bool> {
      co_return (co_await m->search(ws, "replaced"))["total"] == 1;
    }));
    // The watcher's passes do not change the count of the full pass.
    EXPECT_EQ(m->index_status("s")["file_count"], 8);
    co_await m->shutdown();
  });
}

// A document reader that holds the pass until released, to catch it mid-way.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// PDF extraction holds until the gate opens, so a test can act while a pass is running.
IndexManager::Options gated_options(const Tree& tree, std::shared_ptr<Gate> gate) {
  auto options = tree.options();
  options.documents.supports = [](const std::string& p) { return p.ends_with(".pdf"); };
  options.documents.extract = [gate](const std::string&) {
    std::unique_lock l(gate->mu);
    ++gate->entered;
    gate->cv.wait(l, [&] { return gate->open; });
    return std::string("gatedtext");
  };
  return options;
}

// A long pass commits as it goes, so that a pass cut short keeps its work, and it runs at the
// lowest priority. The gated document comes after the plain files: the scan takes a folder's
// files before its sub-folders.
TEST(WorkspaceIndex, LongPassCommitsAsItGoesAtBackgroundPriority) {
  fixtures::TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  // All found before the document in z/.
  constexpr int kFiles = 1200;
  for (int i = 0; i < kFiles; ++i) write_file(ws / ("f" + std::to_string(i) + ".txt"), "word" + std::to_string(i));
  write_file(ws / "z/slow.pdf", "x");
  auto gate = std::make_shared<Gate>();
  int priority = -100;
  DocumentReader documents;
  documents.supports = [](const std::string& p) { return p.ends_with(".pdf"); };
  documents.extract = [gate, &priority](const std::string&) {
    priority = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    std::unique_lock l(gate->mu);
    ++gate->entered;
    gate->cv.notify_all();  // the test waits for this
    gate->cv.wait(l, [&] { return gate->open; });
    return std::string("gatedtext");
  };
  auto db_file = tmp.path() / "index.db";
  auto index = fts::WorkspaceIndex::open(db_file, ws.string());
  index->commit_interval = 0ms;  // a batch per file: each file before the document is kept
  int found = 0;
  std::thread pass([&] { found = index->run_pass(documents, true); });
  {
    std::unique_lock l(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(l, 60s, [&] { return gate->entered == 1; }));
  }
  auto stored = [&] {
    SQLite::Database reader(db_file.string(), SQLite::OPEN_READONLY);
    return reader.execAndGet("SELECT count(*) FROM fts_files").getInt();
  };
  // Held at the document: the files before it are committed.
  EXPECT_EQ(stored(), kFiles);
  EXPECT_EQ(priority, 19);
  gate->release();
  pass.join();
  EXPECT_EQ(found, kFiles + 1);
  EXPECT_EQ(stored(), kFiles + 1);
  auto hits = index->search(fts::match_expression("word" + std::to_string(kFiles - 1)), std::nullopt, std::nullopt, 20);
  EXPECT_EQ(hits["total"], 1);
  index->close();
}

TEST(IndexManager, TriggerDuringAndAfterPass) {
  Tree tree;
  write_file(tree.ws / "slow.pdf", "not really a pdf");
  auto gate = std::make_shared<Gate>();
  auto options = gated_options(tree, gate);
  std::string ws = tree.ws.string();
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto m = IndexManager::create(io.get_executor(), options);
    co_await m->ensure_index(ws, "a");
    co_await m->ensure_index(ws + "/", "b");  // the same workspace: one pass
    EXPECT_TRUE(co_await fixtures::eventually([&]() -> asio::awaitable<bool> {
      std::lock_guard l(gate->mu);
      co_return gate->entered == 1;
    }));
    EXPECT_EQ(m->index_status("a")["status"], "indexing");
    EXPECT_EQ(m->index_status("b")["status"], "indexing");
    EXPECT_EQ(m->active_workspaces(), 1u);
    EXPECT_EQ(m->active_sessions(), 2u);
    // An ingest while the pass runs returns without waiting for the pass (a watchdog opens the
    // gate should it wait after all); the file is searchable once the pass is done.
    write_file(tree.tmp.path() / "attached/notes.txt", "duringpasstoken\n");
    write_file(tree.ws / "src/late_ingest.txt", "insidetoken\n");
    std::thread watchdog([gate] {
      std::unique_lock l(gate->mu);
      if (!gate->cv.wait_for(l, 60s, [&] { return gate->open; })) {
        gate->open = true;
        gate->cv.notify_all();
      }
    });
    co_await m->ingest_file(ws, (tree.tmp.path() / "attached/notes.txt").string());
    co_await m->ingest_file(ws, (tree.ws / "src/late_ingest.txt").string());
    {
      std::lock_guard l(gate->mu);
      EXPECT_FALSE(gate->open) << "the ingest waited for the pass";
    }
    gate->release();
    watchdog.join();
    EXPECT_TRUE(co_await wait_indexed(*m, "a"));
    EXPECT_EQ(m->index_status("b")["file_count"], 9);
    EXPECT_EQ((co_await m->search(ws, "gatedtext"))["total"], 1);
    EXPECT_EQ(filenames(co_await m->search(ws, "duringpasstoken")),
              fs::weakly_canonical(tree.tmp.path() / "attached/notes.txt").string());
    EXPECT_EQ(filenames(co_await m->search(ws, "insidetoken")), "src/late_ingest.txt");
    {
      std::lock_guard l(gate->mu);
      EXPECT_EQ(gate->entered, 1);
    }
    // A trigger after the pass runs it again; unchanged files are not read again.
    co_await m->trigger_reindex("a");
    EXPECT_TRUE(co_await wait_indexed(*m, "a"));
    {
      std::lock_guard l(gate->mu);
      EXPECT_EQ(gate->entered, 1);
    }
    co_await m->shutdown();
  });
}

TEST(IndexManager, TriggerCancelsRunningPassAndShutdownEndsIt) {
  Tree tree;
  write_file(tree.ws / "slow.pdf", "x");
  auto gate = std::make_shared<Gate>();
  auto options = gated_options(tree, gate);
  std::string ws = tree.ws.string();
  // The loop is driven by hand here, to act between its steps.
  asio::io_context io;
  auto m = IndexManager::create(io.get_executor(), options);
  auto ended = [&](std::exception_ptr ep, bool& flag) {
    if (ep) std::rethrow_exception(ep);
    flag = true;
  };
  bool ensured = false, triggered = false;
  asio::co_spawn(io, m->ensure_index(ws, "a"), [&](std::exception_ptr ep) { ended(ep, ensured); });
  ASSERT_TRUE(fixtures::eventually([&] {
    io.poll();
    std::lock_guard l(gate->mu);
    return ensured && gate->entered == 1;
  }));
  asio::co_spawn(io, m->trigger_reindex("a"), [&](std::exception_ptr ep) { ended(ep, triggered); });
  // Every ready handler has run: the trigger has asked the pass to stop and waits for it.
  io.poll();
  EXPECT_FALSE(triggered);
  // The pass, held in its document on a worker thread, stops once released.
  gate->release();
  while (!triggered && io.run_one() > 0) {
  }
  ASSERT_TRUE(triggered);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await wait_indexed(*m, "a"));
    EXPECT_EQ((co_await m->search(ws, "gatedtext"))["total"], 1);
    co_await m->shutdown();
    EXPECT_EQ(m->active_workspaces(), 0u);
  });
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A database whose file table has the wrong shape makes the first pass fail.
TEST(IndexManager, FailedPassReportsErrorAndTriggerRunsItAgain) {
  Tree tree;
  std::string ws = tree.ws.string();
  fs::create_directories(tree.data);
  auto db_file = fts::database_path(tree.data, ws);
  auto other = std::make_unique<SQLite::Database>(db_file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  other->exec("CREATE TABLE fts_files (wrong TEXT)");
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto m = IndexManager::create(io.get_executor(), tree.options());
    co_await m->ensure_index(ws, "s");
    EXPECT_TRUE(co_await fixtures::eventually([&]() -> asio::awaitable<bool> {
      co_return m->index_status("s")["status"] == "error";
    }));
    json status = m->index_status("s");
    EXPECT_NE(status["error"].get<std::string>().find("no such column"), std::string::npos) << status.dump();
    EXPECT_FALSE(status.contains("file_count"));
    other->exec("DROP TABLE fts_files");
    other->exec("CREATE TABLE fts_files (path TEXT PRIMARY KEY, mtime REAL NOT NULL, size INTEGER NOT NULL)");
    co_await m->trigger_reindex("s");
    EXPECT_TRUE(co_await wait_indexed(*m, "s"));
    EXPECT_EQ(m->index_status("s")["file_count"], 8);
    co_await m->shutdown();
  });
}

}  // namespace
}  // namespace velmora
