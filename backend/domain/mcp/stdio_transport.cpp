// A local MCP server: a child process in its own process group, one JSON message per line on
// its standard input and output; its standard error goes to the log line by line, its
// configured secrets masked.
#include "domain/mcp/transport.hpp"

#include "common/child_process.hpp"
#include "common/spawn_logged.hpp"
#include "common/text.hpp"

#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>

#include <sys/wait.h>

namespace velmora::mcp {
namespace {

using Descriptor = asio::posix::stream_descriptor;

// Characters past this many in one standard-error line are dropped until its newline.
constexpr std::size_t kStderrLineLimit = 2000;
// Only the first three standard-output lines that are not messages are logged; later ones are
// dropped silently.
constexpr int kGarbageLinesLogged = 3;
// Used for each of the two waits in close: after SIGTERM and again after SIGKILL.
constexpr auto kExitGrace = std::chrono::milliseconds(1000);

std::shared_ptr<spdlog::logger> stdio_transport_log() { return log::get("mcp"); }

// The backend's environment without its own settings and secrets (every VELMORA_ variable,
// whatever its case), with the server's configured variables over it.
std::vector<std::string> server_environment(
    const std::optional<std::map<std::string, std::string>>& configured) {
  std::vector<std::pair<std::string, std::string>> overrides;
  if (configured) overrides.assign(configured->begin(), configured->end());
  auto env = process::environment_with(overrides);
  std::erase_if(env, [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    // The name match is case-insensitive, but a variable is kept only when the configuration names
    // it exactly; an inherited velmora_token is removed.
    return text::lower(name).rfind("velmora_", 0) == 0 && !(configured && configured->count(name));
  });
  return env;
}

// The configured values that are secrets by their variable's name, longest first so that a
// secret holding another is masked whole.
std::vector<std::string> configured_secrets(
    const std::optional<std::map<std::string, std::string>>& configured) {
  std::vector<std::string> out;
  if (!configured) return out;
  for (const auto& [name, value] : *configured) {
    // An empty value would match at every position of every line.
    if (value.empty()) continue;
    std::string n = text::lower(name);
    // Substring match on the lower-cased name: GITHUB_TOKEN and Api_Key both count as secrets.
    for (const char* mark : {"key", "token", "secret", "password", "passwd", "credential", "auth"})
      if (n.find(mark) != std::string::npos) {
        out.push_back(value);
        break;
      }
  }
  // With secrets "abc" and "abcdef", "abcdef" is replaced first, so no "***def" is left behind.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::string masked(std::string line, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets)
    for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3))
      line.replace(at, secret.size(), "***");
  return line;
}

