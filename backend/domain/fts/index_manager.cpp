/*
 * IndexManager keeps one full-text database per normalised workspace path and binds each session
 * to one of those paths. ensure_index opens a workspace's database under a lock and starts a
 * background full pass unless one has finished or is still held in the task map. A successful pass
 * records its file count and starts a FileWatcher, which calls watch_pass once every watch period.
 * Search, ingest and watch passes do nothing for a workspace whose database was never opened.
 * Reindexing and shutdown set the index's stop flag before cancelling a task, then wait for it, so
 * a pass blocked on another thread can end.
 */
#include "domain/fts/index_manager.hpp"

#include "domain/fts/workspace_index.hpp"
#include "core/async/async.hpp"
#include "core/log/log.hpp"
#include "infra/storage/upload_index.hpp"
#include "core/async/background_task.hpp"
#include "common/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
auto index_manager_log() { return log::get("fts"); }

// Names the background task. A key whose filename is empty, such as "/", is returned whole.
std::string last_component(const std::string& key) {
  std::string name = fs::path(key).filename().string();
  return name.empty() ? key : name;
}

// Waits for a finished or cancelled task; long enough for a pass to notice its stop flag.
constexpr auto kTaskWait = std::chrono::hours(1);
}  // namespace

namespace fts {

std::string normalize_workspace(const std::string& workspace) {
  if (workspace.empty()) return workspace;
  // For example "a/./b/../c/" becomes "a/c/", and the loop then gives "a/c". The size check keeps
  // a lone "/" as it is.
  std::string s = fs::path(workspace).lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

fs::path database_path(const fs::path& folder, const std::string& workspace) {
  // Two spellings of one workspace, such as "/w/" and "/w", normalise to one key and so share one
  // database file.
  return folder / (storage::sha256_hex(normalize_workspace(workspace)).substr(0, 16) + ".db");
}

namespace {
// The length of the white-space character (ASCII or Unicode) at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Covers the one-byte space, tab through carriage return, and the separator control characters.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE3\x80\x80") || starts("\xE2\x81\x9F")) return 3;
  // The bounds check keeps s[i + 2] inside the string. starts() needs no check, since substr
  // shortens a view that runs past the end.
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);  // U+2000..U+200A, U+2028/9, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  return 0;
}
}  // namespace

// Double quotes are dropped and act as separators, so each token can be wrapped in quotes as a
// phrase. Example: `foo "bar  baz` gives `"foo" "bar" "baz"`. A query of only spaces and quotes
// gives "".
std::string match_expression(const std::string& query) {
  std::string out, token;
  auto flush = [&] {
    if (token.empty()) return;
    if (!out.empty()) out += ' ';
    out += '"' + token + '"';  // a token never holds a double quote
    token.clear();
  };
  std::string_view q(query);
  for (std::size_t i = 0; i < q.size();) {
    if (q[i] == '"') {
      flush();
      ++i;
    } else if (std::size_t n = space_at(q, i)) {
      flush();
      i += n;
    } else {
      // Any other byte, including every byte of a multibyte UTF-8 character that is not a space,
      // extends the token.
      token += q[i++];
    }
  }
  flush();
  return out;
}

// Example: " .py, md,," gives {"%.py", "%.md"}. Entries are trimmed, leading dots are removed and
// empty entries are dropped.
std::vector<std::string> file_type_patterns(const std::string& file_types) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The `<=` also reads the entry after the last comma, which may be empty. An empty input gives
  // one empty entry and so an empty vector.
  while (start <= file_types.size()) {
    std::size_t comma = file_types.find(',', start);
    if (comma == std::string::npos) comma = file_types.size();
    std::string entry = file_types.substr(start, comma - start);
    auto b = entry.find_first_not_of(" \t\r\n");
    auto e = entry.find_last_not_of(" \t\r\n");
    entry = b == std::string::npos ? "" : entry.substr(b, e - b + 1);
    // An entry of only dots becomes empty and is dropped below.
    entry.erase(0, entry.find_first_not_of('.') == std::string::npos ? entry.size()
                                                                      : entry.find_first_not_of('.'));
    if (!entry.empty()) out.push_back("%." + entry);
    start = comma + 1;
  }
  return out;
}

