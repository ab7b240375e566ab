/*
 * A launch calls hand_over first; if nobody answers, it calls listen, watches listen_fd and calls
 * accept_one whenever that is readable. A message is one JSON line answered by a single byte. Only
 * the instance that listened removes the socket file on destruction.
 */
#include "lib/core/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

namespace velmora::desktop {
namespace {

bool fill_address(const std::filesystem::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::string s = p.string();
  // The path must leave room for the terminating zero that memset already put in sun_path.
  if (s.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, s.c_str(), s.size());
  return true;
}

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path socket_path) : path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

bool SingleInstance::hand_over(const HandOver& launch) {
  sockaddr_un a;
  if (!fill_address(path_, a)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A failed connect means no running instance; false tells the caller to become one.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  nlohmann::json msg = {{"args", launch.args}, {"cwd", launch.cwd}};
  bool ok = write_all(fd, msg.dump() + "\n");
  // Wait for the running instance's acknowledgement so the hand-over is complete.
  char ack = 0;
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most five seconds for the one-byte acknowledgement; a silent peer counts as not
    // taken.
    ok = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &ack, 1, 0) == 1;
  }
  ::close(fd);
  return ok;
}

bool SingleInstance::listen() {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  ::chmod(path_.parent_path().c_str(), 0700);
  sockaddr_un a;
  if (!fill_address(path_, a)) return false;
  // Nobody answered on the socket, so a file left there is stale.
  ::unlink(path_.c_str());
  // Non-blocking, so accept_one returns none instead of waiting when nothing is pending.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  // The umask makes bind create the socket file owner-only; it is restored at once because it is
  // process-wide.
  mode_t old = ::umask(0077);
  int rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (rc != 0 || ::listen(fd_, 8) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

std::optional<HandOver> SingleInstance::accept_one() {
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies the peer's credentials; another user's connection is closed unread.
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(c);
    return std::nullopt;
  }
  std::string data;
  char buf[4096];
  for (;;) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Reading stops at a newline, past 1 MiB, after two silent seconds or at end of stream; a
    // truncated message then fails to parse below.
    if (data.find('\n') != std::string::npos || data.size() > (1 << 20)) break;
  }
  std::optional<HandOver> out;
  // Without exceptions, bad input parses to a discarded value, which is not an object and so gives
  // none.
  auto doc = nlohmann::json::parse(data, nullptr, false);
  if (doc.is_object() && doc.contains("args") && doc["args"].is_array()) {
    HandOver h;
    for (auto& a : doc["args"])
      if (a.is_string()) h.args.push_back(a.get<std::string>());
    if (doc.contains("cwd") && doc["cwd"].is_string()) h.cwd = doc["cwd"];
    out = std::move(h);
    // Only a well-formed message is acknowledged, so the sender's hand_over returns false
    // otherwise.
    write_all(c, "1");
  }
  ::close(c);
  return out;
}

}  // namespace velmora::desktop
