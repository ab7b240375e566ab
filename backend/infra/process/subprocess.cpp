/*
 * Starts a program with posix_spawn, with standard input from /dev/null and standard output and
 * error on non-blocking pipes. It then loops: check the time limit and the stop test, poll the
 * pipes for up to 20 ms, and reap the child without blocking. Once the child has ended, the pipes
 * are drained until output pauses for 100 ms or 1 s has passed. async_run_process runs the same
 * loop on a blocking worker and turns asio cancellation into a StopFlag that the loop's stop test
 * reads.
 */
#include "infra/process/subprocess.hpp"

#include "common/spawn_attrs.hpp"

#include "core/async/async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The process's own environment, which build_environment uses as the base that spec.env entries
// override.
extern char** environ;

namespace velmora::utils {
namespace {

using Clock = std::chrono::steady_clock;

// After the child has ended, output that its background children still write is read for at
// most this long, and only while it keeps arriving.
constexpr auto kDrainIdle = std::chrono::milliseconds(100);
constexpr auto kDrainMax = std::chrono::milliseconds(1000);
constexpr int kPollMs = 20;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child's exec; the dup2 file actions give it copies on 1
    // and 2, which do not carry that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(errno, std::strerror(errno));
    read.fd = fds[0];
    write.fd = fds[1];
  }
};

std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  // A name given twice in extra keeps its first value, since the map's range insert skips
  // duplicate keys. Overridden names are dropped from the inherited entries and appended once at
  // the end, in name order.
  std::map<std::string, std::string> overrides(extra.begin(), extra.end());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (overrides.count(name)) continue;
    env.push_back(std::move(entry));
  }
  for (auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

// Reads what is available without blocking; returns false at end of file.
bool read_available(Fd& fd, std::string& into, std::size_t cap) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n > 0) {
      // Past cap, bytes are still read and thrown away so a chatty child never blocks on a full
      // pipe. With cap 100 and 60 kept, a 64-byte read keeps 40.
      if (cap == 0) {
        into.append(buf, static_cast<std::size_t>(n));
      } else if (into.size() < cap) {
        into.append(buf, std::min(static_cast<std::size_t>(n), cap - into.size()));
      }
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN means empty for now but still open; any other error is treated as end of file, and
    // pump then closes that side.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// Waits up to `ms` for data on the open pipes and reads it; returns whether anything arrived.
bool pump(Fd& out, Fd& err, std::string& out_buf, std::string& err_buf, std::size_t cap, int ms) {
  pollfd fds[2];
  int n = 0;
  Fd* owners[2];
  if (out.fd >= 0) {
    fds[n] = {out.fd, POLLIN, 0};
    owners[n++] = &out;
  }
  if (err.fd >= 0) {
    fds[n] = {err.fd, POLLIN, 0};
    owners[n++] = &err;
  }
  if (n == 0) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  int r = ::poll(fds, static_cast<nfds_t>(n), ms);
  if (r <= 0) return false;
  bool got = false;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::string& buf = owners[i] == &out ? out_buf : err_buf;
    if (!read_available(*owners[i], buf, cap)) owners[i]->reset();
    got = true;
  }
  return got;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

SpawnError::SpawnError(int code, const std::string& what) : std::runtime_error(what), error_code(code) {}

void kill_process_group(int pgid) {
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

ProcessResult run_process(const ProcessSpec& spec, const std::function<bool()>& should_stop) {
  if (spec.argv.empty()) throw SpawnError(EINVAL, "No program given");
  if (spec.cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*spec.cwd, ec))
      throw SpawnError(ENOTDIR, "Not a directory: " + *spec.cwd);
  }

  Pipe out_pipe, err_pipe;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write.fd, 2);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  OwnGroupSpawnAttrs attr;
  std::vector<std::string> env = build_environment(spec.env);
  std::vector<char*> envp = c_string_array(env);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv = c_string_array(args);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw SpawnError(rc, std::strerror(rc));

  // The parent's write ends are closed so that end of file arrives once the child and everything
  // that inherited the pipes have closed theirs.
  out_pipe.write.reset();
  err_pipe.write.reset();
  ::fcntl(out_pipe.read.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_pipe.read.fd, F_SETFL, O_NONBLOCK);

  ProcessResult result;
  const auto start = Clock::now();
  bool exited = false;
  int status = 0;

  // reap(true) waits for the child and reap(false) only checks. Both return true once the child is
  // gone; on ECHILD status is set to 0, so the exit code reads as 0.
  auto reap = [&](bool block) {
    while (true) {
      pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
      if (r == pid) return true;
      if (r == 0) return false;
      if (errno == EINTR) continue;
      status = 0;  // ECHILD: someone else reaped it
      return true;
    }
  };

  while (!exited) {
    // The limit is checked first, so that a limit of zero ends even a quick child at once.
    bool stop = false;
    if (spec.timeout && Clock::now() - start >= *spec.timeout) {
      result.timed_out = true;
      stop = true;
    } else if (should_stop && should_stop()) {
      result.stopped = true;
      stop = true;
    }
    if (stop) {
      // The child's pid serves as the group id here; the blocking reap then returns once SIGKILL
      // has ended the child.
      kill_process_group(pid);
      reap(true);
      break;
    }
    pump(out_pipe.read, err_pipe.read, result.out, result.err, spec.max_capture, kPollMs);
    exited = reap(false);
  }

  // Read what is still buffered or still being written by background children, but only
  // for a short while: they must not hold the call.
  const auto ended = Clock::now();
  auto last_data = ended;
  while (out_pipe.read.fd >= 0 || err_pipe.read.fd >= 0) {
    auto now = Clock::now();
    // Output arriving every 50 ms keeps the drain going until 1 s after the child ended; 100 ms of
    // silence ends it sooner.
    if (now - last_data >= kDrainIdle || now - ended >= kDrainMax) break;
    if (pump(out_pipe.read, err_pipe.read, result.out, result.err, spec.max_capture, kPollMs))
      last_data = Clock::now();
  }
  // A second kill so that nothing of a killed group is left running once the call returns.
  if (result.timed_out || result.stopped) kill_process_group(pid);
  result.exit_code = decode_status(status);
  return result;
}

// A plain function, not a coroutine: the initiation owns the launch request until the worker takes it.
boost::asio::awaitable<ProcessResult> async_run_process(ProcessSpec spec,
                                                        std::function<bool()> should_stop) {
  namespace asio = boost::asio;
  // Shared so that both the cancellation handler and the worker task can hold it, whichever runs
  // last.
  auto flag = std::make_shared<StopFlag>();
  auto init = [spec = std::move(spec), should_stop = std::move(should_stop),
               flag](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Any cancellation type only sets the flag; the loop kills the group within one poll interval,
    // and the operation still completes with the result.
    if (slot.is_connected()) slot.assign([flag](asio::cancellation_type) { flag->request(); });
    post_blocking([spec = std::move(spec), should_stop = std::move(should_stop), flag,
                   handler = std::move(handler)]() mutable {
      std::exception_ptr ep;
      ProcessResult res;
      try {
        res = run_process(spec, [&] { return flag->is_requested() || (should_stop && should_stop()); });
      } catch (...) {
        ep = std::current_exception();
      }
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), ep, res = std::move(res)]() mutable {
        // Clearing the slot before completion means the cancellation handler is not invoked once
        // the operation is done.
        asio::get_associated_cancellation_slot(handler).clear();
        handler(ep, std::move(res));
      });
    });
  };
  // A SpawnError from run_process travels as the exception_ptr, which use_awaitable rethrows in
  // the awaiting coroutine.
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, ProcessResult)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace velmora::utils
