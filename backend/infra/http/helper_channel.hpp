// One end of the pipes between the backend and its outbound HTTP helper: frames written in
// order from a queue (several queued frames go out in one write) and read in batches. Every
// call runs on the executor of the descriptors.
#pragma once
#include "infra/http/helper_wire.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::net::wire {

class Channel {
 public:
  using Descriptor = std::shared_ptr<boost::asio::posix::stream_descriptor>;
  Channel(Descriptor in, Descriptor out);

  void send(Frame type, std::uint64_t id, std::string_view payload = {});
  // A frame whose payload is `lent` and then `rest`; `lent` is written from where it lies (no
  // copy), and `keep` holds what owns it until it is written.
  void send(Frame type, std::uint64_t id, std::string_view lent, std::string_view rest,
            std::shared_ptr<const void> keep);
  // Bytes queued or being written.
  std::size_t queued() const { return queued_; }
  // Completes once no more than `limit` bytes are queued (or the channel broke).
  boost::asio::awaitable<void> drained(std::size_t limit);
  // Reads frames and hands each to `on_frame` until the input ends, fails or goes out of step.
  // A large frame comes in a string of its own, which `on_frame` may take (the third argument;
  // null for the others).
  using FrameHandler = std::function<void(const Header&, std::string_view, std::string*)>;
  boost::asio::awaitable<void> read_all(FrameHandler on_frame);
  // Closes both descriptors: the other end sees the input end.
  void close();
  bool broken() const { return broken_; }

 private:
  boost::asio::awaitable<void> write_loop();

  // Copied bytes, or bytes of someone else's that `keep` holds.
  struct Piece {
    std::string owned;
    std::string_view ref;
    std::shared_ptr<const void> keep;
    std::string_view bytes() const { return keep ? ref : std::string_view(owned); }
  };
  void start_writing();
  void write_now();  // what the pipe takes without waiting
  void fail();       // the pipe broke: nothing queued will go

  Descriptor in_, out_;
  std::vector<Piece> pending_;
  std::size_t front_written_ = 0;  // bytes of pending_'s first piece already written
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool broken_ = false;
  boost::asio::steady_timer drained_;
};

}  // namespace velmora::net::wire
