// The per-workspace full-text index: one SQLite FTS5 database per workspace under `data/fts`,
// built in the background, kept current by a polling watcher, searched with ranked snippets.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {
namespace asio = boost::asio;

class BackgroundTask;
class FileWatcher;
class AsyncMutex;
namespace fts {
struct WorkspaceIndex;
}

// Reading document formats (PDF, office files): `supports` by file name, `extract` blocking.
struct DocumentReader {
  std::function<bool(const std::string& path)> supports;
  std::function<std::string(const std::string& path)> extract;  // throws on a damaged file
};

class IndexManager : public std::enable_shared_from_this<IndexManager> {
 public:
  struct Options {
    std::filesystem::path folder = std::filesystem::path("data") / "fts";
    std::chrono::milliseconds watch_period{30000};
    DocumentReader documents;
  };
  static std::shared_ptr<IndexManager> create(asio::any_io_executor ex, Options options);
  ~IndexManager();

  asio::awaitable<void> ensure_index(std::string workspace, std::string session_id);
  // {"status": "not_indexed" | "indexing" | "indexed" | "error", "file_count"?, "error"?}
  nlohmann::json index_status(const std::string& session_id) const;
  // {"total", "results": [{"filename", "highlight", "relevance_score"}]}
  asio::awaitable<nlohmann::json> search(std::string workspace, std::string query,
                                         std::optional<std::string> path_filter = std::nullopt,
                                         std::optional<std::string> file_types = std::nullopt,
                                         int limit = 20);
  asio::awaitable<void> ingest_file(std::string workspace, std::string path);
  asio::awaitable<void> trigger_reindex(std::string session_id);
  asio::awaitable<void> cleanup_session(std::string session_id);
  asio::awaitable<void> shutdown();

  std::size_t active_workspaces() const { return databases_.size(); }
  std::size_t active_sessions() const { return sessions_.size(); }

  // One incremental pass (what the watcher runs); the number of files found. Throws on failure.
  // A pass of the same workspace that is still running makes this one a no-op returning -1.
  asio::awaitable<int> watch_pass(const std::string& workspace);
  std::chrono::milliseconds watch_period() const { return options_.watch_period; }
  asio::any_io_executor executor() const { return ex_; }

 private:
  IndexManager(asio::any_io_executor ex, Options options);
  void start_full_pass(const std::string& key, const std::string& task_prefix);
  asio::awaitable<void> full_pass(std::string key, std::shared_ptr<fts::WorkspaceIndex> index);

  asio::any_io_executor ex_;
  Options options_;
  std::map<std::string, std::shared_ptr<fts::WorkspaceIndex>> databases_;
  std::set<std::string> indexed_;
  std::map<std::string, int> file_counts_;
  std::map<std::string, std::string> failures_;  // text of a workspace's failed full pass
  std::map<std::string, std::shared_ptr<BackgroundTask>> tasks_;
  std::map<std::string, std::shared_ptr<FileWatcher>> watchers_;
  std::map<std::string, std::string> sessions_;
  std::unique_ptr<AsyncMutex> lock_;
};

class FileWatcher : public std::enable_shared_from_this<FileWatcher> {
 public:
  FileWatcher(std::string workspace, std::weak_ptr<IndexManager> manager);
  ~FileWatcher();
  asio::awaitable<void> start();
  asio::awaitable<void> stop();
  bool running() const;

 private:
  struct State;
  std::string workspace_;
  std::weak_ptr<IndexManager> manager_;
  std::shared_ptr<State> state_;
  std::shared_ptr<BackgroundTask> task_;
};

namespace fts {
// The workspace key: the path normalised lexically, without a trailing separator.
std::string normalize_workspace(const std::string& workspace);
// `<folder>/<first 16 hex of sha256(normalised path)>.db`
std::filesystem::path database_path(const std::filesystem::path& folder, const std::string& workspace);
// The FTS5 expression for a query: each token quoted, joined by spaces; empty when no token.
std::string match_expression(const std::string& query);
// The LIKE patterns of a comma-separated list of file types ("%.py", ...).
std::vector<std::string> file_type_patterns(const std::string& file_types);
// Files of the backend's own secrets that never enter an index.
bool is_secret_file(const std::string& name);
}  // namespace fts

}  // namespace velmora
