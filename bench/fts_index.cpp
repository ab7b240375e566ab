// The full-text index on a generated 20,000-file tree: the first pass (files and MB per second),
// a re-scan with nothing changed, and search latency (median, p99) for a selective and a common
// term. Printed, not asserted.
#include "domain/fts/index_manager.hpp"
#include "domain/fts/workspace_index.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace velmora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void latency(fts::WorkspaceIndex& index, const char* label, const std::string& query) {
  std::vector<double> ms;
  std::size_t hits = 0;
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    auto r = index.search(fts::match_expression(query), std::nullopt, std::nullopt, 20);
    ms.push_back(seconds_since(t0) * 1000);
    hits = r["total"].get<std::size_t>();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("search %-10s (%-14s) %3zu results   median %7.3f ms   p99 %7.3f ms\n", label, query.c_str(), hits,
              ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') files = std::atoi(argv[i]);
  fs::path root = fs::temp_directory_path() / "velmora_bench_fts";
  fs::remove_all(root);
  fs::path ws = root / "ws";
  std::mt19937 rng(42);
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) words.push_back("w" + std::to_string(i) + "x");
  std::uintmax_t bytes = 0;
  for (int f = 0; f < files; ++f) {
    fs::path p = ws / ("d" + std::to_string(f % 200)) / ("f" + std::to_string(f) + ".txt");
    fs::create_directories(p.parent_path());
    std::string text;
    std::size_t target = 1000 + rng() % 6000;
    while (text.size() < target) {
      // A Zipf-like mix: the first words are common, the rest rare.
      std::size_t w = static_cast<std::size_t>(std::pow(rng() % 10000 / 10000.0, 3) * words.size());
      text += words[std::min(w, words.size() - 1)];
      text += (rng() % 12 == 0) ? "\n" : " ";
    }
    if (f % 2000 == 7) text += " zebracorn";
    std::ofstream(p, std::ios::binary) << text;
    bytes += text.size();
  }
  auto index = fts::WorkspaceIndex::open(root / "index.db", ws.string());
  DocumentReader none;

  auto t0 = Clock::now();
  int found = index->run_pass(none, true);
  double first = seconds_since(t0);
  std::printf("first pass   %d files, %.1f MB: %.2f s   %.0f files/s   %.1f MB/s\n", found, bytes / 1e6, first,
              found / first, bytes / 1e6 / first);
  t0 = Clock::now();
  index->run_pass(none, true);
  double rescan = seconds_since(t0);
  std::printf("re-scan      nothing changed: %.3f s   %.0f files/s\n", rescan, found / rescan);

  latency(*index, "selective", "zebracorn");
  latency(*index, "common", "w0x");
  latency(*index, "two terms", "w0x w1x");
  index->close();
  fs::remove_all(root);
  return 0;
}
