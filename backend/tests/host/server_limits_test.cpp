// The server under pressure, against the real backend: more connections than descriptors, and
// a client that trickles a request body.
#include "fixtures/backend_process.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/files.hpp"
#include "fixtures/syscall_trace.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBoundary = "----velmoraLimitsTest";

std::string multipart(const std::string& name, const std::string& data) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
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
  fixtures::SyscallTrace trace(dir.path(), "accept,accept4", "ulimit -n 128");
  fixtures::BackendOptions o;
  o.program = trace.program();
  fixtures::BackendProcess backend(o);

  fixtures::RawConnection kept(backend.port());
  const std::string livez = "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(kept.send(livez));
  ASSERT_EQ(kept.read_response().status, 200);

  std::vector<int> flood;
  for (int i = 0; i < 300; ++i)
    if (int fd = connect_loopback(backend.port()); fd >= 0) flood.push_back(fd);
  ASSERT_GE(flood.size(), 200u);

  // While the descriptors are used up, the accept loop waits between attempts instead of
  // retrying at once: failed accepts lie at least its first pause (10 ms) apart.
  std::vector<fixtures::SyscallRecord> failed;
  ASSERT_TRUE(fixtures::eventually([&] {
    failed.clear();
    for (auto& c : trace.calls())
      if (c.failed() && c.line.find("EMFILE") != std::string::npos) failed.push_back(c);
    return failed.size() >= 6;
  })) << failed.size();
  for (std::size_t i = 1; i < failed.size(); ++i)
    EXPECT_GE(failed[i].time - failed[i - 1].time, 0.010) << failed[i - 1].line << "\n" << failed[i].line;

  ASSERT_TRUE(kept.send(livez));
  EXPECT_EQ(kept.read_response(10s).status, 200);

  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(fixtures::eventually([&] {
    try {
      return backend.client().request("GET", "/livez", {}, {}, 2s).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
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
