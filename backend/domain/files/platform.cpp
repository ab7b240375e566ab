#include "domain/files/platform.hpp"

#include "common/spawn_attrs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::platform {
namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Spawned spawn(const std::vector<std::string>& argv, bool capture) {
  if (argv.empty()) throw std::runtime_error("no program");
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (capture && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0))
    throw std::runtime_error(std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // The backend's sockets must not live on in a program that outlasts it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  OwnGroupSpawnAttrs attr;
  std::vector<std::string> arg_copy = argv;
  std::vector<char*> args = c_string_array(arg_copy);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (capture) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
  }
  if (rc != 0) {
    if (capture) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
    }
    throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
  }
  return {pid, out_pipe[0], err_pipe[0]};
}

}  // namespace

std::vector<std::string> file_dialog_command(bool multiple, const std::string& title) {
  std::vector<std::string> argv{"zenity", "--file-selection", "--title=" + title};
  if (multiple) {
    argv.push_back("--multiple");
    argv.push_back("--separator=|");
  }
  return argv;
}

std::vector<std::string> folder_dialog_command(const std::string& title) {
  return {"zenity", "--file-selection", "--directory", "--title=" + title};
}

std::vector<std::string> parse_file_dialog_output(const std::string& output) {
  std::vector<std::string> out;
  std::string text = trim(output);
  std::size_t start = 0;
  while (start <= text.size()) {
    auto bar = text.find('|', start);
    if (bar == std::string::npos) bar = text.size();
    std::string piece = text.substr(start, bar - start);
    if (!piece.empty()) out.push_back(piece);
    start = bar + 1;
  }
  return out;
}

std::optional<std::string> parse_folder_dialog_output(const std::string& output) {
  std::string text = trim(output);
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::string> open_command(const std::string& path) { return {"xdg-open", path}; }

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Spawned child = spawn(argv, true);
  CapturedRun result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open = 2;
  bool timed_out = false;
  char buf[8192];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (timed_out) ::kill(-child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) throw std::runtime_error(argv[0] + " timed out");
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

void start_detached(const std::vector<std::string>& argv) {
  Spawned child = spawn(argv, false);
  // Reaped in the background so that no zombie is left behind.
  std::thread([pid = child.pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace velmora::platform
