#include "domain/tool/support/file_match.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "domain/tool/truncation.hpp"
#include "test_support.hpp"
#include "fixtures/tool_runner.hpp"

#include <functional>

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

// Folders below the top are read on several threads, links among them judged alike: to a file
// in the workspace kept, to one outside dropped, to a folder not followed.
TEST(GrepTool, LinksLeadingOutOfTheWorkspaceAreDropped) {
  TempDir ws, outside;
  write_file(outside / "secret.txt", "x");
  write_file(ws / "mine.txt", "x");
  for (const char* d : {"a", "b", "c/d"}) write_file(ws / (d + std::string("/own.txt")), "x");
  std::filesystem::create_symlink(outside / "secret.txt", ws / "b/out.txt");
  std::filesystem::create_symlink(ws / "mine.txt", ws / "c/d/in.txt");
  std::filesystem::create_directory_symlink(ws / "a", ws / "b/folder");
  for (int i = 0; i < 8; ++i) std::filesystem::create_directory(ws / ("empty" + std::to_string(i)));
  GrepTool grep;
  EXPECT_EQ(run_tool(grep, {{"pattern", "x"}}, ws.path()).output,
            "a/own.txt:1: x\nb/own.txt:1: x\nc/d/in.txt:1: x\nc/d/own.txt:1: x\nmine.txt:1: x");
}

// Many files are searched by several threads; the lines still come in path order, the count
// stops at max_results inside a file, and files past it do not change the result.
TEST(GrepTool, ManyFilesInPathOrder) {
  TempDir dir;
  std::vector<std::string> names;
  for (int d = 0; d < 12; ++d)
    for (int f = 0; f < 60; ++f) {
      std::string name = "d" + std::to_string(d) + (d % 3 ? "/sub" : "") + "/f" + std::to_string(f) + ".txt";
      std::string body;
      for (int l = 1; l <= 30; ++l) body += (l % 10 == (d + f) % 10 ? "needle " : "hay ") + std::to_string(l) + "\n";
      write_file(dir / name, body);
      names.push_back(name);
    }
  std::sort(names.begin(), names.end());
  // Three matching lines per file, in path order then line order.
  std::vector<std::string> expected;
  for (const auto& name : names) {
    std::string body = read_file(dir / name);
    int l = 0;
    std::size_t start = 0;
    while (start < body.size()) {
      std::size_t end = body.find('\n', start);
      std::string line = body.substr(start, end - start);
      ++l;
      if (line.rfind("needle", 0) == 0) expected.push_back(name + ":" + std::to_string(l) + ": " + line);
      start = end + 1;
    }
  }
  auto joined = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "\n" : "") + expected[i];
    return out;
  };
  GrepTool grep;
  for (std::size_t max : {std::size_t{1}, std::size_t{100}, std::size_t{1000}}) {
    auto r = run_tool(grep, {{"pattern", "^needle"}, {"max_results", max}}, dir.path());
    EXPECT_EQ(r.output, joined(max) + "\n\n... (truncated at " + std::to_string(max) + " matches)") << max;
    EXPECT_EQ(r.metadata["matches"], max);
  }
  // Every match is too much for the model: the whole listing is saved as it is made, and the
  // model sees the same cut of it as of any other output.
  auto all = run_tool(grep, {{"pattern", "^needle"}, {"max_results", expected.size() + 1}}, dir.path());
  EXPECT_EQ(all.metadata["matches"], expected.size());
  ASSERT_EQ(all.metadata["truncated"], true);
  std::string saved_path = all.metadata["output_path"];
  EXPECT_EQ(std::filesystem::path(saved_path).parent_path(), std::filesystem::path(dir / ".velmora/tool-output"));
  EXPECT_EQ(read_file(saved_path), joined(expected.size()));
  TempDir other;
  auto whole = truncate_output(joined(expected.size()), other.path(), /*has_task_tool=*/true);  // no agent: every tool
  std::string model_text = whole.content;
  model_text.replace(model_text.find(*whole.output_path), whole.output_path->size(), saved_path);
  EXPECT_EQ(all.output, model_text);
  // With a name pattern: f10.txt to f19.txt of every folder, in the same order.
  std::vector<std::string> only;
  for (const auto& e : expected)
    if (e.find("/f1") != std::string::npos && e.find(".txt:") == e.find("/f1") + 4) only.push_back(e);
  auto some = run_tool(grep, {{"pattern", "^needle"}, {"glob", "f1?.txt"}, {"max_results", 1000}}, dir.path());
  std::string want;
  for (std::size_t i = 0; i < only.size(); ++i) want += (i ? "\n" : "") + only[i];
  EXPECT_EQ(some.output, want);
}

