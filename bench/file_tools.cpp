// grep and glob over a large real tree (the system's C and C++ headers) against ripgrep and GNU
// find, printed as ratios; and paging through a 100 MB log with read. Printed, not asserted.
#include "domain/tool/builtin/file_tools.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

ToolResult call(ToolDefinition& tool, nlohmann::json args) {
  boost::asio::io_context io;
  ToolContext ctx;
  ctx.session_id = ctx.message_id = ctx.call_id = "bench";
  ToolResult out;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out = co_await tool(args, ctx); },
                        boost::asio::detached);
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

double shell(const std::string& cmd) {
  return best_of(3, [&] {
    if (std::system((cmd + " > /dev/null 2>&1").c_str()) == -1) std::perror("system");
  });
}

void report(const char* what, double ours, double theirs, const char* other) {
  std::printf("%-44s %8.3f s   %-10s %8.3f s   ratio %.2f\n", what, ours, other, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  // The tree to search: the first argument that is not an option (bench/run passes its own).
  std::string tree = "/usr/include";
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') tree = argv[i];
  auto scratch = std::filesystem::temp_directory_path() / "velmora_bench_tools";
  std::filesystem::create_directories(scratch);
  std::filesystem::current_path(scratch);  // spill files land here

  GlobTool glob;
  GrepTool grep;
  ReadTool read;

  double g = best_of(3, [&] { call(glob, {{"pattern", "**/*.h"}, {"path", tree}}); });
  report("glob **/*.h", g, shell("find " + tree + " -name '*.h'"), "find");

  const std::string pattern = R"(\bstruct\s+\w+_t\b)";
  double r = best_of(3, [&] {
    call(grep, {{"pattern", pattern}, {"path", tree}, {"max_results", 1000000000}});
  });
  report("grep struct *_t (all matches)", r, shell("rg -n --no-heading -e '" + pattern + "' " + tree), "ripgrep");
  r = best_of(3, [&] { call(grep, {{"pattern", "xyzzy_never_there"}, {"path", tree}}); });
  report("grep with no match (whole tree read)", r, shell("rg -n -e xyzzy_never_there " + tree), "ripgrep");

  auto log = scratch / "big.log";
  {
    std::ofstream out(log);
    std::string line(90, 'x');
    for (long i = 0; out.tellp() < 100L * 1024 * 1024; ++i) out << i << " INFO " << line << '\n';
  }
  double first = best_of(3, [&] { call(read, {{"file_path", log.string()}}); });
  double middle = best_of(3, [&] { call(read, {{"file_path", log.string()}, {"offset", 500000}, {"limit", 2000}}); });
  std::printf("%-44s %8.3f s\n%-44s %8.3f s\n", "read 100 MB log, first page", first,
              "read 100 MB log, page at line 500000", middle);
  std::filesystem::remove_all(scratch);
  return 0;
}
