// The SQLite database. Every write transaction runs on the database's one writer thread and
// connection, in the order submitted, so that writers never wait on each other through SQLite's
// lock; reads run on the worker pool, each on its thread's own read-only connection, in WAL
// snapshots that neither wait for the writer nor hold it up. Neither blocks the event loop.
#pragma once
#include "core/async/async.hpp"
#include "infra/storage/pending_commit.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace velmora {
struct Settings;
}

namespace velmora::storage {

namespace detail {
struct CommitState {
  std::mutex mu;
  bool done = false;
  std::exception_ptr error;
  std::function<void()> waiter;  // resumes the coroutine waiting for the outcome
  void finish(std::exception_ptr e);
};

// A job for the writer thread; move-only, as the completion handlers it carries are.
struct WriteTask {
  virtual ~WriteTask() = default;
  virtual void run() noexcept = 0;
};
template <class F>
struct WriteTaskOf final : WriteTask {
  explicit WriteTaskOf(F f) : fn(std::move(f)) {}
  void run() noexcept override { fn(); }
  F fn;
};
struct WriterQueue;
}  // namespace detail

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

  // The calling thread's connection (WAL, foreign keys on, busy time-out 5000 ms); on the writer
  // thread, the writer's.
  SQLite::Database& connection();

  // Runs fn(connection) in one write transaction on the writer thread: commit on return,
  // rollback on throw. (`fn` by reference, as run_blocking takes it: await the result in the
  // same expression.)
  template <class F>
  auto transaction(F&& fn_ref)
      -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&, SQLite::Database&>> {
    // A named closure (CONTRIBUTING.md, "Coroutines and GCC 12").
    auto job = [this, fn = std::decay_t<F>(std::forward<F>(fn_ref))]() mutable {
      return write_here(fn);
    };
    co_return co_await run_on_writer(std::move(job));
  }

  // Runs fn(connection) in one read transaction on a worker thread's read-only connection: it
  // sees the rows as the last commit before it began left them, and cannot write.
  template <class F>
  auto read(F&& fn_ref)
      -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&, SQLite::Database&>> {
    auto job = [this, fn = std::decay_t<F>(std::forward<F>(fn_ref))]() mutable {
      return in_transaction(reader(), SQLite::TransactionBehavior::DEFERRED, fn);
    };
    co_return co_await run_blocking(std::move(job));
  }

