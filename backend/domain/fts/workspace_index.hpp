// One workspace's index database and its passes. Blocking: used from worker threads.
#pragma once
#include "domain/fts/index_manager.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace velmora::fts {

// At most this many characters of a file's text are stored.
constexpr std::size_t kMaxTextChars = 500000;

// A pass that saw its stop request; what it did before is kept.
struct PassStopped : std::runtime_error {
  PassStopped() : std::runtime_error("pass stopped") {}
};

// The text the index stores for a plain file: none when it cannot be read or when its first
// 8192 characters hold a NUL; undecodable bytes replaced; capped at kMaxTextChars.
std::optional<std::string> read_plain_text(const std::string& path);

struct WorkspaceIndex {
  static std::shared_ptr<WorkspaceIndex> open(const std::filesystem::path& file, std::string root);
  ~WorkspaceIndex();

  // The incremental pass over the tree; returns the number of files found. `wait` false gives
  // up at once (returning -1) while another pass runs. Throws PassStopped on a stop request.
  int run_pass(const DocumentReader& documents, bool wait);
  // Indexes one file now, or, while a pass runs, hands it to that pass so that the caller does
  // not wait for the whole tree.
  void ingest(const std::string& path, const DocumentReader& documents);
  nlohmann::json search(const std::string& expression, const std::optional<std::string>& path_filter,
                        const std::optional<std::string>& file_types, int limit);
  void close();

  void request_stop() { stop_.store(true); }
  void reset_stop() { stop_.store(false); }
  bool stop_requested() const { return stop_.load(); }

  std::string root;
  // A pass commits when this much time has gone by since its last commit, so that a pass that
  // is stopped (the backend quits) keeps what it did and the next one reads only the rest. Each
  // commit flushes FTS5's pending terms into a new segment, merged later: batches are kept long.
  std::chrono::milliseconds commit_interval{5000};

 private:
  std::filesystem::path file_;
  // Whoever holds pass_mu_ indexes the pending ingests before letting go of it, and looks
  // again after letting go, so that none is left behind.
  void index_pending(const DocumentReader& documents) noexcept;
  int pass(const DocumentReader& documents);
  void release_pass(std::unique_lock<std::mutex>& lock, const DocumentReader& documents);

  std::mutex pass_mu_;  // one pass or ingest at a time
  std::mutex pending_mu_;
  std::vector<std::string> pending_;  // resolved paths waiting for the running pass
  std::mutex read_mu_;
  std::unique_ptr<SQLite::Database> db_;    // passes and ingests
  std::unique_ptr<SQLite::Database> read_;  // searches, so that a pass does not block them
  std::atomic<bool> stop_{false};
};

}  // namespace velmora::fts
