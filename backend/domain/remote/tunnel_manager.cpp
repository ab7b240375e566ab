/*
 * Runs the tunnel program as a child process that exposes the local port under a public
 * quick-tunnel address. start finds the program (an explicit path, the PATH, a private folder, or
 * a download checked against a pinned SHA-256), spawns it and waits for read_output to spot the
 * address in its output through a shared OutputState. An AsyncMutex serialises start, stop and the
 * monitor's restarts, and a start that arrives during another joins that attempt. After a start, a
 * background monitor polls the child and restarts it when it dies; stop cancels the monitor before
 * ending the process group.
 */
#include "domain/remote/tunnel_manager.hpp"

#include "core/async/async.hpp"
#include "core/log/log.hpp"
#include "infra/storage/upload_index.hpp"
#include "core/async/background_task.hpp"
#include "common/async_mutex.hpp"
#include "common/child_process.hpp"
#include "infra/http/http_client.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include <sys/utsname.h>
#include <unistd.h>

// The release whose program may be downloaded: one asset and its SHA-256 (a build may pin another).
#ifndef VELMORA_TUNNEL_RELEASE
#define VELMORA_TUNNEL_RELEASE "2026.10.4"
#endif
#ifndef VELMORA_TUNNEL_ASSET
#define VELMORA_TUNNEL_ASSET "cloudflared-linux-amd64"
#endif
#ifndef VELMORA_TUNNEL_SHA256
#define VELMORA_TUNNEL_SHA256 "ae5e8add7884b0531d66bbca4570d1de491ff6da51e4ebe7eb160cdf241d9e42"
#endif

namespace velmora {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The name searched for in each PATH directory and under program_dir.
constexpr std::string_view kProgramName = "cloudflared";
// The host suffix an address must end in for find_tunnel_url to accept it.
constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";
constexpr std::string_view kDownloadPage =
    "https://developers.cloudflare.com/cloudflare-one/connections/connect-networks/downloads/";

std::shared_ptr<spdlog::logger> tunnel_manager_log() { return log::get("tunnel"); }

// Also false for a missing path, since the error code absorbs the failure; access checks execute
// permission for this process.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Only lowercase letters, digits and '-', the characters accepted in a host label here.
bool url_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// What the output reader found.
struct OutputState {
  // Shared between the reader task and wait_for_url; the timer serves as a wake-up signal, since a
  // waiter sets it to its deadline and a cancel ends the wait early.
  explicit OutputState(asio::any_io_executor ex) : signal(ex) {}
  std::optional<std::string> url;
  bool ended = false;
  asio::steady_timer signal;  // cancelled whenever `url` or `ended` changes
};

// A running program together with its output state and the task that reads its output.
struct Child {
  process::Child process;
  std::shared_ptr<OutputState> output;
  std::shared_ptr<BackgroundTask> reader;

  bool alive() { return !process.exited(); }
  // The exit code, or the negative signal number; none while it runs.
  std::optional<int> exit_code() {
    auto e = process.exited();
    if (!e) return std::nullopt;
    return e->code();
  }
};

// A line as it may be logged: the value of any `token=` parameter becomes "***".
std::string mask_tokens(std::string line) {
  // Example: "?a=1&token=xyz&b=2" becomes "?a=1&token=***&b=2"; the next search starts at at + 9,
  // just past the inserted "***", so a mask is never masked again.
  for (std::size_t at = line.find("token="); at != std::string::npos; at = line.find("token=", at + 9)) {
    std::size_t start = at + 6;
    std::size_t end = start;
    while (end < line.size() && line[end] != '&' && line[end] != ' ' && line[end] != '"' && line[end] != '\'') ++end;
    line.replace(start, end - start, "***");
  }
  return line;
}

// Reads the program's output as lines until it ends. The address is kept once; every line is
// logged at debug level and the rest is drained so the program never blocks on a full pipe.
asio::awaitable<void> read_output(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                  std::shared_ptr<OutputState> state) {
  std::string pending;
  std::vector<char> buf(4096);
  auto handle_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    tunnel_manager_log()->debug("cloudflared: {}", mask_tokens(line));
    if (state->url) return;
    if (auto url = find_tunnel_url(line)) {
      state->url = *url;
      state->signal.cancel();
    }
  };
  for (;;) {
    // as_tuple yields the error instead of throwing; bytes read in the same step are handled
    // before the error ends the loop.
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      pending.append(buf.data(), n);
      std::size_t start = 0;
      // Each complete line is handled; the unterminated tail stays in pending for the next read.
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        handle_line(pending.substr(start, nl - start));
      pending.erase(0, start);
      // A line without an end that keeps growing is not worth keeping whole.
      if (pending.size() > 64 * 1024) pending.erase(0, pending.size() - 4096);
    }
    if (ec) break;
  }
  // A last line with no newline is still searched for the address.
  if (!pending.empty()) handle_line(pending);
  // Wakes wait_for_url so it can fail at once instead of waiting out its deadline.
  state->ended = true;
  state->signal.cancel();
}