bool is_secret_file(const std::string& name) {
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // Matches a bare file name, not a path. The suffix test also catches names such as
  // "user_tokens.json".
  return name == ".env" || name == "remote_token.json" || ends_with("tokens.json");
}

}  // namespace fts

// ---------------------------------------------------------------------------------------------

IndexManager::IndexManager(asio::any_io_executor ex, Options options)
    : ex_(std::move(ex)), options_(std::move(options)), lock_(std::make_unique<AsyncMutex>()) {}

IndexManager::~IndexManager() = default;

std::shared_ptr<IndexManager> IndexManager::create(asio::any_io_executor ex, Options options) {
  // Uses `new` because the constructor is private and make_shared cannot call it. A shared_ptr is
  // needed for shared_from_this and weak_from_this later.
  return std::shared_ptr<IndexManager>(new IndexManager(std::move(ex), std::move(options)));
}

asio::awaitable<void> IndexManager::ensure_index(std::string workspace, std::string session_id) {
  // Only this method takes the lock, so two sessions opening one workspace open its database once.
  auto guard = co_await lock_->lock();
  std::string key = fts::normalize_workspace(workspace);
  // A session already bound to another workspace is rebound here.
  sessions_[session_id] = key;
  if (!databases_.count(key)) {
    auto folder = options_.folder;
    auto index = co_await run_blocking([&] {
      std::error_code ec;
      // The mode is set only when the folder is newly created. If opening fails, the exception
      // reaches the caller and no entry is stored.
      if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
      return fts::WorkspaceIndex::open(fts::database_path(folder, key), key);
    });
    databases_[key] = index;
  }
  // A pass that failed or was cancelled stays in tasks_ as done, so this does not restart it. Only
  // trigger_reindex does.
  if (!indexed_.count(key) && !tasks_.count(key)) start_full_pass(key, "fts-index-");
}

void IndexManager::start_full_pass(const std::string& key, const std::string& task_prefix) {
  // Requires that the key is already in databases_, or at() throws. The cleared stop flag and
  // failure let a new pass run and report fresh.
  auto index = databases_.at(key);
  index->reset_stop();
  failures_.erase(key);
  tasks_[key] = BackgroundTask::spawn(ex_, task_prefix + last_component(key),
                                      full_pass(key, index));
}

asio::awaitable<void> IndexManager::full_pass(std::string key,
                                              std::shared_ptr<fts::WorkspaceIndex> index) {
  // Keeps the manager alive for as long as this task runs.
  auto self = shared_from_this();
  index_manager_log()->info("FTS: starting background index (workspace: {})", key);
  int count = 0;
  try {
    auto documents = options_.documents;
    // Passes true so the call waits for a running watch pass instead of returning -1.
    count = co_await run_blocking([&] { return index->run_pass(documents, true); });
  } catch (const fts::PassStopped&) {
    index_manager_log()->info("FTS: indexing cancelled (workspace: {})", key);
    co_return;
  } catch (const boost::system::system_error& e) {
    // This is the error a cancelled task gets while it is suspended.
    if (e.code() == asio::error::operation_aborted) {
      index_manager_log()->info("FTS: indexing cancelled (workspace: {})", key);
      co_return;
    }
    index_manager_log()->error("FTS: indexing failed (workspace: {}): {}", key, e.what());
    failures_[key] = e.what();
    co_return;
  } catch (const std::exception& e) {
    index_manager_log()->error("FTS: indexing failed (workspace: {}): {}", key, e.what());
    failures_[key] = e.what();
    co_return;
  }
  // A stop can arrive after run_pass returned. The pass is then treated as cancelled and is not
  // marked indexed.
  if (index->stop_requested()) {
    index_manager_log()->info("FTS: indexing cancelled (workspace: {})", key);
    co_return;
  }
  indexed_.insert(key);
  file_counts_[key] = count;
  index_manager_log()->info("FTS: indexing complete ({} files, workspace: {})", count, key);
  auto& watcher = watchers_[key];
  // One watcher per key is created and reused across reindexes. It holds only a weak pointer, so
  // it does not keep the manager alive.
  if (!watcher) watcher = std::make_shared<FileWatcher>(key, weak_from_this());
  if (!watcher->running()) {
    try {
      co_await watcher->start();
    } catch (const std::exception& e) {
      index_manager_log()->error("FTS: failed to start watcher for {}: {}", key, e.what());
    }
  }
}

