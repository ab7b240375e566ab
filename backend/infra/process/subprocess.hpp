// Running a child program to completion with captured output. Every child gets its own process
// group and reads standard input from the null device; a time-out or a stop request ends the
// whole group. The call returns once the child itself has ended: background grandchildren that
// still hold the output pipes do not keep it waiting.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::utils {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path (not searched on PATH)
  std::optional<std::string> cwd;
  // Added to (or replacing in) a copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes kept per stream; the rest is read and dropped. 0 keeps everything.
  std::size_t max_capture = 0;
};

struct ProcessResult {
  int exit_code = 0;        // the negative signal number when a signal ended the child
  bool timed_out = false;   // the time limit passed and the group was killed
  bool stopped = false;     // a stop request ended the group
  std::string out;          // standard output, raw bytes
  std::string err;          // standard error, raw bytes
};

// The child could not be started; `error_code` is the errno (ENOENT, EACCES, ...).
struct SpawnError : std::runtime_error {
  SpawnError(int error_code, const std::string& what);
  int error_code;
};

// Shared flag that asks a running child to stop; settable from any thread.
struct StopFlag {
  std::atomic<bool> requested{false};
  void request() { requested.store(true, std::memory_order_release); }
  bool is_requested() const { return requested.load(std::memory_order_acquire); }
};

// Blocks the calling thread. `should_stop` is polled a few times a second (may be empty).
ProcessResult run_process(const ProcessSpec& spec, const std::function<bool()>& should_stop = {});

// Runs the child on the worker pool. Cancelling the awaiting operation (for example a time limit
// put around it with an awaitable operator) ends the child's group, then completes.
boost::asio::awaitable<ProcessResult> async_run_process(ProcessSpec spec,
                                                        std::function<bool()> should_stop = {});

// Ends a whole process group (SIGKILL); harmless when it is already gone.
void kill_process_group(int pgid);

}  // namespace velmora::utils
