/*
 * Holds the process-wide reporter behind spawn_logged's completion handler and turns a captured
 * exception into a name plus text.
 */
#include "common/spawn_logged.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdio>

namespace velmora {
namespace {

void to_stderr(std::string_view name, std::string_view what) {
  std::fprintf(stderr, "Task %.*s failed%s%.*s\n", static_cast<int>(name.size()), name.data(),
               what.empty() ? "" : ": ", static_cast<int>(what.size()), what.data());
}

// An atomic function pointer, so a program can install its logger while coroutines on other
// threads are already reporting.
std::atomic<SpawnFailureReporter> g_reporter{&to_stderr};

}  // namespace

void set_spawn_failure_reporter(SpawnFailureReporter reporter) {
  // A null reporter falls back to standard error rather than disabling reports.
  g_reporter.store(reporter ? reporter : &to_stderr);
}

void report_spawn_failure(std::string_view name, std::exception_ptr failure) {
  if (!failure) return;
  SpawnFailureReporter report = g_reporter.load();
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // Any other error code is reported with its what() text.
    if (e.code() != boost::asio::error::operation_aborted) report(name, e.what());
  } catch (const std::exception& e) {
    report(name, e.what());
  } catch (...) {
    report(name, {});
  }
}

}  // namespace velmora