Child spawn_child(const fs::path& program, std::uint16_t port, asio::any_io_executor loop) {
  std::string prog = program.string();
  process::Spec spec;
  // The program is pointed at the local HTTP port; stderr goes into the stdout pipe so the one
  // reader sees both streams.
  spec.argv = {prog, "tunnel", "--url", "http://127.0.0.1:" + std::to_string(port)};
  spec.stderr_mode = process::Output::to_stdout;
  Child child;
  std::string failure;
  try {
    child.process = process::Child::start(loop, std::move(spec));
  } catch (const process::SpawnError& e) {
    failure = "Failed to start " + prog + ": " + e.what();
  }
  // Thrown outside the catch, with the program path added to the spawn error.
  if (!failure.empty()) throw std::runtime_error(failure);
  child.output = std::make_shared<OutputState>(loop);
  // Named copies: GCC 12 destroys a coroutine parameter made from a temporary twice.
  auto pipe = child.process.stdout_pipe();
  auto output = child.output;
  // The reader runs on the loop in the background with its own shared pointers to the pipe and the
  // output state.
  child.reader = BackgroundTask::spawn(loop, "tunnel-output", read_output(pipe, output));
  return child;
}

// Terminate, wait up to `grace`, then kill; the whole process group either way.
asio::awaitable<void> end_child(Child& child, std::chrono::milliseconds grace) {
  // A child that has already ended goes straight to the group kill.
  if (child.alive()) {
    child.process.signal_group(SIGTERM);
    auto ended = co_await child.process.wait_for(grace);
    if (!ended) {
      child.process.signal_group(SIGKILL);
      co_await child.process.wait();
    }
  }
  // Helpers the program left behind in its group go too.
  child.process.signal_group(SIGKILL);
}

// machine picks the hardware name, otherwise the system name; a failed call gives "unknown", which
// matches no asset and so stops a download.
std::string uname_field(bool machine) {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return machine ? u.machine : u.sysname;
}

}  // namespace

std::string pinned_release() { return VELMORA_TUNNEL_RELEASE; }
// download lowercases options.pinned_sha256 again, so a value set through options may be written
// in either case.
std::string pinned_sha256() { return text::lower(VELMORA_TUNNEL_SHA256); }
std::string pinned_asset() {
  return VELMORA_TUNNEL_ASSET;
}
// An empty pinned release gives an empty base, which makes download refuse.
std::string default_download_base() {
  std::string release = pinned_release();
  if (release.empty()) return {};
  return "https://github.com/cloudflare/cloudflared/releases/download/" + release;
}

// Windows accepts either spelling of 64-bit x86, Linux and macOS only the uname spelling. The
// macOS assets are archives to unpack; any other pair has no asset.
std::optional<TunnelAsset> tunnel_asset_for(std::string_view system, std::string_view machine) {
  bool x64 = machine == "AMD64" || machine == "x86_64";
  if (system == "Windows" && x64) return TunnelAsset{"cloudflared-windows-amd64.exe", false};
  if (system == "Linux" && machine == "x86_64") return TunnelAsset{"cloudflared-linux-amd64", false};
  if (system == "Darwin" && machine == "x86_64") return TunnelAsset{"cloudflared-darwin-amd64.tgz", true};
  if (system == "Darwin" && machine == "arm64") return TunnelAsset{"cloudflared-darwin-arm64.tgz", true};
  return std::nullopt;
}

