#include "infra/storage/database.hpp"

#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "common/state_file.hpp"

#include <sys/stat.h>

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <cstdio>

namespace velmora::storage {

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
  db->connection();  // fail early when the file cannot be opened
  if (!existed) ::chmod(file.c_str(), 0600);
  return db;
}

Database::Database(std::filesystem::path path, bool debug) : path_(std::move(path)), debug_(debug) {}

Database::~Database() = default;

SQLite::Database& Database::connection() {
  std::lock_guard lock(mu_);
  auto& slot = connections_[std::this_thread::get_id()];
  if (!slot) {
    slot = std::make_unique<SQLite::Database>(path_.string(),
                                              SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    slot->exec("PRAGMA journal_mode=WAL");
    slot->exec("PRAGMA foreign_keys=ON");
    slot->exec("PRAGMA busy_timeout=5000");
    if (debug_) {
      sqlite3_trace_v2(
          slot->getHandle(), SQLITE_TRACE_STMT,
          [](unsigned, void*, void* stmt, void*) -> int {
            if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)))
              log::get("sql")->info("{}", sql);
            return 0;
          },
          nullptr);
    }
  }
  return *slot;
}

void Database::dispose() {
  std::lock_guard lock(mu_);
  connections_.clear();
}

}  // namespace velmora::storage
