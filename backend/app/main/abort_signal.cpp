/*
 * Implements the one-shot abort flag. set() flips it under the mutex and runs the callbacks
 * registered through on_set after the lock is released. wait() connects the flag to a coroutine:
 * one of those callbacks cancels a never-expiring timer.
 */
#include "app/main/abort_signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <vector>

namespace velmora {

void AbortSignal::set() {
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard lock(mu_);
    // The exchange makes every set() after the first return before touching the callbacks, so each
    // callback runs at most once. Running them outside the lock lets a callback call on_set or
    // remove_callback without blocking on mu_.
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [_, cb] : callbacks_) to_run.push_back(std::move(cb));
    callbacks_.clear();
  }
  for (auto& cb : to_run) cb();
}

std::size_t AbortSignal::on_set(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!is_set()) {
      auto handle = next_handle_++;
      callbacks_.emplace(handle, std::move(callback));
      return handle;
    }
  }
  callback();
  return 0;
}

void AbortSignal::remove_callback(std::size_t handle) {
  std::lock_guard lock(mu_);
  callbacks_.erase(handle);
}

boost::asio::awaitable<void> AbortSignal::wait() {
  if (is_set()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex);
  timer->expires_at(boost::asio::steady_timer::time_point::max());
  auto handle = on_set([timer, ex] { boost::asio::post(ex, [timer] { timer->cancel(); }); });
  // Removes the timer callback when the coroutine ends or is destroyed before the flag is set.
  // Handle 0 means the callback already ran and there is nothing to remove.
  struct Unregister {
    AbortSignal* self;
    std::size_t handle;
    ~Unregister() {
      if (handle) self->remove_callback(handle);
    }
  } unregister{this, handle};
  // The flag, not the error code, decides when to leave, so a wake-up for any other reason just
  // waits again.
  while (!is_set()) {
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace velmora
