#include "core/async/async.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velmora {
namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

struct Workers {
  // Sized for waits as much as CPU work: tool children and dialogs hold a thread while they run.
  const std::size_t limit = std::max(16u, std::thread::hardware_concurrency() * 2);
  // A thread that ran out of work looks for more this long before it sleeps: the steps of a
  // turn hand the pool one task after another, and waking a sleeping thread can take longer
  // than the task itself. One thread at a time, and none on a single core.
  const std::chrono::microseconds spin{std::thread::hardware_concurrency() > 1 ? 300 : 0};

  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::unique_ptr<detail::WorkerTask>> queue;
  std::atomic<std::size_t> queued{0};  // queue.size(), for the spinning thread
  std::vector<std::thread> threads;
  std::size_t outstanding = 0;  // posted and not yet finished
  std::size_t sleeping = 0;
  bool spinning = false;
  std::atomic<bool> stopped{false};

  ~Workers() { stop(); }

  void stop() {
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mu);
      stopped = true;
      joining.swap(threads);
    }
    wake.notify_all();
    for (auto& t : joining) t.join();
    std::deque<std::unique_ptr<detail::WorkerTask>> left;
    {
      std::lock_guard lock(mu);
      left.swap(queue);
      queued = 0;
    }
  }

  void post(std::unique_ptr<detail::WorkerTask> task) {
    std::unique_lock lock(mu);
    if (stopped) return;
    queue.push_back(std::move(task));
    queued = queue.size();
    ++outstanding;
    // A new thread when every started one has work.
    if (outstanding > threads.size() && threads.size() < limit) {
      try {
        threads.emplace_back([this] { work(); });
        return;
      } catch (...) {
        // Without a new thread the task waits for a started one; with none at all it cannot run.
        if (threads.empty()) {
          queue.pop_back();
          queued = queue.size();
          --outstanding;
          throw;
        }
      }
    }
    // The spinning thread takes one task without being woken.
    if (sleeping && !(spinning && queue.size() == 1)) {
      lock.unlock();
      wake.notify_one();
    }
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      if (stopped) return;
      if (!queue.empty()) {
        auto task = std::move(queue.front());
        queue.pop_front();
        queued = queue.size();
        lock.unlock();
        task->run();
        task.reset();
        lock.lock();
        --outstanding;
        continue;
      }
      if (!spinning && spin.count() > 0) {
        spinning = true;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + spin;
        while (queued.load(std::memory_order_acquire) == 0 && !stopped.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < until)
          cpu_relax();
        lock.lock();
        spinning = false;
        if (!queue.empty() || stopped) continue;
      }
      ++sleeping;
      wake.wait(lock, [this] { return !queue.empty() || stopped; });
      --sleeping;
    }
  }
};

Workers& workers() {
  static Workers w;
  return w;
}

}  // namespace

namespace detail {

void post_worker_task(std::unique_ptr<WorkerTask> task) { workers().post(std::move(task)); }

}  // namespace detail

void shutdown_worker_pool() { workers().stop(); }

}  // namespace velmora
