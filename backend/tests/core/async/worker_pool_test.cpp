#include "core/async/async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace velmora {
namespace {

// Blocking work that waits for other blocking work: the pool starts threads as its started ones
// are all busy, so sixteen tasks that each wait until all sixteen run do all run.
TEST(WorkerPool, TasksThatWaitForEachOtherAllRun) {
  constexpr int kTasks = 16;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    int finished = 0;
    bool release = false;
  };
  auto st = std::make_shared<State>();
  for (int i = 0; i < kTasks; ++i)
    post_blocking([st] {
      std::unique_lock lock(st->mu);
      ++st->started;
      st->cv.notify_all();
      st->cv.wait(lock, [&] { return st->release; });
      ++st->finished;
      st->cv.notify_all();
    });
  std::unique_lock lock(st->mu);
  // The time limit only ends a failing run; a passing one wakes as soon as the last task starts.
  EXPECT_TRUE(st->cv.wait_for(lock, std::chrono::seconds(60), [&] { return st->started == kTasks; }))
      << st->started << " of " << kTasks << " tasks started";
  st->release = true;
  st->cv.notify_all();
  st->cv.wait(lock, [&] { return st->finished == st->started && st->started == kTasks; });
}

}  // namespace
}  // namespace velmora
