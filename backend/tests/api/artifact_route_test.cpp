/*
 * Starts the backend as a separate process and checks the PDF export route from outside it. The
 * tests cover the download file names derived from titles, status 422 for malformed bodies, page
 * breaks in long documents, Qt being loaded only when the first PDF is made, and font selection
 * from a WINDIR Fonts folder.
 */
#include "fixtures/backend_process.hpp"
#include "fixtures/pdf_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmora {
namespace {
using fixtures::BackendProcess;
using fixtures::PdfFile;
namespace fs = std::filesystem;

// Overlapping matches count, because each search restarts one past the last match: "aa" occurs 3
// times in "aaaa".
std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

TEST(ArtifactExport, FileNamesBodiesAndValidation) {
  BackendProcess backend;
  auto client = backend.client();
  struct Case {
    nlohmann::json body;
    std::string disposition;
  };
  // A missing or null title gives document.pdf, while an empty title gives just .pdf. The second
  // case shows ':', '/', '.' and the two-byte 'é' each becoming one underscore, while letters,
  // digits, spaces, '-' and '_' are kept.
  const std::vector<Case> cases = {
      {{{"content", "# Hi\n\nbody text"}}, "attachment; filename=\"document.pdf\""},
      {{{"content", "x"}, {"title", "Q3: sales/plan v1.2 é-note_ok"}},
       "attachment; filename=\"Q3_ sales_plan v1_2 _-note_ok.pdf\""},
      {{{"content", "x"}, {"title", ""}}, "attachment; filename=\".pdf\""},
      {{{"content", "x"}, {"title", nullptr}}, "attachment; filename=\"document.pdf\""},
  };
  for (const auto& c : cases) {
    auto res = client.post_json("/api/artifacts/export-pdf", c.body);
    ASSERT_EQ(res.status, 200) << c.body.dump() << res.body;
    EXPECT_EQ(res.header("Content-Type").value_or(""), "application/pdf");
    EXPECT_EQ(res.header("Content-Disposition").value_or(""), c.disposition) << c.body.dump();
    PdfFile pdf(res.body);
    EXPECT_EQ(pdf.pages(), 1);
  }
  auto first = client.post_json("/api/artifacts/export-pdf", {{"content", "# Hi\n\nbody text"}});
  EXPECT_NE(PdfFile(first.body).text().find("body text"), std::string::npos);

  // Each of these bodies lacks a string content or has a title that is neither a string nor null.
  for (const auto& bad : {nlohmann::json::object(), nlohmann::json{{"content", 5}},
                          nlohmann::json{{"content", "x"}, {"title", 3}}}) {
    auto res = client.post_json("/api/artifacts/export-pdf", bad);
    EXPECT_EQ(res.status, 422) << bad.dump();
  }
  // A long document breaks across A4 pages.
  std::string longdoc;
  // 200 paragraphs separated by blank lines are more than two A4 pages.
  for (int i = 0; i < 200; ++i) longdoc += "Paragraph " + std::to_string(i) + "\n\n";
  auto res = client.post_json("/api/artifacts/export-pdf", {{"content", longdoc}});
  ASSERT_EQ(res.status, 200);
  PdfFile pdf(res.body);
  EXPECT_GT(pdf.pages(), 2);
  std::string text = pdf.text();
  // Finding both the first and the last paragraph shows that no text was dropped across the page
  // breaks.
  EXPECT_NE(text.find("Paragraph 0\n"), std::string::npos);
  EXPECT_NE(text.find("Paragraph 199\n"), std::string::npos);
}

// Qt is not part of the backend's start: the library that holds it is mapped once the first PDF
// is made, and the PDF comes out as before.
TEST(ArtifactExport, QtLibraryLoadsOnTheFirstPdf) {
  BackendProcess backend;
  // Reads the files mapped into the backend process, as listed in /proc/<pid>/maps.
  auto maps = [&] {
    std::ifstream in("/proc/" + std::to_string(backend.pid()) + "/maps");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // Waiting for /livez ensures start-up is over before the idle mappings are read.
  ASSERT_EQ(backend.client().get("/livez").status, 200);
  std::string idle = maps();
  ASSERT_FALSE(idle.empty());
  EXPECT_EQ(idle.find("libQt6"), std::string::npos);
  EXPECT_EQ(idle.find("libvelmora-qt.so"), std::string::npos);

  auto res = backend.client().post_json("/api/artifacts/export-pdf", {{"content", "# Report\n\nfirst line"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(PdfFile(res.body).text().find("first line"), std::string::npos);
  std::string after = maps();
  EXPECT_NE(after.find("libvelmora-qt.so"), std::string::npos);
  EXPECT_NE(after.find("libQt6Gui"), std::string::npos);
}

TEST(ArtifactExport, WindowsFontsFolderCandidates) {
  fixtures::TempDir windir;
  fs::create_directories(windir.path() / "Fonts");
  // The first candidate is not a font: skipped; the second is the body font.
  std::ofstream(windir.path() / "Fonts" / "msyh.ttc") << "not a font";
  // The candidates are copies of DejaVu fonts, so the font names embedded in the PDF show which
  // file was used for body text and which for code.
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                windir.path() / "Fonts" / "simhei.ttf");
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                windir.path() / "Fonts" / "lucon.ttf");
  BackendProcess backend({.env = {{"WINDIR", windir.path().string()}}});
  auto res = backend.client().post_json("/api/artifacts/export-pdf",
                                        {{"content", "Body words\n\n```\ncode words\n```\n"}});
  ASSERT_EQ(res.status, 200);
  std::string fonts = PdfFile(res.body).fonts();
  EXPECT_NE(fonts.find("DejaVuSans "), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("DejaVuSansMono"), std::string::npos) << fonts;
  // The log names the candidate file that supplied the body font.
  EXPECT_TRUE(backend.wait_for_log("PDF body font: DejaVu Sans from " +
                                   (windir.path() / "Fonts" / "simhei.ttf").string()));
  EXPECT_EQ(backend.stderr_text().find("No CJK body font found"), std::string::npos);
}

// The second export must not repeat the warning: it is printed once per process, however many PDFs
// are made.
TEST(ArtifactExport, EmptyFontsFolderWarnsOncePerProcess) {
  fixtures::TempDir windir;
  fs::create_directories(windir.path() / "Fonts");
  BackendProcess backend({.env = {{"WINDIR", windir.path().string()}}});
  auto client = backend.client();
  for (int i = 0; i < 2; ++i) {
    auto res = client.post_json("/api/artifacts/export-pdf", {{"content", "plain text"}});
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(PdfFile(res.body).text().find("plain text"), std::string::npos);
  }
  EXPECT_EQ(
      count_of(backend.stderr_text(),
               "No CJK body font found — Chinese/Japanese/Korean text may not render correctly"),
      1u)
      << backend.stderr_text();
}

}  // namespace
}  // namespace velmora
