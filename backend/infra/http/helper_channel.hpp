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

namespace velmora::net::wire {

class Channel {
 public:
  using Descriptor = std::shared_ptr<boost::asio::posix::stream_descriptor>;
  Channel(Descriptor in, Descriptor out);

  void send(Frame type, std::uint64_t id, std::string_view payload = {});
  // Bytes queued or being written.
  std::size_t queued() const { return pending_.size() + writing_size_; }
  // Completes once no more than `limit` bytes are queued (or the channel broke).
  boost::asio::awaitable<void> drained(std::size_t limit);
  // Reads frames and hands each to `on_frame` until the input ends, fails or goes out of step.
  boost::asio::awaitable<void> read_all(std::function<void(const Header&, std::string_view)> on_frame);
  // Closes both descriptors: the other end sees the input end.
  void close();
  bool broken() const { return broken_; }

 private:
  boost::asio::awaitable<void> write_loop();

  Descriptor in_, out_;
  std::string pending_;
  std::size_t writing_size_ = 0;
  bool writing_ = false;
  bool broken_ = false;
  boost::asio::steady_timer drained_;
};

}  // namespace velmora::net::wire