void ignore_sigpipe_once() {
  // Writing to a server that has exited must fail with EPIPE, not end the backend.
  static std::once_flag once;
  // SIGPIPE is ignored process-wide, and set only once.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

class StdioTransport : public Transport, public std::enable_shared_from_this<StdioTransport> {
 public:
  explicit StdioTransport(StdioParams p)
      : params_(std::move(p)), secrets_(configured_secrets(params_.environment)) {}

  ~StdioTransport() override {
    // Whatever the server left running goes with it.
    child_.signal_group(SIGKILL);
  }

  asio::awaitable<void> open(Clock::time_point) override {
    if (params_.argv.empty()) throw std::runtime_error("No program given");
    ignore_sigpipe_once();
    auto ex = co_await asio::this_coro::executor;
    process::Spec spec;
    spec.argv = params_.argv;
    // The environment is built first so that the program is looked up with the server's own
    // environment.
    spec.env = server_environment(params_.environment);
    const std::string& program = params_.argv.front();
    auto resolved = process::find_program(program, *spec.env);
    if (!resolved) throw std::runtime_error("Cannot start '" + program + "': program not found");
    // argv[0] becomes the resolved path of the program.
    spec.argv.front() = *resolved;
    spec.stdin_pipe = true;
    // Its own process group, so that closing ends the whole tree (npx and its node child alike).
    std::string failure;
    try {
      child_ = process::Child::start(ex, std::move(spec));
    } catch (const process::SpawnError& e) {
      failure = "Cannot start '" + program + "': " + e.what();
    }
    // The spawn error is rethrown as a runtime_error that names the program.
    if (!failure.empty()) throw std::runtime_error(failure);
    stdin_ = child_.stdin_pipe();
    stdout_ = child_.stdout_pipe();
    stderr_ = child_.stderr_pipe();
    // read_stderr cancels this timer when standard error ends, which wakes wait_stderr_end.
    stderr_end_ = std::make_unique<asio::steady_timer>(ex);
    auto self = shared_from_this();
    // Both readers hold a shared pointer, so the transport stays alive while its pipes are read.
    spawn_logged(ex, "mcp-stdio-stdout", read_stdout(self));
    spawn_logged(ex, "mcp-stdio-stderr", read_stderr(self));
    co_return;
  }

  asio::awaitable<void> send(const nlohmann::json& message) override {
    // Before open or once closing, a send fails with the reason the process ended when it is
    // known.
    if (closing_ || !stdin_) throw std::runtime_error(closed_reason_.empty() ? "Connection closed" : closed_reason_);
    // Compact JSON has no raw newline inside, so "\n" frames one message per line; invalid UTF-8
    // is replaced instead of throwing.
    queue_.push_back(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    // Only one writer runs at a time and later sends only queue, so lines go out in order; send
    // returns once its line is queued, not written.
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
    // Messages still queued are dropped.
    queue_.clear();
    boost::system::error_code ec;
    // Closing standard input lets a server that reads until end of input exit on its own.
    if (stdin_) stdin_->close(ec);
    if (child_) {
      // The group outlives its leader when grandchildren linger: it is ended either way.
      child_.signal_group(SIGTERM);
      // Up to 1 s to exit on SIGTERM, then SIGKILL regardless and up to 1 s more.
      co_await child_.wait_for(kExitGrace);
      child_.signal_group(SIGKILL);
      co_await child_.wait_for(kExitGrace);
    }
    if (stdout_) stdout_->close(ec);
    if (stderr_) stderr_->close(ec);
    report_closed("Connection closed");
  }

 private:
  static asio::awaitable<void> write_queue(std::shared_ptr<StdioTransport> self) {
    while (!self->queue_.empty() && !self->closing_) {
      std::string line = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto [ec, n] = co_await asio::async_write(*self->stdin_, asio::buffer(line),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // After a write error the rest of the queue is dropped; the error is not reported from
        // here.
        self->queue_.clear();
        break;
      }
    }
    // Cleared so that the next send starts a new writer.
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
        // Takes the bytes up to the next newline, or the rest of the read when none follows.
        std::size_t take = nl ? static_cast<const char*>(nl) - start : n - pos;
        line.append(start, take);
        pos += take;
        // Checked after every append, so a message that is too large fails even before its newline
        // arrives.
        if (line.size() > kMaxMessageBytes) {
          failure = "MCP server sent a message larger than " +
                    std::to_string(kMaxMessageBytes / (1024 * 1024)) + " MB";
          break;
        }
        // An unfinished line waits for the next read.
        if (!nl) break;
        ++pos;
        // Lines ending in "\r\n" are accepted too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines are skipped, and so is all output once closing has begun.
        if (!line.empty() && !self->closing_) {
          auto msg = json_text::parse_or_discard(line);
          // Valid JSON that is neither an object nor an array, such as a bare number, counts as a
          // line that is not a message.
          if (msg.is_discarded() || !(msg.is_object() || msg.is_array())) {
            if (garbage++ < kGarbageLinesLogged)
              stdio_transport_log()->warn("MCP server '{}' printed a line that is not a message: {}",
                             self->params_.log_name, masked(line, self->secrets_).substr(0, 200));
          } else {
            self->deliver(std::move(msg));
          }
        }
        line.clear();
      }
      if (!failure.empty()) break;
    }
    // While closing, close reports its own reason.
    if (self->closing_) co_return;
    if (failure.empty()) {
      // The output ended: the server is exiting. Its status and last words make the reason.
      std::optional<process::Exit> exit;
      // Waits up to 300 ms for the exit status and up to 300 ms for standard error to end, giving
      // "MCP server process exited with code 1: <last standard-error line>".
      if (self->child_) exit = co_await self->child_.wait_for(std::chrono::milliseconds(300));
      co_await self->wait_stderr_end(std::chrono::milliseconds(300));
      failure = "MCP server process exited";
      if (exit) {
        int st = exit->status;
        // The raw wait status is decoded with the POSIX macros into an exit code or a signal
        // number.
        if (WIFEXITED(st)) failure += " with code " + std::to_string(WEXITSTATUS(st));
        else if (WIFSIGNALED(st)) failure += " on signal " + std::to_string(WTERMSIG(st));
      }
      if (!self->last_stderr_.empty()) failure += ": " + self->last_stderr_;
    } else {
      stdio_transport_log()->warn("MCP server '{}': {}", self->params_.log_name, failure);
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
      // Byte by byte: characters over kStderrLineLimit are dropped until the next newline.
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
    // A last line without a newline is still logged.
    if (!line.empty()) self->stderr_line(line);
    self->stderr_ended_ = true;
    self->stderr_end_->cancel();
  }

  asio::awaitable<void> wait_stderr_end(std::chrono::milliseconds limit) {
    // Once standard error has ended there is nothing to wait for.
    if (stderr_ended_) co_return;
    stderr_end_->expires_after(limit);
    // The error code is ignored: both expiry and cancellation by read_stderr end the wait.
    co_await stderr_end_->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void stderr_line(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    // The last line also becomes the reason shown for an exit: masked for both.
    std::string shown = masked(line, secrets_);
    stdio_transport_log()->info("[{}] {}", params_.log_name, shown);
    // Kept to 300 characters for the exit reason.
    last_stderr_ = shown.substr(0, 300);
  }

  StdioParams params_;
  std::vector<std::string> secrets_;  // masked in what the server prints
  process::Child child_;
  std::shared_ptr<Descriptor> stdin_, stdout_, stderr_;
  std::unique_ptr<asio::steady_timer> stderr_end_;  // cancelled when standard error ends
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
