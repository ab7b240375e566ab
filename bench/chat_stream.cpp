// A fast model through the whole chat path: text deltas per second delivered to a reading SSE
// client against the scripted service's deltas read straight from it, in the same run, with a
// count of what was lost; and /livez latency while 20 generations stream at 5,000 deltas per
// second each, against /livez on the idle backend.
#include "bench_support.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/model_service.hpp"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;
using fixtures::ChatScript;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

constexpr const char* kModel = "bench/model";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts markers in a stream read piece by piece: a marker cut between two reads is counted
// once, in the read that completes it.
class Markers {
 public:
  explicit Markers(std::vector<std::string> markers) : markers_(std::move(markers)) {
    for (const auto& m : markers_) keep_ = std::max(keep_, m.size() - 1);
  }
  // How many of each marker `piece` completes.
  std::vector<long long> feed(std::string_view piece) {
    const std::size_t old = pending_.size();  // counted already
    pending_.append(piece);
    std::vector<long long> n(markers_.size());
    for (std::size_t i = 0; i < markers_.size(); ++i) {
      const std::string& m = markers_[i];
      for (std::size_t at = pending_.find(m); at != std::string::npos; at = pending_.find(m, at + m.size()))
        if (at + m.size() > old) ++n[i];
    }
    // A tail that may hold the start of a marker.
    pending_.erase(0, pending_.size() > keep_ ? pending_.size() - keep_ : 0);
    return n;
  }

 private:
  std::vector<std::string> markers_;
  std::size_t keep_ = 0;
  std::string pending_;
};

// Sends `request` to the loopback port and hands each read to `on_read` until it returns false
// or the peer closes. Returns the seconds from the request's start.
template <class F>
double exchange(std::uint16_t port, const std::string& request, F&& on_read) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  auto start = Clock::now();
  asio::write(sock, asio::buffer(request));
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    size_t n = sock.read_some(asio::buffer(buf), ec);
    if (!on_read(std::string_view(buf, n), start) || ec) break;
  }
  return seconds_since(start);
}

// The service's deltas read straight from it over a plain socket.
struct Pass {
  long long deltas = 0;
  double seconds = 0;
};

