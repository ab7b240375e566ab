// The helper process's side: each request from the backend runs as a response stream of this
// process, and what it yields goes back as frames. One thread does it all: libcurl's transfers,
// and between their rounds the frames in and out, so that nothing waits for another thread to
// wake. The helper holds no state of its own worth keeping: when its input ends it exits at once.
#include "infra/http/helper_process.hpp"

#include "infra/http/helper_body_slot.hpp"
#include "infra/http/helper_channel.hpp"
#include "infra/http/stream_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace velmora::net {
namespace {

// Body bytes written ahead of the backend reading them, over all transfers.
constexpr std::size_t kQueueLimit = 4u << 20;
// Body goes back in frames of at most this size, as libcurl hands it over: the backend reads
// (and filters) the first of them while the rest is on its way, even when much arrived at once.
constexpr std::size_t kDataFrame = 16 * 1024;

struct Transfer {
  std::unique_ptr<ResponseStream> stream;
  bool held = false;
  asio::steady_timer wake;
  explicit Transfer(asio::any_io_executor ex) : wake(ex) {}
};

class Server {
 public:
  Server(asio::io_context& io, std::unique_ptr<wire::SlotReader> slot)
      : io_(io),
        slot_(std::move(slot)),
        in_fd_(::fcntl(0, F_DUPFD_CLOEXEC, 3)),
        out_fd_(::fcntl(1, F_DUPFD_CLOEXEC, 3)),
        channel_(std::make_shared<asio::posix::stream_descriptor>(io, in_fd_),
                 std::make_shared<asio::posix::stream_descriptor>(io, out_fd_)) {}

  asio::awaitable<void> serve() {
    wire::Channel::FrameHandler handle_frame =
        [this](const wire::Header& h, std::string_view payload, std::string* frame) {
          on_frame(h, payload, frame);
        };
    auto reading = channel_.read_all(std::move(handle_frame));
    co_await std::move(reading);
  }

  // The descriptors the transfer thread waits on beside the transfers.
  void wait_fds(std::vector<curl_waitfd>& fds) {
    fds.push_back({in_fd_, CURL_WAIT_POLLIN, 0});
    if (channel_.queued() > 0) fds.push_back({out_fd_, CURL_WAIT_POLLOUT, 0});
  }

 private:
  void on_frame(const wire::Header& h, std::string_view payload, std::string* frame) {
    if (h.type == wire::Frame::start) {
      bool checks_address = false;
      std::optional<std::size_t> slot_body;
      // Without a slot, a frame that says its body is there does not parse.
      OutboundRequest req =
          wire::decode_request(payload, checks_address, frame, slot_ ? &slot_body : nullptr);
      if (slot_body) req.body = slot_->take(*slot_body);
      if (checks_address)
        req.address_check = [this, id = h.id](const std::string& ip, unsigned port) {
          return ask(id, ip, port);
        };
      auto t = std::make_shared<Transfer>(io_.get_executor());
      t->stream = std::make_unique<ResponseStream>(io_.get_executor(), std::move(req));
      transfers_[h.id] = t;
      asio::co_spawn(io_, run(h.id, t), asio::detached);
      return;
    }
    if (h.type == wire::Frame::answer) {
      if (auto it = asks_.find(h.id); it != asks_.end()) it->second = wire::decode_answer(payload);
      return;
    }
    auto it = transfers_.find(h.id);
    if (it == transfers_.end()) return;
    auto& t = *it->second;
    switch (h.type) {
      case wire::Frame::cancel:
        t.stream->cancel();
        t.held = false;
        t.wake.cancel();
        break;
      case wire::Frame::hold:
        t.held = true;
        break;
      case wire::Frame::resume:
        t.held = false;
        t.wake.cancel();
        break;
      default:
        break;
    }
  }

  // Inside a transfer's round, which waits for the backend's answer: the check is the backend's.
  // Meanwhile frames are taken up as ever; whatever they ask of the transfers waits for the
  // next round.
  std::optional<std::string> ask(std::uint64_t id, const std::string& ip, unsigned port) {
    auto& answer = asks_[id];  // stays in place while other questions come and go
    answer.reset();
    channel_.send(wire::Frame::ask, id, wire::encode_address(ip, port));
    while (!answer) io_.run_one();
    auto refusal = std::move(*answer);
    asks_.erase(id);
    return refusal;
  }

  asio::awaitable<void> run(std::uint64_t id, std::shared_ptr<Transfer> t) {
    auto& s = *t->stream;
    try {
      auto head = co_await s.head();
      channel_.send(wire::Frame::head, id, wire::encode_head(head));
      for (;;) {
        co_await channel_.drained(kQueueLimit);
        while (t->held && !s.cancelled()) {
          t->wake.expires_at(asio::steady_timer::time_point::max());
          co_await t->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto piece = co_await s.read();
        if (!piece) break;
        for (std::string_view rest = *piece; !rest.empty();
             rest.remove_prefix(std::min(rest.size(), kDataFrame)))
          channel_.send(wire::Frame::data, id, rest.substr(0, kDataFrame));
        s.give_back(std::move(*piece));
      }
      if (!s.cancelled()) channel_.send(wire::Frame::end, id);
    } catch (const TransportError& e) {
      if (!s.cancelled()) channel_.send(wire::Frame::fail, id, wire::encode_failure(e));
    }
    if (auto it = transfers_.find(id); it != transfers_.end() && it->second == t)
      transfers_.erase(it);
  }

  asio::io_context& io_;
  std::unique_ptr<wire::SlotReader> slot_;
  int in_fd_, out_fd_;
  wire::Channel channel_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
  // Questions waiting for their answer (the answer: none, or the refusal).
  std::unordered_map<std::uint64_t, std::optional<std::optional<std::string>>> asks_;
};

}  // namespace

int run_helper_process() {
  // Request bodies come and go at the size of a conversation: memory freed by one is kept for
  // the next instead of being handed back and faulted in again. The helper exits when idle,
  // which hands it all back.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // The body slot first: the descriptors made below must not take its number.
  auto slot = wire::SlotReader::open(wire::kSlotDescriptor);
  asio::io_context io;
  Server server(io, std::move(slot));
  asio::co_spawn(io, server.serve(), [](std::exception_ptr e) {
    // Transfers may still run: nothing of them is wanted any more. A frame that did not parse
    // ends it too.
    std::_Exit(e ? 1 : 0);
  });
  run_transfers_here(io, [&server](std::vector<curl_waitfd>& fds) { server.wait_fds(fds); });
}

}  // namespace velmora::net
