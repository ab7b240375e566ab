/*
 * Starts the backend child and reports how it ended. spawn_in_new_group creates two pipes, has
 * posix_spawn redirect the child's streams onto their write ends, and hands the parent the read
 * ends together with the pid. ChildProcess then tracks that pid: try_wait polls it without
 * blocking, kill_and_reap ends it. Both set reaped_, so the pid is never waited for twice.
 */
#include "backend/child_process.hpp"

#include "common/spawn_attrs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmora::desktop {

SpawnedChild spawn_in_new_group(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& extra_env, std::string& error) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends from leaking into any program this process starts; the dup2
  // actions give the child descriptors 1 and 2 without that flag.
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return {};
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The file actions run in the child in this order, before the program starts.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  OwnGroupSpawnAttrs attr;
  // argv[0] is the program path itself.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv = c_string_array(argv_s);
  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) env_s.emplace_back(*e);
  // The extra variables come after the inherited environment.
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp = c_string_array(env_s);

  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and does not search PATH.
  int rc = posix_spawn(&pid, program.c_str(), &fa, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write ends, so reads on the pipes see end of file once every holder in
  // the child's tree has closed them.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    error = std::strerror(rc);
    close(out[0]);
    close(err[0]);
    return {};
  }
  // On every failure path above, the default SpawnedChild (pid -1) is returned and all descriptors
  // opened here are closed.
  return {pid, out[0], err[0]};
}

std::string exit_status_text(int st) {
  if (WIFEXITED(st)) {
    unsigned code = static_cast<unsigned>(WEXITSTATUS(st));
    return fmt::format("exit code: {}", code);
  }
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    // sigabbrev_np gives the name without "SIG", or null for an unknown number; e.g. signal 9
    // gives "signal: 9 (SIGKILL)".
    const char* name = sigabbrev_np(sig);
    return name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
  }
  // Any status that is neither an exit nor a termination by signal is shown in hexadecimal.
  return fmt::format("status: {:#x}", static_cast<unsigned>(st));
}

bool ChildProcess::try_wait(std::optional<std::string>& ended, std::string& error) {
  ended.reset();
  if (reaped_) {
    ended = "exit code: 0";
    return true;
  }
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  // WNOHANG returns 0 while the child still runs: success with `ended` left empty.
  if (r == 0) return true;
  if (r < 0) {
    error = std::strerror(errno);
    // ECHILD means there is nothing left to wait for, so the child is treated as reaped from then
    // on.
    if (errno == ECHILD) reaped_ = true;
    return false;
  }
  reaped_ = true;
  ended = exit_status_text(st);
  return true;
}

void ChildProcess::kill_and_reap() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  // Only an interrupted wait is retried; any other error ends the loop, and the child is marked
  // reaped either way.
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace velmora::desktop
