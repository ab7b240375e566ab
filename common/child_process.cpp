/*
 * Starts a program with vfork and execve as the leader of its own process group, and learns of a
 * failed exec through a close-on-exec pipe. Exit checks use waitid with WNOWAIT, so an ended
 * leader stays unreaped and keeps its group id reserved until reap(). The destructor, detach or a
 * handler woken by the pidfd does that reap. run() races the child's end, a timer and a stop
 * request, kills the group on the latter two, then reads what output is left for a short time.
 */
#include "common/child_process.hpp"

#include "common/child_groups.hpp"
#include "common/spawn_logged.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
// For headers that lack it: close_range below uses it to mark descriptors close-on-exec instead of
// closing them.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace velmora::process {
namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using Clock = std::chrono::steady_clock;

SpawnError::SpawnError(int code, const std::string& what) : std::runtime_error(what), error_code(code) {}

// Example: a child that called exit(3) has status 0x300 and gives 3; one ended by SIGKILL gives
// -9.
int Exit::code() const {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  // On duplicate names in overrides the map keeps the first pair, and they are appended below in
  // sorted name order.
  std::map<std::string, std::string> replaced(overrides.begin(), overrides.end());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // The name is everything before the first '='; an entry without '=' is compared whole.
    if (replaced.count(entry.substr(0, entry.find('=')))) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : replaced) env.push_back(k + "=" + v);
  return env;
}

std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::optional<std::string> path;
  // There is no break, so when env holds several PATH entries the last one is used.
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  if (!path) path = "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The "<=" lets an empty last element be tried: "/bin:" tries "/bin/name" and then "./name".
  while (start <= path->size()) {
    std::size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec))
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Owns one descriptor and closes it on destruction or reset, so a throw later in start closes what
// was opened; release hands the descriptor over.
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
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec, so the child keeps only what become_program copies onto descriptors 0 to 3.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(errno, std::strerror(errno));
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

void open_null(Fd& into, int flags) {
  into.fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (into.fd < 0) throw SpawnError(errno, std::strerror(errno));
}

