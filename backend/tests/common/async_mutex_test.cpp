#include "common/async_mutex.hpp"
#include "common/spawn_logged.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
  velmora::spawn_logged(io, "worker", worker('a'));
  velmora::spawn_logged(io, "impatient", impatient());
  velmora::spawn_logged(io, "worker", worker('b'));
  velmora::spawn_logged(io, "worker", worker('c'));
  io.run();
  EXPECT_EQ(trace, "atabbcc");
}

TEST(AsyncMutex, AGuardReleasesOnceWhetherUnlockedEarlyOrMovedFrom) {
  asio::io_context io;
  AsyncMutex m;
  std::string trace;
  auto yield = []() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  };
  auto holder = [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    trace += 'h';
    AsyncMutex::Guard moved;
    moved = std::move(g);  // `g` no longer holds the lock: its destructor must not release it
    co_await yield();      // the other two queue up
    co_await yield();
    moved.unlock();  // hands the lock to the first waiter
    moved.unlock();  // and does nothing the second time
    co_await yield();
    trace += 'H';
  };
  auto first = [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    trace += 'f';
    for (int i = 0; i < 4; ++i) co_await yield();
    trace += 'F';
  };
  auto second = [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    trace += 's';
  };
  velmora::spawn_logged(io, "holder", holder());
  velmora::spawn_logged(io, "first", first());
  velmora::spawn_logged(io, "second", second());
  io.run();
  ASSERT_EQ(trace.size(), 5u) << trace;
  // The second waiter only ever gets the lock after the first has let it go.
  EXPECT_LT(trace.find('F'), trace.find('s')) << trace;
  EXPECT_LT(trace.find('h'), trace.find('f')) << trace;
}
