// Outbound HTTP for the whole backend (model services, web tools, MCP). Transfers run on one
// libcurl thread; their bytes are handed back to the caller's event loop, so nothing here
// blocks the loop. A transfer has a connect time-out, a read-idle time-out (no bytes for that
// long) and optionally a limit on the whole transfer; cancel() or destroying the stream really
// stops it.
#pragma once
#include "infra/http/transport_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::net {
namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Turns a successful (2xx) answer's body into what read() hands out, on the transfer thread as
// the bytes arrive, so that reading them (splitting events, say) runs beside the caller's loop
// instead of on it. Called from one thread at a time, in order; nothing else may touch it.
class BodyFilter {
 public:
  virtual ~BodyFilter() = default;
  // Appends what `bytes` make to `out`.
  virtual void piece(std::string_view bytes, std::string& out) = 0;
  // After the last piece of a transfer that completed.
  virtual void at_end(std::string& out) = 0;
};

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when non-empty (or when the method is POST/PUT/PATCH)
  // Sent instead of `body` when set: a buffer its owner writes again once no request holds it.
  std::shared_ptr<const std::string> shared_body;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds idle_timeout{120'000};  // no bytes received for this long
  std::chrono::milliseconds total_timeout{0};       // whole transfer; 0 = no limit
  bool follow_redirects = false;
  long max_redirects = 10;
  std::size_t max_body_bytes = 64u * 1024 * 1024;  // for fetch()
  // Called with the numeric address and port of every connection before it is opened
  // (redirects included; such transfers never reuse a pooled connection). A returned text
  // refuses the connection, and the transfer fails with it when no other address works.
  std::function<std::optional<std::string>(const std::string& ip, unsigned port)> address_check;
  // Applied to the body of a 2xx answer; any other answer's body is read as it came.
  std::shared_ptr<BodyFilter> body_filter;
};

struct ResponseHead {
  int status = 0;
  Headers headers;  // names in lower case, in arrival order (last response of a redirect chain)
  std::string effective_url;
  std::optional<std::string> header(std::string_view name) const;
};

struct FetchResult : ResponseHead {
  std::string body;
};

// "HTTP <status>: <first characters of the body>" (the body part left out when empty).
std::string status_failure_text(int status, std::string_view body, std::size_t body_chars = 200);

// A streamed response. Construct it on the event loop that will read it.
class ResponseStream {
 public:
  ResponseStream(asio::any_io_executor loop, OutboundRequest request);
  ~ResponseStream();  // cancels a transfer that still runs
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // Waits until the status line and headers of the final response are in.
  // Throws TransportError when the transfer fails first.
  asio::awaitable<ResponseHead> head();
  // The next piece of the body; nullopt at its end or after cancel(). Throws TransportError.
  // Cancelling the awaiting coroutine (asio cancellation) throws operation_aborted and
  // leaves the transfer running.
  asio::awaitable<std::optional<std::string>> read();
  // Hands a piece that read() returned back once it is used up: its memory receives the next
  // pieces, so a fast stream does not grow a fresh buffer for every read.
  void give_back(std::string spent);
  // Stops the transfer; a waiting head()/read() wakes up (read() returns nullopt).
  void cancel();
  bool cancelled() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<void> waker_keep_;
};

// The whole answer in memory. Throws TransportError (too_large past max_body_bytes).
asio::awaitable<FetchResult> fetch(OutboundRequest request);

// The transfer thread and libcurl (with the TLS stack it brings) are let go once no transfer
// has run for this long, 30 s unless set, and come back with the next transfer.
void set_close_when_idle(std::chrono::milliseconds after);

}  // namespace velmora::net
