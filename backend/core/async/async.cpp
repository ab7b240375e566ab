#include "core/async/async.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {

struct Workers {
  // Sized for waits as much as CPU work: tool children and dialogs hold a thread while they run.
  const std::size_t limit = std::max(16u, std::thread::hardware_concurrency() * 2);
  // No threads of its own: each started thread attaches itself.
  asio::thread_pool pool{0};
  std::mutex mu;
  std::vector<std::thread> threads;
  std::size_t outstanding = 0;  // posted and not yet finished
  bool stopped = false;

  ~Workers() { stop(); }

  void stop() {
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mu);
      stopped = true;
      joining.swap(threads);
    }
    pool.stop();
    for (auto& t : joining) t.join();
  }
};

Workers& workers() {
  static Workers w;
  return w;
}

}  // namespace

namespace detail {

asio::thread_pool& worker_threads() { return workers().pool; }

void worker_task_posted() {
  auto& w = workers();
  std::lock_guard lock(w.mu);
  ++w.outstanding;
  if (w.stopped || w.outstanding <= w.threads.size() || w.threads.size() >= w.limit) return;
  try {
    w.threads.emplace_back([&pool = w.pool] { pool.attach(); });
  } catch (...) {
    // Without a new thread the task waits for a started one; with none at all it cannot run.
    if (!w.threads.empty()) return;
    --w.outstanding;
    throw;
  }
}

void worker_task_done() {
  auto& w = workers();
  std::lock_guard lock(w.mu);
  --w.outstanding;
}

}  // namespace detail

void shutdown_worker_pool() { workers().stop(); }

}  // namespace velmora
