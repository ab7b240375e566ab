/*
 * Runs the chat stream route end to end: events are published on the LoopServer's loop and a
 * client reads the raw response body. Tests compare headers and frame bytes, the answers for an
 * unknown job and a bad position, replay after a given id, resume from the larger of query and
 * header, removal of a closed subscriber, idle heartbeats on a test route, and what a subscriber
 * sees when its queue overflows. The job numbers events in publish order, so each expected id
 * follows from counting publishes.
 */
#include "fixtures/loop_server.hpp"

#include "fixtures/eventually.hpp"
#include "fixtures/http_client.hpp"

#include "engine/streaming/sse_response.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using velmora::testing::LoopServer;
using velmora::fixtures::HttpClient;
using velmora::fixtures::SseStream;
using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Builds text-delta data with keys in a fixed order, since frames are compared byte for byte.
oj delta(const std::string& text) {
  oj d;
  d["session_id"] = "SESSION";
  d["message_id"] = "MSG";
  d["text"] = text;
  return d;
}

oj done_data() {
  oj d;
  d["session_id"] = "SESSION";
  d["finish_reason"] = "stop";
  d["total_cost"] = 0.0;
  return d;
}

// The done frame's JSON as it must appear; total_cost 0.0 has to print as 0.0, not 0.
const std::string kDoneFrameData = "{\"session_id\": \"SESSION\", \"finish_reason\": \"stop\", \"total_cost\": 0.0}";

// A test-only stream path with a short heartbeat.
void add_fast_heartbeat_route(http::Router& r, const api::Services& services) {
  // Passes a 150 ms interval to sse_job_response so an idle stream shows a heartbeat within a
  // fraction of a second.
  r.get("/test/stream/{id}", [streams = services.streams](http::Request& req) -> asio::awaitable<http::Response> {
    co_return sse_job_response(streams->get_job(req.param("id")), 0, 150ms);
  });
}

// Reads frames until the raw body holds `needle`.
bool read_contains(SseStream& s, const std::string& needle, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (s.raw_body().find(needle) == std::string::npos) {
    // Each pass waits for one more frame for at most the time that is left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Gives up once the deadline passes, or when a read fails and the server has ended the body; a
    // failed read on a stream still open just retries. The final check still counts a needle that
    // arrived in the last read.
    if (left.count() <= 0 || (!s.next(left) && s.ended())) return s.raw_body().find(needle) != std::string::npos;
  }
  return true;
}

// The whole body, once the server has ended it.
const std::string& read_all(SseStream& s) {
  // EXPECT rather than ASSERT, so the body read so far is still returned and the caller's
  // comparison shows it.
  EXPECT_TRUE(s.wait_end(60s));
  return s.raw_body();
}

std::unique_ptr<SseStream> open(const LoopServer& server, const std::string& target,
                                fixtures::Headers headers = {}) {
  return HttpClient(server.port()).open_stream(target, headers);
}

}  // namespace

TEST(StreamRoute, FramesByteForByte) {
  LoopServer server;
  auto job = server.create_job("S1");
  // Published before the client connects, so the route serves all of these from the job's buffer,
  // with ids 1, 2 and 3.
  server.on_loop([&] {
    job->publish("step-start", oj{{"step", 1}, {"session_id", "SESSION"}});
    job->publish("text-delta", delta("Gr\u00fc\u00dfe \xF0\x9F\x91\x8B \"quoted\"\n"));
    job->publish("done", done_data());
    job->complete();
  });
  auto get = open(server, "/api/chat/stream/S1");
  const std::string& body = read_all(*get);
  EXPECT_EQ(get->status(), 200);
  EXPECT_EQ(get->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(get->header("Cache-Control"), "no-cache");
  EXPECT_EQ(get->header("X-Accel-Buffering"), "no");
  // This client asks to close; the answer then carries only the server's own "close".
  EXPECT_EQ(get->header("Connection"), "close");
  // A client asking for keep-alive gets keep-alive back.
  auto kept = open(server, "/api/chat/stream/S1?last_event_id=3", {{"Connection", "keep-alive"}});
  EXPECT_EQ(kept->header("Connection"), "keep-alive");
  EXPECT_EQ(body,
            "id: 1\nevent: step-start\ndata: {\"step\": 1, \"session_id\": \"SESSION\"}\n\n"
            "id: 2\nevent: text-delta\ndata: {\"session_id\": \"SESSION\", \"message_id\": \"MSG\", "
            "\"text\": \"Gr\\u00fc\\u00dfe \\ud83d\\udc4b \\\"quoted\\\"\\n\"}\n\n"
            "id: 3\nevent: done\ndata: " + kDoneFrameData + "\n\n"
            ": flush\n\n");
  EXPECT_TRUE(server.on_loop([&] { return job->interactive; }));
}

TEST(StreamRoute, UnknownJobAndBadPosition) {
  LoopServer server;
  HttpClient client(server.port());
  // An unknown job is not an HTTP error: the stream opens and carries a single agent-error frame.
  auto missing = client.get("/api/chat/stream/NOPE");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "id: 1\nevent: agent-error\ndata: {\"error_message\": \"Job not found\"}\n\n");
  EXPECT_EQ(missing.header("Content-Type"), "text/event-stream");

  server.create_job("S1");
  auto bad = client.get("/api/chat/stream/S1?last_event_id=abc");
  EXPECT_EQ(bad.status, 422);
  EXPECT_NE(bad.body.find("last_event_id"), std::string::npos) << bad.body;
}

