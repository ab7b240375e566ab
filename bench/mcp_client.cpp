// MCP client costs: connecting to a stdio server and reading its tool list, and what one tool
// call through the tool wrapper adds to the server's own answer time (a plain blocking
// request/answer over the same kind of pipe to the same server).
#include "domain/mcp/mcp_client.hpp"
#include "fixtures/test_paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

using namespace velmora;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The built entry script of the reference stdio server, run under node with the "stdio" argument
// by BM_ConnectAndListStdio.
std::string everything_js() {
  return (fs::path(VELMORA_SOURCE_DIR) /
          "backend/tests/domain/mcp/servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js")
      .string();
}
// Both the wrapped calls and raw_call_seconds start this script in mode "good", so the two sides
// of the overhead figure talk to the same server.
std::string quick_server() {
  return (fs::path(VELMORA_SOURCE_DIR) / "backend/tests/domain/mcp/misbehaving_server.py").string();
}

// One loop for every connection: a connection lives on the loop it was opened on.
boost::asio::io_context& loop() {
  // A function-local static, so every run_on call and every client shares one io_context; a client
  // connected through run_on is also closed through it.
  static boost::asio::io_context io;
  return io;
}
template <class T>
T run_on(boost::asio::awaitable<T> aw) {
  // use_future yields a future that becomes ready when the coroutine returns or throws; fut.get()
  // below rethrows what it threw.
  auto fut = boost::asio::co_spawn(loop(), std::move(aw), boost::asio::use_future);
  // restart is needed after an earlier call let the loop run out of work; a stopped context's
  // run_one does nothing, and the wait loop below would never end. Stepping with run_one stops as
  // soon as this result is ready, leaving other pending work on the loop for later calls, where
  // run() would wait until no work was left.
  loop().restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop().run_one();
  return fut.get();
}

McpServerConfig config(std::vector<std::string> command) {
  return std::make_shared<json>(json{{"type", "local"}, {"command", std::move(command)}});
}

// Each iteration builds a fresh client, so the time covers starting the server process, connecting
// and closing.
void BM_ConnectAndListStdio(benchmark::State& state) {
  for (auto _ : state) {
    McpClient client("bench", config({"node", everything_js(), "stdio"}));
    run_on(client.connect());
    // A failed connect reports the client's error, or a fallback text, and leaves the loop, so the
    // benchmark ends skipped.
    if (client.status() != "connected") {
      state.SkipWithError(client.error().value_or("not connected").c_str());
      break;
    }
    benchmark::DoNotOptimize(client.tool_count());
    run_on(client.close());
  }
}
// Only five iterations, since each one starts a node process.
BENCHMARK(BM_ConnectAndListStdio)->Unit(benchmark::kMillisecond)->Iterations(5);

// The server's own time: one request written and its answer line read, blocking, no framing
// beyond the line.
double raw_call_seconds(int calls) {
  int in[2], out[2];
  // Returns 0 seconds when a pipe cannot be made.
  if (::pipe(in) != 0 || ::pipe(out) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child, the request pipe's read end becomes stdin and the answer pipe's write end
  // becomes stdout.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Closing the parent's ends in the child leaves the parent holding the only writer of the
  // request pipe.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string prog = "python3", script = quick_server(), mode = "good";
  // posix_spawnp takes mutable char*, hence the strings' data().
  char* argv[] = {prog.data(), script.data(), mode.data(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ) != 0) return 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  FILE* w = ::fdopen(in[1], "w");
  FILE* r = ::fdopen(out[0], "r");
  // fgets reads at most 65535 characters, so a longer answer line would be left partly unread and
  // taken up by the next ask.
  char line[1 << 16];
  // Writes one line, flushes so the server sees it now, then blocks until one answer line arrives.
  auto ask = [&](const std::string& msg) {
    std::fputs((msg + "\n").c_str(), w);
    std::fflush(w);
    return std::fgets(line, sizeof line, r) != nullptr;
  };
  // The handshake is answered before the clock starts, so it is not timed; the timed ids count
  // from 1.
  ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  auto start = Clock::now();
  for (int i = 1; i <= calls; ++i)
    ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
        R"(,"method":"tools/call","params":{"name":"fast","arguments":{}}})");
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Closing w gives the server end of input; it is still killed and then reaped by waitpid.
  std::fclose(w);
  std::fclose(r);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return secs;
}

void BM_ToolCallOverheadStdio(benchmark::State& state) {
  // Connected once, outside the timed loop, so only tool calls are timed.
  auto client = std::make_shared<McpClient>("bench", config({"python3", quick_server(), "good"}));
  run_on(client->connect());
  if (client->status() != "connected") {
    state.SkipWithError(client->error().value_or("not connected").c_str());
    return;
  }
  McpToolWrapper wrapper(client, {{"name", "fast"}});
  ToolContext ctx;
  // 200 calls run per iteration inside one run_on; with 10 iterations, calls ends at 2000 and the
  // raw pass makes the same 2000 calls.
  constexpr int kBatch = 200;
  double wrapped = 0;
  long long calls = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto batch = [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        json args = json::object();
        auto r = co_await wrapper(std::move(args), ctx);
        benchmark::DoNotOptimize(r.output);
      }
    };
    run_on(batch());
    wrapped += std::chrono::duration<double>(Clock::now() - start).count();
    calls += kBatch;
  }
  // Measured after the timed loop, on a fresh server process.
  double raw = raw_call_seconds(static_cast<int>(calls));
  // If 2000 wrapped calls took 0.5 s and the raw ones 0.3 s, call_us is 250, server_us 150 and
  // overhead_us 100.
  state.counters["call_us"] = wrapped / static_cast<double>(calls) * 1e6;
  state.counters["server_us"] = raw / static_cast<double>(calls) * 1e6;
  state.counters["overhead_us"] = (wrapped - raw) / static_cast<double>(calls) * 1e6;
  run_on(client->close());
}
BENCHMARK(BM_ToolCallOverheadStdio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