std::optional<std::string> find_tunnel_url(std::string_view line) {
  constexpr std::string_view kScheme = "https://";
  for (std::size_t at = line.find(kScheme); at != std::string_view::npos;
       at = line.find(kScheme, at + 1)) {
    std::size_t p = at + kScheme.size();
    std::size_t label_end = p;
    while (label_end < line.size() && url_char(line[label_end])) ++label_end;
    // The label must be non-empty and end at a dot; a host with two labels before the domain, such
    // as a.b.trycloudflare.com, then fails the domain check.
    if (label_end == p || label_end >= line.size() || line[label_end] != '.') continue;
    std::string_view label = line.substr(p, label_end - p);
    if (line.substr(label_end + 1, kQuickTunnelDomain.size()) != kQuickTunnelDomain) continue;
    std::size_t end = label_end + 1 + kQuickTunnelDomain.size();
    // The service's own API host shows in error lines; a longer host name is someone else's.
    if (label == "api") continue;
    // A letter, digit, '-' or '.' right after the domain means a longer host, such as one ending
    // in trycloudflare.community, which is skipped.
    if (end < line.size() && (url_char(line[end]) || line[end] == '.')) continue;
    return std::string(line.substr(at, end - at));
  }
  return std::nullopt;
}

// Shared by the manager and its background tasks; enable_shared_from_this lets the monitor keep it
// alive after the manager is gone.
struct TunnelManager::Impl : std::enable_shared_from_this<TunnelManager::Impl> {
  Impl(asio::any_io_executor ex, TunnelOptions o) : loop(std::move(ex)), options(std::move(o)) {}

  asio::any_io_executor loop;
  TunnelOptions options;
  AsyncMutex mutex;  // serialises start, stop and the monitor's restarts
  // The running program, if any; url is its last announced address and is reset only by
  // stop_locked.
  std::optional<Child> child;
  std::optional<std::string> url;

  // A start under way: callers that come meanwhile wait for its outcome instead of their own.
  struct Attempt {
    // Set never to expire, so an async_wait returns only when cancel signals completion.
    explicit Attempt(asio::any_io_executor ex) : signal(ex) {
      signal.expires_at(asio::steady_timer::time_point::max());
    }
    bool done = false;
    std::string url;
    std::string failure;
    asio::steady_timer signal;  // cancelled when it is done
  };
  // Set while a start runs; start clears it only if it still points at that same attempt.
  std::shared_ptr<Attempt> attempt;

  struct Monitor {
    explicit Monitor(asio::any_io_executor ex) : timer(ex) {}
    // Checked after each wait, because cancelling the timer only ends a wait already in progress.
    bool cancelled = false;
    asio::steady_timer timer;
    std::shared_ptr<BackgroundTask> task;
  };
  std::shared_ptr<Monitor> monitor;

  // The task keeps its own pointer to the Monitor, so dropping it here does not end the task; the
  // flag and the cancelled timer make it stop at its next check.
  void cancel_monitor() {
    if (!monitor) return;
    monitor->cancelled = true;
    monitor->timer.cancel();
    monitor.reset();
  }

  // Refuses before any network access unless the asset for this system is exactly the pinned asset
  // and both a checksum and a download base are set.
  asio::awaitable<fs::path> download(const fs::path& target) {
    std::string system = options.system.empty() ? uname_field(false) : options.system;
    std::string machine = options.machine.empty() ? uname_field(true) : options.machine;
    auto asset = tunnel_asset_for(system, machine);
    if (!asset)
      throw std::runtime_error("No cloudflared download available for " + system + "/" + machine +
                               ". Please install cloudflared manually: " + std::string(kDownloadPage));
    std::string expected = text::lower(options.pinned_sha256);
    std::string base = options.download_base;
    // The checksum belongs to one asset: another system's program cannot be verified with it.
    if (expected.empty() || base.empty() || asset->name != options.pinned_asset)
      throw std::runtime_error(
          "This build pins no cloudflared release to download. Please install cloudflared "
          "manually: " + std::string(kDownloadPage));
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The base with its trailing slashes trimmed, so the join never doubles one, then the asset
    // name.
    std::string address = base + "/" + asset->name;
    tunnel_manager_log()->info("Downloading cloudflared from {} ...", address);
    ensure_private_dir(options.program_dir);

    net::OutboundRequest req;
    req.url = address;
    req.follow_redirects = true;
    req.max_body_bytes = 256u * 1024 * 1024;
    req.idle_timeout = std::chrono::seconds(60);
    auto res = co_await net::fetch(req);
    if (res.status != 200)
      throw std::runtime_error("cloudflared download failed: HTTP " + std::to_string(res.status));
    // Nothing unverified is ever written where it could be started.
    if (storage::sha256_hex(res.body) != expected)
      throw std::runtime_error("cloudflared download failed verification: its checksum does not "
                               "match the pinned release; the file was discarded");

    fs::path dir = options.program_dir;
    std::string body = std::move(res.body);
    bool archive = asset->archive;
    // A plain program is written straight to target with mode 0755; an archive goes first to a
    // 0600 temporary file in the same folder.
    fs::path tmp = dir / ".cloudflared-download.tgz";
    // A named job: GCC 12 mishandles a closure built inside the co_await expression.
    auto write = [&] { write_file_atomic(archive ? tmp : target, body, archive ? 0600 : 0755); };
    // File writes run off the event loop.
    co_await run_blocking(write);
    if (archive) {
      process::Spec spec;
      // Extracts only the cloudflared member into program_dir, the folder that target lies in when
      // locate_program calls this.
      spec.argv = {"/bin/tar", "-xzf", tmp.string(), "-C", dir.string(), "cloudflared"};
      process::RunResult result;
      bool started = true;
      try {
        auto unpack = process::run(std::move(spec));
        result = co_await std::move(unpack);
      } catch (const process::SpawnError&) {
        started = false;
      }
      bool unpacked = false;
      auto finish = [&] {
        std::error_code ec;
        fs::remove(tmp, ec);
        // The temporary archive is removed whether or not unpacking worked; success needs tar to
        // start, exit 0 and leave the program in place, which is then made executable.
        unpacked = started && result.exit_code == 0 && fs::exists(target);
        if (unpacked) fs::permissions(target, fs::perms(0755), fs::perm_options::replace);
      };
      co_await run_blocking(finish);
      if (!unpacked) throw std::runtime_error("cloudflared archive could not be unpacked");
    }
    tunnel_manager_log()->info("cloudflared downloaded to {}", target.string());
    co_return target;
  }

