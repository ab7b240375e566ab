// Chunks per second and added latency per chunk from the scripted model service through the
// HTTP layer and the provider's stream parsing to a coroutine on the event loop, against the
// service's raw send rate read from a plain socket. Each chunk carries its send time. The second
// argument 1 runs the transfers in the outbound HTTP helper process, as the backend does.
#include "infra/config/settings.hpp"
#include "domain/provider/openrouter.hpp"
#include "fixtures/model_service.hpp"
#include "fixtures/test_paths.hpp"
#include "infra/http/helper_process.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include <chrono>
#include <string>

using namespace velmora;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Arrival stamps are subtracted from the send time carried in each chunk, so both must come from
// this same steady clock.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One transfer's totals; the benchmark also sums passes into one Pass per side.
struct Pass {
  long long chunks = 0;
  double seconds = 0;
  double latency_ns_sum = 0;
};

// The service's own rate: one HTTP/1.1 request on a blocking socket, frames counted as they arrive.
Pass raw_pass(const fixtures::ModelService& svc) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), svc.port()});
  std::string body = R"({"model":"bench/model","stream":true})";
  // With "Connection: close" the end of the response shows up as the socket closing, which ends
  // the read loop below.
  std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto start = Clock::now();
  asio::write(sock, asio::buffer(req));
  Pass p;
  std::string pending;
  char buf[65536];
  // The digits after this marker, up to the next quote, are the chunk's send time.
  const std::string marker = "\"content\":\"";
  for (;;) {
    boost::system::error_code ec;
    // The error code keeps end of stream from throwing; the bytes of the last read are still
    // parsed before the loop is left.
    size_t n = sock.read_some(asio::buffer(buf), ec);
    long long arrived = now_ns();
    pending.append(buf, n);
    size_t pos;
    while ((pos = pending.find(marker)) != std::string::npos) {
      size_t end = pending.find('"', pos + marker.size());
      // A frame cut before its closing quote stays in pending until more bytes arrive.
      if (end == std::string::npos) break;
      // stoll throws on content that does not start with digits.
      long long sent = std::stoll(pending.substr(pos + marker.size(), end - pos - marker.size()));
      p.latency_ns_sum += static_cast<double>(arrived - sent);
      ++p.chunks;
      // Erasing up to the closing quote, which stays, is enough: the next find cannot match the
      // marker just handled. For `"content":"123"` only the closing `"` and what follows remain.
      pending.erase(0, end);
    }
    if (ec) break;
  }
  p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return p;
}

// A fresh io_context per pass; run() returns once the detached coroutine has finished reading the
// stream and nothing else is queued.
Pass provider_pass(OpenRouterProvider& provider) {
  asio::io_context io;
  Pass p;
  auto start = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ChatRequest r;
        r.model = "bench/model";
        r.messages = nlohmann::json::array({{{"role", "user"}, {"content", "go"}}});
        auto s = provider.stream_chat(r);
        while (auto c = co_await s->next()) {
          // Only text deltas count; other chunk types, such as the finish, are skipped.
          if (c->type != "text-delta") continue;
          long long arrived = now_ns();
          // The text of each delta is the send time, as in the raw pass.
          p.latency_ns_sum += static_cast<double>(arrived - std::stoll(c->text));
          ++p.chunks;
        }
      },
      asio::detached);
  io.run();
  p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return p;
}

void BM_ProviderStreamVsRaw(benchmark::State& state) {
  const long long n = state.range(0);
  // A nonzero second argument routes transfers through the helper process; Restore's destructor
  // undoes this on every exit, including the skip below.
  if (state.range(1)) net::use_helper_process({VELMORA_BACKEND_BIN, "--outbound-http-helper"});
  struct Restore {
    ~Restore() {
      net::stop_helper_process();
      net::use_helper_process({});
    }
  } restore;
  fixtures::ModelService svc;
  OpenRouterProvider provider("bench-key", {svc.url("/v1")});
  // n timed chunks and then a "stop" finish; a copy is queued before each of the two requests of
  // an iteration.
  auto script = fixtures::ChatScript().clock(n).finish("stop");
  Pass raw_total, prov_total;
  for (auto _ : state) {
    svc.push_chat(script);
    Pass raw = raw_pass(svc);
    svc.push_chat(script);
    Pass prov = provider_pass(provider);
    // Both passes must see exactly n chunks, otherwise the benchmark is skipped.
    if (raw.chunks != n || prov.chunks != n) {
      state.SkipWithError("chunks lost");
      return;
    }
    raw_total.chunks += raw.chunks;
    raw_total.seconds += raw.seconds;
    raw_total.latency_ns_sum += raw.latency_ns_sum;
    prov_total.chunks += prov.chunks;
    prov_total.seconds += prov.seconds;
    prov_total.latency_ns_sum += prov.latency_ns_sum;
    // With manual time, only the provider pass counts as the iteration's time; the raw pass does
    // not.
    state.SetIterationTime(prov.seconds);
  }
  // Rates come from the summed totals: 5000 chunks in 0.25 s give 20000 per second.
  double raw_rate = raw_total.chunks / raw_total.seconds;
  double prov_rate = prov_total.chunks / prov_total.seconds;
  double raw_lat_us = raw_total.latency_ns_sum / raw_total.chunks / 1000.0;
  double prov_lat_us = prov_total.latency_ns_sum / prov_total.chunks / 1000.0;
  state.counters["raw_chunks_per_s"] = raw_rate;
  state.counters["provider_chunks_per_s"] = prov_rate;
  // Below 1 means the provider path delivers chunks more slowly than the raw socket.
  state.counters["rate_ratio"] = prov_rate / raw_rate;
  state.counters["raw_latency_us"] = raw_lat_us;
  state.counters["provider_latency_us"] = prov_lat_us;
  state.counters["added_latency_us"] = prov_lat_us - raw_lat_us;
}

}  // namespace

// Four runs: 200 and 5000 chunks, each without and with the helper process.
BENCHMARK(BM_ProviderStreamVsRaw)
    ->ArgNames({"chunks", "helper"})
    ->ArgsProduct({{200, 5000}, {0, 1}})
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
