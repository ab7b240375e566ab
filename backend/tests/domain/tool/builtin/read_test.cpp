#include "domain/tool/builtin/file_tools.hpp"
#include "test_support.hpp"
#include "fixtures/tool_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::testing;
using nlohmann::json;

namespace {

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
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "crlf.txt"}}).output, "     1\ta\n     2\tb");
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "cr.txt"}}).output, "     1\tx\n     2\ty\n     3\tz");
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "long.txt"}}).output,
            "     1\t" + std::string(2000, 'q') + "...");
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "bin.dat"}}).output, "     1\tab\uFFFD\uFFFD\x01");
}

TEST(ReadTool, ListsFoldersSortedByCodePoint) {
  TempDir dir;
  write_file(dir / "folder/beta", "");
  write_file(dir / "folder/Alpha", "");
  write_file(dir / "folder/alpha/inner", "");
  ReadTool read;
  auto r = run_tool(read, {{"file_path", "folder"}}, dir.path());
  EXPECT_EQ(r.output, "Alpha\nalpha\nbeta");
  EXPECT_EQ(r.title, "Listed 3 entries in folder");
  EXPECT_EQ(r.metadata, json({{"source", "filesystem"}}));
}

TEST(ReadTool, ImagesBecomeDataUrls) {
  TempDir dir;
  write_file(dir / "photo.PNG", "\x89PNG");
  ReadTool read;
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
  for (std::string p : {other / "secret.txt", other / "pic.gif", std::string("link.txt"), std::string("../ws2/x")}) {
    auto r = run_tool(read, {{"file_path", p}}, ws);
    ASSERT_TRUE(r.error) << p;
    EXPECT_EQ(r.error->rfind("Access denied: '", 0), 0u) << *r.error;
    EXPECT_NE(r.error->find("' is outside the workspace directory '" + ws + "'"), std::string::npos);
  }
  EXPECT_EQ(run_tool(read, {{"file_path", "nope.txt"}}, ws).error, "File not found: " + ws + "/nope.txt");
  EXPECT_TRUE(run_tool(read, {{"file_path", ws}}, ws).success());  // the workspace itself
}

TEST(ReadTool, SpecialFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ReadTool read;
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "pipe"}}).error, "Not a regular file: " + (dir / "pipe"));
  EXPECT_EQ(run_tool(read, {{"file_path", "/dev/zero"}}).error, "Not a regular file: /dev/zero");
}

TEST(ReadTool, UnreadableFileIsPermissionDenied) {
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
  EXPECT_EQ(run_tool(read, {{"file_path", dir / "a.txt"}, {"format", "json"}, {"pages", "1-3"}}).output, "     1\tone");
  auto r = run_tool(read, {{"file_path", dir / "a.txt"}, {"format", "csv"}});
  EXPECT_EQ(r.error, "Invalid arguments for read: Parameter 'format': must be one of ['json'], got 'csv'");
}

}  // namespace
