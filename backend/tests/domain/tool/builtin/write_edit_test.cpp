/*
 * Tests for WriteTool and EditTool, with every call made through run_tool. run_tool returns
 * output, title, error and metadata, and takes an optional workspace folder. The write tests check
 * the Created and Updated messages, line counts, where relative paths land, and that an overwrite
 * keeps the file mode. The edit cases form a table: each row writes a fresh file, runs one call,
 * checks either the error text or the title, and then checks the file, which must be untouched
 * whenever an error is reported. The last test checks the diff output on a CRLF file and two path
 * refusals.
 */
#include "domain/tool/builtin/file_tools.hpp"
#include "test_support.hpp"
#include "fixtures/tool_runner.hpp"

#include <sys/stat.h>

using namespace velmora;
using namespace velmora::testing;
using nlohmann::json;

namespace {

// A trailing newline adds no line: "a\nb" and "a\nb\n" both count 2, "\n\n" counts 2, and the
// empty file counts 0.
TEST(WriteTool, CreatesAndUpdatesWithLineCounts) {
  TempDir dir;
  WriteTool write;
  struct Case {
    std::string content;
    int lines;
  } cases[] = {{"", 0}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n", 2}};
  for (auto& c : cases) {
    // Each name is built from the line count and the byte size, so every case gets a new file and
    // reports Created. The cases make f00, f23, f24 and f22.
    std::string path = dir / ("f" + std::to_string(c.lines) + std::to_string(c.content.size()) + ".txt");
    auto r = run_tool(write, {{"file_path", path}, {"content", c.content}});
    EXPECT_EQ(r.output, "Created " + path + " (" + std::to_string(c.lines) + " lines)");
    EXPECT_EQ(read_file(path), c.content);
  }
  // f22.txt was already made by the "\n\n" case, so this write reports Updated. A CR before the
  // newline still gives 2 lines.
  auto r = run_tool(write, {{"file_path", dir / "f22.txt"}, {"content", "x\r\ny"}});
  EXPECT_EQ(r.output, "Updated " + (dir / "f22.txt") + " (2 lines)");
  EXPECT_EQ(r.title, "Updated f22.txt");
  EXPECT_EQ(read_file(dir / "f22.txt"), "x\r\ny");  // no line-end translation
}

TEST(WriteTool, RelativePathsLandInTheOutputFolderAndKeepModes) {
  TempDir ws;
  WriteTool write;
  // With a workspace, a relative path resolves under its velmora_written folder. The count is not
  // made singular, so one line reads "1 lines".
  auto r = run_tool(write, {{"file_path", "sub/notes.txt"}, {"content", "hi"}}, ws.path());
  std::string expected = ws / "velmora_written/sub/notes.txt";
  EXPECT_EQ(r.output, "Created " + expected + " (1 lines)");
  EXPECT_EQ(read_file(expected), "hi");
  // ../ climbs out of velmora_written into the workspace itself, which is allowed.
  EXPECT_TRUE(run_tool(write, {{"file_path", "../top.txt"}, {"content", ""}}, ws.path()).success());
  EXPECT_TRUE(exists(ws / "top.txt"));
  // Two levels up leaves the workspace, so the call fails with an error that starts with Access
  // denied.
  EXPECT_TRUE(run_tool(write, {{"file_path", "../../escape.txt"}, {"content", ""}}, ws.path())
                  .error->rfind("Access denied", 0) == 0);

  write_file(ws / "run.sh", "echo old\n");
  ::chmod((ws / "run.sh").c_str(), 0755);
  // Overwriting an executable script must keep its 0755 bits, which stat checks below.
  run_tool(write, {{"file_path", ws / "run.sh"}, {"content", "echo new\n"}}, ws.path());
  struct stat st;
  ::stat((ws / "run.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// One edit row: before is written to f.txt, args gets file_path added, and after is compared on
// every row.
struct EditCase {
  const char* name;
  std::string before;
  json args;  // without file_path
  std::optional<std::string> error;  // "{path}" stands for the resolved path
  std::string after;                 // the file afterwards (unchanged on an error)
  std::string title;
};

TEST(EditTool, SingleAndBatchEditsAllOrNothing) {
  // Batch edits apply in order, each to the text left by the earlier ones, and are written only if
  // all succeed. In "batch fails midway" the first edit turns one into 1, so the second finds no
  // one and the file stays "one two three". A file read with CRLF endings is written back with LF.
  const EditCase cases[] = {
      {"single", "a\nb\nc\n", {{"old_string", "b"}, {"new_string", "B"}}, std::nullopt, "a\nB\nc\n",
       "Edited f.txt (1 replacement)"},
      {"ambiguous", "x x x", {{"old_string", "x"}, {"new_string", "y"}},
       "old_string found 3 times in {path}. Provide more context to make it unique, or use replace_all=true.",
       "x x x", ""},
      {"replace all", "x x x", {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", true}}, std::nullopt,
       "y y y", "Edited f.txt (3 replacements)"},
      {"identical", "abc", {{"old_string", "b"}, {"new_string", "b"}},
       "old_string and new_string are identical", "abc", ""},
      {"not found", "abc", {{"old_string", "z"}, {"new_string", "y"}}, "old_string not found in {path}", "abc", ""},
      {"batch", "one two three",
       {{"edits", {{{"old_string", "one"}, {"new_string", "1"}}, {{"old_string", "two"}, {"new_string", "2"}}}}},
       std::nullopt, "1 2 three", "Edited f.txt (2 edits, 2 replacements)"},
      {"batch fails midway", "one two three",
       {{"edits", {{{"old_string", "one"}, {"new_string", "1"}}, {{"old_string", "one"}, {"new_string", "2"}}}}},
       "Edit 2: old_string not found in {path} (may have been modified by a previous edit in this batch)",
       "one two three", ""},
      {"batch item without old_string", "abc",
       {{"edits", {{{"old_string", "a"}, {"new_string", "A"}}, {{"new_string", "2"}}}}},
       "Edit 2: missing required key 'old_string'", "abc", ""},
      {"both modes", "abc", {{"old_string", "a"}, {"new_string", "b"}, {"edits", json::array()}},
       "Provide either old_string/new_string (single edit) or edits array (batch edit), not both.", "abc", ""},
      {"no mode", "abc", json::object(),
       "Provide old_string and new_string for a single edit, or an edits array for batch edits.", "abc", ""},
      {"missing new_string", "abc", {{"old_string", "a"}}, "new_string is required for single edit mode", "abc", ""},
      {"empty batch", "abc", {{"edits", json::array()}}, "No edits provided", "abc", ""},
      {"empty old_string", "abc", {{"old_string", ""}, {"new_string", "x"}},
       "old_string is empty; an empty old_string can only be used on an empty file", "abc", ""},
      {"empty old_string on empty file", "", {{"old_string", ""}, {"new_string", "x\n"}}, std::nullopt, "x\n",
       "Edited f.txt (1 replacement)"},
      {"crlf comes back as lf", "a\r\nb\r\nc\r\n", {{"old_string", "b"}, {"new_string", "B"}}, std::nullopt,
       "a\nB\nc\n", "Edited f.txt (1 replacement)"},
      {"binary", std::string("\xff\xfe", 2), {{"old_string", "a"}, {"new_string", "b"}},
       "Cannot edit binary file: {path}", std::string("\xff\xfe", 2), ""},
  };
  for (const auto& c : cases) {
    // A fresh folder and a fresh tool for each row keep files and state from carrying over between
    // rows.
    TempDir dir;
    std::string path = dir / "f.txt";
    write_file(path, c.before);
    json args = c.args;
    args["file_path"] = path;
    EditTool edit;
    auto r = run_tool(edit, args, dir.path());
    if (c.error) {
      std::string expected = *c.error;
      // Only the first {path} is replaced; 6 is the length of that marker.
      if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
      EXPECT_EQ(r.error, expected) << c.name;
    } else {
      EXPECT_FALSE(r.error) << c.name << ": " << *r.error;
      EXPECT_EQ(r.title, c.title) << c.name;
    }
    // This is checked on both branches, so a failed edit must leave before on disk.
    EXPECT_EQ(read_file(path), c.after) << c.name;
  }
}

TEST(EditTool, DiffShowsOnlyTheEditedLinesOfACrLfFile) {
  TempDir dir;
  std::string path = dir / "f.txt";
  write_file(path, "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n");
  EditTool edit;
  auto r = run_tool(edit, {{"file_path", path}, {"old_string", "5"}, {"new_string", "five"}});
  EXPECT_EQ(r.output, "--- a/" + path + "\n+++ b/" + path + "\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n");
  EXPECT_EQ(r.metadata, json({{"edits", 1}, {"replacements", 1}}));
  TempDir outside;
  write_file(outside / "o.txt", "a");
  // An absolute path outside the workspace is refused, and the file is left alone.
  EXPECT_EQ(run_tool(edit, {{"file_path", outside / "o.txt"}, {"old_string", "a"}, {"new_string", "b"}}, dir.path()).error,
            "Access denied: '" + (outside / "o.txt") + "' is outside the workspace directory '" + dir.path() + "'");
  EXPECT_EQ(read_file(outside / "o.txt"), "a");
  // A relative name that does not exist is reported with its resolved path under velmora_written.
  EXPECT_EQ(run_tool(edit, {{"file_path", "nope.txt"}, {"old_string", "a"}, {"new_string", "b"}}, dir.path()).error,
            "File not found: " + (dir / "velmora_written/nope.txt"));
}

}  // namespace
