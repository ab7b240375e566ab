#include "domain/fts/workspace_index.hpp"
#include "common/utf8.hpp"

#include "core/log/log.hpp"
#include "domain/workspace/paths.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace velmora::fts {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
auto workspace_index_log() { return log::get("fts"); }

const std::unordered_set<std::string> kSkipDirs = {
    ".hg",   ".git", ".svn",  ".tox",   ".next",     ".nuxt",        ".venv",
    ".velmoradb", ".mypy_cache", ".ruff_cache", ".pytest_cache", "env", "dist", "venv",
    "build", "target", "__pycache__", "node_modules"};

const std::unordered_set<std::string> kSkipExtensions = {
    ".a",    ".o",    ".7z",   ".gz",   ".so",   ".xz",    ".avi",    ".bin",    ".bmp", ".bz2",
    ".dll",  ".eot",  ".exe",  ".gif",  ".ico",  ".jpg",   ".mkv",    ".mov",    ".mp3", ".mp4",
    ".ogg",  ".png",  ".pyc",  ".pyo",  ".rar",  ".svg",   ".tar",    ".ttf",    ".wav", ".zip",
    ".flac", ".jpeg", ".webp", ".woff", ".woff2", ".sqlite", ".sqlite3", ".db"};

bool skipped_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // ".gitignore" has no extension
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return kSkipExtensions.count(ext) != 0;
}

struct FileStat {
  double mtime = 0;
  long long size = 0;
};

std::optional<FileStat> stat_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStat{static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9,
                  static_cast<long long>(st.st_size)};
}

struct Found {
  std::string key;   // relative path with "/"
  std::string path;  // on disk
  FileStat stat;
};

void scan(const fs::path& root, std::vector<Found>& out, const std::atomic<bool>& stop) {
  // As every folder walk does: a link whose target lies outside the workspace is passed over.
  const std::string real_root = resolve_path(root.string());
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    if (stop.load()) throw PassStopped();
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      std::error_code e;
      std::string name = entry.path().filename().string();
      bool link = entry.is_symlink(e);
      if (entry.is_directory(e)) {
        if (link || kSkipDirs.count(name)) continue;
        pending.push_back(entry.path());
        continue;
      }
      if (skipped_extension(name) || is_secret_file(name)) continue;
      std::string path = entry.path().string();
      if (link && !is_within(resolve_path(path), real_root)) continue;
      auto st = stat_file(path);
      if (!st) continue;
      out.push_back({entry.path().lexically_relative(root).generic_string(), path, *st});
    }
  }
}

// Byte offset after `n` UTF-8 characters of valid UTF-8 text (the size when it is shorter).
std::size_t char_offset(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return i;
      ++count;
    }
  }
  return s.size();
}

}  // namespace

std::optional<std::string> read_plain_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Every character takes one to four bytes (a replacement stands for one to three), so the
  // stored characters lie within the first 4 * kMaxTextChars bytes: a huge file is not read whole.
  constexpr std::size_t kMaxBytes = 4 * kMaxTextChars + 4;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  std::string bytes(ec ? kMaxBytes : std::min<std::uintmax_t>(size, kMaxBytes), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::string text = text::valid_utf8(bytes) ? std::move(bytes) : text::decode_utf8_lossy(bytes);
  auto nul = text.find('\0');
  if (nul != std::string::npos && nul < char_offset(text, 8192)) return std::nullopt;
  // Only a text of more bytes than the limit can hold more characters.
  if (text.size() > kMaxTextChars) text.resize(char_offset(text, kMaxTextChars));
  return text;
}

namespace {

std::optional<std::string> extract_text(const std::string& path, const DocumentReader& documents) {
  if (documents.supports && documents.extract && documents.supports(path)) {
    try {
      std::string text = documents.extract(path);
      if (!text::valid_utf8(text)) text = text::decode_utf8_lossy(text);
      if (text.size() > kMaxTextChars) text.resize(char_offset(text, kMaxTextChars));
      return text;
    } catch (const std::exception& e) {
      workspace_index_log()->debug("FTS: extractor failed for {}: {}", path, e.what());
      return std::nullopt;
    }
  }
  return read_plain_text(path);
}

// The statements of a pass or an ingest, prepared once for all its files.
struct Writer {
  explicit Writer(SQLite::Database& db)
      : db(db),
        delete_content(db, "DELETE FROM fts_content WHERE rowid IN (SELECT rowid FROM fts_files WHERE path = ?)"),
        delete_file(db, "DELETE FROM fts_files WHERE path = ?"),
        insert_file(db, "INSERT INTO fts_files (path, mtime, size) VALUES (?, ?, ?)"),
        insert_content(db, "INSERT INTO fts_content (rowid, path, content) VALUES (?, ?, ?)") {}

  void delete_rows(const std::string& key) {
    run(delete_content, [&] { delete_content.bind(1, key); });
    run(delete_file, [&] { delete_file.bind(1, key); });
  }

