// Desktop start: how long after the spawn the shell's supervisor reports the backend ready,
// against when that backend itself first answers /livez (a 0.2 ms poll of a second start of the
// same program), both medians over the same run's starts.
#include "supervisor/port_picker.hpp"
#include "supervisor/supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn, so the hand-started backend inherits this process's environment.
extern char** environ;

using namespace velmora;
using namespace velmora::desktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The number of starts of each kind, so each median is taken over ten samples.
constexpr int kStarts = 10;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this takes the upper of the two middle values: for ten sorted samples it
  // returns v[5], the sixth smallest.
  return v[v.size() / 2];
}

// One request on a fresh loopback connection; the status, or 0 when nothing answered.
int request(std::uint16_t port, const std::string& method, const std::string& path) {
  // SOCK_CLOEXEC keeps this socket from being inherited by a backend spawned while it is open.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A two-second receive timeout bounds a backend that accepts but never answers; recv then fails
  // and the status stays 0.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int status = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than a SIGPIPE that
    // would end the benchmark.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      // For "HTTP/1.1 200 OK", atoi reads "200 OK" and yields 200; needing 12 bytes makes sure the
      // three status digits arrived.
      if (n >= 12 && std::string(buf, 9) == "HTTP/1.1 ") status = std::atoi(buf + 9);
    }
  }
  close(fd);
  return status;
}

fs::path backend_program() {
  // Two parent_path calls step from the benchmark executable up past its own directory, then into
  // backend/velmora-backend.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "backend" / "velmora-backend";
}

// The backend's own readiness: spawned by hand, /livez polled every 0.2 ms.
double own_ready_ms(const fs::path& program, const fs::path& root, int i) {
  auto port = pick_free_port(15000, 24999);
  // With no free port in the range, this start contributes 0 ms, and that zero still enters the
  // median.
  if (!port) return 0;
  fs::path data = root / ("own-" + std::to_string(i));
  fs::create_directories(data);
  std::string port_text = std::to_string(*port), data_text = data.string(), prog = program.string();
  std::vector<char*> argv = {prog.data(), const_cast<char*>("--port"), port_text.data(),
                             const_cast<char*>("--data-dir"), data_text.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The backend's stdout and stderr go to /dev/null, so its output does not mix with the printed
  // result.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The clock starts before posix_spawn, so the spawn itself is counted.
  auto t0 = Clock::now();
  if (posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ) != 0) return 0;
  posix_spawn_file_actions_destroy(&actions);
  double ready = 0;
  // Polls for at most 30 s; if /livez never returns 200, ready stays 0.
  while (ms_since(t0) < 30000) {
    if (request(*port, "GET", "/livez") == 200) {
      ready = ms_since(t0);
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  // Asks for a clean exit, then allows up to 200 × 50 ms = 10 s before SIGKILL; the blocking
  // waitpid reaps the child.
  request(*port, "POST", "/shutdown");
  int status = 0;
  for (int k = 0; k < 200 && waitpid(pid, &status, WNOHANG) == 0; ++k) std::this_thread::sleep_for(50ms);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return ready;
}

// Discards every supervisor event, so a start needs no window or listener.
struct NoSink : EventSink {
  void emit(const std::string&, const nlohmann::json&) override {}
  void show_main_window() override {}
};

// The supervisor's start with its production timings: spawn to "ready".
double shell_ready_ms(const fs::path& program, const fs::path& root, int i) {
  fs::path home = root / ("shell-" + std::to_string(i));
  // Each start gets its own HOME and XDG directories under root, and the backend path is passed
  // through the environment.
  std::map<std::string, std::string> env = {{"HOME", home.string()},
                                            {"XDG_DATA_HOME", (home / "share").string()},
                                            {"XDG_STATE_HOME", (home / "state").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"VELMORA_BACKEND_PATH", program.string()}};
  SupervisorConfig cfg;
  cfg.app_id = "com.velmora.bench";
  cfg.app_version = "0.0.1";
  // The env callback answers only from this map; any other variable reads as unset.
  cfg.env = [env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Supervisor sup(cfg, std::make_shared<NoSink>());
  auto t0 = Clock::now();
  StartResult r = sup.start_backend_blocking();
  // Only start_backend_blocking is timed; the stop that follows is outside the measurement.
  double ms = ms_since(t0);
  sup.stop_backend_blocking();
  return r.ok ? ms : 0;
}

}  // namespace

int main() {
  const fs::path program = backend_program();
  const fs::path root = fs::temp_directory_path() / ("velmora-bench-start-" + std::to_string(getpid()));
  std::vector<double> own, shell;
  // Own and shell starts alternate, so both kinds are sampled across the same stretch of the run.
  for (int i = 0; i < kStarts; ++i) {
    own.push_back(own_ready_ms(program, root, i));
    shell.push_back(shell_ready_ms(program, root, i));
  }
  fs::remove_all(root);
  double o = median(own), s = median(shell);
  std::printf("desktop start: backend answers /livez %.1f ms after its spawn | the shell reports it ready after "
              "%.1f ms | seen %.1f ms after readiness (reach <= 50 ms), ratio %.2f, medians of %d starts\n",
              o, s, s - o, o > 0 ? s / o : 0.0, kStarts);
  return 0;
}