asio::awaitable<int> IndexManager::watch_pass(const std::string& workspace) {
  auto it = databases_.find(fts::normalize_workspace(workspace));
  // Returns 0 when no database was opened for the workspace, and -1 when another pass holds it.
  if (it == databases_.end()) co_return 0;
  auto index = it->second;
  auto documents = options_.documents;
  co_return co_await run_blocking([&] { return index->run_pass(documents, false); });
}

json IndexManager::index_status(const std::string& session_id) const {
  auto bound = sessions_.find(session_id);
  // Checks in this order: bound session, indexed set, task present, then task done with or without
  // a recorded failure.
  if (bound == sessions_.end()) return {{"status", "not_indexed"}};
  const std::string& key = bound->second;
  auto with_count = [&](json status) {
    auto c = file_counts_.find(key);
    if (c != file_counts_.end()) status["file_count"] = c->second;
    return status;
  };
  if (indexed_.count(key)) return with_count({{"status", "indexed"}});
  auto task = tasks_.find(key);
  if (task == tasks_.end()) return {{"status", "not_indexed"}};
  if (task->second->done()) {
    // A failed pass reports its failure; a trigger runs it again.
    if (auto f = failures_.find(key); f != failures_.end())
      return {{"status", "error"}, {"error", f->second}};
    // A finished task without a recorded failure also reports "indexed", for example a pass that
    // stopped.
    return with_count({{"status", "indexed"}});
  }
  return {{"status", "indexing"}};
}

asio::awaitable<json> IndexManager::search(std::string workspace, std::string query,
                                           std::optional<std::string> path_filter,
                                           std::optional<std::string> file_types, int limit) {
  json empty = {{"total", 0}, {"results", json::array()}};
  auto it = databases_.find(fts::normalize_workspace(workspace));
  if (it == databases_.end()) co_return empty;
  std::string expression = fts::match_expression(query);
  // A query that yields no token returns without touching the database.
  if (expression.empty()) co_return empty;
  auto index = it->second;
  try {
    co_return co_await run_blocking([&] {
      return index->search(expression, path_filter, file_types, limit);
    });
  } catch (const std::exception& e) {
    index_manager_log()->error("FTS search failed: {}", e.what());
    co_return empty;
  }
}

asio::awaitable<void> IndexManager::ingest_file(std::string workspace, std::string path) {
  auto it = databases_.find(fts::normalize_workspace(workspace));
  if (it == databases_.end()) co_return;
  auto index = it->second;
  auto documents = options_.documents;
  // WorkspaceIndex::ingest may only queue the path for a pass that holds the workspace.
  co_await run_blocking([&] { index->ingest(path, documents); });
}

asio::awaitable<void> IndexManager::trigger_reindex(std::string session_id) {
  auto bound = sessions_.find(session_id);
  if (bound == sessions_.end()) co_return;
  std::string key = bound->second;
  if (auto task = tasks_.find(key); task != tasks_.end()) {
    auto running = task->second;
    if (!running->done()) {
      // The stop flag is set before cancel, since the blocking pass on its own thread only ends at
      // its next flag check.
      if (auto db = databases_.find(key); db != databases_.end()) db->second->request_stop();
      running->cancel();
      co_await running->wait(kTaskWait);
    }
  }
  // Erased even when the database is missing. In that case the session reports "not_indexed"
  // afterwards.
  indexed_.erase(key);
  tasks_.erase(key);
  if (!databases_.count(key)) co_return;
  start_full_pass(key, "fts-reindex-");
}

asio::awaitable<void> IndexManager::cleanup_session(std::string session_id) {
  // Only unbinds the session. The workspace's database, task and watcher stay.
  sessions_.erase(session_id);
  co_return;
}

