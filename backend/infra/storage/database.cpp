#include "infra/storage/database.hpp"
#include "infra/storage/row_changes.hpp"
#include "infra/storage/statement_cache.hpp"

#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "common/state_file.hpp"

#include <sys/stat.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <set>

namespace velmora::storage {
namespace {

// The row changes of one Database (row_changes.hpp), fed by the update hook of each of its
// connections.
struct Journal {
  std::uint64_t id = 0;
  std::mutex mu;
  std::uint64_t made = 0;
  std::deque<RowChange> kept;  // the last changes; kept.back() is change number `made`
  std::set<std::string, std::less<>> tables;  // names the kept changes point into
  std::vector<sqlite3*> connections;

  void note(const char* table, sqlite3_int64 rowid) {
    std::string_view name(table);
    // The text search index (schema.cpp) follows the parts by itself and nothing is built from
    // its rows: its writes, many per text, would only crowd the parts' changes out.
    if (name.rfind("part_text_", 0) == 0) return;
    std::lock_guard lock(mu);
    auto it = tables.find(name);
    if (it == tables.end()) it = tables.emplace(name).first;
    kept.push_back({*it, rowid});
    if (kept.size() > kRowChangesKept) kept.pop_front();
    ++made;
  }
};

std::mutex g_journals_mu;
std::unordered_map<const Database*, std::shared_ptr<Journal>> g_journals;
std::unordered_map<sqlite3*, std::shared_ptr<Journal>> g_journal_of_connection;

std::shared_ptr<Journal> journal_of(const Database* db) {
  static std::atomic<std::uint64_t> next_id{1};
  std::lock_guard lock(g_journals_mu);
  auto& j = g_journals[db];
  if (!j) {
    j = std::make_shared<Journal>();
    j->id = next_id++;
  }
  return j;
}

void watch_rows(const Database* db, sqlite3* handle) {
  auto journal = journal_of(db);
  {
    std::lock_guard lock(journal->mu);
    journal->connections.push_back(handle);
  }
  {
    std::lock_guard lock(g_journals_mu);
    g_journal_of_connection[handle] = journal;
  }
  sqlite3_update_hook(
      handle,
      [](void* arg, int, const char*, const char* table, sqlite3_int64 rowid) {
        static_cast<Journal*>(arg)->note(table, rowid);
      },
      journal.get());
}

// A read-only connection of the database: its memory and statements are the journal's to
// release, but it has no journal of its own.
void note_reader(const Database* db, sqlite3* handle) {
  auto journal = journal_of(db);
  std::lock_guard lock(journal->mu);
  journal->connections.push_back(handle);
}

// Before the connections close: they no longer belong to the journal, which goes unless `keep`
// (returned, so that it outlives the connections that still point at it).
std::shared_ptr<Journal> forget_connections(const Database* db, bool keep) {
  std::lock_guard lock(g_journals_mu);
  auto it = g_journals.find(db);
  if (it == g_journals.end()) return nullptr;
  auto journal = it->second;
  std::lock_guard jl(journal->mu);
  for (sqlite3* h : journal->connections) {
    g_journal_of_connection.erase(h);
    drop_statements_of(h);
  }
  journal->connections.clear();
  if (!keep) g_journals.erase(it);
  return journal;
}

}  // namespace

std::optional<RowChanges> row_changes_since(SQLite::Database& c, std::uint64_t since) {
  std::shared_ptr<Journal> journal;
  {
    std::lock_guard lock(g_journals_mu);
    auto it = g_journal_of_connection.find(c.getHandle());
    if (it == g_journal_of_connection.end()) return std::nullopt;
    journal = it->second;
  }
  std::lock_guard lock(journal->mu);
  RowChanges out;
  out.database = journal->id;
  out.made = journal->made;
  if (since > journal->made || journal->made - since > journal->kept.size()) return out;
  out.complete = true;
  out.rows.assign(journal->kept.end() - static_cast<std::ptrdiff_t>(journal->made - since),
                  journal->kept.end());
  return out;
}

void release_connection_memory(Database& db) {
  // Under the registry's lock, so that no connection closes meanwhile; not under the journal's,
  // which a connection's hook takes while SQLite holds that connection's own lock.
  std::lock_guard lock(g_journals_mu);
  auto it = g_journals.find(&db);
  if (it == g_journals.end()) return;
  std::vector<sqlite3*> handles;
  {
    std::lock_guard jl(it->second->mu);
    handles = it->second->connections;
  }
  for (sqlite3* h : handles) sqlite3_db_release_memory(h);
}

namespace detail {

// The writer thread's tasks, run one at a time in the order they came.
struct WriterQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<WriteTask>> tasks;
  bool stopping = false;

  void push(std::unique_ptr<WriteTask> task) {
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(task));
    }
    cv.notify_one();
  }
  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_one();
  }
  // Until stopped with nothing left to run.
  void run() {
    for (;;) {
      std::unique_ptr<WriteTask> task;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task->run();
    }
  }
};

void CommitState::finish(std::exception_ptr e) {
  std::function<void()> resume;
  {
    std::lock_guard lock(mu);
    done = true;
    error = std::move(e);
    resume = std::move(waiter);
  }
  if (resume) resume();
}

}  // namespace detail

