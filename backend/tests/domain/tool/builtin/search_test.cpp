#include "domain/tool/support/file_match.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "test_support.hpp"
#include "fixtures/tool_runner.hpp"

#include <sys/stat.h>
#include <utime.h>

using namespace velmora;
using namespace velmora::testing;
using nlohmann::json;

namespace {

void set_mtime(const std::string& path, time_t t) {
  utimbuf times{t, t};
  ::utime(path.c_str(), &times);
}

TEST(FilePatterns, ComponentsAndDoubleStar) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"**/*.md", "a.md", true},          {"**/*.md", "x/y/b.md", true},   {"**/*.md", ".hidden.md", true},
      {"*.md", "x/a.md", false},          {"src/**/*.ts", "src/a.ts", true}, {"src/**/*.ts", "lib/a.ts", false},
      {"?.txt", "a.txt", true},           {"?.txt", "ab.txt", false},      {"[ab]*", "banana", true},
      {"[!ab]*", "banana", false},        {"*.{ts,tsx}", "a.ts", false},   {"*.{ts,tsx}", "a.{ts,tsx}", true},
      {"a/**", "a/b/c", true},            {"**", "deep/er/file", true},    {"[", "[", true},
  };
  for (auto& c : cases) EXPECT_EQ(GlobPattern(c.pattern).matches(c.path), c.match) << c.pattern << " " << c.path;
  EXPECT_THROW(GlobPattern(""), std::invalid_argument);
}

TEST(GlobTool, NewestFirstFilesOnlyAndCapped) {
  TempDir dir;
  write_file(dir / "old.md", "");
  write_file(dir / "docs/new.md", "");
  write_file(dir / ".hidden/h.md", "");
  std::filesystem::create_directories(dir / "folder.md");  // folders never count
  set_mtime(dir / "old.md", 1000);
  set_mtime(dir / "docs/new.md", 3000);
  set_mtime(dir / ".hidden/h.md", 2000);
  GlobTool glob;
  auto r = run_tool(glob, {{"pattern", "**/*.md"}}, dir.path());
  EXPECT_EQ(r.output, (dir / "docs/new.md") + "\n" + (dir / ".hidden/h.md") + "\n" + (dir / "old.md"));
  EXPECT_EQ(r.title, "3 files matching **/*.md");
  EXPECT_EQ(r.metadata, json({{"count", 3}, {"truncated", false}, {"source", "filesystem"}}));
  EXPECT_EQ(run_tool(glob, {{"pattern", "*.none"}}, dir.path()).output, "(no matches)");
  EXPECT_EQ(run_tool(glob, {{"pattern", "*"}, {"path", "nope"}}, dir.path()).error,
            "Directory not found: " + (dir / "nope"));
  EXPECT_EQ(run_tool(glob, {{"pattern", ""}}, dir.path()).error->rfind("Invalid glob pattern: ", 0), 0u);

  TempDir many;
  for (int i = 0; i < 620; ++i) write_file(many / ("f" + std::to_string(i) + ".txt"), "");
  r = run_tool(glob, {{"pattern", "*.txt"}}, many.path());
  EXPECT_NE(r.output.find("\n\n... (120 more matches)"), std::string::npos);
  EXPECT_EQ(r.metadata["count"], 500);
  EXPECT_EQ(r.metadata["truncated"], true);
}

TEST(GlobTool, LinksLeadingOutOfTheWorkspaceAreDropped) {
  TempDir ws, outside;
  write_file(outside / "secret.txt", "");
  write_file(ws / "mine.txt", "");
  std::filesystem::create_symlink(outside / "secret.txt", ws / "link.txt");
  GlobTool glob;
  EXPECT_EQ(run_tool(glob, {{"pattern", "*.txt"}}, ws.path()).output, ws / "mine.txt");
  EXPECT_EQ(run_tool(glob, {{"pattern", "*"}, {"path", outside.path()}}, ws.path()).error->rfind("Access denied", 0), 0u);
}

