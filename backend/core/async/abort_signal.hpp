// A one-shot abort signal, readable and settable from any thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace velmora {

class AbortSignal {
 public:
  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Runs `fn` (on the thread that calls set) once the signal is set, at once when it is
  // already set. Returns a handle for remove().
  std::size_t on_set(std::function<void()> fn);
  void remove(std::size_t handle);

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::size_t next_ = 1;
  std::map<std::size_t, std::function<void()>> callbacks_;
};

}  // namespace velmora
