// The server under pressure, against the real backend: more connections than descriptors, and
// a client that trickles a request body.
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBoundary = "----velmoraLimitsTest";

std::string multipart(const std::string& name, const std::string& data) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

// CPU time (user + system) of a process so far, in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ServerLimits, DescriptorExhaustionNeitherSpinsNorStopsOpenConnections) {
  fixtures::TempDir dir;
  fs::path wrapper = dir.path() / "limited-backend";
  fixtures::write_file(wrapper, std::string("#!/bin/sh\nulimit -n 128\nexec '") + VELMORA_BACKEND_BIN + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  fixtures::BackendOptions o;
  o.program = wrapper;
  fixtures::BackendProcess backend(o);

  fixtures::RawConnection kept(backend.port());
  const std::string livez = "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(kept.send(livez));
  ASSERT_EQ(kept.read_response().status, 200);

  std::vector<int> flood;
  for (int i = 0; i < 300; ++i)
    if (int fd = connect_loopback(backend.port()); fd >= 0) flood.push_back(fd);
  ASSERT_GE(flood.size(), 200u);

  // While the descriptors are used up, the accept loop waits instead of retrying at once.
  long long before = cpu_ticks(backend.pid());
  std::this_thread::sleep_for(2s);
  long long spent = cpu_ticks(backend.pid()) - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK)) << "ticks over two seconds: " << spent;

  ASSERT_TRUE(kept.send(livez));
  EXPECT_EQ(kept.read_response(10s).status, 200);

  for (int fd : flood) ::close(fd);
  bool answered = false;
  for (int i = 0; i < 300 && !answered; ++i) {
    try {
      answered = backend.client().request("GET", "/livez", {}, {}, 2s).status == 200;
    } catch (const std::exception&) {
    }
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(backend.running());
}


TEST(ServerLimits, ATricklingBodyLosesTheConnection) {
  fixtures::BackendProcess backend;
  fixtures::RawConnection conn(backend.port());
  std::string body = multipart("slow.txt", std::string(1024 * 1024, 'x'));
  std::string head = "POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                     kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_TRUE(conn.send(head + body.substr(0, 200)));
  // One byte every half second: the server ends the connection long before the body is done.
  bool closed = false;
  for (std::size_t at = 200; at < body.size() && !closed; ++at) {
    if (!conn.send(body.substr(at, 1), 5s)) break;
    closed = conn.wait_closed(500ms);
    if (at > 200 + 240) break;  // two minutes of trickling
  }
  EXPECT_TRUE(closed || conn.wait_closed(5s)) << "the server kept reading a trickle";
  EXPECT_TRUE(backend.running());
  EXPECT_EQ(backend.client().get("/livez").status, 200);
}

}  // namespace
}  // namespace velmora
