// The full-text index on a generated 20,000-file tree: the first pass (files and MB per second)
// against plain FTS5 inserts of the same files measured in the same run at the same (lowest)
// priority, by wall time and by CPU time, a re-scan with nothing
// changed (also after reopening, as after a restart), and search latency (median, p99) for a
// selective and a common term. Printed, not asserted.
#include "domain/fts/index_manager.hpp"
#include "domain/fts/workspace_index.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds of the whole process (every thread), so that waits for a busy machine's cores
// are left out.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs fn on a thread of the lowest priority, as the index runs its passes.
template <class F>
void at_lowest_priority(F fn) {
  std::thread t([&] {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    fn();
  });
  t.join();
}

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

// The least an FTS5 index of the tree takes: walk, read and insert every file in one
// transaction with prepared statements, on the same schema and settings.
double plain_fts5(const fs::path& db_file, const fs::path& ws) {
  auto t0 = Clock::now();
  SQLite::Database db(db_file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  db.exec("CREATE TABLE plain_files (path TEXT PRIMARY KEY, mtime REAL NOT NULL, size INTEGER NOT NULL)");
  db.exec("CREATE VIRTUAL TABLE plain_content USING fts5(path, content, tokenize='unicode61 remove_diacritics 2')");
  SQLite::Transaction tx(db);
  SQLite::Statement files(db, "INSERT INTO plain_files (path, mtime, size) VALUES (?, ?, ?)");
  SQLite::Statement content(db, "INSERT INTO plain_content (rowid, path, content) VALUES (?, ?, ?)");
  for (const auto& entry : fs::recursive_directory_iterator(ws)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string key = entry.path().lexically_relative(ws).generic_string();
    files.reset();
    files.bind(1, key);
    files.bind(2, std::chrono::duration<double>(entry.last_write_time().time_since_epoch()).count());
    files.bind(3, static_cast<int64_t>(text.size()));
    files.exec();
    content.reset();
    content.bind(1, db.getLastInsertRowid());
    content.bind(2, key);
    content.bind(3, text);
    content.exec();
  }
  tx.commit();
  return seconds_since(t0);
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

  // The reference first, so that both read the files from a warm cache.
  double plain = 0;
  double c0 = cpu_seconds();
  at_lowest_priority([&] { plain = plain_fts5(root / "plain.db", ws); });
  double plain_cpu = cpu_seconds() - c0;
  c0 = cpu_seconds();
  auto t0 = Clock::now();
  int found = index->run_pass(none, true);
  double first = seconds_since(t0);
  double first_cpu = cpu_seconds() - c0;
  std::printf("first pass   %d files, %.1f MB: %.2f s (%.2f s CPU)   %.0f files/s   %.1f MB/s\n", found, bytes / 1e6,
              first, first_cpu, found / first, bytes / 1e6 / first);
  std::printf("plain FTS5   the same files, the same priority: %.2f s (%.2f s CPU)   ratio %.2f, CPU %.2f   "
              "(reach 1.1: %s)\n",
              plain, plain_cpu, first / plain, first_cpu / plain_cpu, first / plain <= 1.1 ? "ok" : "over");
  t0 = Clock::now();
  index->run_pass(none, true);
  double rescan = seconds_since(t0);
  std::printf("re-scan      nothing changed: %.3f s   %.0f files/s\n", rescan, found / rescan);
  index->close();
  index = fts::WorkspaceIndex::open(root / "index.db", ws.string());
  t0 = Clock::now();
  index->run_pass(none, true);
  rescan = seconds_since(t0);
  std::printf("re-scan      after reopening, nothing changed: %.3f s (%.1f%% of the first pass)\n", rescan,
              rescan / first * 100);

  latency(*index, "selective", "zebracorn");
  latency(*index, "common", "w0x");
  latency(*index, "two terms", "w0x w1x");
  index->close();
  fs::remove_all(root);
  return 0;
}
