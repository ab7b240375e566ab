// Crash reports: the process dies, and standard error says why and where.
#include "host/crash.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace velmora {
namespace {

// noinline keeps the throwing function as a frame of its own in the reported stack.
[[gnu::noinline]] void fail_with(const char* what) { throw std::runtime_error(what); }

// The exception leaves a noexcept lambda, so std::terminate runs while it is still active.
void unhandled_in_main_flow() {
  crash::install();
  // An exception nobody catches (a noexcept frame stands for the top of the main flow).
  [] () noexcept { fail_with("boom in main"); }();
}

void unhandled_in_thread() {
  crash::install();
  std::thread t([] {
    // The report must show this thread name.
    pthread_setname_np(pthread_self(), "worker-x");
    [] () noexcept { fail_with("boom in thread"); }();
  });
  t.join();
}

// The sleeper is still alive when SIGSEGV is raised, so the report must include a second thread's
// stack under its name.
void fatal_fault_with_two_threads() {
  crash::install();
  std::atomic<bool> ready{false};
  std::thread sleeper([&] {
    pthread_setname_np(pthread_self(), "sleeper");
    ready = true;
    std::this_thread::sleep_for(std::chrono::minutes(5));
  });
  while (!ready) std::this_thread::yield();
  ::raise(SIGSEGV);
  sleeper.join();
}

TEST(CrashDeathTest, MainFlowExceptionIsReportedWithItsStack) {
  // The threadsafe style re-runs the test binary for each death test, which these threaded cases
  // need.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(unhandled_in_main_flow(),
               "\n\\[FATAL CRASH\\] Unhandled exception:\nStack \\(innermost frame last\\):\n  .*__cxa_throw.*std::runtime_error: boom in main\n");
}

TEST(CrashDeathTest, OtherThreadExceptionNamesTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(unhandled_in_thread(),
               "\\[FATAL CRASH\\] Unhandled exception in thread worker-x \\([0-9]+\\):\n.*boom in thread");
}

TEST(CrashDeathTest, FatalSignalWritesTheStacksOfAllThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // After writing the report, the process must still end by SIGSEGV itself.
  EXPECT_EXIT(fatal_fault_with_two_threads(), ::testing::KilledBySignal(SIGSEGV),
              "Fatal signal 11: SIGSEGV.*Current thread: Thread [0-9]+.*Thread [0-9]+ \\(sleeper\\):");
}

}  // namespace
}  // namespace velmora
