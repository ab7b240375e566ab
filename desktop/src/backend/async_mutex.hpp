// A mutex that coroutines await without blocking the thread, for one single-threaded
// io_context: the supervisor holds it across awaits (the 12 s wait of the stop sequence).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>

namespace velmora::desktop {
namespace asio = boost::asio;

class AsyncMutex {
 public:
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
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) m_->unlock();
      m_ = nullptr;
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  asio::awaitable<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto waiter = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    boost::system::error_code ec;
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // unlock() handed the lock over to this waiter
    co_return Guard(this);
  }

 private:
  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->cancel();
  }

  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace velmora::desktop
