// A coroutine that nobody awaits and that fails is logged with its name; a cancelled one is not.
#include "common/spawn_logged.hpp"
#include "core/async/background_task.hpp"
#include "core/log/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;
using velmora::spawn_logged;

namespace {

// The "task" logger's lines while it lives.
struct TaskLog {
  // The ring holds the last 50 formatted lines. The "%l %v" pattern writes the level name, a space
  // and the message, which is the form the expected lines such as "error Task thrower failed:
  // boom" are written in.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50);
  std::shared_ptr<spdlog::logger> logger = velmora::log::get("task");
  TaskLog() {
    sink->set_pattern("%l %v");
    // The sink is added to the shared "task" logger for this object's lifetime only.
    logger->sinks().push_back(sink);
  }
  // pop_back removes whichever sink is last, so no other sink may be appended while this object
  // lives.
  ~TaskLog() { logger->sinks().pop_back(); }
  std::vector<std::string> lines() {
    // Each formatted line keeps the formatter's line end, which is cut off so the lines compare
    // equal to plain strings.
    std::vector<std::string> out = sink->last_formatted();
    for (auto& line : out)
      if (!line.empty() && line.back() == '\n') line.pop_back();
    return out;
  }
};

// Suspends once, so that a failure comes after the spawn call has returned.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The yield makes raise() run from io.run() after spawn_logged has returned, so the failure can
// only reach the log through the spawned coroutine's completion.
asio::awaitable<void> fails_with(std::function<void()> raise) {
  co_await yield_once();
  raise();
}

}  // namespace

TEST(SpawnLogged, AFailureEndingASpawnedCoroutineIsLoggedWithItsName) {
  struct Case {
    const char* name;
    std::function<void()> raise;  // empty: the body ends normally
    std::vector<std::string> lines;
  };
  // operation_aborted is the one case expected to stay silent. Other system errors are logged with
  // their message and error code appended.
  const std::vector<Case> cases = {
      {"ends", nullptr, {}},
      {"thrower", [] { throw std::runtime_error("boom"); }, {"error Task thrower failed: boom"}},
      {"not-an-exception", [] { throw 42; }, {"error Task not-an-exception failed"}},
      {"cancelled",
       [] { throw boost::system::system_error(asio::error::operation_aborted); },
       {}},
      {"system", [] { throw boost::system::system_error(asio::error::connection_reset); },
       {"error Task system failed: Connection reset by peer [system:104]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskLog log;
    asio::io_context io;
    // Calling an empty std::function throws std::bad_function_call, so the "ends" case gets a body
    // that does nothing.
    auto raise = c.raise ? c.raise : [] {};
    spawn_logged(io, c.name, fails_with(raise));
    io.run();
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST(SpawnLogged, ACallableBodyKeepsItsCapturesUntilItFails) {
  TaskLog log;
  asio::io_context io;
  auto state = std::make_shared<std::string>("kept");
  // A lambda coroutine's captures live in the closure object, not in the coroutine frame.
  // spawn_logged must therefore keep the closure alive until the body ends, or *state would be
  // read after it was freed.
  spawn_logged(io, "callable", [state]() -> asio::awaitable<void> {
    co_await yield_once();
    throw std::runtime_error("after the suspension, " + *state);
  });
  // This drops the test's own reference before the loop runs, so only the closure keeps the string
  // alive.
  state.reset();
  io.run();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"error Task callable failed: after the suspension, kept"}));
}

TEST(SpawnLogged, AWaitCancelledByItsOwnerIsAnOrdinaryEnd) {
  TaskLog log;
  asio::io_context io;
  // Both the coroutine and the posted handler share the timer, so it outlives whichever of them
  // finishes last.
  auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::hours(1));
  spawn_logged(io, "waiter", [timer]() -> asio::awaitable<void> {
    co_await timer->async_wait(asio::use_awaitable);  // throws operation_aborted when cancelled
  });
  // The cancel ends the hour-long wait with operation_aborted, which the body does not catch. An
  // empty log is expected, so that error counts as an ordinary end.
  asio::post(io, [timer] { timer->cancel(); });
  io.run();
  EXPECT_TRUE(log.lines().empty());
}

TEST(SpawnLogged, ABackgroundTaskReportsThroughTheSamePath) {
  TaskLog log;
  asio::io_context io;
  // A failure inside a BackgroundTask must produce the same log line as spawn_logged, and the task
  // must still report done() afterwards.
  auto task = velmora::BackgroundTask::spawn(io.get_executor(), "background",
                                             fails_with([] { throw std::runtime_error("lost?"); }));
  io.run();
  EXPECT_TRUE(task->done());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"error Task background failed: lost?"}));
}
