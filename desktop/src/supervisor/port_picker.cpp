/*
 * Checks whether a port can be bound right now and picks one for the backend. try_bind opens a
 * throwaway socket on one family's wildcard address, binds it, listens for TCP, can read back a
 * kernel-chosen port, and closes it in every case. A verdict therefore holds only at the moment of
 * the check. port_is_free builds on family_free, and pick_free_port on both.
 */
#include "supervisor/port_picker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace velmora::desktop {
namespace {

// NoFamily means the host lacks the address family; family_free treats it like Ok, so a missing
// IPv6 stack never makes a port busy.
enum class Bind { Ok, Busy, NoFamily };

Bind try_bind(int family, int type, std::uint16_t port, std::uint16_t* assigned = nullptr) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT) ? Bind::NoFamily : Bind::Busy;
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPV6_V6ONLY keeps the IPv6 bind from also claiming IPv4, which is checked by its own bind.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  Bind result = Bind::Ok;
  if (rc != 0) {
    result = (family == AF_INET6 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT))
                 ? Bind::NoFamily
                 : Bind::Busy;
  } else if (type == SOCK_STREAM && ::listen(fd, 1) != 0) {
    result = Bind::Busy;
  } else if (assigned) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    *assigned = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  }
  ::close(fd);
  return result;
}

bool family_free(int family, std::uint16_t port, bool tcp, bool udp) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    if ((type == SOCK_STREAM && !tcp) || (type == SOCK_DGRAM && !udp)) continue;
    Bind b = try_bind(family, type, port);
    if (b == Bind::Busy) return false;
  }
  return true;
}

}  // namespace

bool port_is_free(std::uint16_t port) {
  // Port 0 would let the kernel pick any port, so it would always look free.
  if (port == 0) return false;
  return family_free(AF_INET6, port, true, true) && family_free(AF_INET, port, true, true);
}

std::optional<std::uint16_t> pick_free_port(std::uint16_t low, std::uint16_t high) {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> dist(low, high);
  for (int i = 0; i < 10; ++i) {
    auto p = static_cast<std::uint16_t>(dist(gen));
    if (port_is_free(p)) return p;
  }
  for (int i = 0; i < 10; ++i) {
    std::uint16_t assigned = 0;
    // Port 0 asks the kernel for an IPv4 TCP port; port_is_free then checks UDP and IPv6 too, and
    // a failure just tries again.
    if (try_bind(AF_INET, SOCK_STREAM, 0, &assigned) != Bind::Ok || assigned == 0) continue;
    if (port_is_free(assigned)) return assigned;
  }
  return std::nullopt;
}

}  // namespace velmora::desktop