asio::awaitable<void> IndexManager::shutdown() {
  // Stopping indexes first lets a watch pass in progress end, so stopping its watcher does not
  // wait for a whole pass.
  for (auto& [key, index] : databases_) index->request_stop();
  auto watchers = std::move(watchers_);
  // The moved-from map is only valid-but-unspecified, so clear() leaves it surely empty.
  watchers_.clear();
  for (auto& [key, watcher] : watchers) {
    try {
      co_await watcher->stop();
    } catch (const std::exception& e) {
      index_manager_log()->error("Error stopping watcher: {}", e.what());
    }
  }
  // Asked again, since a reindex during the awaits above may have reset the flag through
  // start_full_pass.
  for (auto& [key, index] : databases_) index->request_stop();
  for (auto& [key, task] : tasks_) {
    if (task->done()) continue;
    task->cancel();
    co_await task->wait(kTaskWait);
  }
  tasks_.clear();
  for (auto& [key, index] : databases_) {
    try {
      // close() takes the pass and read locks, so it waits for a running pass or search to finish.
      co_await run_blocking([&] { index->close(); });
    } catch (const std::exception& e) {
      index_manager_log()->error("Error closing FTS DB for {}: {}", key, e.what());
    }
  }
  databases_.clear();
  sessions_.clear();
  index_manager_log()->info("IndexManager shut down");
}

// ---------------------------------------------------------------------------------------------

struct FileWatcher::State {
  bool stopped = false;
  // Shared with the watch coroutine through a shared_ptr, so the loop never touches the
  // FileWatcher object itself.
  std::unique_ptr<asio::steady_timer> timer;
};

FileWatcher::FileWatcher(std::string workspace, std::weak_ptr<IndexManager> manager)
    : workspace_(std::move(workspace)), manager_(std::move(manager)),
      state_(std::make_shared<State>()) {}

FileWatcher::~FileWatcher() = default;

bool FileWatcher::running() const { return task_ && !task_->done(); }

asio::awaitable<void> FileWatcher::start() {
  if (running()) co_return;
  auto manager = manager_.lock();
  // full_pass catches this and logs it.
  if (!manager) throw std::runtime_error("index manager is gone");
  // A fresh State for each start, so the stopped flag from an earlier stop does not end the new
  // loop.
  state_ = std::make_shared<State>();
  auto state = state_;
  auto period = manager->watch_period();
  std::string workspace = workspace_;
  std::weak_ptr<IndexManager> weak = manager_;
  // A captureless lambda taking its arguments by value, so the coroutine frame owns copies of
  // everything it uses.
  auto body = [](std::shared_ptr<State> state, std::string workspace,
                 std::weak_ptr<IndexManager> weak,
                 std::chrono::milliseconds period) -> asio::awaitable<void> {
    // Created on the coroutine's executor and kept in state so that stop() can cancel the sleep.
    state->timer = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
    while (!state->stopped) {
      state->timer->expires_after(period);
      // as_tuple turns cancellation into a result instead of an exception. The stopped check below
      // then ends the loop.
      co_await state->timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (state->stopped) break;
      // Locked each round, so the loop does not keep the manager alive between rounds.
      auto manager = weak.lock();
      if (!manager) break;
      try {
        int n = co_await manager->watch_pass(workspace);
        // n is -1 when another pass held the workspace. Only a pass that ran is logged.
        if (n >= 0) index_manager_log()->debug("FTS: incremental re-index complete for {}", workspace);
      } catch (const fts::PassStopped&) {
        // a trigger or the shutdown stopped this pass; the next round starts afresh
      } catch (const std::exception& e) {
        if (state->stopped) break;
        index_manager_log()->warn("FTS: incremental re-index failed for {}: {}", workspace, e.what());
      }
    }
  };
  task_ = BackgroundTask::spawn(manager->executor(), "fts-watch-" + workspace,
                                body(state, workspace, weak, period));
  index_manager_log()->info("FileWatcher started for {}", workspace_);
}

asio::awaitable<void> FileWatcher::stop() {
  state_->stopped = true;
  // Cancelling the timer wakes the sleeping loop at once instead of after a full period.
  if (state_->timer) state_->timer->cancel();
  if (task_) {
    task_->cancel();
    co_await task_->wait(kTaskWait);
  }
  index_manager_log()->info("FileWatcher stopped for {}", workspace_);
}

}  // namespace velmora