TEST(StreamRoute, ReplayResumeAndDisconnect) {
  LoopServer server;
  auto job = server.create_job("S1");
  server.on_loop([&] {
    for (int i = 1; i <= 3; ++i) job->publish("text-delta", delta("t" + std::to_string(i)));
  });

  // Live subscriber after id 1: replays 2 and 3, then receives new events as they come.
  auto live = open(server, "/api/chat/stream/S1?last_event_id=1");
  ASSERT_TRUE(read_contains(*live, "id: 3\n"));
  EXPECT_EQ(live->raw_body().find("id: 1\n"), std::string::npos);
  // rfind with position 0 tests a prefix: the replay must begin with id 2.
  EXPECT_EQ(live->raw_body().rfind("id: 2\n", 0), 0u);
  server.on_loop([&] { job->publish("tool-call", oj{{"tool", "read"}}); });
  ASSERT_TRUE(read_contains(*live, "id: 4\nevent: tool-call\n"));
  EXPECT_EQ(server.on_loop([&] { return job->subscriber_count(); }), 1u);

  // The client goes: its queue is dropped as soon as the stream notices.
  live->close();
  // Each try publishes another delta, so the stream has something to send and can notice the
  // closed client; last is therefore at least 5.
  EXPECT_TRUE(fixtures::eventually([&] {
    return server.on_loop([&] {
      job->publish("text-delta", delta("while away"));
      return job->subscriber_count() == 0;
    });
  }));
  long long last = server.on_loop([&] { return job->last_event_id(); });

  // Reconnect: the larger of the query value and the Last-Event-ID header wins.
  auto again = open(server, "/api/chat/stream/S1?last_event_id=2", {{"Last-Event-ID", "4"}});
  ASSERT_TRUE(read_contains(*again, "id: " + std::to_string(last) + "\n"));
  EXPECT_EQ(again->raw_body().rfind("id: 5\n", 0), 0u) << again->raw_body();
  // Here the query value is the larger one, so the first frame must be id last.
  auto by_query = open(server, "/api/chat/stream/S1?last_event_id=" + std::to_string(last - 1),
                       {{"Last-Event-ID", "1"}});
  ASSERT_TRUE(read_contains(*by_query, "\n\n"));
  EXPECT_EQ(by_query->raw_body().rfind("id: " + std::to_string(last) + "\n", 0), 0u);

  server.on_loop([&] {
    job->publish("done", done_data());
    job->complete();
  });
  EXPECT_NE(read_all(*again).find("event: done\n"), std::string::npos);
  EXPECT_TRUE(again->raw_body().ends_with("\n\n: flush\n\n"));

  // Resuming at the last id of a completed job: nothing, and no flush.
  auto at_end = open(server, "/api/chat/stream/S1?last_event_id=" + std::to_string(last + 1));
  EXPECT_EQ(read_all(*at_end), "");
}

TEST(StreamRoute, HeartbeatWhileIdle) {
  LoopServer server(add_fast_heartbeat_route);
  auto job = server.create_job("S1");
  server.on_loop([&] { job->publish("step-start", oj{{"step", 1}}); });
  auto get = open(server, "/test/stream/S1");
  ASSERT_TRUE(read_contains(*get, "event: heartbeat\ndata: {}\n\n"));
  server.on_loop([&] {
    job->publish("done", done_data());
    job->complete();
  });
  const auto& body = read_all(*get);
  // The heartbeat frame has no id line and comes right after the replayed step-start.
  EXPECT_EQ(body.rfind("id: 1\nevent: step-start\ndata: {\"step\": 1}\n\nevent: heartbeat\ndata: {}\n\n", 0), 0u)
      << body;
  EXPECT_TRUE(body.ends_with("id: 2\nevent: done\ndata: " + kDoneFrameData + "\n\n: flush\n\n")) << body;
  // Heartbeats are not numbered or buffered.
  EXPECT_EQ(server.on_loop([&] { return job->events().size(); }), 2u);
}

// A subscriber whose queue overflows loses the queued events: a "desync" marks the loss,
// but a final event is delivered itself.
TEST(StreamRoute, OverflowOnTheWire) {
  struct Case {
    const char* label;
    bool final_done;
    std::string expected;
  };
  // Non-final: 5001 deltas overflow the queue, and the client gets only a desync frame with no id,
  // naming 5001, the last id published. Final: after 10000 deltas the done event with id 10001
  // still arrives, followed by the flush.
  const Case cases[] = {
      {"non-final", false, "event: desync\ndata: {\"dropped_event_id\": 5001}\n\n"},
      {"final", true, "id: 10001\nevent: done\ndata: " + kDoneFrameData + "\n\n: flush\n\n"},
  };
  for (const auto& c : cases) {
    LoopServer server;
    auto job = server.create_job("S1");
    auto get = open(server, "/api/chat/stream/S1");
    // Waits until the client is subscribed, so the burst goes into its live queue.
    ASSERT_TRUE(fixtures::eventually([&] { return server.on_loop([&] { return job->subscriber_count() == 1; }); }));
    // All in one turn of the loop, so the stream cannot drain in between.
    server.on_loop([&] {
      for (int i = 0; i < 5001; ++i) job->publish("text-delta", delta("x"));
      if (c.final_done) {
        for (int i = 0; i < 4999; ++i) job->publish("text-delta", delta("y"));
        job->publish("done", done_data());
      }
      job->complete();
    });
    EXPECT_EQ(read_all(*get), c.expected) << c.label;
  }
}
