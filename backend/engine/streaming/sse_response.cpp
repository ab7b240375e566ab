#include "engine/streaming/sse_response.hpp"

#include <algorithm>

namespace velmora {
namespace {

constexpr std::size_t kBatchBytes = 64 * 1024;
// How often a waiting stream looks whether its connection or the server is closing.
constexpr std::chrono::milliseconds kClosedPoll{500};

void set_sse_headers(http::Response& res, bool peer_closes) {
  res.set_header("Cache-Control", "no-cache");
  // The server itself says "close" when the client asked for it; never both.
  if (!peer_closes) res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");
}

}  // namespace

http::Response sse_job_response(GenerationJobPtr job, long long last_event_id,
                                std::chrono::milliseconds heartbeat, bool peer_closes) {
  job->interactive = true;
  EventQueuePtr queue = job->subscribe(last_event_id);
  auto res = http::Response::streamed(
      "text/event-stream",
      [job, queue, heartbeat](http::StreamWriter& out) -> asio::awaitable<void> {
        bool sent_final = false;
        bool ended = false;
        // What one write sends: the frames of the slices taken, written out here (a run keeps
        // only its texts) into a buffer that every write of the stream reuses.
        std::string batch;
        auto next_heartbeat = std::chrono::steady_clock::now() + heartbeat;
        while (!out.closed()) {
          auto now = std::chrono::steady_clock::now();
          auto wait = std::min<std::chrono::steady_clock::duration>(next_heartbeat - now, kClosedPoll);
          if (wait < std::chrono::steady_clock::duration::zero()) wait = {};
          auto waiting = queue->wait(wait);
          const bool queued = co_await std::move(waiting);
          if (!queued) {
            if (std::chrono::steady_clock::now() >= next_heartbeat) {
              if (!co_await out.write("event: heartbeat\ndata: {}\n\n")) break;
              next_heartbeat = std::chrono::steady_clock::now() + heartbeat;
            }
            continue;
          }
          // Send what is queued now in one write, in id order.
          batch.clear();
          while (auto slice = queue->try_take()) {
            if (slice->is_end()) {
              ended = true;
              break;
            }
            slice->append_frames(batch);
            if (slice->is_final()) sent_final = true;
            if (batch.size() >= kBatchBytes) break;
          }
          if (!batch.empty()) {
            auto written = out.write(batch);
            if (!co_await std::move(written)) break;
          }
          next_heartbeat = std::chrono::steady_clock::now() + heartbeat;
          if (ended) break;
        }
        // A client that went away no longer receives events.
        if (!ended) job->unsubscribe(queue);
        if (sent_final) co_await out.write(": flush\n\n");
      });
  set_sse_headers(res, peer_closes);
  return res;
}

http::Response sse_job_not_found(bool peer_closes) {
  SSEEvent ev{"agent-error", {{"error_message", "Job not found"}}, 1};
  auto res = http::Response::text(ev.encode(), "text/event-stream");
  set_sse_headers(res, peer_closes);
  return res;
}

}  // namespace velmora
