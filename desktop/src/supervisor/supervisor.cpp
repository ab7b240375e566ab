/*
 * Runs the backend's lifecycle on a single-threaded io_context owned by Supervisor::Impl.
 * start_backend picks a port, prepares private data and log folders, spawns the packaged program,
 * copies its output into backend.log and polls /livez until it answers. Each start that becomes
 * ready bumps a generation and launches a watchdog and an exit monitor tagged with it, so
 * detectors of an older start end on their own. A detector that sees a failure clears the child
 * and calls handle_backend_crash, which counts crashes, backs off, and restarts or gives up. State
 * shared by these coroutines sits in BackendState behind an async mutex.
 */
#include "supervisor/supervisor.hpp"

#include "common/async_mutex.hpp"
#include "common/child_process.hpp"
#include "common/spawn_logged.hpp"
#include "supervisor/log_files.hpp"
#include "supervisor/loopback_http.hpp"
#include "supervisor/port_picker.hpp"
#include "lib/core/logger.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

namespace velmora::desktop {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using std::chrono::milliseconds;

// Each crash is compared only with the previous one, so a chain can stretch past the window. With
// window 60000: crashes at 10000, 40000 and 95000 count 1, 2, 3; one at 200000 resets to 1. The
// now >= check sends a recorded time later than now down the reset branch.
std::uint32_t count_crash(std::optional<milliseconds>& last_crash, std::uint32_t& crash_count,
                          milliseconds now, milliseconds window) {
  if (last_crash && now >= *last_crash && now - *last_crash <= window)
    crash_count += 1;
  else
    crash_count = 1;
  last_crash = now;
  return crash_count;
}

// Doubles base once per crash after the first until the cap is reached, treating 0 as 1. With base
// 1000, cap 4000: count 1 gives 1000, 2 gives 2000, 3 and later give 4000.
milliseconds restart_delay(std::uint32_t count, milliseconds base, milliseconds cap) {
  if (count == 0) count = 1;
  long long d = base.count();
  for (std::uint32_t i = 1; i < count && d < cap.count(); ++i) d *= 2;
  return milliseconds(std::min<long long>(d, cap.count()));
}

namespace {

// "exit code: N" (hexadecimal with 0x when the high bit is set), or "signal: N (NAME)".
std::string exit_status_text(int st) {
  if (WIFEXITED(st)) {
    unsigned code = static_cast<unsigned>(WEXITSTATUS(st));
    return fmt::format("exit code: {}", code);
  }
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    // sigabbrev_np yields null for an unknown signal, which then prints as a bare number.
    const char* name = sigabbrev_np(sig);
    return name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
  }
  // A status that is neither an exit nor a signal death is shown raw in hex.
  return fmt::format("status: {:#x}", static_cast<unsigned>(st));
}

// Guarded by Impl::mutex. shutting_down keeps crash handling from restarting after a stop;
// restarting makes a second crash report return while one restart is pending.
struct BackendState {
  // Shared with the exit monitor, which waits on it without holding the state lock.
  std::shared_ptr<process::Child> child;
  std::optional<milliseconds> last_crash;  // monotonic
  std::uint32_t crash_count = 0;
  std::uint16_t port = 0;
  bool shutting_down = false;
  bool restarting = false;
  std::uint64_t generation = 0;  // of the last start that became ready
};

std::string base_address(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

milliseconds monotonic_now() {
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

awaitable<void> sleep_for(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

}  // namespace

struct Supervisor::Impl : std::enable_shared_from_this<Supervisor::Impl> {
  SupervisorConfig cfg;
  std::shared_ptr<EventSink> sink;
  // Concurrency hint 1 and one thread: every coroutine runs on that thread, so backend_lines and
  // readiness_pause are shared without the mutex.
  asio::io_context io{1};
  // Set while the readiness check pauses: a line from the backend ends the pause, since the
  // backend announces that it listens, so it is seen at once however long the pause.
  std::shared_ptr<asio::steady_timer> readiness_pause;
  std::uint64_t backend_lines = 0;  // lines read from the backend so far
  // Keeps io.run from returning while no work is queued; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  AsyncMutex mutex;
  BackendState st;
  std::thread thread;

  Impl(SupervisorConfig c, std::shared_ptr<EventSink> s) : cfg(std::move(c)), sink(std::move(s)) {}

  // Exceptions from the sink are swallowed so a failing report cannot end the coroutine that
  // raised it.
  void emit(const std::string& event, const nlohmann::json& payload) {
    if (!sink) return;
    try {
      sink->emit(event, payload);
    } catch (...) {
    }
  }

  PathResult log_dir() const {
    auto root = local_app_data_dir(cfg.env, cfg.app_id);
    if (!root.ok()) return root;
    return {root.path / "logs", {}};
  }

  // ---- output capture ------------------------------------------------------------------
  awaitable<void> pump_output(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                              fs::path backend_log, std::string prefix) {
    asio::posix::stream_descriptor& in = *pipe;
    // "a" appends to the log across restarts; "e" opens it close-on-exec so spawned children do
    // not inherit it.
    std::FILE* out = std::fopen(backend_log.c_str(), "ae");
    if (!out) co_return;
    // A 1 MiB cap: when it fills without a line feed, async_read_until fails with not_found
    // instead of growing the buffer.
    asio::streambuf buf(1 << 20);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n =
          co_await asio::async_read_until(in, buf, '\n', asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::not_found) {
        // A line longer than the buffer: write what has come so far and keep reading.
        std::string part(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        buf.consume(buf.size());
        std::string record = prefix + part + "\n";
        std::fwrite(record.data(), 1, record.size(), out);
        std::fflush(out);
        continue;
      }
      // End of file or a pipe error with no complete line pending ends the pump.
      if (ec && n == 0) {
        // Whatever is left after the last line feed still belongs to the log.
        if (buf.size() > 0) {
          std::string rest(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
          if (!rest.empty() && rest.back() == '\r') rest.pop_back();
          std::string line = prefix + rest + "\n";
          std::fwrite(line.data(), 1, line.size(), out);
        }
        break;
      }
      std::string line(asio::buffers_begin(buf.data()),
                       asio::buffers_begin(buf.data()) + static_cast<long>(n));
      buf.consume(n);
      // n includes the line feed; it is dropped here and a preceding carriage return after it.
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string record = prefix + line + "\n";
      std::fwrite(record.data(), 1, record.size(), out);
      std::fflush(out);
      ++backend_lines;
      // Cancelling the pause wakes wait_for_backend_ready so it probes again at once.
      if (readiness_pause) readiness_pause->cancel();
    }
    std::fclose(out);
  }

  // ---- readiness ---------------------------------------------------------------------------
  awaitable<StartResult> wait_for_backend_ready(fs::path backend_log, fs::path desktop_log,
                                                std::uint16_t port) {
    std::string probe = base_address(port) + "/livez";
    const auto& t = cfg.timings;
    // Pauses start at the smaller setting and double per attempt up to probe_pause; with defaults
    // 2, 4, 8, …, 256, then 500 ms.
    auto pause = std::min(t.probe_first_pause, t.probe_pause);
    auto passed = [&](int n) {
      log::info(log::kBackend, "Backend health check passed (attempt {}/{})", n, t.probe_attempts);
      append_log_line(desktop_log, fmt::format("Backend health check passed | attempt={}/{} | url={}", n,
                                               t.probe_attempts, probe));
      return StartResult{true, {}};
    };
    for (int n = 1; n <= t.probe_attempts; ++n) {
      // Taken before the probe so lines that arrive during it are noticed afterwards.
      std::uint64_t seen = backend_lines;
      HttpOutcome r = co_await loopback_request("GET", port, "/livez", t.probe_timeout);
      if (r.ok_2xx()) co_return passed(n);
      {
        auto g = co_await mutex.lock();
        // Ends the wait with a failure once st.child has been cleared.
        if (!st.child) co_return StartResult{false, "Backend process exited before becoming ready"};
      }
      // The pause keeps its length; a line from the backend (it announces that it listens)
      // brings one more probe within it, so readiness is seen at once however long the pause.
      auto wake = std::make_shared<asio::steady_timer>(io, pause);
      for (;;) {
        if (backend_lines == seen) {
          readiness_pause = wake;
          boost::system::error_code ec;
          // Completes without error when the pause runs out, and with operation_aborted when
          // pump_output cancels it.
          co_await wake->async_wait(asio::redirect_error(use_awaitable, ec));
          readiness_pause.reset();
          if (!ec) break;  // the pause is over
          wake->expires_at(wake->expiry());  // a line came: the rest of the pause stays
        }
        // Lines that came while a probe ran bring the next one at once.
        seen = backend_lines;
        HttpOutcome early = co_await loopback_request("GET", port, "/livez", t.probe_timeout);
        // An early success counts as the next attempt, capped at probe_attempts.
        if (early.ok_2xx()) co_return passed(std::min(n + 1, t.probe_attempts));
        if (std::chrono::steady_clock::now() >= wake->expiry()) break;
      }
      pause = std::min(pause * 2, t.probe_pause);
    }
    // Derived from the settings, not measured: with defaults 60 × 500 gives 30000 ms.
    long long ms = static_cast<long long>(t.probe_attempts) * t.probe_pause.count();
    std::string text =
        fmt::format("Backend did not become ready after {}ms. Recent backend log:\n{}", ms,
                    tail_backend_log(backend_log, 20));
    append_log_line(desktop_log, text);
    co_return StartResult{false, text};
  }

  // ---- start ------------------------------------------------------------------------------
  awaitable<StartResult> start_backend() {
    auto fail = [](std::string text) { return StartResult{false, std::move(text)}; };
    // The lock is held through port choice, folder setup and spawn and released only once st.child
    // is set, so detectors and stop never see a half-made start.
    auto guard = co_await mutex.lock();
    std::uint16_t port = 0;
    // Reusing the previous port, when still free, keeps the backend's address across restarts.
    if (st.port != 0 && port_is_free(st.port)) {
      port = st.port;
    } else {
      auto p = pick_free_port(cfg.port_low, cfg.port_high);
      if (!p) co_return fail("No available port");
      port = *p;
    }
    st.port = port;
    st.shutting_down = false;

    auto data_root = roaming_app_data_dir(cfg.env, cfg.app_id);
    if (!data_root.ok()) co_return fail("Failed to get app data dir: " + data_root.error);
    fs::path data_dir = data_root.path / "data";
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) co_return fail("Failed to create data dir: " + ec.message());
    ::chmod(data_root.path.c_str(), 0700);
    ::chmod(data_dir.c_str(), 0700);

    auto logs = log_dir();
    if (!logs.ok()) co_return fail("Failed to get log dir: " + logs.error);
    fs::create_directories(logs.path, ec);
    if (ec) co_return fail("Failed to create log dir: " + ec.message());
    ::chmod(logs.path.c_str(), 0700);
    fs::path desktop_log = logs.path / "desktop.log";
    fs::path backend_log = logs.path / "backend.log";
    append_log_line(
        desktop_log,
        fmt::format("Starting desktop backend | app_version={} | data_dir={} | log_dir={}",
                    cfg.app_version, data_dir.string(), logs.path.string()));

    // A configured resource folder overrides resource_dir().
    PathResult resource = cfg.resource_dir ? PathResult{*cfg.resource_dir, {}} : resource_dir();
    if (!resource.ok()) co_return fail("Failed to get resource dir: " + resource.error);
    BackendLocation loc = locate_backend(cfg.env, resource.path, cfg.build_default_backend);
    log::info(log::kBackend, "Starting backend (prod) at {}", loc.backend_program.string());
    append_log_line(
        desktop_log,
        fmt::format(
            "Prod backend startup | resource_dir={} | backend_dir={} | backend_path={} | port={}",
            resource.path.string(), loc.backend_dir.string(), loc.backend_program.string(), port));

    if (auto problem = validate_backend_resources(loc, desktop_log)) co_return fail(*problem);

    process::Spec spec;
    spec.argv = {loc.backend_program.string(), "--port", std::to_string(port), "--data-dir",
                 data_dir.string()};
    // The backend is stopped by the stop sequence, not by the shell's end.
    spec.end_with_parent = false;
    std::shared_ptr<process::Child> child;
    try {
      // A spawn failure returns while the guard still holds the lock; the guard's end releases it.
      child = std::make_shared<process::Child>(process::Child::start(io.get_executor(), std::move(spec)));
    } catch (const process::SpawnError& e) {
      co_return fail(std::string("Failed to spawn backend: ") + e.what());
    }
    st.child = child;
    // Released before the readiness wait so stop, snapshot and older detectors are not held up for
    // its whole length.
    guard.unlock();

    auto out = child->stdout_pipe(), err = child->stderr_pipe();
    spawn_logged(io, "backend-stdout", pump_output(out, backend_log, ""));
    spawn_logged(io, "backend-stderr", pump_output(err, backend_log, "[stderr] "));

    StartResult ready = co_await wait_for_backend_ready(backend_log, desktop_log, port);
    // A failed readiness wait returns before any detector is started for this child.
    if (!ready.ok) co_return ready;

    std::uint64_t generation;
    {
      // The crash count stays: the window of the crash bookkeeping forgets old crashes.
      auto g = co_await mutex.lock();
      // Bumped only after readiness, so detectors of earlier starts see a mismatch and end.
      generation = ++st.generation;
    }
    spawn_logged(io, "backend-watchdog", run_watchdog(generation));
    spawn_logged(io, "backend-exit-monitor", run_exit_monitor(generation, child));

    std::string url = base_address(port);
    log::info(log::kBackend, "Backend ready at {}", url);
    append_log_line(desktop_log, "Backend ready at " + url);
    co_return StartResult{true, url};
  }

  // Checks the folder, then the program's existence, then its execute permission; the first
  // problem is logged and returned.
  std::optional<std::string> validate_backend_resources(const BackendLocation& loc,
                                                        const fs::path& desktop_log) {
    std::error_code ec;
    std::optional<std::string> problem;
    if (!fs::is_directory(loc.backend_dir, ec))
      problem = "Packaged backend directory is missing: " + loc.backend_dir.string();
    else if (!fs::exists(loc.backend_program, ec))
      problem = "Packaged backend executable is missing: " + loc.backend_program.string();
    else if (::access(loc.backend_program.c_str(), X_OK) != 0)
      problem = "Packaged backend executable is not executable: " + loc.backend_program.string();
    if (problem) {
      append_log_line(desktop_log, *problem);
      return problem;
    }
    append_log_line(
        desktop_log,
        fmt::format("Validated packaged backend resources | backend_dir={} | backend_path={}",
                    loc.backend_dir.string(), loc.backend_program.string()));
    return std::nullopt;
  }

  awaitable<void> start_backend_task() {
    StartResult r = co_await start_backend();
    if (r.ok) {
      log::info(log::kLib, "Backend started at {}", r.text);
    } else {
      log::error(log::kLib, "Failed to start backend: {}", r.text);
      // A failed first start is reported as a backend-crash event; the window is shown in both
      // cases.
      emit("backend-crash", r.text);
    }
    if (sink) sink->show_main_window();
  }

  // ---- detectors -----------------------------------------------------------------------------
  bool detector_should_end(std::uint64_t generation) const {
    return st.shutting_down || !st.child || st.generation != generation;
  }

  awaitable<void> run_watchdog(std::uint64_t generation) {
    const auto& t = cfg.timings;
    std::uint32_t failures = 0;
    for (;;) {
      // Sleeping first puts the first probe one interval after readiness.
      co_await sleep_for(t.watchdog_interval);
      std::uint16_t port;
      {
        auto g = co_await mutex.lock();
        if (detector_should_end(generation)) co_return;
        port = st.port;
      }
      HttpOutcome r = co_await loopback_request("GET", port, "/livez", t.watchdog_timeout);
      if (r.ok_2xx()) {
        // Any success resets the count, so only consecutive failures lead to a restart: with
        // defaults three misses, about 30 s.
        failures = 0;
        continue;
      }
      ++failures;
      log::warn(log::kBackend, "Watchdog: health check failed ({}/{})", failures,
                t.watchdog_failures);
      if (failures < static_cast<std::uint32_t>(t.watchdog_failures)) continue;
      log::error(log::kBackend, "Watchdog: backend unresponsive, forcing restart");
      {
        auto g = co_await mutex.lock();
        // Checked again because the sleep and probe ran without the lock.
        if (st.generation != generation) co_return;  // a newer start already replaced this backend
        if (st.child) co_await force_kill_process_tree(*st.child);
        st.child.reset();
      }
      co_await handle_backend_crash();
      co_return;
    }
  }

  // Waits for the backend's end (no polling), then reports it unless it was stopped or replaced.
  awaitable<void> run_exit_monitor(std::uint64_t generation, std::shared_ptr<process::Child> child) {
    // Needs no lock while waiting since it owns its own reference to the child.
    process::Exit exit;
    try {
      exit = co_await child->wait();
    } catch (const boost::system::system_error&) {
      co_return;  // the supervisor is going away
    }
    {
      auto g = co_await mutex.lock();
      // A child other than the current one means this exit was already handled by a kill or
      // replaced by a newer start.
      if (detector_should_end(generation) || st.child != child) co_return;
      log::warn(log::kBackend, "Exit monitor: backend exited with status {}", exit_status_text(exit.status));
      st.child.reset();
    }
    co_await handle_backend_crash();
  }

  void emit_backend_crash_log() {
    auto logs = log_dir();
    if (!logs.ok()) return;
    std::string tail = tail_backend_log(logs.path / "backend.log", 50);
    // An empty tail is still sent; a tail starting with '<' is not.
    if (tail.empty() || tail.front() != '<') emit("backend-crash-log", tail);
  }

  awaitable<void> handle_backend_crash() {
    emit_backend_crash_log();
    std::uint32_t count;
    {
      auto g = co_await mutex.lock();
      // Setting restarting under the lock makes a second detector reporting the same crash return
      // here.
      if (st.shutting_down || st.restarting) co_return;
      count = count_crash(st.last_crash, st.crash_count, monotonic_now(), cfg.timings.crash_window);
      st.restarting = true;
    }
    // With give_up_count 4, counts 1 to 3 restart after 1000, 2000 and 4000 ms, and the fourth
    // crash of a chain gives up.
    if (count >= static_cast<std::uint32_t>(cfg.timings.give_up_count)) {
      std::string message;
      {
        auto g = co_await mutex.lock();
        message = fmt::format("Backend crashed {} times in {}s, giving up", st.crash_count,
                              cfg.timings.crash_window.count() / 1000);
        st.restarting = false;
      }
      log::error(log::kBackend, "{}", message);
      emit("backend-crash", message);
      co_return;
    }
    {
      auto g = co_await mutex.lock();
      count = st.crash_count;
    }
    milliseconds delay = restart_delay(count, cfg.timings.backoff_base, cfg.timings.backoff_cap);
    log::info(log::kBackend, "Backend crashed (attempt {}/{}), restarting in {}ms...", count,
              cfg.timings.give_up_count - 1, delay.count());
    co_await sleep_for(delay);
    {
      auto g = co_await mutex.lock();
      // A stop during the back-off ends the restart here.
      if (st.shutting_down) co_return;
    }
    emit("backend-restarting", nullptr);
    {
      auto g = co_await mutex.lock();
      // Cleared before start_backend so a crash of the new backend can be handled again.
      st.restarting = false;
    }
    StartResult r = co_await start_backend();
    if (r.ok) {
      log::info(log::kBackend, "Backend restarted successfully at {}", r.text);
      emit("backend-restart", r.text);
    } else {
      log::error(log::kBackend, "Backend restart failed: {}", r.text);
      emit("backend-crash", "Backend restart failed: " + r.text);
    }
  }

  // ---- stop ---------------------------------------------------------------------------------
  // The caller holds the state lock. Ends the whole process group (the backend and what it
  // started) and waits for the backend's end.
  awaitable<void> force_kill_process_tree(process::Child& child) {
    // An already exited child is not signalled.
    if (child.exited()) co_return;
    pid_t pid = child.pid();
    if (child.signal_group(SIGKILL))
      log::info(log::kBackend, "Process group kill succeeded for pid {}", pid);
    else
      log::warn(log::kBackend, "Process group kill for pid {}: {}", pid, std::strerror(errno));
    // Waiting lets the caller clear st.child knowing the process has ended.
    co_await child.wait();
  }

  awaitable<void> stop_backend() {
    std::uint16_t port;
    {
      auto g = co_await mutex.lock();
      // Set before anything else so detectors and a pending restart stand down.
      st.shutting_down = true;
      st.restarting = false;
      if (!st.child) co_return;
      port = st.port;
      log::info(log::kBackend, "Stopping backend (port={})...", port);
    }
    // Sent without the lock so the request's time-out does not hold up other tasks.
    HttpOutcome r =
        co_await loopback_request("POST", port, "/shutdown", cfg.timings.shutdown_request_timeout);
    // Any status line counts as an acknowledgement, even a non-2xx one.
    if (r.answered)
      log::info(log::kBackend, "Shutdown request sent");
    else
      log::warn(log::kBackend, "HTTP shutdown failed, will force kill");

    // The lock stays held through the graceful wait and any kill, so crash handling cannot
    // interleave.
    auto g = co_await mutex.lock();
    if (st.child) {
      auto ended = co_await st.child->wait_for(cfg.timings.shutdown_wait);
      if (ended) {
        log::info(log::kBackend, "Backend exited with status: {}", exit_status_text(ended->status));
      } else {
        log::warn(log::kBackend, "Backend did not exit gracefully, force killing...");
        co_await force_kill_process_tree(*st.child);
      }
    }
    st.child.reset();
  }

  // Blocks the caller until the task finishes on the supervisor thread and rethrows its exception.
  // Must not be called from that thread, which would wait on itself.
  template <class T>
  T run_blocking_on_io(awaitable<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io, std::move(task), [&p](std::exception_ptr ep, T value) {
      if (ep)
        p.set_exception(ep);
      else
        p.set_value(std::move(value));
    });
    return f.get();
  }
};

Supervisor::Supervisor(SupervisorConfig config, std::shared_ptr<EventSink> sink)
    : impl_(std::make_shared<Impl>(std::move(config), std::move(sink))) {
  // The thread gets a raw pointer; impl_ outlives it because the destructor joins it.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Supervisor::~Supervisor() {
  // Dropping the guard and stopping the context make io.run return even with coroutines still
  // suspended.
  impl_->work.reset();
  impl_->io.stop();
  // After the join nothing runs on the io thread, so st can be read below without the lock.
  if (impl_->thread.joinable()) impl_->thread.join();
  // Dropping the handle does not end the backend; only the stop sequence does.
  if (impl_->st.child) impl_->st.child->detach();
}

void Supervisor::start_backend_task() {
  spawn_logged(impl_->io, "backend-start", impl_->start_backend_task());
}

// done runs on the supervisor thread; before any start the port is 0.
void Supervisor::get_backend_url(std::function<void(std::string)> done) {
  auto impl = impl_.get();
  spawn_logged(
      impl->io, "backend-url",
      [impl, done = std::move(done)]() -> awaitable<void> {
        std::uint16_t port;
        {
          auto g = co_await impl->mutex.lock();
          port = impl->st.port;
        }
        done(base_address(port));
      });
}

void Supervisor::stop_backend_blocking() {
  auto impl = impl_.get();
  // bool stands in for a result because run_blocking_on_io's completion handler takes a value.
  impl->run_blocking_on_io<bool>([impl]() -> awaitable<bool> {
    co_await impl->stop_backend();
    co_return true;
  }());
}

StartResult Supervisor::start_backend_blocking() {
  return impl_->run_blocking_on_io(impl_->start_backend());
}

SupervisorSnapshot Supervisor::snapshot() {
  auto impl = impl_.get();
  return impl->run_blocking_on_io<SupervisorSnapshot>([impl]() -> awaitable<SupervisorSnapshot> {
    auto g = co_await impl->mutex.lock();
    SupervisorSnapshot s;
    s.has_child = impl->st.child != nullptr;
    // pid is -1 when there is no child.
    s.pid = s.has_child ? impl->st.child->pid() : -1;
    s.port = impl->st.port;
    s.crash_count = impl->st.crash_count;
    s.shutting_down = impl->st.shutting_down;
    s.restarting = impl->st.restarting;
    s.generation = impl->st.generation;
    co_return s;
  }());
}

PathResult Supervisor::log_dir() const {
  return impl_->log_dir();
}

}  // namespace velmora::desktop
