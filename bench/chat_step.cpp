// Engine overhead per step, measured on the real backend with the scripted model service:
//   - last chunk -> "step-finish": the answer's last text chunk carries its send time (the
//     service's steady clock, shared with this process), the client notes when the step's
//     "step-finish" frame arrives;
//   - tool result -> next model request: the client notes when the "tool-error" of the first
//     step arrives, the next request's first chunk carries the time the service answered it
//     (the client's SSE delivery is inside the first mark, so this slightly underestimates);
//   - resident memory of the backend while 20 generations stream at once, and of its outbound
//     HTTP helper beside it.
#include "bench_support.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/model_service.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>
#include <string>

using namespace velmora;
using namespace std::chrono_literals;
using fixtures::ChatScript;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Rig {
  fixtures::ModelService svc;
  std::unique_ptr<fixtures::BackendProcess> backend;
  Rig() {
    svc.set_models(json::array({fixtures::model_entry("bench/model", "Bench", "0", "0")}));
    fixtures::BackendOptions o = bench::scripted_backend(svc);
    backend = std::make_unique<fixtures::BackendProcess>(o);
    // One conversation for the timed steps, so that no title request takes a queued answer;
    // its own title request is awaited here.
    auto s = open(prompt(session));
    s->read_until("done");
    svc.wait_for_requests("/chat/completions", 2, 30s);
  }
  std::string session = "01BENCHSESSION0000000000000";
  std::string prompt(const std::optional<std::string>& sid) {
    json body = {{"text", "bench"}, {"model", "bench/model"}};
    if (sid) body["session_id"] = *sid;
    auto r = backend->client().post_json("/api/chat/prompt", body);
    return json::parse(r.body)["stream_id"];
  }
  std::unique_ptr<fixtures::SseStream> open(const std::string& stream) {
    return backend->client().open_stream("/api/chat/stream/" + stream);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_LastChunkToStepFinish(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    r.svc.push_chat(ChatScript().clock(1).finish("stop").usage(10, 1));
    auto s = r.open(r.prompt(r.session));
    long long sent = 0;
    double seconds = 0;
    while (auto f = s->next_event(60s)) {
      if (f->event == "text-delta") sent = std::stoll(f->json()["text"].get<std::string>());
      if (f->event == "step-finish") {
        seconds = (now_ns() - sent) / 1e9;
        break;
      }
    }
    state.SetIterationTime(seconds);
    s->read_until("done");
  }
}
BENCHMARK(BM_LastChunkToStepFinish)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ToolResultToNextRequest(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    r.svc.push_chat(ChatScript().tool_call(0, "c1", "no_such_tool", "{}").finish("tool_calls"));
    r.svc.push_chat(ChatScript().clock(1).finish("stop"));
    auto s = r.open(r.prompt(r.session));
    long long result_at = 0;
    double seconds = 0;
    while (auto f = s->next_event(60s)) {
      if (f->event == "tool-error" || f->event == "tool-result") result_at = now_ns();
      if (f->event == "text-delta" && result_at) {
        seconds = (std::stoll(f->json()["text"].get<std::string>()) - result_at) / 1e9;
        break;
      }
    }
    state.SetIterationTime(seconds > 0 ? seconds : 0);
    s->read_until("done");
  }
}
BENCHMARK(BM_ToolResultToNextRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_MemoryWithTwentyStreams(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    long long idle = bench::status_kib(r.backend->pid(), "VmRSS:");
    // Each answer streams 200 chunks over about 4 s.
    ChatScript slow;
    for (int i = 0; i < 200; ++i) slow.text("chunk " + std::to_string(i) + " ").pause(20ms);
    slow.finish("stop");
    r.svc.set_default_chat(slow);
    std::vector<std::unique_ptr<fixtures::SseStream>> streams;
    for (int i = 0; i < 20; ++i) streams.push_back(r.open(r.prompt(std::nullopt)));
    for (auto& s : streams) s->read_until("text-delta");
    long long peak = 0, helper_peak = 0;
    for (int i = 0; i < 10; ++i) {
      peak = std::max(peak, bench::status_kib(r.backend->pid(), "VmRSS:"));
      helper_peak = std::max(helper_peak, bench::helpers_rss_kib(r.backend->pid()));
      std::this_thread::sleep_for(200ms);
    }
    for (auto& s : streams) s->read_until("done", 120s);
    r.svc.set_default_chat(ChatScript().text("ok").finish("stop"));
    state.counters["idle_rss_MiB"] = idle / 1024.0;
    state.counters["rss_20_streams_MiB"] = peak / 1024.0;
    state.counters["helper_rss_20_streams_MiB"] = helper_peak / 1024.0;
  }
}
BENCHMARK(BM_MemoryWithTwentyStreams)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