  // As transaction(), but the caller resumes with fn's result as soon as fn has run; the commit
  // (and its sync to disk) goes on on the writer thread, so that the caller's next work can
  // overlap it. The caller must await the returned commit before it makes the writes known or
  // relies on them. A failure of fn rolls back before the caller resumes and is raised here.
  // Should the commit fail, `alone` (when given) runs next in a transaction of its own, before
  // the failure is reported: the part of the writes that must not go down with the rest.
  template <class F>
  auto transaction_committing(F&& fn_ref, std::function<void(SQLite::Database&)> alone = nullptr)
      -> asio::awaitable<
          std::pair<std::invoke_result_t<std::decay_t<F>&, SQLite::Database&>, PendingCommit>> {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn&, SQLite::Database&>;
    static_assert(!std::is_void_v<R>);
    struct Job {
      Job(Database* d, Fn f) : db(d), fn(std::move(f)) {}
      Database* db;
      Fn fn;
      std::optional<R> value;
      std::exception_ptr error;
      std::shared_ptr<detail::CommitState> commit = std::make_shared<detail::CommitState>();
      std::function<void(SQLite::Database&)> alone;
    };
    auto* job = new Job(this, Fn(std::forward<F>(fn_ref)));
    job->alone = std::move(alone);
    // Like run_blocking: the initiation captures only a raw pointer (CONTRIBUTING.md,
    // "Coroutines and GCC 12"), and the job is deleted here once the caller resumes.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [job](auto handler) {
          job->db->post_write([job, handler = std::move(handler)]() mutable {
            Database* const database = job->db;
            auto alone = std::move(job->alone);
            auto& db = database->connection();
            auto commit = job->commit;
            std::optional<SQLite::Transaction> tx;
            try {
              tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE);
              job->value.emplace(job->fn(db));
            } catch (...) {
              job->error = std::current_exception();
              tx.reset();  // rolled back before the caller sees the failure
            }
            const bool ran = !job->error;
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));  // `job` belongs to the caller from here on
            if (!ran) {
              commit->finish(nullptr);
              return;
            }
            std::exception_ptr failed;
            try {
              tx->commit();
            } catch (...) {
              failed = std::current_exception();
            }
            tx.reset();  // a commit that failed leaves the transaction open: roll it back
            if (failed && alone) {
              try {
                database->write_here(alone);
              } catch (...) {
                // The commit's own failure is the one reported.
              }
            }
            commit->finish(failed);
          });
        },
        asio::use_awaitable);
    std::unique_ptr<Job> owned(job);
    if (owned->error) std::rethrow_exception(owned->error);
    co_return std::pair<R, PendingCommit>(std::move(*owned->value), PendingCommit(owned->commit));
  }

  // The same as transaction() for a caller that waits (start-up, tests): on the writer thread,
  // the calling thread blocked meanwhile.
  template <class F>
  auto transaction_sync(F&& fn) -> std::invoke_result_t<F, SQLite::Database&> {
    using R = std::invoke_result_t<F, SQLite::Database&>;
    if (on_writer()) return write_here(fn);
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      wait_on_writer([&] {
        try {
          write_here(fn);
        } catch (...) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> value;
      wait_on_writer([&] {
        try {
          value.emplace(write_here(fn));
        } catch (...) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
      return std::move(*value);
    }
  }

  // Creates missing tables and indexes and adds missing columns, in one transaction.
  void create_all();

  // Closes every pooled connection.
  void dispose();

 private:
  Database(std::filesystem::path path, bool debug);

  // fn in a write transaction on the calling thread's connection (the writer's).
  template <class F>
  auto write_here(F& fn) -> std::invoke_result_t<F&, SQLite::Database&> {
    // IMMEDIATE: the write lock up front, so that a transaction that reads and then writes
    // cannot find that another process wrote meanwhile.
    return in_transaction(connection(), SQLite::TransactionBehavior::IMMEDIATE, fn);
  }

  // fn(db) in one transaction: commit on return, rollback on throw.
  template <class F>
  static auto in_transaction(SQLite::Database& db, SQLite::TransactionBehavior behavior, F& fn)
      -> std::invoke_result_t<F&, SQLite::Database&> {
    SQLite::Transaction tx(db, behavior);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, SQLite::Database&>>) {
      fn(db);
      tx.commit();
    } else {
      auto result = fn(db);
      tx.commit();
      return result;
    }
  }

  // Hands tasks to the writer thread (trivially destructible, as run_via asks).
  struct OnWriter {
    Database* db;
    template <class T>
    void operator()(T task) const {
      db->post_write(std::move(task));
    }
  };
  template <class F>
  auto run_on_writer(F&& fn) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
    return velmora::detail::run_via(OnWriter{this}, std::forward<F>(fn));
  }
  template <class T>
  void post_write(T task) {
    enqueue(std::make_unique<detail::WriteTaskOf<T>>(std::move(task)));
  }
  void enqueue(std::unique_ptr<detail::WriteTask> task);
  // Runs fn on the writer thread and returns once it has run (fn must not throw).
  void wait_on_writer(const std::function<void()>& fn);
  bool on_writer() const { return std::this_thread::get_id() == writer_id_; }
  // The calling worker thread's read-only connection.
  SQLite::Database& reader();
  std::unique_ptr<SQLite::Database> open_connection(bool read_only);

  std::filesystem::path path_;
  bool debug_;
  std::mutex mu_;
  std::unordered_map<std::thread::id, std::unique_ptr<SQLite::Database>> connections_;
  std::unordered_map<std::thread::id, std::unique_ptr<SQLite::Database>> readers_;

  std::shared_ptr<detail::WriterQueue> queue_;  // shared with the writer thread
  std::thread writer_;
  std::thread::id writer_id_;
};

}  // namespace velmora::storage
