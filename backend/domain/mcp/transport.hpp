// The three ways of carrying MCP messages (JSON-RPC objects) to a server: a child process over
// its standard input and output, streamable HTTP, and the older SSE transport. Internal to the
// MCP module; the session on top matches answers to requests.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::mcp {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One message larger than this ends the connection: no server has a reason to send more, and
// the backend must not buffer without bound.
inline constexpr std::size_t kMaxMessageBytes = 32u * 1024 * 1024;

class Transport {
 public:
  struct Sink {
    std::function<void(nlohmann::json message)> message;
    // The connection is gone; the text says why. Called at most once.
    std::function<void(const std::string& reason)> closed;
  };

  virtual ~Transport() = default;
  void set_sink(Sink sink) { sink_ = std::move(sink); }

  // Starts the connection; throws with the failure's text.
  virtual asio::awaitable<void> open(Clock::time_point deadline) = 0;
  // Sends one message. Throws when it cannot be delivered. Transports that answer inline
  // hand the answers of a request to the sink before this returns.
  virtual asio::awaitable<void> send(const nlohmann::json& message) = 0;
  virtual bool answers_inline() const { return false; }
  // Releases everything the connection opened; never throws.
  virtual asio::awaitable<void> close() = 0;
  // The protocol version both sides agreed on (HTTP transports send it as a header).
  virtual void set_protocol_version(const std::string&) {}

 protected:
  void deliver(nlohmann::json message) {
    if (sink_.message) sink_.message(std::move(message));
  }
  void report_closed(const std::string& reason) {
    if (closed_reported_) return;
    closed_reported_ = true;
    if (sink_.closed) sink_.closed(reason);
  }

 private:
  Sink sink_;
  bool closed_reported_ = false;
};

struct StdioParams {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  // Merged over the backend's own environment less its settings and secrets (VELMORA_*).
  std::optional<std::map<std::string, std::string>> environment;
  std::string log_name;  // the server's name, for its standard error lines in the log
};

struct HttpParams {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Called when the server answers 401: it asks for authorisation.
  std::function<void()> on_challenge;
};

std::shared_ptr<Transport> make_stdio_transport(StdioParams params);
std::shared_ptr<Transport> make_streamable_http_transport(HttpParams params);
std::shared_ptr<Transport> make_sse_transport(HttpParams params);

}  // namespace velmora::mcp