  // Order: an explicit program_path, which must work as it is; each directory of search_path or
  // PATH in turn; the copy under program_dir; then a download to that copy's path.
  asio::awaitable<fs::path> locate_program() {
    if (!options.program_path.empty()) {
      fs::path p = options.program_path;
      if (!is_executable_file(p))
        throw std::runtime_error("The tunnel program " + p.string() + " does not exist or cannot be run");
      co_return p;
    }
    std::string search = options.search_path ? *options.search_path
                                             : (std::getenv("PATH") ? std::getenv("PATH") : "");
    std::string_view rest = search;
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Empty entries, as in "/usr/bin::/opt/bin", are skipped instead of being taken as the
      // current directory.
      if (!dir.empty()) {
        fs::path candidate = fs::path(std::string(dir)) / std::string(kProgramName);
        if (is_executable_file(candidate)) co_return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    fs::path local = options.program_dir / std::string(kProgramName);
    if (is_executable_file(local)) co_return local;
    co_return co_await download(local);
  }

  asio::awaitable<std::string> wait_for_url(Child& c) {
    auto deadline = std::chrono::steady_clock::now() + options.url_timeout;
    auto& out = *c.output;
    // Loops because the timer wait returns both on the reader's cancel and at the deadline, so the
    // state is checked after every wake. An address found before the program ended wins.
    while (!out.url && !out.ended) {
      // The timeout message gives seconds: 15000 ms reads as 15 s.
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error(fmt::format("cloudflared did not provide a tunnel URL within {:g} s (timed out)",
                                             options.url_timeout.count() / 1000.0));
      // Re-armed on each pass; a cancel from the reader ends this wait early.
      out.signal.expires_at(deadline);
      co_await out.signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!out.url) throw std::runtime_error("cloudflared exited without providing a tunnel URL");
    co_return *out.url;
  }

  // Called with the lock held.
  asio::awaitable<std::string> start_locked(bool from_monitor) {
    // A user start replaces the monitor after success, while a restart from the monitor keeps the
    // monitor that called it.
    if (!from_monitor) cancel_monitor();
    if (child) {
      // Any old program is ended before a new one is located and started.
      co_await end_child(*child, options.stop_grace);
      child.reset();
    }
    fs::path program = co_await locate_program();
    tunnel_manager_log()->info("Starting cloudflared tunnel on port {}...", options.port);
    child = spawn_child(program, options.port, loop);
    std::string found;
    std::string failure;
    try {
      found = co_await wait_for_url(*child);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      // A child that gave no address is of no use: it goes, and no monitor watches it.
      co_await end_child(*child, options.stop_grace);
      child.reset();
      throw std::runtime_error(failure);
    }
    url = found;
    tunnel_manager_log()->info("Cloudflare tunnel active: {}", found);
    if (!from_monitor) start_monitor();
    co_return found;
  }

  void start_monitor() {
    monitor = std::make_shared<Monitor>(loop);
    // Named copies: GCC 12 destroys a coroutine parameter made from a temporary twice.
    auto self = shared_from_this();
    auto watched = monitor;
    monitor->task = BackgroundTask::spawn(loop, "tunnel-monitor", monitor_loop(self, watched));
  }

  // Takes the lock before touching the child, so a restart never interleaves with start or stop. A
  // failed restart ends the loop and clears the monitor only if it is still this one, so no
  // further restarts follow.
  static asio::awaitable<void> monitor_loop(std::shared_ptr<Impl> self, std::shared_ptr<Monitor> m) {
    while (!m->cancelled) {
      m->timer.expires_after(self->options.monitor_interval);
      co_await m->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (m->cancelled) break;
      auto guard = co_await self->mutex.lock();
      // stop may have cancelled the monitor while this task waited for the lock.
      if (m->cancelled) break;
      // With no child or a live child there is nothing to restart.
      if (!self->child || self->child->alive()) continue;
      tunnel_manager_log()->warn("cloudflared process died (exit code {}), restarting...",
                     self->child->exit_code().value_or(-1));
      std::string failure;
      try {
        co_await self->start_locked(true);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        tunnel_manager_log()->error("Failed to restart tunnel: {}", failure);
        if (self->monitor == m) self->monitor.reset();
        break;
      }
    }
  }

  asio::awaitable<void> stop_locked() {
    if (child) {
      co_await end_child(*child, options.stop_grace);
      child.reset();
      tunnel_manager_log()->info("Cloudflare tunnel stopped");
    }
    // The address is cleared even when no program was running.
    url.reset();
  }
};

// Options left empty take the build's pinned release values before Impl is made.
std::shared_ptr<TunnelManager> TunnelManager::create(asio::any_io_executor ex, TunnelOptions options) {
  if (options.pinned_sha256.empty()) options.pinned_sha256 = pinned_sha256();
  if (options.pinned_asset.empty()) options.pinned_asset = pinned_asset();
  if (options.download_base.empty()) options.download_base = default_download_base();
  return std::shared_ptr<TunnelManager>(
      new TunnelManager(std::make_shared<Impl>(std::move(ex), std::move(options))));
}

TunnelManager::TunnelManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A destructor cannot wait, so the group is killed at once, without the grace period that stop
// uses.
TunnelManager::~TunnelManager() {
  impl_->cancel_monitor();
  // A manager that goes without stop() leaves no program running.
  if (impl_->child) impl_->child->process.signal_group(SIGKILL);
}

// The last address; it stays set after the program dies until a restart or stop replaces it.
std::optional<std::string> TunnelManager::tunnel_url() const { return impl_->url; }

// False once the program has exited, even before the monitor restarts it.
bool TunnelManager::is_running() { return impl_->child && impl_->child->alive(); }

std::optional<int> TunnelManager::child_pid() const {
  if (!impl_->child) return std::nullopt;
  return impl_->child->process.pid();
}

bool TunnelManager::monitoring() const { return impl_->monitor != nullptr; }

// Holds its own Impl pointer across suspensions. A call made while another start is under way
// waits for that attempt and returns its address or rethrows its failure, without starting another
// program.
asio::awaitable<std::string> TunnelManager::start() {
  auto impl = impl_;
  if (auto running = impl->attempt) {
    while (!running->done) co_await running->signal.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!running->failure.empty()) throw std::runtime_error(running->failure);
    co_return running->url;
  }
  auto mine = std::make_shared<Impl::Attempt>(impl->loop);
  // Published before the lock is awaited, so starts that arrive while this one waits behind stop
  // or the monitor join it.
  impl->attempt = mine;
  std::string found;
  std::string failure;
  try {
    auto guard = co_await impl->mutex.lock();
    // A tunnel that is up is the answer; otherwise a new one.
    if (impl->child && impl->child->alive() && impl->url)
      found = *impl->url;
    else
      found = co_await impl->start_locked(false);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The result is stored before the cancel wakes the joiners, which read it once their wait
  // returns.
  mine->done = true;
  mine->url = found;
  mine->failure = failure;
  mine->signal.cancel();
  // Cleared only if no later start has replaced it.
  if (impl->attempt == mine) impl->attempt.reset();
  if (!failure.empty()) throw std::runtime_error(failure);
  co_return found;
}

asio::awaitable<void> TunnelManager::stop() {
  auto impl = impl_;
  // Cancelled before the lock is awaited, so a monitor queued for the lock sees the flag and quits
  // without restarting.
  impl->cancel_monitor();
  auto guard = co_await impl->mutex.lock();
  co_await impl->stop_locked();
}

}  // namespace velmora
