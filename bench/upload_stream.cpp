// Upload throughput and the backend's memory while it receives large uploads: the multipart body
// is sent in 1 MiB pieces over one keep-alive connection to the real backend; reported are MB/s
// and the backend's peak resident memory (VmHWM) before and after, which should stay flat
// whatever the upload's size.
#include "fixtures/backend_process.hpp"
#include "fixtures/http_client.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

long long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  return -1;
}

void BM_UploadLargeFile(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * 1024 * 1024;
  fixtures::BackendOptions o;
  o.env["VELMORA_LOG_LEVEL"] = "warning";
  fixtures::BackendProcess backend(o);
  const long long idle_hwm = status_kib(backend.pid(), "VmHWM:");
  const std::string boundary = "----velmoraBench";
  std::string piece(1024 * 1024, '\0');
  fixtures::RawConnection conn(backend.port());
  unsigned round = 0;
  double seconds = 0;
  for (auto _ : state) {
    ++round;
    // Different bytes each round, so that every upload is stored rather than de-duplicated.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 31 + round) & 0xFF);
    std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big" +
                       std::to_string(round) + ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n--" + boundary + "--\r\n";
    std::uint64_t length = head.size() + size + tail.size();
    auto t0 = std::chrono::steady_clock::now();
    conn.send("POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
              boundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + head);
    for (std::uint64_t sent = 0; sent < size; sent += piece.size())
      conn.send(std::string_view(piece).substr(0, std::min<std::uint64_t>(piece.size(), size - sent)));
    conn.send(tail);
    auto res = conn.read_response(600s);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (res.status != 200) {
      state.SkipWithError(("upload answered " + std::to_string(res.status) + ": " + res.body).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::error_code ec;
    fs::remove(res.json()["path"].get<std::string>(), ec);  // keep the disk use to one upload
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
  if (seconds > 0) state.counters["MB_per_s"] = static_cast<double>(size * state.iterations()) / 1e6 / seconds;
  state.counters["idle_hwm_MiB"] = idle_hwm / 1024.0;
  state.counters["peak_hwm_MiB"] = status_kib(backend.pid(), "VmHWM:") / 1024.0;
}
BENCHMARK(BM_UploadLargeFile)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
