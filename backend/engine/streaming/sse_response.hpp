// The streamed Server-Sent Events response of one generation job.
#pragma once
#include "core/http/http.hpp"
#include "engine/streaming/generation_job.hpp"

#include <chrono>

namespace velmora {

inline constexpr std::chrono::milliseconds kHeartbeatInterval{15000};

// Subscribes after `last_event_id` (marking the job interactive) and streams its frames:
// a heartbeat after `heartbeat` without events, ": flush" after a final event, the end
// when the job completes or the client goes (its queue is then unregistered at once).
// `peer_closes`: the request asked for "Connection: close", so no keep-alive is announced.
http::Response sse_job_response(GenerationJobPtr job, long long last_event_id,
                                std::chrono::milliseconds heartbeat = kHeartbeatInterval,
                                bool peer_closes = false);

// The single "Job not found" frame for an unknown stream id.
http::Response sse_job_not_found(bool peer_closes = false);

}  // namespace velmora
