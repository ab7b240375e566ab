#include "common/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>

using namespace velmora;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}
}  // namespace

TEST(AsyncMutex, WaitersTakeTurnsInOrderAndACancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  AsyncMutex m;
  std::string trace;
  // The first holder keeps the lock until the impatient waiter has given up, however late the
  // loop runs its timers.
  asio::steady_timer held(io, asio::steady_timer::time_point::max());
  auto worker = [&](char name) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    trace += name;
    if (name == 'a')
      co_await held.async_wait(asio::as_tuple(asio::use_awaitable));
    else
      co_await sleep_for(20ms);
    trace += name;
  };
  auto impatient = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (m.lock() || sleep_for(5ms));
    trace += r.index() == 0 ? "X" : "t";  // gave up waiting
    held.cancel();
  };
  asio::co_spawn(io, worker('a'), asio::detached);
  asio::co_spawn(io, impatient(), asio::detached);
  asio::co_spawn(io, worker('b'), asio::detached);
  asio::co_spawn(io, worker('c'), asio::detached);
  io.run();
  EXPECT_EQ(trace, "atabbcc");
}
