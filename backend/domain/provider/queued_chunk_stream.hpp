// A chunk stream over one HTTP answer that a subclass parses into a queue of chunks: next()
// hands the queue out and turns a failure into the error the stream contract asks for.
#pragma once
#include "domain/provider/provider.hpp"

#include <vector>
#include <memory>
#include <string>

namespace velmora {
namespace net {
class ResponseStream;
}

class QueuedChunkStream : public ChunkStream {
 public:
  ~QueuedChunkStream() override;
  asio::awaitable<std::optional<StreamChunk>> next() final;
  void cancel() final;
  std::optional<StreamChunk> ready() final;
  std::size_t take_texts(TextBatch& texts, std::size_t max) final;

 protected:
  // A failed stream is logged to `logger_name` as "{failure_label}: {error}".
  QueuedChunkStream(std::string logger_name, std::string failure_label);
  // Runs before the first fill; what it throws reaches the caller as it is.
  virtual asio::awaitable<void> start();
  // Adds chunks to `pending_` or ends the stream (`ended_`); may throw.
  virtual asio::awaitable<void> fill() = 0;

  std::unique_ptr<net::ResponseStream> http_;
  // Parsed chunks not handed out yet: a list that keeps its memory, emptied once all of it is
  // taken (a deque would allocate and free a block every few chunks of a fast stream).
  std::vector<StreamChunk> pending_;
  // Text deltas parsed after all of pending_, kept as their texts: the most frequent chunk of a
  // fast stream costs no StreamChunk. Whatever adds another chunk after them calls
  // flush_texts() first.
  TextBatch texts_;
  void flush_texts();
  bool has_pending() const { return taken_ < pending_.size() || texts_taken_ < texts_.size(); }
  bool ended_ = false;
  bool cancelled_ = false;

 private:
  std::string logger_name_;
  std::string failure_label_;
  bool started_ = false;
  bool yielded_ = false;
  std::size_t taken_ = 0;  // of pending_
  std::size_t texts_taken_ = 0;  // of texts_
  StreamChunk take();
  // Empties each list once all of it is taken.
  void tidy();
};

}  // namespace velmora
