// Single instance with hand-over: the first instance listens on a Unix socket in the
// user's runtime folder; a later launch sends it {"args": [...], "cwd": "..."} and ends.
// Only a peer of the same user is accepted.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::desktop {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  explicit SingleInstance(std::filesystem::path socket_path);
  ~SingleInstance();
  // True when a running instance took this launch's arguments.
  bool hand_over(const HandOver& launch);
  // Becomes the running instance; false when the socket cannot be created.
  bool listen();
  int listen_fd() const { return fd_; }
  // Accepts one pending connection and reads its hand-over; none for a foreign peer or
  // a malformed message.
  std::optional<HandOver> accept_one();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace velmora::desktop
