// The one way both programs run a child program: started from an argument vector as the leader
// of a process group of its own (so that its whole tree can be ended at once), with default
// signal dispositions, no inherited descriptors beyond the three standard ones, and pipes read
// and written as Asio stream descriptors. Its end is observed through a pidfd on the event
// loop, never by polling.
//
// A child that must end with this program (the default) gets a parent-death signal, and its
// group is noted in the group record when one is open (child_groups.hpp), so that a later run
// ends what a killed run left behind. The parent-death signal follows the thread that started
// the child: start children from threads that live as long as the program (the event loop,
// the worker pool).
//
// Every operation runs on the executor the child was started with (one thread).
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace velmora::process {

// The child could not be started; `error_code` is the errno (ENOENT, EACCES, ...).
struct SpawnError : std::runtime_error {
  SpawnError(int error_code, const std::string& what);
  int error_code;
};

enum class Output {
  pipe,       // a pipe this program reads
  null,       // the null device
  to_stdout,  // standard error only: into standard output's pipe
};

struct Spec {
  // argv[0] is the program's path; with `search_path` a name without a slash is looked up on
  // the PATH of the child's environment.
  std::vector<std::string> argv;
  bool search_path = false;
  std::optional<std::string> cwd;
  // The child's whole environment ("NAME=value" entries); none: this process's.
  std::optional<std::vector<std::string>> env;
  bool stdin_pipe = false;  // otherwise standard input is the null device
  Output stdout_mode = Output::pipe;
  Output stderr_mode = Output::pipe;
  // Off only for programs meant to outlive this one (a file opened in its own application, the
  // backend under the shell).
  bool end_with_parent = true;
  // A descriptor the child gets as its descriptor 3; none when negative.
  int pass_fd = -1;
};

// This process's environment with `overrides` added or replacing entries of the same name.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides);

// `name` itself when it holds a slash; otherwise the first executable `name` on the PATH of
// `env` (a default search path when it sets none).
std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>& env);

// How a child ended, as a wait status (WIFEXITED and the rest apply).
struct Exit {
  int status = 0;
  // The exit code, or the negative signal number when a signal ended it.
  int code() const;
};

class Child {
 public:
  // Throws SpawnError when the program cannot be started.
  static Child start(const boost::asio::any_io_executor& ex, Spec spec);

  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // A child that still runs is killed with its group; either way it is reaped once it has
  // ended, without blocking.
  ~Child();

  explicit operator bool() const { return state_ != nullptr; }
  pid_t pid() const;  // also the id of its process group

  // The pipes the start options asked for (null otherwise). Shared, so that a reader may keep its
  // pipe.
  std::shared_ptr<boost::asio::posix::stream_descriptor> stdin_pipe() const;
  std::shared_ptr<boost::asio::posix::stream_descriptor> stdout_pipe() const;
  std::shared_ptr<boost::asio::posix::stream_descriptor> stderr_pipe() const;

  // Completes once the child has ended (at once when it has); one waiter at a time. The child
  // is not reaped yet, so that its group can still be signalled safely.
  boost::asio::awaitable<Exit> wait();
  // The same, giving up after `limit`: none when it still runs then.
  boost::asio::awaitable<std::optional<Exit>> wait_for(std::chrono::milliseconds limit);
  // How it ended, without waiting; none while it runs.
  std::optional<Exit> exited();

  // Sends `sig` to the whole group (also the members left after the leader ended); false (with
  // errno set) when it could not be sent.
  bool signal_group(int sig);
  // Lets the child run on without this object; it is reaped once it ends.
  void detach();

  struct State;  // internal

 private:
  std::unique_ptr<State> state_;
};

struct RunLimits {
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes kept per stream; the rest is read and dropped. 0 keeps everything.
  std::size_t max_capture = 0;
  // A stop request ends the group.
  std::stop_token stop;
};

struct RunResult {
  int exit_code = 0;       // the negative signal number when a signal ended the child
  bool timed_out = false;  // the time limit passed and the group was killed
  bool stopped = false;    // a stop request (or cancelling the await) ended the group
  std::string out;         // standard output, raw bytes
  std::string err;         // standard error, raw bytes
};

// Runs a program to its end with standard input from the null device and both output streams
// captured. The time limit and a stop request end the whole group; so does cancelling the
// awaiting operation (for example a time limit put around it with an awaitable operator),
// which then completes once the child is gone. Output that background grandchildren still
// write after the child itself has ended is read only briefly: they do not hold the call.
boost::asio::awaitable<RunResult> run(Spec spec, RunLimits limits = {});

}  // namespace velmora::process