TEST(GrepTool, MatchesContextAndLimits) {
  TempDir dir;
  write_file(dir / "b.txt", "alpha\nbeta\ngamma\nAlphabet\n");
  write_file(dir / "a/x.py", "import alpha\n");
  write_file(dir / "a/y.ts", "alpha\n");
  write_file(dir / "c.bin", std::string("alpha\xff\n", 7));
  GrepTool grep;
  struct Case {
    json args;
    std::string output;
  } cases[] = {
      {{{"pattern", "^alpha$"}}, "a/y.ts:1: alpha\nb.txt:1: alpha"},
      {{{"pattern", "alpha"}, {"glob", "*.py"}}, "a/x.py:1: import alpha"},
      {{{"pattern", "^alpha"}, {"case_insensitive", true}, {"path", "b.txt"}}, "b.txt:1: alpha\nb.txt:4: Alphabet"},
      {{{"pattern", "a$"}, {"path", "b.txt"}, {"context", 1}},
       "b.txt:1> alpha\nb.txt:2  beta\n\nb.txt:1  alpha\nb.txt:2> beta\nb.txt:3  gamma\n\nb.txt:2  beta\nb.txt:3> gamma\n"
       "b.txt:4  Alphabet\n"},
      {{{"pattern", "alpha"}, {"max_results", 2}}, "a/x.py:1: import alpha\na/y.ts:1: alpha\n\n... (truncated at 2 matches)"},
      {{{"pattern", "alpha"}, {"max_results", 0}}, "(no matches)\n\n... (truncated at 0 matches)"},
      {{{"pattern", "\xef\xbf\xbd"}}, "c.bin:1: alpha\uFFFD"},
      {{{"pattern", "alpha"}, {"glob", "*.{ts,tsx}"}}, "(no matches)"},
  };
  for (auto& c : cases) {
    auto r = run_tool(grep, c.args, dir.path());
    EXPECT_EQ(r.output, c.output) << c.args.dump();
  }
  auto r = run_tool(grep, {{"pattern", "("}}, dir.path());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("Invalid regex: ", 0), 0u);
  EXPECT_EQ(run_tool(grep, {{"pattern", "x"}, {"path", "missing"}}, dir.path()).error, "Path not found: " + (dir / "missing"));
  EXPECT_EQ(run_tool(grep, {{"pattern", "x"}, {"path", "/etc"}}, dir.path()).error,
            "Access denied: '/etc' is outside the workspace directory '" + dir.path() + "'");
  r = run_tool(grep, {{"pattern", "beta"}}, dir.path());
  EXPECT_EQ(r.title, "1 matches for /beta/");
  EXPECT_EQ(r.metadata, json({{"matches", 1}}));
}

TEST(GrepTool, SplitsAtEveryLineBoundary) {
  TempDir dir;
  write_file(dir / "f.txt", "one\rtwo\r\nthree\vfour\u2028five\x1csix");
  write_file(dir / "g.txt", "xfoo\r\n\r\nfoo \r\nfoo\r\n");
  GrepTool grep;
  struct Case {
    const char* pattern;
    std::string output;
  } cases[] = {
      {"^(two|four|six)$", "f.txt:2: two\nf.txt:4: four\nf.txt:6: six"},
      {"foo$", "g.txt:1: xfoo\ng.txt:4: foo"},
      {"^$", "g.txt:2: "},
      {"(?<!x)foo(?!\\S)", "g.txt:3: foo \ng.txt:4: foo"},  // each line seen on its own
      {"foo\\s*+$", "g.txt:1: xfoo\ng.txt:3: foo \ng.txt:4: foo"},
      {"^\\s", "(no matches)"},
  };
  for (auto& c : cases) EXPECT_EQ(run_tool(grep, {{"pattern", c.pattern}}, dir.path()).output, c.output) << c.pattern;
}

}  // namespace
