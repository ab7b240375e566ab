// A one-shot abort flag shared by a generation, its steps and its tool calls. It is set from the
// event loop and read from anywhere (worker threads poll it while a child process runs).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace velmora {

class AbortSignal {
 public:
  AbortSignal() = default;
  AbortSignal(const AbortSignal&) = delete;
  AbortSignal& operator=(const AbortSignal&) = delete;

  // Sets the flag once and runs the registered callbacks (on the calling thread).
  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }

  // Registers a callback run once when the flag is set (at once when it already is).
  // Returns a handle for remove_callback; 0 when the callback already ran.
  std::size_t on_set(std::function<void()> callback);
  void remove_callback(std::size_t handle);

  // Suspends the calling coroutine until the flag is set.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::size_t next_handle_ = 1;
  std::map<std::size_t, std::function<void()>> callbacks_;
};

}  // namespace velmora
