/*
 * Checks the text helpers: the token estimate, HTML escaping, the exact unified-diff format, when
 * hunks merge, and a round trip through GNU patch. The patch test writes each old text and its
 * diff into a temporary folder, runs patch there, and compares the result byte for byte with the
 * new text.
 */
#include "core/text/diff.hpp"
#include "core/text/html.hpp"
#include "core/text/tokens.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

using velmora::fixtures::read_file;
using velmora::fixtures::write_file;

namespace velmora {
namespace {

// The expected counts fit code points divided by four, rounded down, with a floor of one. So ""
// gives 1, seven letters give 1, eight give 2, and 400 give 100.
TEST(EstimateTokens, CountsCodePointsOverFour) {
  struct Case {
    std::string text;
    int tokens;
  } cases[] = {
      {"", 1}, {"abcdefg", 1}, {"abcdefgh", 2}, {std::string(400, 'x'), 100},
      // Eight code points of two or three bytes each are still two tokens.
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
}

// A name or message put into a result page must not open markup or leave an attribute.
TEST(HtmlEscape, EndsNeitherTextNorAttributes) {
  // All five of < > & " and ' are replaced, so the output can sit inside text or inside either
  // kind of quoted attribute. Non-ASCII text passes through unchanged.
  EXPECT_EQ(html_escape("<a href=\"x\" title='y'>R&D</a>"),
            "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;R&amp;D&lt;/a&gt;");
  EXPECT_EQ(html_escape("\u4e2d\u6587 plain"), "\u4e2d\u6587 plain");
}

TEST(UnifiedDiff, ExactForms) {
  struct Case {
    std::string old_text, new_text, name, expected;
  } cases[] = {
      {"", "", "file", ""},
      {"same\n", "same\n", "file", ""},
      {"x\n", "y\n", "notes.txt", "--- a/notes.txt\n+++ b/notes.txt\n@@ -1 +1 @@\n-x\n+y\n"},
      {"", "a\nb\n", "file", "--- a/file\n+++ b/file\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"a\nb\n", "", "f", "--- a/f\n+++ b/f\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"a\n", "a", "f", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n"},
      // Line ends take part in the comparison.
      {"a\r\nb\n", "a\nb\n", "f", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\r\n+a\n b\n"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nX\n6\n7\n8\n9\n", "f",
       "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generate_unified_diff(c.old_text, c.new_text, c.name), c.expected)
        << c.old_text << " -> " << c.new_text;
}

// Twenty numbered lines, with the listed lines replaced by an x-prefixed copy.
TEST(UnifiedDiff, HunksSplitOnlyWhenContextsDoNotTouch) {
  std::string old_text;
  for (int i = 1; i <= 20; ++i) old_text += std::to_string(i) + "\n";
  auto change = [&](std::initializer_list<int> lines) {
    std::string out;
    for (int i = 1; i <= 20; ++i) {
      bool hit = std::find(lines.begin(), lines.end(), i) != lines.end();
      out += hit ? "x" + std::to_string(i) + "\n" : std::to_string(i) + "\n";
    }
    return out;
  };
  // Counts "\n@@". The first hunk header always comes right after the "+++" line, so every header
  // is preceded by a newline.
  auto hunks = [](const std::string& d) {
    std::size_t n = 0;
    for (std::size_t p = d.find("\n@@"); p != std::string::npos; p = d.find("\n@@", p + 1)) ++n;
    return n;
  };
  // Six unchanged lines between two changes: the contexts touch, one hunk.
  EXPECT_EQ(hunks(generate_unified_diff(old_text, change({3, 10}))), 1u);
  // Seven: two hunks.
  EXPECT_EQ(hunks(generate_unified_diff(old_text, change({3, 11}))), 2u);
}

// GNU patch must turn the old text into the new one for every diff we produce.
TEST(UnifiedDiff, GnuPatchAppliesGeneratedDiffs) {
  fixtures::TempDir dir;
  // The fixed seed makes the random pairs the same on every run.
  std::mt19937 rng(12345);
  // Each text has up to 39 lines of the form "line N", with N from 0 to 11. About one line in
  // seven ends in \r, and the final newline is optional, so the no-newline marker and CR endings
  // are both exercised.
  auto random_text = [&](int lines, bool final_newline) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
      s += "line " + std::to_string(rng() % 12);
      if (rng() % 7 == 0) s += "\r";
      if (i + 1 < lines || final_newline) s += "\n";
    }
    return s;
  };
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"", "one\n"},
      {"one\ntwo\n", "one\n"},
      {"no end", "no end\n"},
      {"keep\n", "keep\nno end"},
  };
  for (int i = 0; i < 40; ++i)
    pairs.emplace_back(random_text(static_cast<int>(rng() % 40), rng() % 2),
                       random_text(static_cast<int>(rng() % 40), rng() % 2));
  int n = 0;
  for (const auto& [a, b] : pairs) {
    std::string name = "f" + std::to_string(n++) + ".txt";
    std::string diff = generate_unified_diff(a, b, name);
    // Random pairs can be equal, for example when both have zero lines. Then the diff must be
    // empty and there is nothing to apply.
    if (a == b) {
      EXPECT_EQ(diff, "");
      continue;
    }
    write_file(dir.path() / name, a);
    write_file(dir.path() / "change.diff", diff);
    // -p1 strips the a/ and b/ prefixes, --batch keeps patch from prompting, and --binary keeps \r
    // bytes from being rewritten. patch's output goes to patch.out so a failing run can show it.
    std::string cmd = "cd '" + dir.path().string() +
                      "' && patch -p1 --batch --quiet --binary < change.diff > patch.out 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << diff << read_file(dir.path() / "patch.out");
    // Patch succeeding is not enough: the patched file must equal the new text exactly.
    EXPECT_EQ(read_file(dir.path() / name), b) << diff;
  }
}

}  // namespace
}  // namespace velmora
