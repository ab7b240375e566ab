/*
 * Each on_set callback runs once. set swaps the callbacks out under the lock and calls them after
 * releasing it, so a callback may itself call on_set or remove. Registering after set runs fn at
 * once and returns handle 0.
 */
#include "core/async/abort_signal.hpp"

namespace velmora {

void AbortSignal::set() {
  std::map<std::size_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
}

std::size_t AbortSignal::on_set(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!set_.load(std::memory_order_acquire)) {
      std::size_t id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void AbortSignal::remove(std::size_t handle) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(handle);
}

}  // namespace velmora
