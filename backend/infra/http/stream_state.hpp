// Inside the http module: what a response stream shares with whatever feeds it, libcurl in
// this process or the helper process's client.
#pragma once
#include "infra/http/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace velmora::net {

struct CurlLibrary;

using Clock = std::chrono::steady_clock;
// A consumer that falls behind makes the transfer pause at this many buffered bytes.
inline constexpr std::size_t kHighWater = 1u << 20;

// Wakes a reader on its own loop; only touched on that loop.
struct Waker {
  asio::steady_timer timer;
  explicit Waker(asio::any_io_executor ex) : timer(ex) {}
};

enum class Command { add, cancel, unpause };

struct ResponseStream::Shared {
  asio::any_io_executor loop;
  std::weak_ptr<Waker> waker;
  OutboundRequest req;
  bool via_helper = false;  // fed by the helper process; set before the stream is added

  // Shared between the feeding thread and the loop.
  std::mutex mu;
  bool head_ready = false;
  ResponseHead head;
  std::string buffer;
  std::string spare;  // a spent piece's memory, for the buffer after the next read
  bool finished = false;
  std::optional<TransportError> error;
  bool cancelled = false;
  bool paused = false;
  // The reader found nothing and waits: only then is its loop woken, so that the pieces
  // received meanwhile reach it as one read and the loop is not woken once per piece.
  bool reader_waiting = false;

  // Curl thread only.
  const CurlLibrary* curl = nullptr;  // the engine's, while `easy` is set
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Headers block;         // headers of the response being received
  std::string filtered;  // the body filter's output for the piece being received
  Clock::time_point last_activity = Clock::now();
  std::optional<Clock::time_point> connected_at;
  std::optional<TransportError> local_failure;  // set by our callbacks or the idle check
  std::optional<std::string> refusal;           // the address check's last refusal

  // Helper client's thread only.
  std::uint64_t helper_id = 0;

  // Called with mu held: wakes the reader if it waits.
  void notify_locked() {
    if (cancelled || !reader_waiting) return;
    reader_waiting = false;
    asio::post(loop, [w = waker]() {
      if (auto k = w.lock()) k->timer.cancel();
    });
  }

  bool filters_body_locked() const {
    return req.body_filter && head.status >= 200 && head.status < 300;
  }
};

// How long the outbound stack stays after the last transfer (set_close_when_idle).
std::chrono::milliseconds close_when_idle();

// For the helper process: the transfers run on the calling thread, which also runs `io` between
// their rounds and waits on the descriptors `fds` adds beside them. A transfer's pieces then reach
// the code on `io` without waking another thread. Never returns.
using CompanionFds = std::function<void(std::vector<curl_waitfd>&)>;
[[noreturn]] void run_transfers_here(asio::io_context& io, CompanionFds fds);

namespace helper_client {
// Whether streams are fed by a helper process (use_helper_process was called).
bool enabled();
// Hands a stream's command to the helper's client, starting one (and its helper) for an add
// when none runs. A helper that cannot be started fails the stream.
void submit(Command c, const std::shared_ptr<ResponseStream::Shared>& s);
}  // namespace helper_client

}  // namespace velmora::net
