#include "core/async/async.hpp"
#include "core/text/diff.hpp"
#include "core/text/html.hpp"
#include "common/state_file.hpp"
#include "core/text/tokens.hpp"
#include "core/ulid/ulid.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

using velmora::fixtures::read_file;
using velmora::fixtures::write_file;

namespace velmora {
namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Ulid, FormatAlphabetAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = generate_ulid();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
    EXPECT_LE(id[0], '7');  // 128 bits: the first digit carries three bits
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Ulid, TimeIsEncodedAndOrdersAsText) {
  // Known encoding of the time part (the ULID specification's example time).
  EXPECT_EQ(generate_ulid_at(1469918176385ull).substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(generate_ulid_at(0).substr(0, 10), "0000000000");
  EXPECT_EQ(generate_ulid_at(0xFFFFFFFFFFFFull).substr(0, 10), "7ZZZZZZZZZ");
  EXPECT_LT(generate_ulid_at(1000), generate_ulid_at(1001));
  EXPECT_LT(generate_ulid(), generate_ulid_at(0xFFFFFFFFFFFFull));
  // The random part differs between two ids of the same millisecond.
  EXPECT_NE(generate_ulid_at(5).substr(10), generate_ulid_at(5).substr(10));
}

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
  std::mt19937 rng(12345);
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
    if (a == b) {
      EXPECT_EQ(diff, "");
      continue;
    }
    write_file(dir.path() / name, a);
    write_file(dir.path() / "change.diff", diff);
    std::string cmd = "cd '" + dir.path().string() +
                      "' && patch -p1 --batch --quiet --binary < change.diff > patch.out 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << diff << read_file(dir.path() / "patch.out");
    EXPECT_EQ(read_file(dir.path() / name), b) << diff;
  }
}

TEST(StateFile, AtomicWriteWithPrivateModes) {
  fixtures::TempDir dir;
  fs::path folder = dir.path() / "a" / "b";
  ensure_private_dir(folder);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  ensure_private_dir(folder);  // existing: fine

  fs::path file = folder / "state.json";
  write_file(file, "old");
  ::chmod(file.c_str(), 0644);
  write_json_file(file, nlohmann::json{{"k", {1, 2}}});
  EXPECT_EQ(read_file(file), "{\n  \"k\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1);

  // A folder that does not exist: the write fails and nothing is created.
  EXPECT_THROW(write_file_atomic(dir.path() / "missing" / "x", "y"), fs::filesystem_error);
  // A file where a folder should be.
  write_file(dir.path() / "plain", "");
  EXPECT_THROW(ensure_private_dir(dir.path() / "plain" / "sub"), fs::filesystem_error);
}

// Blocking work that waits for other blocking work: the pool starts threads as its started ones
// are all busy, so sixteen tasks that each wait until all sixteen run do all run.
TEST(WorkerPool, TasksThatWaitForEachOtherAllRun) {
  constexpr int kTasks = 16;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    int finished = 0;
    bool release = false;
  };
  auto st = std::make_shared<State>();
  for (int i = 0; i < kTasks; ++i)
    post_blocking([st] {
      std::unique_lock lock(st->mu);
      ++st->started;
      st->cv.notify_all();
      st->cv.wait(lock, [&] { return st->release; });
      ++st->finished;
      st->cv.notify_all();
    });
  std::unique_lock lock(st->mu);
  // The time limit only ends a failing run; a passing one wakes as soon as the last task starts.
  EXPECT_TRUE(st->cv.wait_for(lock, std::chrono::seconds(60), [&] { return st->started == kTasks; }))
      << st->started << " of " << kTasks << " tasks started";
  st->release = true;
  st->cv.notify_all();
  st->cv.wait(lock, [&] { return st->finished == st->started && st->started == kTasks; });
}

}  // namespace
}  // namespace velmora
