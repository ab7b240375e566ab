#include "infra/http/helper_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace velmora::net::wire {
namespace asio = boost::asio;
namespace {

// asio's composed reads go 64 KiB per call; a request of a long conversation would cross the
// pipe in many wake-ups of this end. This reads all there is each time.
asio::awaitable<boost::system::error_code> read_exactly(asio::posix::stream_descriptor& in,
                                                        char* data, std::size_t size) {
  while (size > 0) {
    auto [ec, n] =
        co_await in.async_read_some(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    data += n;
    size -= n;
  }
  co_return boost::system::error_code();
}

}  // namespace

Channel::Channel(Descriptor in, Descriptor out)
    : in_(std::move(in)), out_(std::move(out)), drained_(out_->get_executor()) {
  drained_.expires_at(asio::steady_timer::time_point::max());
  // Writes straight from send() must never wait for room.
  boost::system::error_code ignored;
  out_->non_blocking(true, ignored);
}

void Channel::send(Frame type, std::uint64_t id, std::string_view payload) {
  if (broken_) return;
  // Small frames share one copied piece.
  if (pending_.empty() || pending_.back().keep) pending_.emplace_back();
  append_frame(pending_.back().owned, type, id, payload);
  queued_ += kHeaderSize + payload.size();
  start_writing();
}

void Channel::send(Frame type, std::uint64_t id, std::string_view lent, std::string_view rest,
                   std::shared_ptr<const void> keep) {
  if (broken_) return;
  if (pending_.empty() || pending_.back().keep) pending_.emplace_back();
  std::string& header = pending_.back().owned;
  auto size = static_cast<std::uint32_t>(lent.size() + rest.size());
  append_frame(header, type, id, {});
  std::memcpy(header.data() + header.size() - kHeaderSize, &size, sizeof size);
  if (!lent.empty()) pending_.push_back({{}, lent, std::move(keep)});
  pending_.push_back({std::string(rest), {}, {}});
  queued_ += kHeaderSize + size;
  start_writing();
}

void Channel::start_writing() {
  if (writing_) return;
  // At once, as far as the pipe takes it: a sender that goes on without yielding (a stream
  // whose pieces are all there) would otherwise hold its frames back until it pauses.
  write_now();
  if (broken_ || pending_.empty()) return;
  writing_ = true;
  asio::co_spawn(out_->get_executor(), write_loop(), asio::detached);
}

void Channel::write_now() {
  std::vector<asio::const_buffer> buffers;
  while (!pending_.empty()) {
    buffers.clear();
    for (const auto& p : pending_) buffers.emplace_back(p.bytes().data(), p.bytes().size());
    buffers.front() += front_written_;
    boost::system::error_code ec;
    std::size_t n = out_->write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec) {
      fail();
      return;
    }
    queued_ -= n;
    n += front_written_;
    front_written_ = 0;
    std::size_t done = 0;
    while (done < pending_.size() && n >= pending_[done].bytes().size())
      n -= pending_[done++].bytes().size();
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    front_written_ = n;
    drained_.cancel();
  }
}

asio::awaitable<void> Channel::write_loop() {
  while (!pending_.empty() && !broken_) {
    auto [ec] = co_await out_->async_wait(asio::posix::descriptor_base::wait_write,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec)
      fail();
    else
      write_now();
  }
  writing_ = false;
}

void Channel::fail() {
  broken_ = true;
  pending_.clear();
  front_written_ = 0;
  queued_ = 0;
  drained_.cancel();
}

asio::awaitable<void> Channel::drained(std::size_t limit) {
  while (!broken_ && queued() > limit) {
    drained_.expires_at(asio::steady_timer::time_point::max());
    co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Channel::read_all(FrameHandler on_frame) {
  constexpr std::size_t kChunk = 256 * 1024;
  // Frames larger than this are read into a string of their own.
  constexpr std::size_t kOwnString = 64 * 1024;
  // Bytes [start, have) are unread.
  std::string buf(kChunk, '\0');
  std::size_t start = 0, have = 0;
  for (;;) {
    std::size_t need = kHeaderSize;  // bytes from `start` the next frame needs before it is whole
    // Every whole frame in the buffer first.
    while (have - start >= kHeaderSize) {
      char raw[kHeaderSize];
      std::memcpy(raw, buf.data() + start, kHeaderSize);
      Header h = read_header(raw);
      if (h.size > kMaxPayload) co_return;
      const std::size_t buffered = have - start - kHeaderSize;
      if (buffered >= h.size) {
        on_frame(h, std::string_view(buf).substr(start + kHeaderSize, h.size), nullptr);
        start += kHeaderSize + h.size;
        continue;
      }
      if (h.size <= kOwnString) {
        need = kHeaderSize + h.size;
        break;
      }
      std::string frame(h.size, '\0');
      std::memcpy(frame.data(), buf.data() + start + kHeaderSize, buffered);
      auto reading = read_exactly(*in_, frame.data() + buffered, h.size - buffered);
      if (co_await std::move(reading)) co_return;
      start = have = 0;
      std::string_view payload = frame;
      on_frame(h, payload, &frame);
    }
    if (start == have) {
      start = have = 0;
    } else if (start + need > buf.size() || have == buf.size()) {
      // The next frame would not fit behind what was read before it: move it to the front.
      std::memmove(buf.data(), buf.data() + start, have - start);
      have -= start;
      start = 0;
    }
    auto [ec, n] = co_await in_->async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                 asio::as_tuple(asio::use_awaitable));
    have += n;
    if (ec) co_return;
  }
}

void Channel::close() {
  boost::system::error_code ignored;
  if (in_->is_open()) in_->close(ignored);
  if (out_->is_open()) out_->close(ignored);
  broken_ = true;
  drained_.cancel();
}

}  // namespace velmora::net::wire
