// A lock for coroutines on the one event loop: waiters queue up in order and wake one at a time.
// Not for use across threads.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include <deque>
#include <memory>

namespace velmora {

class AsyncMutex {
 public:
  // Holds the lock until it is destroyed or unlock() is called.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) m_->unlock();
      m_ = nullptr;
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Throws operation_aborted when the waiting coroutine is cancelled before its turn.
  boost::asio::awaitable<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto w = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    waiters_.push_back(w);
    co_await w->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!w->granted) {
      std::erase(waiters_, w);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    // unlock() handed the lock over to this waiter without releasing it.
    co_return Guard(this);
  }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velmora
