// Generation event stream: publishing rate by subscriber count, and the latency from publish
// to the frame arriving at a client over a loopback SSE connection.
#include "engine/streaming/generation_job.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/loop_server.hpp"

#include <benchmark/benchmark.h>

using namespace velmora;
using oj = nlohmann::ordered_json;

namespace {

oj sample_delta() {
  oj d;
  d["session_id"] = "01JABCDEFGHJKMNPQRSTVWXYZ0";
  d["message_id"] = "01JABCDEFGHJKMNPQRSTVWXYZ1";
  d["text"] = "a token or two ";
  return d;
}

// `text_frames`: the delta as the chat path publishes it, its frame written straight from the
// text; otherwise as an event with a JSON value, as every other event is published.
template <bool text_frames>
void BM_PublishToSubscribers(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  GenerationJob job("S", "X");
  std::vector<EventQueuePtr> queues;
  for (int i = 0; i < subscribers; ++i) queues.push_back(job.subscribe());
  const oj data = sample_delta();
  const TextDeltaFrames frames(data["session_id"].get<std::string>(), data["message_id"].get<std::string>());
  const std::string text = data["text"].get<std::string>();
  std::size_t since_drain = 0;
  for (auto _ : state) {
    if constexpr (text_frames) job.publish_text_delta(frames, text);
    else job.publish("text-delta", data);
    if (++since_drain == 1000) {  // consumers keep up in batches, as the stream route does
      state.PauseTiming();
      for (auto& q : queues)
        while (q->try_pop()) {
        }
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["subscribers"] = subscribers;
}
BENCHMARK(BM_PublishToSubscribers<false>)->Name("BM_PublishToSubscribers")->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_PublishToSubscribers<true>)->Name("BM_PublishTextDeltaFrames")->Arg(1)->Arg(10)->Arg(100);

// Time from publish on the event loop to the complete frame read by the client.
void BM_PublishToSocketLatency(benchmark::State& state) {
  velmora::testing::LoopServer server;
  auto job = server.create_job("S1");
  auto stream = fixtures::HttpClient(server.port()).open_stream("/api/chat/stream/S1");
  const oj data = sample_delta();
  for (auto _ : state) {
    auto published_at = server.on_loop([&] {
      auto t = std::chrono::steady_clock::now();
      job->publish("text-delta", data);
      return t;
    });
    auto frame = stream->next(std::chrono::seconds(10));
    auto got_at = std::chrono::steady_clock::now();
    if (!frame) {
      state.SkipWithError("no frame");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(got_at - published_at).count());
  }
  server.on_loop([&] { job->complete(); });
}
BENCHMARK(BM_PublishToSocketLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
