// A local MCP server: a child process in its own process group, one JSON message per line on
// its standard input and output; its standard error goes to the log line by line.
#include "domain/mcp/transport.hpp"

#include "common/spawn_attrs.hpp"
#include "common/spawn_logged.hpp"

#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::mcp {
namespace {

using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t kStderrLineLimit = 2000;
constexpr int kGarbageLinesLogged = 3;
constexpr auto kExitGrace = std::chrono::milliseconds(1000);

std::shared_ptr<spdlog::logger> logger() { return log::get("mcp"); }

std::vector<std::string> merged_environment(
    const std::optional<std::map<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (extra && extra->count(name)) continue;
    env.push_back(std::move(entry));
  }
  if (extra)
    for (const auto& [k, v] : *extra) env.push_back(k + "=" + v);
  return env;
}

// The program as posix_spawn needs it: names without a slash are looked up on the child's PATH.
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

void ignore_sigpipe_once() {
  // Writing to a server that has exited must fail with EPIPE, not end the backend.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

class StdioTransport : public Transport, public std::enable_shared_from_this<StdioTransport> {
 public:
  explicit StdioTransport(StdioParams p) : params_(std::move(p)) {}

  ~StdioTransport() override {
    if (pgid_ > 0) ::kill(-pgid_, SIGKILL);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  asio::awaitable<void> open(Clock::time_point) override {
    if (params_.argv.empty()) throw std::runtime_error("No program given");
    ignore_sigpipe_once();
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> env = merged_environment(params_.environment);
    const std::string& program = params_.argv.front();
    auto resolved = resolve_program(program, env);
    if (!resolved) throw std::runtime_error("Cannot start '" + program + "': program not found");

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error(std::strerror(errno));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      throw std::runtime_error(std::strerror(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Own process group, so that closing ends the whole tree (npx and its node child alike).
    OwnGroupSpawnAttrs attr;
    std::vector<char*> envp = c_string_array(env);
    std::vector<std::string> args = params_.argv;
    std::vector<char*> argv = c_string_array(args);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, resolved->c_str(), &actions, attr.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("Cannot start '" + program + "': " + std::strerror(rc));
    }
    pid_ = pgid_ = pid;
    stdin_ = std::make_unique<Descriptor>(ex, in[1]);
    stdout_ = std::make_unique<Descriptor>(ex, out[0]);
    stderr_ = std::make_unique<Descriptor>(ex, err[0]);
    auto self = shared_from_this();
    spawn_logged(ex, "mcp-stdio-stdout", read_stdout(self));
    spawn_logged(ex, "mcp-stdio-stderr", read_stderr(self));
    co_return;
  }

  asio::awaitable<void> send(const nlohmann::json& message) override {
    if (closing_ || !stdin_) throw std::runtime_error(closed_reason_.empty() ? "Connection closed" : closed_reason_);
    queue_.push_back(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    if (!writing_) {
      writing_ = true;
      auto self = shared_from_this();
      auto ex = co_await asio::this_coro::executor;
      spawn_logged(ex, "mcp-stdio-stdin", write_queue(self));
    }
    co_return;
  }

  asio::awaitable<void> close() override {
    if (closing_) co_return;
    closing_ = true;
    queue_.clear();
    boost::system::error_code ec;
    if (stdin_) stdin_->close(ec);
    // The group outlives its leader when grandchildren linger: it is ended either way.
    if (pgid_ > 0) ::kill(-pgid_, SIGTERM);
    if (pid_ > 0) co_await wait_exit(kExitGrace);
    if (pgid_ > 0) ::kill(-pgid_, SIGKILL);
    if (pid_ > 0) co_await wait_exit(kExitGrace);
    pgid_ = 0;
    if (stdout_) stdout_->close(ec);
    if (stderr_) stderr_->close(ec);
    report_closed("Connection closed");
  }

 private:
  // Reaps the child once it has ended, waiting up to `limit`; pid_ is 0 afterwards.
  asio::awaitable<void> wait_exit(std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto until = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        exit_status_ = status;
        pid_ = 0;
        break;
      }
      if (Clock::now() >= until) break;
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  static asio::awaitable<void> write_queue(std::shared_ptr<StdioTransport> self) {
    while (!self->queue_.empty() && !self->closing_) {
      std::string line = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto [ec, n] = co_await asio::async_write(*self->stdin_, asio::buffer(line),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->queue_.clear();
        break;
      }
    }
    self->writing_ = false;
  }

  static asio::awaitable<void> read_stdout(std::shared_ptr<StdioTransport> self) {
    std::string line;
    std::vector<char> buf(64 * 1024);
    std::string failure;
    int garbage = 0;
    for (;;) {
      auto [ec, n] = co_await self->stdout_->async_read_some(asio::buffer(buf),
                                                             asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::size_t pos = 0;
      while (pos < n) {
        const char* start = buf.data() + pos;
        const void* nl = std::memchr(start, '\n', n - pos);
        std::size_t take = nl ? static_cast<const char*>(nl) - start : n - pos;
        line.append(start, take);
        pos += take;
        if (line.size() > kMaxMessageBytes) {
          failure = "MCP server sent a message larger than " +
                    std::to_string(kMaxMessageBytes / (1024 * 1024)) + " MB";
          break;
        }
        if (!nl) break;
        ++pos;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && !self->closing_) {
          auto msg = json_text::parse_or_discard(line);
          if (msg.is_discarded() || !(msg.is_object() || msg.is_array())) {
            if (garbage++ < kGarbageLinesLogged)
              logger()->warn("MCP server '{}' printed a line that is not a message: {}",
                             self->params_.log_name, line.substr(0, 200));
          } else {
            self->deliver(std::move(msg));
          }
        }
        line.clear();
      }
      if (!failure.empty()) break;
    }
    if (self->closing_) co_return;
    if (failure.empty()) {
      // The output ended: the server is exiting. Its status and last words make the reason.
      co_await self->wait_exit(std::chrono::milliseconds(300));
      co_await self->wait_stderr_end(std::chrono::milliseconds(300));
      failure = "MCP server process exited";
      if (self->pid_ == 0) {
        int st = self->exit_status_;
        if (WIFEXITED(st)) failure += " with code " + std::to_string(WEXITSTATUS(st));
        else if (WIFSIGNALED(st)) failure += " on signal " + std::to_string(WTERMSIG(st));
      }
      if (!self->last_stderr_.empty()) failure += ": " + self->last_stderr_;
    } else {
      logger()->warn("MCP server '{}': {}", self->params_.log_name, failure);
    }
    self->closed_reason_ = failure;
    self->report_closed(failure);
  }

  static asio::awaitable<void> read_stderr(std::shared_ptr<StdioTransport> self) {
    std::string line;
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto [ec, n] = co_await self->stderr_->async_read_some(asio::buffer(buf),
                                                             asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      for (std::size_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\n') {
          self->stderr_line(line);
          line.clear();
        } else if (line.size() < kStderrLineLimit) {
          line += c;
        }
      }
    }
    if (!line.empty()) self->stderr_line(line);
    self->stderr_ended_ = true;
  }

  asio::awaitable<void> wait_stderr_end(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto until = Clock::now() + limit;
    while (!stderr_ended_ && Clock::now() < until) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  void stderr_line(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    logger()->info("[{}] {}", params_.log_name, line);
    last_stderr_ = line.substr(0, 300);
  }

  StdioParams params_;
  pid_t pid_ = -1;
  pid_t pgid_ = -1;
  int exit_status_ = 0;
  std::unique_ptr<Descriptor> stdin_, stdout_, stderr_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool stderr_ended_ = false;
  std::string closed_reason_;
  std::string last_stderr_;
};

}  // namespace

std::shared_ptr<Transport> make_stdio_transport(StdioParams params) {
  return std::make_shared<StdioTransport>(std::move(params));
}

}  // namespace velmora::mcp
