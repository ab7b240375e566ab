// Helpers shared by the desktop tests: temporary folders and a scripted loopback HTTP server.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace velmora::desktop::testing {

// A random number in the name keeps parallel or repeated runs from sharing a folder;
// create_directories does not fail when the folder already exists.
inline std::filesystem::path make_temp_dir(const std::string& tag) {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() /
           ("velmora-desktop-" + tag + "-" + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

// Opened in binary mode so line endings stay as written; a file that cannot be opened gives an
// empty string, which the polling checks treat as not there yet.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `cond` every 20 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // After the deadline the condition is checked once more, so one that became true during the last
  // sleep still counts.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Answers every request with a fixed status and body; counts requests.
class ScriptedHttpServer {
 public:
  // The address is value-initialised, so its port is 0 and the kernel picks a free loopback port,
  // which getsockname reads back; the thread starts only after port_ is set.
  ScriptedHttpServer(int status, std::string body, std::string extra_headers = "")
      : status_(status), body_(std::move(body)), extra_(std::move(extra_headers)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is set first, and shutdown wakes the blocked accept, so the loop sees the flag and join
  // can return.
  ~ScriptedHttpServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }
  std::string url(const std::string& path = "/file.pdf") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Each connection gets one recv and one reply, with no parsing of the request, so any bytes
  // received count as one request; a failed accept just loops back to check stop_.
  void loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0) {
        ++requests_;
        // extra_ is placed right after the fixed headers, so each extra header must end with its
        // own \r\n.
        std::string resp = "HTTP/1.1 " + std::to_string(status_) +
                           " X\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n" + extra_ + "\r\n" + body_;
        send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  int status_;
  std::string body_;
  std::string extra_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmora::desktop::testing