  template <class Bind>
  static void run(SQLite::Statement& st, Bind bind) {
    st.reset();
    st.clearBindings();
    bind();
    st.exec();
  }

  SQLite::Database& db;
  SQLite::Statement delete_content, delete_file, insert_file, insert_content;
};

// Writes one file's rows; false when it has no text. The rows share their rowid, so that a
// file's text is found without scanning the whole text table. Only a path that may be stored
// already has its old rows deleted.
bool index_one(Writer& w, const std::string& key, const std::string& path, const FileStat& st,
               const DocumentReader& documents, bool maybe_stored) {
  auto text = extract_text(path, documents);
  if (!text || text->empty()) return false;
  if (maybe_stored) w.delete_rows(key);
  Writer::run(w.insert_file, [&] {
    w.insert_file.bind(1, key);
    w.insert_file.bind(2, st.mtime);
    w.insert_file.bind(3, static_cast<int64_t>(st.size));
  });
  Writer::run(w.insert_content, [&] {
    w.insert_content.bind(1, w.db.getLastInsertRowid());
    w.insert_content.bind(2, key);
    w.insert_content.bind(3, *text);
  });
  return true;
}

// Runs fn on a thread of the lowest priority, so that a pass over a large tree gives way to
// the interactive work of the process and of the machine.
template <class F>
auto in_background(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::optional<R> result;
  std::exception_ptr error;
  std::thread worker([&] {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    try {
      result.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// FTS5 merges segments once this many share a level (its default is 4): fewer, wider merges
// cut the merge work of a long pass by about a quarter while searches stay as fast.
constexpr int kAutomerge = 8;

}  // namespace

std::shared_ptr<WorkspaceIndex> WorkspaceIndex::open(const fs::path& file, std::string root) {
  auto index = std::make_shared<WorkspaceIndex>();
  index->root = std::move(root);
  index->file_ = file;
  // The index holds the workspace's text: private like every file of the data folder (an index
  // file that exists with a wider mode included). Done before SQLite opens it, since SQLite gives its
  // -wal and -shm files the database's mode.
  if (int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  index->db_ = std::make_unique<SQLite::Database>(file.string(),
                                                  SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  auto& db = *index->db_;
  db.setBusyTimeout(5000);
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  db.exec(
      "CREATE TABLE IF NOT EXISTS fts_files (path TEXT PRIMARY KEY, mtime REAL NOT NULL, "
      "size INTEGER NOT NULL)");
  db.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS fts_content USING fts5(path, content, "
      "tokenize='unicode61 remove_diacritics 2')");
  // Kept in the index's own config table: written once, not at every open. Only a tuning: an
  // index that cannot take it is used as it is.
  try {
    SQLite::Statement q(db, "SELECT v FROM fts_content_config WHERE k = 'automerge'");
    bool set = q.executeStep() && q.getColumn(0).getInt() == kAutomerge;
    q.reset();
    if (!set)
      db.exec("INSERT INTO fts_content(fts_content, rank) VALUES ('automerge', " + std::to_string(kAutomerge) + ")");
  } catch (const std::exception& e) {
    workspace_index_log()->debug("FTS: could not set automerge for {}: {}", file.string(), e.what());
  }
  index->read_ = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READONLY);
  index->read_->setBusyTimeout(5000);
  return index;
}

WorkspaceIndex::~WorkspaceIndex() = default;

int WorkspaceIndex::run_pass(const DocumentReader& documents, bool wait) {
  std::unique_lock lock(pass_mu_, std::defer_lock);
  if (wait)
    lock.lock();
  else if (!lock.try_lock())
    return -1;
  // Ingests handed over while the pass ran are indexed however it ends.
  struct Release {
    WorkspaceIndex* self;
    std::unique_lock<std::mutex>& lock;
    const DocumentReader& documents;
    ~Release() {
      if (lock.owns_lock()) self->release_pass(lock, documents);
    }
  } release{this, lock, documents};
  if (!db_) throw std::runtime_error("database is closed");
  return in_background([&] { return pass(documents); });
}

int WorkspaceIndex::pass(const DocumentReader& documents) {
  auto& db = *db_;
  std::vector<Found> found;
  scan(fs::path(root), found, stop_);

  std::unordered_map<std::string, double> stored;
  {
    SQLite::Statement q(db, "SELECT path, mtime FROM fts_files");
    while (q.executeStep()) stored.emplace(q.getColumn(0).getString(), q.getColumn(1).getDouble());
  }

  Writer w(db);
  auto tx = std::make_unique<SQLite::Transaction>(db);
  std::unordered_set<std::string> on_disk;
  on_disk.reserve(found.size());
  for (const auto& f : found) on_disk.insert(f.key);
  for (const auto& [key, mtime] : stored) {
    if (on_disk.count(key)) continue;
    // Files ingested from outside the workspace are kept under their absolute path while they
    // exist, and re-read when they change.
    if (!key.empty() && key.front() == '/') {
      if (auto st = stat_file(key)) {
        if (std::abs(st->mtime - mtime) > 0.01) {
          try {
            index_one(w, key, key, *st, documents, true);
          } catch (const std::exception& e) {
            workspace_index_log()->debug("FTS: failed to index {}: {}", key, e.what());
          }
        }
        continue;
      }
    }
    w.delete_rows(key);
  }
  auto last_commit = std::chrono::steady_clock::now();
  for (const auto& f : found) {
    if (stop_.load()) throw PassStopped();
    auto s = stored.find(f.key);
    if (s != stored.end() && std::abs(s->second - f.stat.mtime) <= 0.01) continue;
    try {
      index_one(w, f.key, f.path, f.stat, documents, s != stored.end());
    } catch (const std::exception& e) {
      workspace_index_log()->debug("FTS: failed to index {}: {}", f.path, e.what());
    }
    if (std::chrono::steady_clock::now() - last_commit >= commit_interval) {
      tx->commit();
      tx = std::make_unique<SQLite::Transaction>(db);
      last_commit = std::chrono::steady_clock::now();
    }
  }
  tx->commit();
  return static_cast<int>(found.size());
}

void WorkspaceIndex::ingest(const std::string& path, const DocumentReader& documents) {
  std::string resolved = resolve_path(path);
  if (is_secret_file(fs::path(resolved).filename().string()) || !stat_file(resolved)) return;
  {
    std::lock_guard lock(pending_mu_);
    pending_.push_back(resolved);
  }
  std::unique_lock lock(pass_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // the running pass takes it in
  release_pass(lock, documents);
}

void WorkspaceIndex::index_pending(const DocumentReader& documents) noexcept {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(pending_mu_);
    paths.swap(pending_);
  }
  if (paths.empty() || !db_) return;
  try {
    std::string resolved_root = resolve_path(root);
    SQLite::Transaction tx(*db_);
    Writer w(*db_);
    for (const auto& resolved : paths) {
      auto st = stat_file(resolved);
      if (!st) continue;
      std::string key = is_within(resolved, resolved_root)
                            ? fs::path(resolved).lexically_relative(resolved_root).generic_string()
                            : resolved;
      try {
        index_one(w, key, resolved, *st, documents, true);
      } catch (const std::exception& e) {
        workspace_index_log()->debug("FTS: failed to index {}: {}", resolved, e.what());
      }
    }
    tx.commit();
  } catch (const std::exception& e) {
    // Runs while a pass unwinds too: nothing may escape.
    workspace_index_log()->debug("FTS: failed to index {}: {}", paths.front(), e.what());
  } catch (...) {
  }
}

void WorkspaceIndex::release_pass(std::unique_lock<std::mutex>& lock, const DocumentReader& documents) {
  for (;;) {
    index_pending(documents);
    lock.unlock();
    {
      std::lock_guard pending(pending_mu_);
      if (pending_.empty()) return;
    }
    // An ingest arrived after the last look; whoever holds the lock now takes it in.
    if (!lock.try_lock()) return;
  }
}

json WorkspaceIndex::search(const std::string& expression, const std::optional<std::string>& path_filter,
                            const std::optional<std::string>& file_types, int limit) {
  std::string sql =
      "SELECT path, snippet(fts_content, 1, '>>>', '<<<', '...', 64), rank FROM fts_content "
      "WHERE fts_content MATCH ?";
  std::vector<std::string> binds{expression};
  if (path_filter && !path_filter->empty()) {
    std::string prefix = *path_filter;
    std::replace(prefix.begin(), prefix.end(), '\\', '/');
    sql += " AND path LIKE ?";
    binds.push_back(prefix + "%");
  }
  if (file_types) {
    auto patterns = file_type_patterns(*file_types);
    if (!patterns.empty()) {
      sql += " AND (";
      for (std::size_t i = 0; i < patterns.size(); ++i) {
        sql += i ? " OR path LIKE ?" : "path LIKE ?";
        binds.push_back(patterns[i]);
      }
      sql += ")";
    }
  }
  sql += " ORDER BY rank LIMIT ?";
  std::lock_guard lock(read_mu_);
  if (!read_) throw std::runtime_error("database is closed");
  SQLite::Statement q(*read_, sql);
  int i = 1;
  for (const auto& b : binds) q.bind(i++, b);
  q.bind(i, limit);
  json results = json::array();
  while (q.executeStep()) {
    std::string path = q.getColumn(0).getString();
    if (is_secret_file(fs::path(path).filename().string())) continue;
    results.push_back({{"filename", path},
                       {"highlight", q.getColumn(1).getString()},
                       {"relevance_score", -q.getColumn(2).getDouble()}});
  }
  return {{"total", results.size()}, {"results", results}};
}

void WorkspaceIndex::close() {
  std::scoped_lock lock(pass_mu_, read_mu_);
  read_.reset();
  db_.reset();
}

}  // namespace velmora::fts
