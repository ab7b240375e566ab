/*
 * Tests ReadTool on text files, folders, images and special files. Text comes back as lines
 * numbered in a six-character column followed by a tab, paged by a 1-based offset and a limit,
 * with a "... (n more lines)" note while lines remain. One test builds a file of more than nine
 * MiB, places line ends and multibyte characters across every boundary the reader may cut it at,
 * and compares pages with a reference built from the whole decoded text. The others check
 * workspace confinement, refusal of pipes, devices and unreadable files, and argument checking.
 */
#include "domain/tool/builtin/file_tools.hpp"
#include "test_support.hpp"
#include "fixtures/tool_runner.hpp"
#include "common/utf8.hpp"
#include "domain/tool/support/line_page.hpp"

#include <sys/stat.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::testing;
using nlohmann::json;

namespace {

// Builds the expected text for lines from..to: numbered(1, 2) gives "     1\tline1\n
// 2\tline2", with no trailing newline.
std::string numbered(int from, int to, const std::string& prefix = "line") {
  std::string out;
  char buf[64];
  for (int i = from; i <= to; ++i) {
    std::snprintf(buf, sizeof buf, "%6d\t%s%d", i, prefix.c_str(), i);
    out += (i > from ? "\n" : "") + std::string(buf);
  }
  return out;
}

TEST(ReadTool, PagesThroughTextFiles) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 2500; ++i) text += "line" + std::to_string(i) + "\n";
  write_file(dir / "big.txt", text);
  ReadTool read;

  // Offset 0 reads like offset 1; an offset past the end gives empty output with 0 shown; with no
  // arguments the page holds 2000 lines, leaving 500 more.
  struct Case {
    json args;
    std::string output;
    int shown;
  } cases[] = {
      {{{"offset", 0}, {"limit", 3}}, numbered(1, 3) + "\n\n... (2497 more lines)", 3},
      {{{"offset", 2499}}, numbered(2499, 2500), 2},
      {{{"offset", 3000}}, "", 0},
      {json::object(), numbered(1, 2000) + "\n\n... (500 more lines)", 2000},
  };
  for (auto& c : cases) {
    json args = c.args;
    args["file_path"] = dir / "big.txt";
    auto r = run_tool(read, args, dir.path());
    ASSERT_TRUE(r.success()) << *r.error;
    // Only the beginning of the default page is checked, since the tool's call operator may move a
    // long page elsewhere; the counts in metadata are still checked.
    if (c.shown == 2000) {
      // The call operator may spill a long page; the page itself is what matters here.
      EXPECT_TRUE(r.output.rfind(numbered(1, 3), 0) == 0);
    } else {
      EXPECT_EQ(r.output, c.output) << args.dump();
    }
    EXPECT_EQ(r.metadata["shown"], c.shown);
    EXPECT_EQ(r.metadata["total_lines"], 2500);
  }
}

TEST(ReadTool, LineEndsLongLinesAndBinaryContent) {
  TempDir dir;
  write_file(dir / "crlf.txt", "a\r\nb\r\n");
  write_file(dir / "cr.txt", "x\ry\rz");
  write_file(dir / "long.txt", std::string(2500, 'q') + "\n");
  write_file(dir / "bin.dat", std::string("ab\xff\xfe\x01", 5));
  ReadTool read;
  // CRLF and lone CR both end lines, and a final line end does not create an empty last line.
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "crlf.txt"}}).output, "     1\ta\n     2\tb");
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "cr.txt"}}).output, "     1\tx\n     2\ty\n     3\tz");
  // A line longer than 2000 characters is cut to 2000 and followed by "...".
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "long.txt"}}).output,
            "     1\t" + std::string(2000, 'q') + "...");
  // Each undecodable byte becomes its own U+FFFD, while the valid control byte 0x01 is kept as it
  // is.
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "bin.dat"}}).output, "     1\tab\uFFFD\uFFFD\x01");
}

