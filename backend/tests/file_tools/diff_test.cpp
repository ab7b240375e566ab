/*
 * Checks generate_unified_diff: empty output for equal texts, a/ and b/ headers with file as the
 * default name, hunk ranges, and splitting into hunks. It then makes random edits, runs the patch
 * tool on each diff and requires the old file to become the new text.
 */
#include "app/utils/diff.hpp"
#include "file_tools/test_support.hpp"

#include <cstdlib>
#include <random>

using namespace velmora;
using namespace velmora::testing;

namespace {

TEST(UnifiedDiff, SmallCases) {
  EXPECT_EQ(generate_unified_diff("", ""), "");
  EXPECT_EQ(generate_unified_diff("a\nb\n", "a\nb\n"), "");
  // A one-line range is printed without a count, as -1 +1.
  EXPECT_EQ(generate_unified_diff("x\n", "y\n", "notes.txt"), "--- a/notes.txt\n+++ b/notes.txt\n@@ -1 +1 @@\n-x\n+y\n");
  // An empty old side is written as the range 0,0.
  EXPECT_EQ(generate_unified_diff("", "a\nb\n"), "--- a/file\n+++ b/file\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  // Changes more than six lines apart make two hunks.
  std::string old_text, new_text;
  for (int i = 1; i <= 20; ++i) {
    old_text += std::to_string(i) + "\n";
    new_text += (i == 2 ? "two" : i == 15 ? "fifteen" : std::to_string(i)) + "\n";
  }
  EXPECT_EQ(generate_unified_diff(old_text, new_text),
            "--- a/file\n+++ b/file\n@@ -1,5 +1,5 @@\n 1\n-2\n+two\n 3\n 4\n 5\n@@ -12,7 +12,7 @@\n 12\n 13\n 14\n"
            "-15\n+fifteen\n 16\n 17\n 18\n");
}

// Random edits, each diff applied by GNU patch, must give the new text back.
TEST(UnifiedDiff, GnuPatchAppliesIt) {
  // A fixed seed, so every run repeats the same rounds.
  std::mt19937 rng(7);
  TempDir dir;
  for (int round = 0; round < 25; ++round) {
    std::vector<std::string> lines;
    int n = static_cast<int>(rng() % 40);
    // Only six distinct lines exist, so repeated lines allow many possible matches.
    for (int i = 0; i < n; ++i) lines.push_back("l" + std::to_string(rng() % 6));
    auto render = [](const std::vector<std::string>& ls, bool final_nl) {
      std::string s;
      for (std::size_t i = 0; i < ls.size(); ++i) s += ls[i] + (i + 1 < ls.size() || final_nl ? "\n" : "");
      return s;
    };
    std::vector<std::string> changed = lines;
    int edits = 1 + static_cast<int>(rng() % 5);
    for (int e = 0; e < edits; ++e) {
      // at may equal the size, which lets an insert append; erase and change skip that case.
      std::size_t at = changed.empty() ? 0 : rng() % (changed.size() + 1);
      switch (rng() % 3) {
        case 0: changed.insert(changed.begin() + static_cast<long>(at), "new" + std::to_string(e)); break;
        case 1: if (at < changed.size()) changed.erase(changed.begin() + static_cast<long>(at)); break;
        default: if (at < changed.size()) changed[at] = "chg" + std::to_string(e);
      }
    }
    // round % 3 and round % 4 make one side or the other sometimes lack its final newline.
    std::string old_text = render(lines, round % 3 != 0), new_text = render(changed, round % 4 != 0);
    std::string diff = generate_unified_diff(old_text, new_text, "f.txt");
    if (old_text == new_text) {
      EXPECT_EQ(diff, "");
      continue;
    }
    write_file(dir / "f.txt", old_text);
    write_file(dir / "d.patch", diff);
    // -p1 strips the a/ and b/ prefixes; a nonzero result from system means patch refused the
    // diff.
    std::string cmd = "cd " + dir.path() + " && patch -s -p1 < d.patch > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << diff;
    EXPECT_EQ(read_file(dir / "f.txt"), new_text) << diff;
  }
}

}  // namespace
