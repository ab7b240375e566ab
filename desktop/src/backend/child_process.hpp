// The backend child: started as the leader of its own process group with standard input
// from /dev/null and both output streams piped; ended as a whole group.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::desktop {

struct SpawnedChild {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Fails with the operating system's error text.
SpawnedChild spawn_in_new_group(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& extra_env, std::string& error);

// "exit code: N" (hexadecimal with 0x when the high bit is set), or "signal: N (NAME)".
std::string exit_status_text(int wait_status);

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // Without waiting: the status text once ended, none while running; false on an OS error.
  bool try_wait(std::optional<std::string>& ended, std::string& error);
  // Signals the process itself and reaps it; failures are ignored.
  void kill_and_reap();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace velmora::desktop