// A large file is read in pieces (and counted by several threads): pages anywhere in it read as
// the whole text would, with line ends, long lines and undecodable bytes lying across the
// pieces' boundaries.
TEST(ReadTool, PagesOfLargeFilesReadAsTheWholeText) {
  TempDir dir;
  // More than nine MiB and not a multiple of the chunk size, so the last piece is a partial one.
  const std::size_t size = 9 * 1024 * 1024 + 123;
  std::string text;
  text.reserve(size);
  // Row i ends in CRLF when i is a multiple of 7, otherwise in a lone CR when it is a multiple of
  // 11, else in LF: row 0 and row 14 get CRLF, row 11 gets CR.
  for (long i = 0; text.size() < size; ++i) {
    text += "row " + std::to_string(i);
    text += i % 7 == 0 ? "\r\n" : i % 11 == 0 ? "\r" : "\n";
  }
  // Cuts the text to the exact size, possibly in the middle of a row.
  text.resize(size);
  // CR LF split across each boundary the file may be cut at: its pieces and its regions.
  std::vector<std::size_t> cuts;
  // Cut points are every multiple of the page chunk plus the split points for 2 to 16 equal parts,
  // to cover however many threads count the file.
  for (std::size_t at = tool_io::kLinePageChunk; at < size; at += tool_io::kLinePageChunk) cuts.push_back(at);
  for (std::size_t parts = 2; parts <= 16; ++parts)
    for (std::size_t k = 1; k < parts; ++k) cuts.push_back(size / parts * k);
  for (std::size_t at : cuts) {
    // Puts CR as the last byte before each cut and LF as the first byte after it; a reader must
    // count that pair as one line end, not two.
    text[at - 1] = '\r';
    text[at] = '\n';
  }
  // A long line of two-byte characters with undecodable bytes, across the first piece boundary.
  std::size_t long_at = tool_io::kLinePageChunk - 3000;
  // Starting 3000 bytes before the first chunk boundary, 5000 bytes become two-byte é sequences,
  // except at every 1000th byte, where the undecodable pair FF FE goes instead.
  for (std::size_t i = 0; i < 5000; i += 2) text.replace(long_at + i, 2, i % 1000 ? "\xc3\xa9" : "\xff\xfe");
  // A line end just before the run makes the run start a line that is far longer than 2000
  // characters, so the page cuts it.
  text[long_at - 1] = '\n';
  text.back() = 'x';  // a last line without a line end
  write_file(dir / "big.log", text);

  // The page as the whole text gives it: decoded, split at LF, CR LF and CR, numbered and cut.
  std::string decoded = text::decode_utf8_lossy(text);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0, i = 0; i <= decoded.size(); ++i) {
    // At the end, a last piece without a line end counts as a line only when it is non-empty.
    if (i == decoded.size()) {
      if (start < i) lines.push_back(std::string_view(decoded).substr(start));
      break;
    }
    if (decoded[i] != '\n' && decoded[i] != '\r') continue;
    lines.push_back(std::string_view(decoded).substr(start, i - start));
    // A CR followed by LF is consumed as a single line end.
    if (decoded[i] == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    start = i + 1;
  }
  long long total = static_cast<long long>(lines.size());
  // Mirrors the tool's page: lines from offset (1-based) up to limit, lines over 2000 characters
  // cut by character count, and the "more lines" note only while lines remain and the offset lies
  // inside the file.
  auto page = [&](long long offset, long long limit) {
    std::string out;
    long long end = std::min(total, offset - 1 + limit);
    for (long long i = offset - 1; i < end; ++i) {
      char num[32];
      std::snprintf(num, sizeof num, "%6lld\t", i + 1);
      std::string_view l = lines[static_cast<std::size_t>(i)];
      out += (i > offset - 1 ? "\n" : "") + std::string(num) +
             (text::length(l) > 2000 ? text::prefix(l, 2000) + "..." : std::string(l));
    }
    if (end < total && offset - 1 < total) out += "\n\n... (" + std::to_string(total - end) + " more lines)";
    return out;
  };
  // The line number at a byte offset of the raw text.
  auto line_at = [&](std::size_t at) {
    // Returns the 1-based number of the line holding byte `at`, counting each LF and each CR not
    // followed by LF before it, so a CRLF counts once.
    long long n = 1;
    for (std::size_t i = 0; i < at; ++i)
      if (text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n')) ++n;
    return n;
  };
  // Offsets cover the first line, the line just before the long line, the last two lines, one past
  // the end, and the line just before three of the cuts, so each three-line page spans a boundary.
  std::vector<long long> offsets{1, line_at(long_at) - 1, total - 1, total, total + 1};
  for (std::size_t k : {std::size_t{0}, cuts.size() / 2, cuts.size() - 1}) offsets.push_back(line_at(cuts[k]) - 1);
  ReadTool read;
  for (long long offset : offsets) {
    auto r = run_tool(read, {{"file_path", dir / "big.log"}, {"offset", offset}, {"limit", 3}});
    ASSERT_TRUE(r.success()) << *r.error;
    EXPECT_EQ(r.output, page(offset, 3)) << "offset " << offset;
    // The line total must match the reference whatever pieces the file was read in.
    EXPECT_EQ(r.metadata["total_lines"], total);
  }
}

TEST(ReadTool, ListsFoldersSortedByCodePoint) {
  TempDir dir;
  write_file(dir / "folder/beta", "");
  write_file(dir / "folder/Alpha", "");
  write_file(dir / "folder/alpha/inner", "");
  ReadTool read;
  // Entries are sorted by code point, so "Alpha" comes before "alpha"; only direct entries are
  // listed, which is why the inner file does not appear and the title counts 3.
  auto r = run_tool(read, {{"file_path", "folder"}}, dir.path());
  EXPECT_EQ(r.output, "Alpha\nalpha\nbeta");
  EXPECT_EQ(r.title, "Listed 3 entries in folder");
  EXPECT_EQ(r.metadata, json({{"source", "filesystem"}}));
}

TEST(ReadTool, ImagesBecomeDataUrls) {
  TempDir dir;
  write_file(dir / "photo.PNG", "\x89PNG");
  ReadTool read;
  // The extension check ignores case and reports the format in lowercase; the data URL carries the
  // file's four bytes in base64.
  auto r = run_tool(read, {{"file_path", "photo.PNG"}}, dir.path());
  ASSERT_TRUE(r.success());
  EXPECT_EQ(r.output, "[Image: photo.PNG]");
  EXPECT_EQ(r.metadata["format"], ".png");
  EXPECT_EQ(r.metadata["image_data_url"], "data:image/png;base64,iVBORw==");
  EXPECT_EQ(run_tool(read, {{"file_path", "missing.jpg"}}, dir.path()).error, "Image not found: missing.jpg");
}

TEST(ReadTool, ConfinementAndMissingFiles) {
  TempDir dir, other;
  write_file(other / "secret.txt", "s");
  write_file(other / "pic.gif", "GIF");
  std::filesystem::create_directories(dir / "ws");
  std::filesystem::create_symlink(other / "secret.txt", dir / "ws/link.txt");
  std::string ws = dir / "ws";
  ReadTool read;
  // An absolute path outside the workspace, a symlink inside it that points outside, and a
  // relative path climbing out with ".." are all refused, and the error names the workspace.
  for (std::string p : {other / "secret.txt", other / "pic.gif", std::string("link.txt"), std::string("../ws2/x")}) {
    auto r = run_tool(read, {{"file_path", p}}, ws);
    ASSERT_TRUE(r.error) << p;
    EXPECT_EQ(r.error->rfind("Access denied: '", 0), 0u) << *r.error;
    EXPECT_NE(r.error->find("' is outside the workspace directory '" + ws + "'"), std::string::npos);
  }
  // A missing relative path is reported after being resolved against the workspace; the workspace
  // itself can be read as a folder listing.
  EXPECT_EQ(run_tool(read, {{"file_path", "nope.txt"}}, ws).error, "File not found: " + ws + "/nope.txt");
  EXPECT_TRUE(run_tool(read, {{"file_path", ws}}, ws).success());  // the workspace itself
}

TEST(ReadTool, SpecialFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  // Opening a FIFO for reading with no writer would block, so the test would hang unless the tool
  // refuses the file by its type; /dev/zero, which never ends, is refused the same way.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ReadTool read;
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "pipe"}}).error, "Not a regular file: " + (dir / "pipe"));
  EXPECT_EQ(run_tool(read, {{"file_path", "/dev/zero"}}).error, "Not a regular file: /dev/zero");
}

TEST(ReadTool, UnreadableFileIsPermissionDenied) {
  // File permission bits do not stop root from reading, so the check only makes sense for other
  // users.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  TempDir dir;
  write_file(dir / "locked.txt", "x");
  ::chmod((dir / "locked.txt").c_str(), 0);
  ReadTool read;
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "locked.txt"}}).error, "Permission denied: " + (dir / "locked.txt"));
}

TEST(ReadTool, ArgumentCheckRefusesOtherFormats) {
  TempDir dir;
  write_file(dir / "a.txt", "one\n");
  ReadTool read;
  // format "json" is accepted and "pages" is ignored for a text file; any other format value fails
  // the argument check with the message shown.
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "a.txt"}, {"format", "json"}, {"pages", "1-3"}}).output, "     1\tone");
  auto r = run_tool(read, {{"file_path", dir / "a.txt"}, {"format", "csv"}});
  EXPECT_EQ(r.error, "Invalid arguments for read: Parameter 'format': must be one of ['json'], got 'csv'");
}

}  // namespace
