// Output truncation with spill files, and child-output decoding.
#include "domain/tool/support/process_output.hpp"
#include "common/utf8.hpp"
#include "domain/tool/truncation.hpp"

#include "fixtures/scratch_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace velmora {
namespace {
namespace fs = std::filesystem;

class Scratch : public fixtures::ScratchTree {};

TEST_F(Scratch, TruncationLimits) {
  // Joins n copies of each with newlines, adding one at the end only if trailing_newline is set.
  auto lines = [](int n, const std::string& each, bool trailing_newline) {
    std::string s;
    for (int i = 0; i < n; ++i) s += each + (i + 1 < n || trailing_newline ? "\n" : "");
    return s;
  };
  const std::string ws = root.string();

  // An output made in pieces of these sizes is held or spilled and cut as the whole text is.
  const std::size_t piece_sizes[] = {1, 4093, std::string::npos};
  // finish yields spill details only when the text went over a limit, and take_text returns what
  // the writer held.
  auto write_in_pieces = [&](const std::string& text, std::size_t piece) {
    OutputWriter writer(ws);
    for (std::size_t at = 0; at < text.size(); at += piece) writer.append(std::string_view(text).substr(at, piece));
    auto spilled = writer.finish();
    return std::make_pair(spilled, writer.take_text());
  };

  // 2000 lines with no trailing newline sit exactly at the limit. Nothing is cut, and no spill
  // folder is made.
  std::string exact = lines(2000, "x", false);
  auto r = truncate_output(exact, ws);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.content, exact);
  for (std::size_t piece : piece_sizes) {
    auto [spilled, held] = write_in_pieces(exact, piece);
    EXPECT_FALSE(spilled) << piece;
    EXPECT_EQ(held, exact) << piece;
  }
  EXPECT_FALSE(fs::exists(root / ".velmora"));

  struct Case {
    std::string name;
    std::string text;
    std::string kept;
    std::string marker;
  };
  std::string one_long(60000, 'a');
  // 2-byte characters: 5000 per line is 10000 bytes, so five lines plus newlines stay below
  // 51200 bytes while a sixth would exceed it, although the character count is far smaller.
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "\xC3\xA9";
  std::string six_wide = lines(6, wide, false);
  Case cases[] = {
      {"2001 lines", lines(2001, "x", false), lines(2000, "x", false), "...1 lines truncated..."},
      {"2000 lines ending in newline", lines(2000, "x", true), lines(2000, "x", false),
       "...1 lines truncated..."},
      {"one line beyond the byte limit", one_long, "", "...60000 bytes truncated..."},
      {"multibyte lines", six_wide, lines(5, wide, false),
       "..." + std::to_string(six_wide.size() - (5 * 10000 + 4)) + " bytes truncated..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A truncated result must spill the full text under .velmora/tool-output in the workspace. Its
    // content must be the kept part, the marker and the hint, separated by blank lines.
    auto check = [&](const TruncationResult& t) {
      ASSERT_TRUE(t.truncated);
      ASSERT_TRUE(t.output_path);
      std::string expected_path_prefix = ws + "/.velmora/tool-output/";
      EXPECT_EQ(t.output_path->rfind(expected_path_prefix, 0), 0u);
      EXPECT_EQ(slurp(*t.output_path), c.text);
      std::string hint =
          "The tool call succeeded but the output was truncated. Full output saved to: " +
          *t.output_path +
          "\nUse Grep to search the full content or Read with offset/limit to view "
          "specific sections.";
      EXPECT_EQ(t.content, c.kept + "\n\n" + c.marker + "\n\n" + hint);
    };
    check(truncate_output(c.text, ws));
    for (std::size_t piece : piece_sizes) {
      SCOPED_TRACE(piece);
      auto [spilled, held] = write_in_pieces(c.text, piece);
      ASSERT_TRUE(spilled);
      // total_bytes counts the whole text, and cutting the spill must pass the same checks as
      // truncate_output on the whole text.
      EXPECT_EQ(spilled->total_bytes, c.text.size());
      check(cut_spilled(*spilled));
    }
  }
}

TEST_F(Scratch, SpillWithoutWorkspaceIsRelative) {
  fs::current_path(root);
  // 52000 bytes on one line is over the 51200-byte limit. With no workspace, the spill path is
  // relative to the working folder, and true switches the hint to the one that tells the model to
  // delegate reading the file.
  auto t = truncate_output(std::string(52000, 'z'), std::nullopt, true);
  ASSERT_TRUE(t.output_path);
  EXPECT_EQ(t.output_path->rfind(".velmora/tool-output/", 0), 0u);
  // The spill file name is 30 characters: 26 plus the ".txt" suffix.
  EXPECT_EQ(fs::path(*t.output_path).filename().string().size(), 26u + 4u);
  EXPECT_TRUE(fs::exists(root / *t.output_path));
  EXPECT_NE(
      t.content.find("Full output saved to: " + *t.output_path +
                     "\nUse the Task tool to have explore agent process this file with Grep "
                     "and Read (with offset/limit). Do NOT read the full file yourself \u2014 "
                     "delegate to save context."),
      std::string::npos);
}

TEST_F(Scratch, CleanupDeletesOnlyOldSpillFiles) {
  // Returns the number of files deleted, which is 0 when the folder is missing.
  EXPECT_EQ(cleanup_old_outputs(root.string()), 0);  // no folder yet
  fs::path dir = root / ".velmora" / "tool-output";
  fs::create_directories(dir / "nested");
  for (const char* f : {"old.txt", "new.txt", "nested/old.txt"}) std::ofstream(dir / f) << "x";
  auto eight_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  fs::last_write_time(dir / "old.txt", eight_days_ago);
  fs::last_write_time(dir / "nested" / "old.txt", eight_days_ago);
  // Only old.txt goes: files under nested are not touched whatever their age, and new.txt is too
  // recent.
  EXPECT_EQ(cleanup_old_outputs(root.string()), 1);
  EXPECT_FALSE(fs::exists(dir / "old.txt"));
  EXPECT_TRUE(fs::exists(dir / "new.txt"));
  EXPECT_TRUE(fs::exists(dir / "nested" / "old.txt"));

  fs::current_path(root);  // without a workspace: the working folder's spill folder
  fs::last_write_time(dir / "new.txt", eight_days_ago);
  // With no argument, the working folder's spill folder is used, and new.txt, now aged, is the one
  // deleted.
  EXPECT_EQ(cleanup_old_outputs(), 1);
}

TEST(ProcessOutput, DecodesLeniently) {
  // Invalid bytes become the replacement mark, one per maximal invalid subpart. A cut sequence
  // gives one mark, while the surrogate and over-long encodings give one mark per byte.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},                      // one mark per maximal subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // over-long form
      {"\xF0\x9F\x98"
       "x",
       "\xEF\xBF\xBD"
       "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_subprocess_output(c.in), c.out);
    // The input is valid UTF-8 exactly when decoding leaves it unchanged.
    EXPECT_EQ(text::valid_utf8(c.in), c.in == c.out);
  }
  EXPECT_EQ(find_bash_on_windows(), std::nullopt);
}

}  // namespace
}  // namespace velmora
