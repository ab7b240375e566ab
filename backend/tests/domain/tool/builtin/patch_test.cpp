/*
 * Tests the apply_patch tool and its patch language. Most cases write a starting tree into a fresh
 * TempDir, run the tool with that folder as the workspace, and compare a snapshot of every regular
 * file, so any stray write or leftover shows up. A failing patch must leave the tree exactly as it
 * was, including hunks that come before the failing one. Separate tests cover the summary output
 * and warnings, refusals raised before anything is written, and the parser, chunk matcher and path
 * listing called directly.
 */
#include "domain/tool/builtin/file_tools.hpp"
#include "domain/tool/support/patch.hpp"
#include "test_support.hpp"
#include "fixtures/tool_runner.hpp"

#include <map>

using namespace velmora;
using namespace velmora::testing;
using nlohmann::json;

namespace {

using Files = std::map<std::string, std::string>;  // relative path -> content

// Maps each regular file's path relative to root to its content; folders are not recorded, so an
// empty folder left behind does not show up in a comparison.
Files snapshot(const std::string& root) {
  Files files;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[std::filesystem::relative(e.path(), root).string()] = read_file(e.path().string());
  return files;
}

struct PatchCase {
  const char* name;
  Files before;
  std::string patch;                 // between the begin and end markers
  std::optional<std::string> error;  // nullopt: applied
  Files after;                       // whole tree afterwards (= before on an error)
};

// Absolute paths keep these cases independent of the write folder; {d} is the workspace.
TEST(ApplyPatch, CasesApplyWholeOrLeaveEverythingUnchanged) {
  // Add File drops a leading '+' or ' ' and keeps other lines as they are (" plain" becomes
  // "plain", "raw" stays). The "@@ def g():" text picks the second "return 1"; matching ignores
  // trailing blanks while unchanged lines keep theirs; CRLF files are written back with LF;
  // additions with no context are appended at the end of the file.
  const PatchCase cases[] = {
      {"add two lines", {}, "*** Add File: {d}/a.txt\n+a\n+b\n", std::nullopt, {{"a.txt", "a\nb\n"}}},
      {"add empty", {}, "*** Add File: {d}/e.txt\n", std::nullopt, {{"e.txt", ""}}},
      {"add takes lines without plus", {}, "*** Add File: {d}/n.txt\n+x\n plain\nraw\n", std::nullopt,
       {{"n.txt", "x\nplain\nraw\n"}}},
      {"delete", {{"old.txt", "x"}}, "*** Delete File: {d}/old.txt\n", std::nullopt, {}},
      {"update by context", {{"f.py", "def f():\n    return 1\n\ndef g():\n    return 1\n"}},
       "*** Update File: {d}/f.py\n@@ def g():\n-    return 1\n+    return 2\n", std::nullopt,
       {{"f.py", "def f():\n    return 1\n\ndef g():\n    return 2\n"}}},
      {"trailing blanks do not prevent a match", {{"t.txt", "L  \nR \nZ\n"}},
       "*** Update File: {d}/t.txt\n@@ L\n-R\n+N\n", std::nullopt, {{"t.txt", "L  \nN\nZ\n"}}},
      {"crlf file comes back with lf", {{"w.txt", "a\r\nb\r\nc\r\n"}},
       "*** Update File: {d}/w.txt\n@@\n a\n-b\n+B\n", std::nullopt, {{"w.txt", "a\nB\nc\n"}}},
      {"move", {{"src.txt", "one\n"}},
       "*** Update File: {d}/src.txt\n*** Move to: {d}/dir/dst.txt\n@@\n-one\n+two\n", std::nullopt,
       {{"dir/dst.txt", "two\n"}}},
      {"move onto itself rewrites in place", {{"same.txt", "one\n"}},
       "*** Update File: {d}/same.txt\n*** Move to: {d}/same.txt\n@@\n-one\n+1\n", std::nullopt,
       {{"same.txt", "1\n"}}},
      {"add then update the same file", {},
       "*** Add File: {d}/n.txt\n+a\n*** Update File: {d}/n.txt\n@@\n-a\n+b\n", std::nullopt, {{"n.txt", "b\n"}}},
      {"additions only are appended", {{"x.txt", "1\n"}}, "*** Update File: {d}/x.txt\n@@\n+2\n", std::nullopt,
       {{"x.txt", "1\n2\n"}}},
      // Failures: nothing at all is written, also for the hunks before the failing one.
      {"add existing after a good add", {{"b.txt", "keep"}},
       "*** Add File: {d}/a.txt\n+new\n*** Add File: {d}/b.txt\n+x\n", "Cannot add file '{d}/b.txt': already exists",
       {{"b.txt", "keep"}}},
      {"delete missing", {{"k.txt", "k"}}, "*** Delete File: {d}/k.txt\n*** Delete File: {d}/gone.txt\n",
       "Cannot delete file '{d}/gone.txt': not found", {{"k.txt", "k"}}},
      {"update missing", {}, "*** Update File: {d}/none.txt\n@@\n-a\n+b\n",
       "Cannot update file '{d}/none.txt': not found", {}},
      {"context found nowhere", {{"c.txt", "a\nb\n"}, {"d.txt", "d\n"}},
       "*** Delete File: {d}/d.txt\n*** Update File: {d}/c.txt\n@@ nothere\n-b\n+B\n",
       "Cannot update file '{d}/c.txt': chunk 1 does not match the file (lines not found, starting with 'nothere')",
       {{"c.txt", "a\nb\n"}, {"d.txt", "d\n"}}},
      {"removal lines found nowhere", {{"c.txt", "a\nb\n"}}, "*** Update File: {d}/c.txt\n@@\n-zzz\n+B\n",
       "Cannot update file '{d}/c.txt': chunk 1 does not match the file (lines not found, starting with 'zzz')",
       {{"c.txt", "a\nb\n"}}},
      {"move onto an existing file", {{"s.txt", "s\n"}, {"t.txt", "t\n"}},
       "*** Update File: {d}/s.txt\n*** Move to: {d}/t.txt\n@@\n-s\n+S\n",
       "Cannot move file '{d}/s.txt' to '{d}/t.txt': target already exists", {{"s.txt", "s\n"}, {"t.txt", "t\n"}}},
      {"binary update", {{"bin", std::string("\xff\x00", 2)}}, "*** Update File: {d}/bin\n@@\n+x\n",
       "Cannot update binary file: {d}/bin", {{"bin", std::string("\xff\x00", 2)}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Replaces every "{d}" with this case's workspace path, in both the patch and the expected
    // error.
    auto subst = [&](std::string s) {
      for (auto at = s.find("{d}"); at != std::string::npos; at = s.find("{d}")) s.replace(at, 3, dir.path());
      return s;
    };
    for (auto& [p, content] : c.before) write_file(dir / p, content);
    ApplyPatchTool tool;
    // The begin and end markers are added here, and the workspace is the case's own folder.
    auto r = run_tool(tool, {{"patch_text", "*** Begin Patch\n" + subst(c.patch) + "*** End Patch\n"}}, dir.path());
    if (c.error) EXPECT_EQ(r.error, subst(*c.error)) << c.name;
    else EXPECT_FALSE(r.error) << c.name << ": " << *r.error;
    // The whole tree is compared, so on a failure the files created or deleted by earlier hunks
    // must be back as they were.
    EXPECT_EQ(snapshot(dir.path()), c.after) << c.name;
  }
}

// Text before the begin marker is ignored and a missing end marker is only a warning; the output
// lists each file with +, ~ or -, then a unified diff of each update, then the warnings.
TEST(ApplyPatch, OutputNotesDiffsAndWarnings) {
  TempDir dir;
  write_file(dir / "u.txt", "x\n");
  write_file(dir / "old.txt", "o");
  ApplyPatchTool tool;
  std::string patch = "junk before\n*** Begin Patch\n*** Add File: new.txt\n+n\n*** Update File: " + (dir / "u.txt") +
                      "\n@@\n-x\n+y\n*** Delete File: old.txt\n";  // no end marker
  auto r = run_tool(tool, {{"patch_text", patch}}, dir.path());
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.output, "+ Added new.txt\n~ Updated " + (dir / "u.txt") + "\n- Deleted old.txt\n\n--- a/" +
                          (dir / "u.txt") + "\n+++ b/" + (dir / "u.txt") + "\n@@ -1 +1 @@\n-x\n+y\n" +
                          "\nWarnings: Missing '*** End Patch' marker");
  // The title and metadata count all three files touched, whatever the operation.
  EXPECT_EQ(r.title, "Applied patch (3 files)");
  EXPECT_EQ(r.metadata, json({{"files", 3}}));
  // Additions land in the output folder, deletions name the workspace's own file.
  EXPECT_EQ(read_file(dir / "velmora_written/new.txt"), "n\n");
  EXPECT_FALSE(exists(dir / "old.txt"));
}

TEST(ApplyPatch, RefusalsBeforeAnyChange) {
  TempDir dir, outside;
  ApplyPatchTool tool;
  // Without a begin marker the patch is refused as a parse error, and a patch with markers but no
  // operations is refused too.
  EXPECT_EQ(run_tool(tool, {{"patch_text", "*** Add File: a\n+x\n"}}).error,
            "Patch parse errors: Missing '*** Begin Patch' marker");
  EXPECT_EQ(run_tool(tool, {{"patch_text", "*** Begin Patch\n*** End Patch\n"}}).error,
            "No file operations found in patch");
  // The delete outside the workspace rejects the whole patch, so the valid add before it must not
  // be written either.
  auto r = run_tool(tool, {{"patch_text", "*** Begin Patch\n*** Add File: ok.txt\n+x\n*** Delete File: " +
                                              (outside / "f") + "\n*** End Patch"}},
                    dir.path());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("Access denied: '" + (outside / "f") + "'", 0), 0u) << *r.error;
  EXPECT_FALSE(exists(dir / "velmora_written/ok.txt"));
}

TEST(PatchLanguage, ParserAndMatcher) {
  // Paths may contain spaces; the "@@" text is trimmed and becomes the first context line; the
  // blank line before the second "@@" adds nothing to either chunk; "*** End of File" is accepted,
  // and text after the end marker is ignored.
  auto parsed = patch::parse_patch(
      "*** Begin Patch\n*** Update File: a b.txt\n*** Move to: c.txt\n@@  first  \n ctx\n-old\n+new\n after\n"
      "\n@@\n+tail\n*** End of File\n*** End Patch\nignored\n");
  ASSERT_TRUE(parsed.errors.empty());
  ASSERT_EQ(parsed.hunks.size(), 1u);
  const auto& h = parsed.hunks[0];
  EXPECT_EQ(h.path, "a b.txt");
  EXPECT_EQ(h.move_to, "c.txt");
  ASSERT_EQ(h.chunks.size(), 2u);
  EXPECT_EQ(h.chunks[0].context, (std::vector<std::string>{"first", "ctx", "after"}));
  EXPECT_EQ(h.chunks[0].removals, (std::vector<std::string>{"old"}));
  EXPECT_EQ(h.chunks[1].additions, (std::vector<std::string>{"tail"}));

  // Two chunks matching the same text both go to its first occurrence.
  std::vector<patch::Chunk> chunks = {{{"k"}, {}, {"A"}}, {{"k"}, {}, {"B"}}};
  EXPECT_EQ(patch::apply_chunks("k\nz\nk\n", chunks), "k\nB\nA\nz\nk\n");
  // Context found but the removal lines stand further down: they are taken where they are.
  EXPECT_EQ(patch::apply_chunks("h\nx\nr\n", {{{"h"}, {"r"}, {"R"}}}), "h\nx\nR\n");
  // A context line that occurs nowhere throws ChunkMismatch instead of changing anything.
  EXPECT_THROW(patch::apply_chunks("a\n", {{{"b"}, {}, {"c"}}}), patch::ChunkMismatch);

  // Each path is listed once in first-seen order, the move target included; the later delete of
  // "a" adds no second entry.
  EXPECT_EQ(patch::patch_file_paths("*** Begin Patch\n*** Update File: a\n*** Move to: b\n*** Delete File: a\n"
                                    "*** Add File: c\n*** End Patch"),
            (std::vector<std::string>{"a", "b", "c"}));
  // Text without patch markers yields no paths to ask permission for.
  EXPECT_EQ(ApplyPatchTool::permission_paths({{"patch_text", "nothing"}}), std::vector<std::string>{});
}

}  // namespace