Pass direct_pass(const fixtures::ModelService& svc) {
  std::string body = std::string(R"({"model":")") + kModel + R"(","stream":true})";
  std::string req = "POST /api/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Pass p;
  Markers content({"\"content\""});
  p.seconds = exchange(svc.port(), req, [&](std::string_view piece, Clock::time_point) {
    p.deltas += content.feed(piece)[0];
    return true;
  });
  return p;
}

struct Rig {
  fixtures::ModelService svc;
  std::unique_ptr<fixtures::BackendProcess> backend;
  Rig() {
    svc.set_models(json::array({fixtures::model_entry(kModel, "Bench", "0", "0")}));
    fixtures::BackendOptions o = bench::scripted_backend(svc);
    backend = std::make_unique<fixtures::BackendProcess>(o);
  }
  std::string prompt(const std::string& session) const {
    json body = {{"text", "bench"}, {"model", kModel}, {"session_id", session}};
    return json::parse(backend->client().post_json("/api/chat/prompt", body).body)["stream_id"];
  }
  std::unique_ptr<fixtures::SseStream> open(const std::string& stream) const {
    return backend->client().open_stream("/api/chat/stream/" + stream);
  }
  // A conversation whose first turn (and so its title request) is behind it.
  std::string session(int i) {
    std::string id = "01BENCHSTREAM" + std::string(13 - std::to_string(i).size(), '0') + std::to_string(i);
    std::size_t before = svc.requests("/chat/completions").size();
    open(prompt(id))->read_until("done", 60s);
    svc.wait_for_requests("/chat/completions", before + 2, 30s);
    return id;
  }
};

struct Received {
  long long deltas = 0;
  long long desyncs = 0;
  double seconds = 0;
  double first = 0, last = 0;  // seconds to the first and the last delta
};

Received read_stream(fixtures::SseStream& s) {
  Received r;
  auto start = Clock::now();
  while (auto f = s.next_event(120s)) {
    if (f->event == "text-delta") {
      if (!r.deltas++) r.first = seconds_since(start);
      r.last = seconds_since(start);
    }
    else if (f->event == "desync") ++r.desyncs;
    else if (f->event == "done" || f->event == "agent-error") break;
  }
  r.seconds = seconds_since(start);
  return r;
}

// The chat path's stream read as plainly as direct_pass reads the service: frames counted by
// their event lines, none of them built, so that the reader keeps up at loopback speed.
// `subscribed` runs once the stream's first bytes arrive, when the client is subscribed.
template <class F>
Received raw_stream(std::uint16_t port, const std::string& stream_id, F&& subscribed) {
  std::string req = "GET /api/chat/stream/" + stream_id +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n";
  // A batch is one chunk of whole frames: a chunk's size line never cuts an event line.
  Markers events({"\nevent: text-delta\n", "\nevent: desync\n", "\nevent: done\n", "\nevent: agent-error\n"});
  Received r;
  bool first_read = true;
  r.seconds = r.last = exchange(port, req, [&](std::string_view piece, Clock::time_point start) {
    if (std::exchange(first_read, false)) subscribed();
    const auto n = events.feed(piece);
    if (n[0] && !r.deltas) r.first = seconds_since(start);
    r.deltas += n[0];
    r.desyncs += n[1];
    return !n[2] && !n[3];
  });
  return r;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

std::vector<double> livez_ms(const fixtures::BackendProcess& b, const std::atomic<bool>& stop, int at_least) {
  std::vector<double> out;
  auto client = b.client();
  while (!stop.load() || static_cast<int>(out.size()) < at_least) {
    auto t = Clock::now();
    client.get("/livez");
    out.push_back(seconds_since(t) * 1000.0);
    if (stop.load() && static_cast<int>(out.size()) >= at_least) break;
  }
  return out;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// `passes` pairs of a direct pass and a chat pass taking turns, the medians compared: a single
// pass of a few milliseconds moves with every hiccup of the machine. Each chat pass in a
// conversation of its own: a first turn there waits for its title request.
void throughput(Rig& rig, int conversation, const char* label, const ChatScript& script, long long expected,
                int passes) {
  std::vector<double> direct_rates, chat_rates, firsts, ends;
  long long received = 0, desyncs = 0;
  for (int p = 0; p < passes; ++p) {
    std::string session = rig.session(conversation + p);
    rig.svc.push_chat(script);
    Pass direct = direct_pass(rig.svc);
    // The answer waits until the client is subscribed: one that subscribes late is handed only
    // the newest events, and the count would read as a loss.
    const std::string gate = "subscribed-" + std::to_string(conversation) + "-" + std::to_string(p);
    json gated = script.to_json();
    gated["events"].insert(gated["events"].begin(), json{{"gate", gate}});
    rig.svc.push_chat(ChatScript(gated));
    // The scripted service's own record of a request (copying and parsing the backend's body)
    // stays out of the timed pass, as it does for the direct pass's request of a few bytes.
    rig.svc.set_lean(true);
    Received got = raw_stream(rig.backend->port(), rig.prompt(session), [&] { rig.svc.open_gate(gate); });
    rig.svc.set_lean(false);
    direct_rates.push_back(direct.deltas / direct.seconds);
    chat_rates.push_back(got.deltas / got.seconds);
    firsts.push_back(got.first * 1e3);
    ends.push_back(got.seconds * 1e3);
    received += got.deltas;
    desyncs += got.desyncs;
  }
  const double direct_rate = median(direct_rates), chat_rate = median(chat_rates);
  std::printf("%-34s fixture direct %9.0f deltas/s | chat path %9.0f deltas/s | ratio %.3f (reach >= 0.25) | "
              "received %lld of %lld, desync %lld\n",
              label, direct_rate, chat_rate, chat_rate / direct_rate, received, expected * passes, desyncs);
  std::printf("  median of %d passes: first delta %.1f ms, end %.1f ms\n", passes, median(firsts), median(ends));
}

}  // namespace

int main() {
  Rig rig;

  constexpr long long kBurst = 100000;
  ChatScript burst;
  for (long long i = 0; i < kBurst; ++i) burst.text("t" + std::to_string(i % 10) + " ");
  burst.finish("stop");
  throughput(rig, 1, "burst of 100,000 deltas", burst, kBurst, 1);

  constexpr long long kPacked = 6000;
  std::string block;
  for (long long i = 0; i < kPacked; ++i)
    block += "data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"p" + std::to_string(i % 10) + " \"}}]}\n\n";
  ChatScript packed;
  packed.raw(block).finish("stop");
  throughput(rig, 2, "6,000 deltas in a few large reads", packed, kPacked, 9);

  // /livez on the idle backend, then beside 20 generations of 5,000 deltas per second for 4 s.
  std::atomic<bool> stop{true};
  std::vector<double> idle = livez_ms(*rig.backend, stop, 2000);
  std::vector<std::string> sessions;
  for (int i = 0; i < 20; ++i) sessions.push_back(rig.session(100 + i));
  ChatScript paced;
  // The service's own text chunks, made once: building each of 100,000 chunks per second
  // would make the scripted service, not the backend, what limits the rate.
  const json chunk = {{"id", "chatcmpl-fixture"},
                      {"object", "chat.completion.chunk"},
                      {"created", 1700000000},
                      {"model", kModel},
                      {"choices", json::array({{{"index", 0},
                                                {"delta", {{"role", "assistant"}, {"content", "d "}}},
                                                {"finish_reason", nullptr}}})}};
  std::string five;
  for (int k = 0; k < 5; ++k) five += "data: " + chunk.dump() + "\n\n";
  // Paced by the clock, so that late wake-ups of a busy machine do not lower the rate.
  for (int i = 0; i < 4000; ++i) {
    paced.raw(five);
    paced.until(std::chrono::milliseconds(i + 1));
  }
  paced.finish("stop");
  rig.svc.set_default_chat(paced);
  std::vector<std::unique_ptr<fixtures::SseStream>> streams;
  for (const auto& s : sessions) streams.push_back(rig.open(rig.prompt(s)));
  stop = false;
  std::vector<double> busy;
  std::thread probe([&] { busy = livez_ms(*rig.backend, stop, 200); });
  std::vector<std::thread> readers;
  std::vector<Received> got(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) readers.emplace_back([&, i] { got[i] = read_stream(*streams[i]); });
  for (auto& t : readers) t.join();
  stop = true;
  probe.join();
  long long deltas = 0, desyncs = 0;
  // Each stream's rate from its first delta to its last (the generation's set-up left out);
  // the slowest stream's is shown.
  double slowest_rate = std::numeric_limits<double>::infinity();
  for (const auto& g : got) {
    deltas += g.deltas;
    desyncs += g.desyncs;
    double rate = g.last > g.first ? (g.deltas - 1) / (g.last - g.first) : 0;
    slowest_rate = std::min(slowest_rate, rate);
  }
  std::printf("%-34s idle p99 %.2f ms | with 20 streams p99 %.2f ms (reach < 5 ms), p50 %.2f ms | "
              "slowest stream %.0f deltas/s (paced at 5,000), received %lld of %lld, desync %lld\n",
              "/livez beside 20 generations", percentile(idle, 0.99), percentile(busy, 0.99),
              percentile(busy, 0.5), slowest_rate, deltas, 20LL * 20000, desyncs);
  return 0;
}