// A large output whose spill folder cannot be made fails the call (the search's threads are
// stopped on the way out) instead of reporting a cut that points at no file.
TEST(GrepTool, UnwritableSpillFolderFailsTheCall) {
  TempDir blocked;
  write_file(blocked / ".velmora", "");
  std::string hay;
  for (int l = 0; l < 300; ++l) hay += "hay\n";
  for (int f = 0; f < 40; ++f) write_file(blocked / ("f" + std::to_string(f) + ".txt"), hay);
  GrepTool grep;
  auto failed = run_tool(grep, {{"pattern", "hay"}, {"max_results", 100000}}, blocked.path());
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->find(".velmora"), std::string::npos);
  EXPECT_EQ(failed.output, "");
  EXPECT_EQ(run_tool(grep, {{"pattern", "hay"}, {"max_results", 3}}, blocked.path()).metadata["matches"], 3);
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

// Lines of every length ended by every boundary, so that boundaries (and characters that
// merely begin like one) fall at every place of the scanner's 16-byte blocks.
TEST(GrepTool, LineNumbersAcrossMixedBoundaries) {
  const char* kEnds[] = {"\n", "\r", "\r\n", "\v", "\f", "\u0085", "\u2028", "\u2029"};
  TempDir dir;
  for (bool final_end : {true, false}) {
    std::string body;
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
      std::string line = std::string(static_cast<std::size_t>(i % 37), 'x') + (i % 3 ? "\u00a0\u2027" : "") +
                         (i % 5 == 0 ? "hit" : "");
      lines.push_back(line);
      body += line;
      if (i < 299 || final_end) body += kEnds[i % 8];
    }
    std::string name = final_end ? "ended.txt" : "open.txt";
    write_file(dir / name, body);
    for (bool anchored : {false, true}) {
      auto matches = [&](const std::string& line) {
        return anchored ? line.find_first_not_of('x') == line.find("hit") && line.find("hit") != std::string::npos
                        : line.find("hit") != std::string::npos;
      };
      const char* pattern = anchored ? "^x*hit" : "hit";
      std::string want;
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (matches(lines[i]))
          want += (want.empty() ? "" : "\n") + name + ":" + std::to_string(i + 1) + ": " + lines[i];
      GrepTool grep;
      auto r = run_tool(grep, {{"pattern", pattern}, {"path", name}, {"max_results", 1000}}, dir.path());
      EXPECT_EQ(r.output, want) << name << " " << pattern;
    }
  }
}

// Plain strings are searched for directly and large files in stretches on several threads: the
// lines found are those the same string written as an expression finds, in a file of several
// stretches with hits on its first and last lines, just after a stretch's end, overlapping
// ones and CR LF endings.
TEST(GrepTool, PlainStringsAndLargeFilesFindWhatExpressionsFind) {
  TempDir dir;
  std::string big;
  std::size_t planted = 0;
  auto line = [&](const std::string& text, const char* end = "\n") {
    big += text;
    big += end;
    if (text.find("zaz") != std::string::npos) ++planted;
  };
  line("zazaz first");
  bool after_stretch = false;
  for (int i = 0; big.size() < 9 * 1024 * 1024; ++i) {
    // The line after the first line feed past 4 MiB begins the second stretch.
    if (!after_stretch && big.size() > 4 * 1024 * 1024) {
      line("zaz right after a stretch's end");
      after_stretch = true;
    }
    line(std::to_string(i) + " INFO " + std::string(60, 'z') + (i % 50000 == 7 ? " zaz]" : " za z"),
         i % 3 ? "\n" : "\r\n");
  }
  line("last zaz", "");
  write_file(dir / "big.log", big);
  write_file(dir / "small.txt", "zazaz\r\nza\rz\nzaz]\nZAZ\n]zaz");
  GrepTool grep;
  const std::pair<const char*, const char*> cases[] = {
      {"zaz", "(?:zaz)"}, {"zaz]", "(?:zaz\\])"}, {"last zaz", "(?:last zaz)"}, {"never there", "(?:never there)"}};
  for (const auto& [plain, expression] : cases)
    for (const char* path : {"big.log", "small.txt"}) {
      auto a = run_tool(grep, {{"pattern", plain}, {"path", path}, {"max_results", 1000000}}, dir.path());
      auto b = run_tool(grep, {{"pattern", expression}, {"path", path}, {"max_results", 1000000}}, dir.path());
      EXPECT_EQ(a.output, b.output) << plain << " in " << path;
      EXPECT_EQ(a.metadata, b.metadata) << plain << " in " << path;
    }
  auto found = run_tool(grep, {{"pattern", "zaz"}, {"path", "big.log"}, {"max_results", 1000000}}, dir.path());
  EXPECT_EQ(found.metadata["matches"], planted);
  EXPECT_EQ(found.output.rfind("big.log:1: zazaz first\n", 0), 0u);
}

