#include "infra/http/helper_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

namespace velmora::net::wire {
namespace asio = boost::asio;

Channel::Channel(Descriptor in, Descriptor out)
    : in_(std::move(in)), out_(std::move(out)), drained_(out_->get_executor()) {
  drained_.expires_at(asio::steady_timer::time_point::max());
}

void Channel::send(Frame type, std::uint64_t id, std::string_view payload) {
  if (broken_) return;
  append_frame(pending_, type, id, payload);
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(out_->get_executor(), write_loop(), asio::detached);
  }
}

asio::awaitable<void> Channel::write_loop() {
  std::string batch;
  while (!pending_.empty() && !broken_) {
    batch.clear();
    batch.swap(pending_);
    writing_size_ = batch.size();
    auto [ec, n] = co_await asio::async_write(*out_, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
    writing_size_ = 0;
    if (ec) broken_ = true;
    drained_.cancel();
  }
  writing_ = false;
  if (broken_) pending_.clear();
  drained_.cancel();
}

asio::awaitable<void> Channel::drained(std::size_t limit) {
  while (!broken_ && queued() > limit) {
    drained_.expires_at(asio::steady_timer::time_point::max());
    co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Channel::read_all(std::function<void(const Header&, std::string_view)> on_frame) {
  constexpr std::size_t kChunk = 256 * 1024;
  // Sized once (and grown only for a frame larger than it): bytes [start, have) are unread.
  std::string buf(kChunk, '\0');
  std::size_t start = 0, have = 0;
  for (;;) {
    // Every whole frame in the buffer first.
    while (have - start >= kHeaderSize) {
      char raw[kHeaderSize];
      std::memcpy(raw, buf.data() + start, kHeaderSize);
      Header h = read_header(raw);
      if (h.size > kMaxPayload) co_return;
      if (have - start - kHeaderSize < h.size) {
        if (kHeaderSize + h.size > buf.size()) buf.resize(kHeaderSize + h.size);
        break;
      }
      on_frame(h, std::string_view(buf).substr(start + kHeaderSize, h.size));
      start += kHeaderSize + h.size;
    }
    if (start == have) {
      start = have = 0;
    } else if (buf.size() - have < kChunk / 4 || buf.size() - start < kHeaderSize + kChunk / 4) {
      // Little room left behind the unread bytes: move them to the front.
      std::memmove(buf.data(), buf.data() + start, have - start);
      have -= start;
      start = 0;
    }
    if (have == buf.size()) buf.resize(buf.size() + kChunk);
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
