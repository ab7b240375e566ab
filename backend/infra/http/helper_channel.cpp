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
  std::string buf;
  std::size_t start = 0;  // of the first frame not handled yet
  constexpr std::size_t kChunk = 256 * 1024;
  for (;;) {
    // Every whole frame in the buffer first.
    while (buf.size() - start >= kHeaderSize) {
      char raw[kHeaderSize];
      std::memcpy(raw, buf.data() + start, kHeaderSize);
      Header h = read_header(raw);
      if (h.size > kMaxPayload) co_return;
      if (buf.size() - start - kHeaderSize < h.size) break;
      on_frame(h, std::string_view(buf).substr(start + kHeaderSize, h.size));
      start += kHeaderSize + h.size;
    }
    if (start > 0) {
      buf.erase(0, start);
      start = 0;
    }
    std::size_t have = buf.size();
    buf.resize(have + kChunk);
    auto [ec, n] = co_await in_->async_read_some(asio::buffer(buf.data() + have, kChunk),
                                                 asio::as_tuple(asio::use_awaitable));
    buf.resize(have + n);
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
