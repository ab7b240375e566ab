// The file tools on a generated 20,000-file / 200 MB tree against the programs a user would reach
// for, measured in the same run and printed as ratios: grep against ripgrep (same results, same
// order), a page of a 50 MB file read against head and sed, and glob against find. Also the
// memory a series of large reads leaves behind. Printed, not asserted.
#include "domain/tool/builtin/file_tools.hpp"
#include "bench_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace velmora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

ToolResult call(ToolDefinition& tool, nlohmann::json args) {
  boost::asio::io_context io;
  ToolContext ctx;
  ctx.session_id = ctx.message_id = ctx.call_id = "bench";
  ToolResult out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await tool(args, ctx); }, boost::asio::detached);
  io.run();
  return out;
}

template <class F>
double best_of(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// `output`: where the command's output goes (a file when ours goes to one too).
double shell(const std::string& cmd, const std::string& output = "/dev/null") {
  return best_of(5, [&] {
    if (std::system((cmd + " > " + output + " 2>/dev/null").c_str()) == -1) std::perror("system");
  });
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// `reach` 0: a figure shown for comparison only.
void report(const char* what, double ours, double theirs, const char* other, double reach = 0) {
  double ratio = ours / theirs;
  std::printf("%-42s %9.2f ms   %-10s %9.2f ms   ratio %5.2f", what, ours * 1000, other, theirs * 1000, ratio);
  if (reach > 0) std::printf("   (reach %.1f: %s)", reach, ratio <= reach ? "ok" : "over");
  std::printf("\n");
}

// 20,000 source-like files of about 10 kB in 400 folders at two levels, with a few binary files.
std::uintmax_t make_tree(const fs::path& root) {
  std::mt19937 rng(7);
  const char* kWords[] = {"value", "count", "index", "buffer", "result", "node", "state", "item",
                          "length", "offset", "handle", "table", "entry", "parser", "stream", "config"};
  const char* kTypes[] = {"int", "size_t", "char*", "double", "struct item_t", "bool", "uint64_t"};
  std::uintmax_t bytes = 0;
  for (int f = 0; f < 20000; ++f) {
    fs::path dir = root / ("mod" + std::to_string(f % 20)) / ("part" + std::to_string(f % 400 / 20));
    if (f < 400) fs::create_directories(dir);
    std::string text;
    std::size_t target = 4000 + rng() % 12000;
    if (f % 1000 == 3) {
      // a binary file: searched as text like any other
      text.resize(target);
      for (auto& c : text) c = static_cast<char>(rng());
    }
    while (text.size() < target) {
      switch (rng() % 6) {
        case 0:
          text += std::string("struct ") + kWords[rng() % 16] + "_t {\n";
          break;
        case 1:
          text += std::string("  ") + kTypes[rng() % 7] + " " + kWords[rng() % 16] + ";\n";
          break;
        case 2:
          text += std::string("  if (") + kWords[rng() % 16] + " > " + std::to_string(rng() % 1000) + ") return " +
                  kWords[rng() % 16] + ";\n";
          break;
        case 3:
          text += std::string("// ") + kWords[rng() % 16] + " " + kWords[rng() % 16] + " " + kWords[rng() % 16] + "\n";
          break;
        default:
          text += std::string("  ") + kWords[rng() % 16] + "_" + std::to_string(rng() % 100) + " = " +
                  kWords[rng() % 16] + "(" + kWords[rng() % 16] + ", " + std::to_string(rng() % 65536) + ");\n";
      }
    }
    std::ofstream(dir / ("file" + std::to_string(f) + (f % 3 ? ".c" : ".h")), std::ios::binary) << text;
    bytes += text.size();
  }
  return bytes;
}

// Our output lines ("path:line: text") in ripgrep's form ("path:line:text").
std::string as_rg(const std::string& ours) {
  std::string out;
  std::size_t start = 0;
  while (start < ours.size()) {
    std::size_t end = ours.find('\n', start);
    if (end == std::string::npos) end = ours.size();
    std::string line = ours.substr(start, end - start);
    std::size_t first = line.find(':');
    std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second != std::string::npos && second + 1 < line.size() && line[second + 1] == ' ') line.erase(second + 1, 1);
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

int main() {
  auto scratch = fs::temp_directory_path() / "velmora_bench_tools";
  fs::remove_all(scratch);
  fs::path tree = scratch / "tree";
  fs::create_directories(tree);
  std::uintmax_t bytes = make_tree(tree);
  fs::current_path(scratch);  // spill files land here
  std::printf("tree: 20000 files, %.0f MB\n", bytes / 1e6);

  GlobTool glob;
  GrepTool grep;
  ReadTool read;
  const std::string t = tree.string();

  auto log = scratch / "big.log";
  long lines = 0;
  {
    std::ofstream out(log);
    std::string line(90, 'x');
    for (; out.tellp() < 50L * 1024 * 1024; ++lines) out << lines << " INFO " << line << '\n';
  }
  const std::string l = log.string();
  long before = bench::status_kib(::getpid(), "VmHWM:");
  long middle = lines / 2;
  long last = lines - 2000 + 1;
  double first = best_of(5, [&] { call(read, {{"file_path", l}}); });
  report("read 50 MB log, first 2000 lines", first, shell("head -n 2000 " + l), "head", 3.0);
  double mid = best_of(5, [&] { call(read, {{"file_path", l}, {"offset", middle}, {"limit", 2000}}); });
  std::string range = std::to_string(middle) + "," + std::to_string(middle + 1999);
  report("read 50 MB log, 2000 lines at the middle", mid,
         shell("sed -n '" + range + "p;" + std::to_string(middle + 1999) + "q' " + l), "sed", 3.0);
  double end = best_of(5, [&] { call(read, {{"file_path", l}, {"offset", last}, {"limit", 2000}}); });
  report("read 50 MB log, last 2000 lines", end, shell("sed -n '" + std::to_string(last) + ",$p' " + l), "sed", 3.0);

  for (int i = 0; i < 6; ++i) call(read, {{"file_path", l}, {"offset", 1 + i * 50000}});
  std::printf("peak memory growth over the reads of the 50 MB log: %.1f MB\n", (bench::status_kib(::getpid(), "VmHWM:") - before) / 1024.0);

  double g = best_of(5, [&] { call(glob, {{"pattern", "**/*.h"}, {"path", t}}); });
  report("glob **/*.h", g, shell("find " + t + " -name '*.h'"), "find");

  // The same lines in the same order as ripgrep sorting by path (a text search of every file,
  // hidden and binary ones included, as the tool does).
  const std::string pattern = R"(\bstruct\s+\w+_t\b)";
  const std::string rg = "rg -n --no-heading --color never -uuu -a";
  // Ours is too large for the model and is saved whole to a spill file, so ripgrep's output goes
  // to a file as well.
  auto all = call(grep, {{"pattern", pattern}, {"path", t}, {"max_results", 1000000000}});
  std::string saved = slurp(all.metadata.value("output_path", std::string()));
  std::string expected = capture("cd " + t + " && " + rg + " --sort path -e '" + pattern + "'");
  std::printf("grep results: %lld matching lines (%.1f MB saved), same lines and order as ripgrep --sort path: %s\n",
              all.metadata.value("matches", 0LL), saved.size() / 1e6, as_rg(saved) == expected ? "yes" : "NO");
  saved.clear();
  saved.shrink_to_fit();
  expected.clear();
  expected.shrink_to_fit();

  double r = best_of(5, [&] { call(grep, {{"pattern", pattern}, {"path", t}, {"max_results", 1000000000}}); });
  report("grep struct *_t (all matches, saved)", r,
         shell("cd " + t + " && " + rg + " -e '" + pattern + "'", (scratch / "rg.out").string()), "rg > file", 1.5);
  report("  the same against rg's output thrown away", r, shell("cd " + t + " && " + rg + " -e '" + pattern + "'"),
         "rg > null");
  r = best_of(5, [&] { call(grep, {{"pattern", "xyzzy_never_there"}, {"path", t}}); });
  report("grep with no match (whole tree read)", r, shell(rg + " -e xyzzy_never_there " + t), "rg", 1.5);
  r = best_of(5, [&] { call(grep, {{"pattern", "handle_42 = "}, {"path", t}}); });
  report("grep, first 100 matches", r, shell("cd " + t + " && " + rg + " --sort path -e 'handle_42 = ' | head -n 100"),
         "rg | head");

  // One large file: a few matching lines found as ripgrep finds them, and a search without a match.
  const std::string few = "^(12|" + std::to_string(middle) + "|" + std::to_string(lines - 1) + ") INFO";
  auto some = call(grep, {{"pattern", few}, {"path", l}});
  std::string theirs = capture("cd " + scratch.string() + " && " + rg + " --with-filename -e '" + few + "' big.log");
  std::printf("grep of the 50 MB log: %lld matching lines, same lines as ripgrep: %s\n",
              some.metadata.value("matches", 0LL), as_rg(some.output) == theirs ? "yes" : "NO");
  r = best_of(5, [&] { call(grep, {{"pattern", "xyzzy_never_there"}, {"path", l}}); });
  report("grep 50 MB log with no match", r, shell(rg + " -e xyzzy_never_there " + l), "rg", 1.5);
  fs::create_hard_link(log, tree / "big.log");
  r = best_of(5, [&] { call(grep, {{"pattern", "xyzzy_never_there"}, {"path", t}}); });
  report("grep with no match, tree and the 50 MB log", r, shell(rg + " -e xyzzy_never_there " + t), "rg", 1.5);
  fs::remove(tree / "big.log");

  fs::current_path(fs::temp_directory_path());
  fs::remove_all(scratch);
  return 0;
}
