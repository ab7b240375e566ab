/*
 * Delivers the chunks that a subclass parses from one answer. next() runs start() once, then calls
 * fill() whenever both queues are empty, and hands out pending_ before the texts_ batch. A failure
 * during fill ends the stream: it is thrown when nothing has been handed out yet, and otherwise
 * becomes a last error chunk. ready() and take_texts() take only what is already queued, without
 * suspending.
 */
#include "domain/provider/queued_chunk_stream.hpp"

#include "core/log/log.hpp"
#include "infra/http/http_client.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>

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
  // Fills only when nothing is queued; an ended or cancelled stream never reads again.
  if (!has_pending() && !ended_ && !cancelled_) {
    std::optional<ProviderError> raise;
    try {
      co_await fill();
    } catch (const ProviderError& e) {
      raise = e;
    } catch (const net::TransportError& e) {
      // A transfer error after cancel() comes from the cancellation, so it is not reported.
      if (!cancelled_) raise = ProviderError::from_transport(e);
    } catch (const boost::system::system_error& e) {
      // An aborted operation is rethrown unchanged rather than turned into a ProviderError.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      raise = provider_error_of(e);
    } catch (const std::exception& e) {
      raise = provider_error_of(e);
    }
    if (raise) {
      ended_ = true;
      http_.reset();
      log::get(logger_name_)->warn("{}: {}", failure_label_, raise->what());
      // Before anything was handed out the failure is raised, so the caller's retry rules apply.
      if (!yielded_ && !has_pending()) throw *raise;
      // Queued texts become chunks first so that the error comes after them, since texts_ must
      // always follow pending_.
      flush_texts();
      pending_.push_back(StreamChunk::error(raise->what()));
    }
  }
  if (cancelled_ || !has_pending()) co_return std::nullopt;
  co_return take();
}

void QueuedChunkStream::flush_texts() {
  for (; texts_taken_ < texts_.size(); ++texts_taken_)
    pending_.push_back(StreamChunk::text_delta(std::string(texts_[texts_taken_])));
  texts_.clear();
  texts_taken_ = 0;
}

void QueuedChunkStream::tidy() {
  if (taken_ == pending_.size()) {
    pending_.clear();
    taken_ = 0;
  }
  if (texts_taken_ == texts_.size()) {
    texts_.clear();
    texts_taken_ = 0;
  }
}

StreamChunk QueuedChunkStream::take() {
  yielded_ = true;
  // pending_ is drained before texts_, because the texts were parsed after every chunk in it.
  StreamChunk c = taken_ < pending_.size() ? std::move(pending_[taken_++])
                                           : StreamChunk::text_delta(std::string(texts_[texts_taken_++]));
  tidy();
  return c;
}

std::optional<StreamChunk> QueuedChunkStream::ready() {
  if (!started_ || cancelled_ || !has_pending()) return std::nullopt;
  return take();
}

std::size_t QueuedChunkStream::take_texts(TextBatch& texts, std::size_t max) {
  if (!started_ || cancelled_) return 0;
  std::size_t n = 0;
  while (n < max && taken_ < pending_.size() && pending_[taken_].type == "text-delta") {
    texts.push_back(pending_[taken_++].text);
    ++n;
  }
  // The texts come after every chunk of pending_.
  if (taken_ == pending_.size()) {
    // Texts are taken from texts_ only once pending_ is used up, which keeps the order. For
    // example, with max 10 and 3 delta chunks already taken, up to 7 texts follow.
    const std::size_t more = std::min(max - n, texts_.size() - texts_taken_);
    texts.append(texts_, texts_taken_, more);
    texts_taken_ += more;
    n += more;
  }
  tidy();
  if (n) yielded_ = true;
  return n;
}

void QueuedChunkStream::cancel() {
  cancelled_ = true;
  if (http_) http_->cancel();
}

}  // namespace velmora