// The pointers point into `strings`, which must outlive the result unchanged; the trailing null
// ends the array as execve requires.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The parent reads exactly one int from this pipe and throws with it as the errno.
[[noreturn]] void report_and_exit(int error_pipe, int err) {
  while (::write(error_pipe, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Between vfork and exec: async-signal-safe calls only, and no memory of the parent changed.
[[noreturn]] void become_program(const int (&fds)[3], int pass_fd, int error_pipe, const char* path,
                                 char** argv, char** envp, const char* cwd, bool end_with_parent,
                                 pid_t parent) {
  // Default dispositions: both programs ignore SIGPIPE, and an ignored signal stays ignored
  // across exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  ::setpgid(0, 0);
  if (end_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
  }
  // Out of the way of 0 to 3 first, so that one dup2 cannot close another's source.
  int moved[4] = {-1, -1, -1, -1};
  for (int i = 0; i < 4; ++i) {
    int from = i < 3 ? fds[i] : pass_fd;
    if (from < 0) continue;
    // The copies land at 4 or above and close on exec. dup2 below gives the targets 0 to 3 no
    // close-on-exec flag, so only those survive execve.
    moved[i] = ::fcntl(from, F_DUPFD_CLOEXEC, 4);
    if (moved[i] < 0) report_and_exit(error_pipe, errno);
  }
  for (int i = 0; i < 4; ++i)
    if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) report_and_exit(error_pipe, errno);
  // Nothing else of this program (sockets, files) reaches the child.
  const unsigned first_closed = pass_fd >= 0 ? 4U : 3U;
  // This only marks descriptors, so the error pipe stays open until the exec succeeds. When the
  // call fails, the loop marks descriptors one by one up to 4096.
  if (::syscall(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = static_cast<int>(first_closed); fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (cwd && ::chdir(cwd) != 0) report_and_exit(error_pipe, errno);
  // start blocked every signal before vfork, and the mask survives execve, so the program must
  // begin with none blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  report_and_exit(error_pipe, errno);
}

std::optional<Exit> exit_of(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves an ended child a zombie, so its pid, and with it the group id, cannot be reused
  // until reap().
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Not our child any more (someone else reaped it): it has ended all the same.
    if (errno == ECHILD) return Exit{0};
    return std::nullopt;
  }
  // With WNOHANG and no ended child, waitid succeeds and leaves si_pid at 0, which means the child
  // still runs.
  if (info.si_pid != pid) return std::nullopt;
  // Rebuilt as a wait status: exit code 3 becomes 0x300, and core dumps add the 0x80 bit below.
  if (info.si_code == CLD_EXITED) return Exit{(info.si_status & 0xff) << 8};
  if (info.si_code == CLD_DUMPED) return Exit{(info.si_status & 0x7f) | 0x80};
  return Exit{info.si_status & 0x7f};
}

}  // namespace

// Shared with the reaping handler once the Child gives it up, so the pidfd that handler waits on
// stays open.
struct Child::State {
  asio::any_io_executor ex;
  pid_t pid = -1;
  bool recorded = false;
  bool reaped = false;
  std::optional<Exit> exit;
  std::unique_ptr<Descriptor> pidfd;  // readable once the child has ended
  std::shared_ptr<Descriptor> in, out, err;

  std::optional<Exit> poll_exit() {
    // Cached, so an exit that has been seen is not asked for again; after reaping without one it
    // stays none.
    if (!exit && !reaped) exit = exit_of(pid);
    return exit;
  }
  // Consumes the zombie, and only after this can the pid go to another process; the group record
  // then drops or marks the entry.
  void reap() {
    if (reaped) return;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
    reaped = true;
    if (recorded) note_leader_reaped(pid);
  }
};

namespace {

// Keeps the state until the killed child has ended, then reaps it.
void reap_when_ended(std::shared_ptr<Child::State> s);

}  // namespace

Child Child::start(const asio::any_io_executor& ex, Spec spec) {
  if (spec.argv.empty()) throw SpawnError(EINVAL, "No program given");
  if (spec.cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*spec.cwd, ec))
      throw SpawnError(ENOTDIR, "Not a directory: " + *spec.cwd);
  }
  std::vector<std::string> env;
  if (spec.env) {
    env = std::move(*spec.env);
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  std::string program = spec.argv.front();
  if (spec.search_path) {
    auto found = find_program(program, env);
    if (!found) throw SpawnError(ENOENT, std::strerror(ENOENT));
    program = *found;
  }

  // These close every descriptor still held if a later step throws.
  Fd in_r, in_w, out_r, out_w, err_r, err_w, null_in, null_out;
  if (spec.stdin_pipe) make_pipe(in_r, in_w);
  else open_null(null_in, O_RDONLY);
  if (spec.stdout_mode == Output::pipe) make_pipe(out_r, out_w);
  if (spec.stderr_mode == Output::pipe) make_pipe(err_r, err_w);
  // Needed when stdout is not a pipe or stderr goes to null. A stderr set to to_stdout follows a
  // null stdout onto the null device.
  bool needs_null_out = spec.stdout_mode != Output::pipe || spec.stderr_mode == Output::null;
  if (needs_null_out) open_null(null_out, O_WRONLY);
  int child_fds[3];
  child_fds[0] = spec.stdin_pipe ? in_r.fd : null_in.fd;
  child_fds[1] = spec.stdout_mode == Output::pipe ? out_w.fd : null_out.fd;
  child_fds[2] = spec.stderr_mode == Output::pipe ? err_w.fd
                 : spec.stderr_mode == Output::to_stdout ? child_fds[1]
                                                         : null_out.fd;
  // A successful exec closes the child's write end. Once the parent's copy is closed too, the read
  // below gets end of file.
  Fd error_r, error_w;
  make_pipe(error_r, error_w);

  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  const pid_t parent = ::getpid();

  sigset_t all, old;
  // All signals are blocked, so no handler of this program runs in the vfork child, which shares
  // this memory.
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // vfork, as posix_spawn does: no copy of this program's memory, and the child runs at once
  // while this thread waits for its exec. The child writes nothing the parent reads.
  pid_t pid = ::vfork();
  if (pid == 0)
    become_program(child_fds, spec.pass_fd, error_w.fd, program.c_str(), argv.data(), envp.data(),
                   spec.cwd ? spec.cwd->c_str() : nullptr, spec.end_with_parent, parent);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw SpawnError(fork_error, std::strerror(fork_error));

  // Closing the parent's copies of the child's ends lets each pipe report end of file. Without
  // closing error_w, the read below would never end.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  null_in.reset();
  null_out.reset();
  error_w.reset();
  // Also here, so that the group exists whichever side runs first.
  ::setpgid(pid, pid);

  auto state = std::make_unique<State>();
  state->ex = ex;
  state->pid = pid;
  // Only children that end with this program are recorded.
  if (spec.end_with_parent) {
    note_group_started(pid);
    state->recorded = true;
  }
  // Opened while the child is still unreaped, so the pid cannot yet name another process.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int pidfd_error = errno;

  int exec_error = 0;
  ssize_t n;
  // Zero bytes means the exec succeeded; a whole int means it failed with that errno.
  while ((n = ::read(error_r.fd, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  // A missing pidfd also counts as failure: the running child's group is killed and pidfd_open's
  // errno is reported.
  if (n == static_cast<ssize_t>(sizeof exec_error) || pidfd < 0) {
    if (n != static_cast<ssize_t>(sizeof exec_error)) {
      ::kill(-pid, SIGKILL);
      exec_error = pidfd_error;
    }
    if (pidfd >= 0) ::close(pidfd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->reaped = true;
    if (state->recorded) note_leader_reaped(pid);
    throw SpawnError(exec_error, std::strerror(exec_error));
  }

  state->pidfd = std::make_unique<Descriptor>(ex, pidfd);
  if (in_w.fd >= 0) state->in = std::make_shared<Descriptor>(ex, in_w.release());
  if (out_r.fd >= 0) state->out = std::make_shared<Descriptor>(ex, out_r.release());
  if (err_r.fd >= 0) state->err = std::make_shared<Descriptor>(ex, err_r.release());
  Child child;
  child.state_ = std::move(state);
  return child;
}

Child::Child() = default;
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old state moves into a temporary whose destructor kills and reaps its child.
    Child gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  std::shared_ptr<State> s(std::move(state_));
  s->in.reset();
  s->out.reset();
  s->err.reset();
  if (s->reaped) return;
  // A child that has already ended is reaped now. Otherwise its group is killed and the state goes
  // to reap_when_ended, which keeps the state alive until the pidfd reports the end.
  if (s->poll_exit()) {
    s->reap();
    return;
  }
  ::kill(-s->pid, SIGKILL);
  reap_when_ended(std::move(s));
}

namespace {

void reap_when_ended(std::shared_ptr<Child::State> s) {
  Descriptor& fd = *s->pidfd;
  fd.async_wait(Descriptor::wait_read, [s = std::move(s)](boost::system::error_code) mutable {
    // Reaps once the exit is seen, or once the pidfd is closed so that no further wait could
    // complete; otherwise it waits again.
    if (s->poll_exit() || !s->pidfd->is_open()) {
      s->reap();
      return;
    }
    reap_when_ended(std::move(s));
  });
}

}  // namespace

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

std::shared_ptr<Descriptor> Child::stdin_pipe() const { return state_ ? state_->in : nullptr; }
std::shared_ptr<Descriptor> Child::stdout_pipe() const { return state_ ? state_->out : nullptr; }
std::shared_ptr<Descriptor> Child::stderr_pipe() const { return state_ ? state_->err : nullptr; }

// Needs a Child that holds a state. Readiness alone is not trusted: the loop waits again until
// poll_exit sees the exit.
asio::awaitable<Exit> Child::wait() {
  State* s = state_.get();
  while (!s->poll_exit()) co_await s->pidfd->async_wait(Descriptor::wait_read, asio::use_awaitable);
  co_return *s->exit;
}

asio::awaitable<std::optional<Exit>> Child::wait_for(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (auto done = exited()) co_return done;
  asio::steady_timer timer(state_->ex, limit);
  auto ended = wait();
  auto passed = timer.async_wait(asio::use_awaitable);
  // The || completes with whichever finishes first and cancels the other: index 0 is the child's
  // end, index 1 the limit.
  auto either = std::move(ended) || std::move(passed);
  auto r = co_await std::move(either);
  if (r.index() == 0) co_return std::get<0>(r);
  co_return std::nullopt;
}

std::optional<Exit> Child::exited() { return state_ ? state_->poll_exit() : std::nullopt; }

void Child::detach() {
  if (!state_) return;
  std::shared_ptr<State> s(std::move(state_));
  s->in.reset();
  s->out.reset();
  s->err.reset();
  if (s->poll_exit()) s->reap();
  else reap_when_ended(std::move(s));
}

bool Child::signal_group(int sig) {
  // After reaping, the pid may belong to another process, so nothing is sent.
  if (!state_ || state_->reaped) {
    errno = ESRCH;
    return false;
  }
  return ::kill(-state_->pid, sig) == 0;
}

// ---- run to completion ---------------------------------------------------------------------
namespace {

// After the child has ended, output that its background children still write is read for at
// most this long, and only while it keeps arriving.
constexpr auto kDrainIdle = std::chrono::milliseconds(100);
constexpr auto kDrainMax = std::chrono::milliseconds(1000);

// Shared by both readers and run. open counts the streams not yet ended, and cancelling wake
// rouses the drain loop.
struct Capture {
  explicit Capture(const asio::any_io_executor& ex) : wake(ex), stop_wake(ex) {}
  std::string out, err;
  std::size_t cap = 0;
  int open = 0;
  Clock::time_point last_data{};
  asio::steady_timer wake;       // cancelled when output arrives or a stream ends
  bool stop_requested = false;
  asio::steady_timer stop_wake;  // cancelled when a stop is requested
};

asio::awaitable<void> read_into(std::shared_ptr<Descriptor> pipe, std::shared_ptr<Capture> c,
                                bool is_err) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      std::string& into = is_err ? c->err : c->out;
      // Example: with cap 10, 8 bytes kept and 5 read, 2 more are kept and 3 dropped. Reading
      // continues, so the child never blocks on a full pipe.
      if (c->cap == 0) into.append(buf.data(), n);
      else if (into.size() < c->cap) into.append(buf.data(), std::min(n, c->cap - into.size()));
      c->last_data = Clock::now();
      c->wake.cancel();
    }
    if (ec) break;
  }
  --c->open;
  c->wake.cancel();
}

asio::awaitable<bool> stop_requested(std::shared_ptr<Capture> c) {
  if (!c->stop_requested) {
    // Set never to expire, so only the stop callback or a cancelled await wakes it; as_tuple keeps
    // a cancel from throwing.
    c->stop_wake.expires_at(Clock::time_point::max());
    co_await c->stop_wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return c->stop_requested;
}

}  // namespace

asio::awaitable<RunResult> run(Spec spec, RunLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Forced, since the capture reads both output pipes and nothing writes to standard input.
  spec.stdin_pipe = false;
  spec.stdout_mode = Output::pipe;
  spec.stderr_mode = Output::pipe;
  Child child = Child::start(ex, std::move(spec));

  auto capture = std::make_shared<Capture>(ex);
  capture->cap = limits.max_capture;
  capture->open = 2;
  // Named copies: GCC 12 destroys a coroutine parameter made from a temporary twice.
  auto out = child.stdout_pipe(), err = child.stderr_pipe();
  spawn_logged(ex, "child-stdout", read_into(out, capture, false));
  spawn_logged(ex, "child-stderr", read_into(err, capture, true));
  // Any thread may ask; the answer is handled here.
  std::stop_callback on_stop(limits.stop, [ex, capture] {
    asio::post(ex, [capture] {
      capture->stop_requested = true;
      capture->stop_wake.cancel();
    });
  });

  RunResult result;
  bool cancelled = false;
  try {
    // The limit comes first, so that a limit of zero ends even a quick child at once.
    if (limits.timeout && limits.timeout->count() <= 0) {
      result.timed_out = true;
    } else if (limits.stop.stop_requested()) {
      result.stopped = true;
    } else {
      // Without a timeout the timer is set a year ahead, so the child's end or a stop decides the
      // race.
      asio::steady_timer limit(ex, limits.timeout ? *limits.timeout
                                                  : std::chrono::hours(24 * 365));
      auto ended = child.wait();
      auto passed = limit.async_wait(asio::use_awaitable);
      auto stop = stop_requested(capture);
      // Index 0 means the child ended, 1 the limit passed, 2 a stop was requested.
      auto first = std::move(ended) || std::move(passed) || std::move(stop);
      auto which = co_await std::move(first);
      if (which.index() == 1) result.timed_out = true;
      if (which.index() == 2) result.stopped = true;
    }
  } catch (const boost::system::system_error&) {
    // Cancelling the awaiting operation makes the race throw, and it is treated as a stop.
    cancelled = true;
  }
  // A cancelled await ends the group too, and completes once the child is gone.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) cancelled = true;
  if (cancelled) {
    result.stopped = true;
    // Cleared so that the waits below are not cancelled in turn.
    co_await asio::this_coro::reset_cancellation_state();
  }
  if (result.timed_out || result.stopped) child.signal_group(SIGKILL);
  Exit exit = co_await child.wait();

  // Read what is still buffered or still being written by background children, but only for
  // a short while: they must not hold the call.
  const auto ended = Clock::now();
  while (capture->open > 0) {
    // Example: the child ends at t and the last data arrives at t+50ms, giving a deadline of
    // t+150ms. Output every 90ms keeps extending it, but never past t+1000ms.
    auto idle_end = std::max(capture->last_data, ended) + kDrainIdle;
    auto deadline = std::min(idle_end, ended + kDrainMax);
    if (Clock::now() >= deadline) break;
    capture->wake.expires_at(deadline);
    co_await capture->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  result.exit_code = exit.code();
  result.out = std::move(capture->out);
  result.err = std::move(capture->err);
  boost::system::error_code ignored;
  // Closing cancels any pending read, so the reader coroutines end.
  if (auto p = child.stdout_pipe()) p->close(ignored);
  if (auto p = child.stderr_pipe()) p->close(ignored);
  co_return result;
}

}  // namespace velmora::process
