#include "domain/provider/queued_chunk_stream.hpp"

#include "core/log/log.hpp"
#include "infra/http/http_client.hpp"

#include <boost/system/system_error.hpp>

namespace velmora {

QueuedChunkStream::QueuedChunkStream(std::string logger_name, std::string failure_label)
    : logger_name_(std::move(logger_name)), failure_label_(std::move(failure_label)) {
  // About what one parsing batch of a fast stream yields: the list does not grow chunk by chunk.
  pending_.reserve(256);
}

QueuedChunkStream::~QueuedChunkStream() = default;

asio::awaitable<void> QueuedChunkStream::start() { co_return; }

asio::awaitable<std::optional<StreamChunk>> QueuedChunkStream::next() {
  if (!started_) {
    started_ = true;
    co_await start();
  }
  if (pending_.empty() && !ended_ && !cancelled_) {
    std::optional<ProviderError> raise;
    try {
      co_await fill();
    } catch (const ProviderError& e) {
      raise = e;
    } catch (const net::TransportError& e) {
      if (!cancelled_) raise = ProviderError(0, {}, e.what());
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      raise = ProviderError(0, {}, e.what());
    } catch (const std::exception& e) {
      raise = ProviderError(0, {}, e.what());
    }
    if (raise) {
      ended_ = true;
      http_.reset();
      log::get(logger_name_)->warn("{}: {}", failure_label_, raise->what());
      // Before anything was handed out the failure is raised, so the caller's retry rules apply.
      if (!yielded_ && pending_.empty()) throw *raise;
      pending_.push_back(StreamChunk::error(raise->what()));
    }
  }
  if (cancelled_ || pending_.empty()) co_return std::nullopt;
  co_return take();
}

StreamChunk QueuedChunkStream::take() {
  StreamChunk c = std::move(pending_[taken_++]);
  if (taken_ == pending_.size()) {
    pending_.clear();
    taken_ = 0;
  }
  yielded_ = true;
  return c;
}

std::optional<StreamChunk> QueuedChunkStream::ready() {
  if (!started_ || cancelled_ || pending_.empty()) return std::nullopt;
  return take();
}

std::size_t QueuedChunkStream::take_texts(std::vector<std::string>& texts, std::size_t max) {
  if (!started_ || cancelled_) return 0;
  std::size_t n = 0;
  while (n < max && taken_ < pending_.size() && pending_[taken_].type == "text-delta") {
    texts.push_back(std::move(pending_[taken_++].text));
    ++n;
  }
  if (taken_ == pending_.size()) {
    pending_.clear();
    taken_ = 0;
  }
  if (n) yielded_ = true;
  return n;
}

void QueuedChunkStream::cancel() {
  cancelled_ = true;
  if (http_) http_->cancel();
}

}  // namespace velmora