// Large files are first scanned in blocks of their own: what a whole read finds is still found
// when the match runs across a block's edge, lies in a line longer than a block, needs the
// invalid bytes decoded or a record separator to start its line, or ends the file without a
// line feed; and a file without a match shows none.
TEST(GrepTool, LargeFilesScannedInBlocksFindEveryLine) {
  constexpr std::size_t kEdge = 3 * 512 * 1024;  // a block's edge
  struct Big {
    std::string text;
    std::size_t lines = 0;
    void add(const std::string& line, const char* end = "\n") {
      text += line + end;
      ++lines;
    }
    void fill_to(std::size_t size) {
      while (text.size() < size) add("filler " + std::to_string(lines) + std::string(40, 'f'));
    }
  };
  struct Case {
    const char* what;
    std::string pattern;
    std::function<std::string(Big&)> build;  // fills the file; returns the output expected
  } cases[] = {
      {"across a block's edge", "needle",
       [&](Big& b) {
         b.fill_to(kEdge - 100);
         b.text.append(kEdge - 3 - b.text.size(), 'a');
         b.add("needle x");  // the line starts after the last line feed before the edge
         std::string line = b.text.substr(b.text.rfind('\n', b.text.size() - 2) + 1);
         line.pop_back();
         std::string want = "big.log:" + std::to_string(b.lines) + ": " + line;
         b.fill_to(kEdge * 3);
         return want;
       }},
      {"in a line longer than a block", "needle",
       [&](Big& b) {
         b.fill_to(kEdge);
         b.add(std::string(600 * 1024, 'l') + "needle");
         std::size_t n = b.lines;
         b.fill_to(kEdge * 3);
         return "big.log:" + std::to_string(n) + ": " + std::string(600 * 1024, 'l') + "needle";
       }},
      {"in invalid text", "x\\x{FFFD}x",
       [&](Big& b) {
         b.fill_to(kEdge * 2);
         b.add("x\xffx");
         std::size_t n = b.lines;
         b.fill_to(kEdge * 3);
         return "big.log:" + std::to_string(n) + ": x\uFFFDx";
       }},
      {"after a record separator", "^needle",
       [&](Big& b) {
         b.fill_to(kEdge * 2);
         b.add("a\x1dneedle");
         std::size_t n = b.lines + 1;
         b.fill_to(kEdge * 3);
         return "big.log:" + std::to_string(n) + ": needle";
       }},
      {"on an open last line", "needle",
       [&](Big& b) {
         b.fill_to(kEdge * 3);
         b.add("last needle", "");
         return "big.log:" + std::to_string(b.lines) + ": last needle";
       }},
      {"nowhere", "needle",
       [&](Big& b) {
         b.fill_to(kEdge * 3);
         return std::string("(no matches)");
       }},
  };
  GrepTool grep;
  for (const auto& c : cases) {
    TempDir dir;
    Big b;
    std::string want = c.build(b);
    write_file(dir / "big.log", b.text);
    auto r = run_tool(grep, {{"pattern", c.pattern}, {"path", "big.log"}}, dir.path());
    // An output too long for the model is saved whole.
    std::string shown =
        r.metadata.contains("output_path") ? read_file(r.metadata["output_path"]) : r.output;
    EXPECT_TRUE(shown == want) << c.what << ": " << shown.substr(0, 200);
  }
}

}  // namespace
