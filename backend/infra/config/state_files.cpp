/*
 * Serializes changes to state files through a per-file job queue drained on the blocking worker
 * pool, so one file's changes run one at a time in the order they were queued. write, edit and
 * remove queue their job at call time, before the returned awaitable is awaited. Each job's
 * outcome is recorded in a Ticket, and awaiting it resumes on the awaiter's executor and rethrows
 * any failure. settled waits for what is queued at the moment it is called.
 */
#include "infra/config/state_files.hpp"

#include "common/state_file.hpp"
#include "core/async/async.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace velmora::state_files {
namespace fs = std::filesystem;

namespace {

// One change's outcome, handed from the worker thread to whoever awaits it.
struct Ticket {
  std::mutex mu;
  bool done = false;
  bool removed = false;
  std::exception_ptr error;
  std::function<void()> resume;  // set by a waiter that came before the end

  void finish(std::exception_ptr failure) {
    std::function<void()> waiter;
    {
      std::lock_guard lock(mu);
      done = true;
      error = failure;
      // The waiter is taken under the lock but called after the lock is released. Because wait
      // holds the same lock while it checks done, either the waiter is seen here or wait sees
      // done; neither is ever missed.
      waiter.swap(resume);
    }
    if (waiter) waiter();
  }
};

// The queued changes of each file; a file is listed while its changes run.
struct Queues {
  std::mutex mu;
  std::map<std::string, std::deque<std::function<void()>>> files;
};

Queues& queues() {
  static Queues q;
  return q;
}

void drain(const std::string& key) {
  auto& q = queues();
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(q.mu);
      auto it = q.files.find(key);
      // The key is always present here: only this loop erases it, and only one drain runs per key.
      // Erasing under the lock once the queue is empty means a later job finds no entry and starts
      // a fresh drain.
      if (it->second.empty()) {
        q.files.erase(it);
        return;
      }
      job = std::move(it->second.front());
      it->second.pop_front();
    }
    job();
  }
}

void enqueue_key(const std::string& key, std::function<void()> job) {
  auto& q = queues();
  bool first;
  {
    std::lock_guard lock(q.mu);
    auto [it, fresh] = q.files.try_emplace(key);
    it->second.push_back(std::move(job));
    first = fresh;
  }
  // Only the job that creates the entry starts a drain; later jobs join the drain already running.
  if (first) post_blocking([key] { drain(key); });
}

// Two spellings of one file share its queue.
std::string key_of(const fs::path& file) { return fs::absolute(file).lexically_normal().string(); }

// Runs `work` as the next change of `file`, recording its outcome in a new ticket.
template <class Work>
std::shared_ptr<Ticket> enqueue(const fs::path& file, Work work) {
  auto ticket = std::make_shared<Ticket>();
  enqueue_key(key_of(file), [ticket, work = std::move(work)]() mutable {
    std::exception_ptr failure;
    try {
      work(*ticket);
    } catch (...) {
      failure = std::current_exception();
    }
    // finish runs whether the work returned or threw, so a waiter is always resumed.
    ticket->finish(failure);
  });
  return ticket;
}

asio::awaitable<void> wait(std::shared_ptr<Ticket> ticket) {
  Ticket* t = ticket.get();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [t](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        // The handler is moved into a shared pointer so the resume function stays copyable for
        // std::function. It is posted to the handler's executor, so the coroutine never resumes on
        // the worker thread.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [ex, held] { asio::post(ex, std::move(*held)); };
        std::unique_lock lock(t->mu);
        if (!t->done) {
          t->resume = std::move(resume);
          return;
        }
        lock.unlock();
        resume();
      },
      asio::use_awaitable);
  if (ticket->error) std::rethrow_exception(ticket->error);
}

asio::awaitable<bool> wait_removed(std::shared_ptr<Ticket> ticket) {
  co_await wait(ticket);
  co_return ticket->removed;
}

void replace(const fs::path& file, const std::string& content, const Options& options) {
  if (options.make_folder && file.has_parent_path()) ensure_private_dir(file.parent_path());
  write_file_atomic(file, content, options.mode);
}

std::optional<std::string> read_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

asio::awaitable<void> write(fs::path file, std::string content, Options options) {
  auto ticket = enqueue(file, [file, content = std::move(content), options](Ticket&) {
    replace(file, content, options);
  });
  return wait(std::move(ticket));
}

asio::awaitable<void> edit(fs::path file, Change change, Options options) {
  auto ticket = enqueue(file, [file, change = std::move(change), options](Ticket&) {
    // The change sees nullopt for a missing file, and a nullopt answer leaves the file as it is.
    if (auto next = change(read_text(file))) replace(file, *next, options);
  });
  return wait(std::move(ticket));
}

asio::awaitable<bool> remove(fs::path file) {
  auto ticket = enqueue(file, [file](Ticket& t) {
    std::error_code ec;
    // removed is false when there was no file to delete, and that is not an error.
    t.removed = fs::remove(file, ec);
    if (ec) throw fs::filesystem_error("cannot remove file", file, ec);
  });
  return wait_removed(std::move(ticket));
}

void write_later(fs::path file, std::string content, Options options,
                 std::function<void(const std::exception&)> failed) {
  enqueue(file, [file, content = std::move(content), options, failed = std::move(failed)](Ticket&) {
    try {
      replace(file, content, options);
    } catch (const std::exception& e) {
      if (failed) failed(e);
    }
  });
}

asio::awaitable<void> settled() {
  std::vector<std::string> keys;
  {
    auto& q = queues();
    std::lock_guard lock(q.mu);
    for (const auto& [key, jobs] : q.files) keys.push_back(key);
  }
  // The queues run in order: a mark queued now ends after what is queued before it.
  for (const auto& key : keys) {
    auto ticket = std::make_shared<Ticket>();
    enqueue_key(key, [ticket] { ticket->finish(nullptr); });
    co_await wait(ticket);
  }
}

}  // namespace velmora::state_files
