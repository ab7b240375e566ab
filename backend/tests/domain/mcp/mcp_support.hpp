// Real MCP servers for the tests: the npm reference servers (installed by the bootstrap from the
// lock file beside these tests) and a misbehaving stdio server, started as child processes.
#pragma once
#include "fixtures/backend_process.hpp"
#include "fixtures/eventually.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::testing::mcp {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace asio = boost::asio;

// One event loop for the whole test program: connections live on the loop they were opened on.
inline asio::io_context& loop() {
  static asio::io_context io;
  return io;
}

// Runs the coroutine on that loop until it has finished (the connections' own work goes on).
template <class T>
T run_on(asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(loop(), std::move(aw), asio::use_future);
  loop().restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop().run_one();
  return fut.get();
}

inline fs::path servers_dir() { return fs::path(VELMORA_SOURCE_DIR) / "backend/tests/domain/mcp/servers/node_modules"; }
inline std::string everything_js() {
  return (servers_dir() / "@modelcontextprotocol/server-everything/dist/index.js").string();
}
inline std::string filesystem_js() {
  return (servers_dir() / "@modelcontextprotocol/server-filesystem/dist/index.js").string();
}
inline std::string oauth_example_js() {
  return (servers_dir() / "@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js").string();
}
inline std::string misbehaving_py() {
  return (fs::path(VELMORA_SOURCE_DIR) / "backend/tests/domain/mcp/misbehaving_server.py").string();
}

inline std::shared_ptr<json> local_config(std::vector<std::string> command) {
  return std::make_shared<json>(json{{"type", "local"}, {"command", std::move(command)}});
}
inline std::shared_ptr<json> remote_config(const std::string& url) {
  return std::make_shared<json>(json{{"type", "remote"}, {"url", url}});
}

// A data-folder preparation writing connectors.json with custom connectors {id: url}, all
// enabled.
inline std::function<void(const fs::path&)> connectors(std::vector<std::pair<std::string, std::string>> servers) {
  return [servers](const fs::path& data_dir) {
    json state = {{"enabled", json::array()}, {"custom", json::array()}};
    for (const auto& [id, address] : servers) {
      state["enabled"].push_back(id);
      state["custom"].push_back({{"id", id}, {"name", id}, {"url", address}});
    }
    fs::create_directories(data_dir / ".velmora");
    std::ofstream(data_dir / ".velmora" / "connectors.json") << state.dump(2);
  };
}

inline bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A loopback port whose connections are accepted (by the kernel) and never answered.
class SilentSocket {
 public:
  SilentSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on a loopback port");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentSocket() { ::close(fd_); }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A program in its own process group, ended with the group when the object goes away.
class ChildServer {
 public:
  ChildServer(std::vector<std::string> argv, std::map<std::string, std::string> env,
              std::uint16_t wait_port = 0)
      : port_(wait_port) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string s(*e);
      if (!env.count(s.substr(0, s.find('=')))) envs.push_back(s);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    if (wait_port) {
      bool listening = fixtures::eventually([&] {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) throw std::runtime_error("server exited: " + argv[0]);
        return port_open(wait_port);
      });
      if (!listening) throw std::runtime_error("server not listening");
    }
  }
  ~ChildServer() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_;
};

// The everything server over HTTP ("streamableHttp" at /mcp, "sse" at /sse).
inline std::unique_ptr<ChildServer> start_everything(const std::string& mode, std::uint16_t port = 0) {
  if (!port) port = fixtures::free_port();
  return std::make_unique<ChildServer>(std::vector<std::string>{"node", everything_js(), mode},
                                       std::map<std::string, std::string>{{"PORT", std::to_string(port)}},
                                       port);
}

inline std::string url(std::uint16_t port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Process ids of running processes whose command line contains `needle`.
inline std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(needle) != std::string::npos && std::stoi(name) != ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace velmora::testing::mcp