asio::awaitable<std::exception_ptr> PendingCommit::outcome() {
  if (!state_) co_return nullptr;
  auto state = std::move(state_);
  detail::CommitState* s = state.get();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [s](auto handler) {
        using Handler = decltype(handler);
        auto h = std::make_shared<Handler>(std::move(handler));
        std::function<void()> resume = [h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h] { std::move (*h)(); });
        };
        bool done;
        {
          std::lock_guard lock(s->mu);
          done = s->done;
          if (!done) s->waiter = resume;
        }
        if (done) resume();
      },
      asio::use_awaitable);
  std::lock_guard lock(state->mu);
  co_return state->error;
}

asio::awaitable<void> PendingCommit::wait() {
  if (auto failed = co_await outcome()) std::rethrow_exception(failed);
}

std::string now_utc() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

std::string to_iso(const std::string& stored) {
  std::string out = stored;
  if (out.size() > 10 && out[10] == ' ') out[10] = 'T';
  return out;
}

std::shared_ptr<Database> Database::open(const Settings& settings) {
  const std::string& url = settings.database_url;
  if (url.rfind("sqlite", 0) != 0)
    throw std::runtime_error("Only SQLite database addresses are supported: " + url);
  auto pos = url.rfind("///");
  std::string file = pos == std::string::npos ? url : url.substr(pos + 3);
  return open_path(file, settings.debug);
}

std::shared_ptr<Database> Database::open_path(const std::filesystem::path& file, bool debug) {
  // Conversations are private: the folder is created 0700 and a new file 0600 (SQLite gives
  // the -wal and -shm files the mode of the database file).
  if (file.has_parent_path()) ensure_private_dir(file.parent_path());
  bool existed = std::filesystem::exists(file);
  auto db = std::shared_ptr<Database>(new Database(file, debug));
  // Fail early when the file cannot be opened.
  std::exception_ptr failed;
  db->wait_on_writer([&] {
    try {
      db->connection();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);
  if (!existed) ::chmod(file.c_str(), 0600);
  return db;
}

Database::Database(std::filesystem::path path, bool debug)
    : path_(std::move(path)), debug_(debug), queue_(std::make_shared<detail::WriterQueue>()) {
  writer_ = std::thread([queue = queue_] { queue->run(); });
  writer_id_ = writer_.get_id();
}

Database::~Database() {
  queue_->stop();
  // The writer finishes what was handed to it first. Should the last owner let go on the writer
  // thread itself, the thread ends on its own once the queue is empty.
  if (on_writer())
    writer_.detach();
  else
    writer_.join();
  auto journal = forget_connections(this, false);
  connections_.clear();
  readers_.clear();
}

void Database::enqueue(std::unique_ptr<detail::WriteTask> task) {
  queue_->push(std::move(task));
}

void Database::wait_on_writer(const std::function<void()>& fn) {
  if (on_writer()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  post_write([&] {
    fn();
    // Notified under the lock: the waiter's locals must outlive the notification.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

std::unique_ptr<SQLite::Database> Database::open_connection(bool read_only) {
  auto c = std::make_unique<SQLite::Database>(path_.string(),
                                              SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  c->exec("PRAGMA journal_mode=WAL");
  c->exec("PRAGMA foreign_keys=ON");
  // Only a process of its own writing the file at the same time (or WAL recovery) makes a
  // connection wait: the writer thread is this process's only writer.
  c->exec("PRAGMA busy_timeout=5000");
  // In WAL mode this syncs at checkpoints, not at every commit: a crash of the program loses
  // nothing and the file never corrupts; only a power cut can take back the last commits. A
  // turn commits several times before and after its reply, each sync costing a disk flush.
  c->exec("PRAGMA synchronous=NORMAL");
  // One connection per worker thread: SQLite's default 2 MB page cache each would add up to
  // tens of megabytes that the writer's commits invalidate anyway.
  c->exec("PRAGMA cache_size=-512");
  if (read_only) c->exec("PRAGMA query_only=ON");
  if (debug_) {
    sqlite3_trace_v2(
        c->getHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void*, void* stmt, void*) -> int {
          if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)))
            log::get("sql")->info("{}", sql);
          return 0;
        },
        nullptr);
  }
  return c;
}

SQLite::Database& Database::connection() {
  std::lock_guard lock(mu_);
  auto& slot = connections_[std::this_thread::get_id()];
  if (!slot) {
    slot = open_connection(false);
    watch_rows(this, slot->getHandle());
    keep_statements_of(slot->getHandle());
  }
  return *slot;
}

SQLite::Database& Database::reader() {
  std::lock_guard lock(mu_);
  auto& slot = readers_[std::this_thread::get_id()];
  if (!slot) {
    slot = open_connection(true);
    // A reader writes no rows and answers no journal question (row_changes_since): its
    // snapshot may be older than the journal's last change.
    note_reader(this, slot->getHandle());
    keep_statements_of(slot->getHandle());
  }
  return *slot;
}

void Database::dispose() {
  // On the writer thread, so that no write is under way while its connection closes.
  wait_on_writer([this] {
    std::lock_guard lock(mu_);
    forget_connections(this, true);
    connections_.clear();
    readers_.clear();
  });
}

}  // namespace velmora::storage
