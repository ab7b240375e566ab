// The SQLite database: one connection per thread, transactions run on the worker pool so that
// SQLite's busy wait never blocks the event loop.
#pragma once
#include "core/async/async.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace velmora {
struct Settings;
}

namespace velmora::storage {

// Current UTC time in the stored form "YYYY-MM-DD HH:MM:SS.ffffff".
std::string now_utc();
// A stored time ("YYYY-MM-DD HH:MM:SS[.ffffff]") as ISO 8601 without zone ("YYYY-MM-DDTHH:MM:SS[.ffffff]").
std::string to_iso(const std::string& stored);

class Database {
 public:
  // The engine for `database_url`: "sqlite...///<path>"; the file's folder is created.
  static std::shared_ptr<Database> open(const Settings& settings);
  static std::shared_ptr<Database> open_path(const std::filesystem::path& file, bool debug = false);
  ~Database();

  const std::filesystem::path& path() const { return path_; }

  // The calling thread's connection (WAL, foreign keys on, busy time-out 5000 ms).
  SQLite::Database& connection();

  // Runs fn(connection) in one transaction on a worker thread: commit on return, rollback on throw.
  // (`fn` by reference, as run_blocking takes it: await the result in the same expression.)
  template <class F>
  auto transaction(F&& fn_ref)
      -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&, SQLite::Database&>> {
    // A named closure (CONTRIBUTING.md, "Coroutines and GCC 12").
    auto job = [this, fn = std::decay_t<F>(std::forward<F>(fn_ref))]() mutable {
      return transaction_sync(fn);
    };
    co_return co_await run_blocking(std::move(job));
  }

  // The same on the calling thread (start-up, tests).
  template <class F>
  auto transaction_sync(F&& fn) -> std::invoke_result_t<F, SQLite::Database&> {
    auto& db = connection();
    // IMMEDIATE: a deferred transaction that reads and then writes cannot wait for another
    // writer (SQLite answers "database is locked" at once); taking the write lock up front
    // lets the busy time-out order concurrent writers.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    if constexpr (std::is_void_v<std::invoke_result_t<F, SQLite::Database&>>) {
      fn(db);
      tx.commit();
    } else {
      auto result = fn(db);
      tx.commit();
      return result;
    }
  }

  // Creates missing tables and indexes and adds missing columns, in one transaction.
  void create_all();

  // Closes every pooled connection.
  void dispose();

 private:
  Database(std::filesystem::path path, bool debug);
  std::filesystem::path path_;
  bool debug_;
  std::mutex mu_;
  std::unordered_map<std::thread::id, std::unique_ptr<SQLite::Database>> connections_;
};

}  // namespace velmora::storage
