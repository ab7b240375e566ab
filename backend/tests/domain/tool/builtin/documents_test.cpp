// Document text of real files written by independent writers (see make_documents.py).
#include "infra/document/document_text.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "test_support.hpp"
#include "fixtures/test_paths.hpp"
#include "fixtures/tool_runner.hpp"

#include <cstdlib>

using namespace velmora;
using namespace velmora::testing;

namespace {

// Creates the fixture documents once for the whole suite by running the Python script into a
// shared temporary folder; every test reads from that folder.
class Documents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string cmd = std::string("/usr/bin/python3 ") + VELMORA_SOURCE_DIR +
                      "/backend/tests/domain/tool/builtin/make_documents.py " + dir_->path();
    // std::system returns 0 only when the script exits successfully; any other status fails the
    // suite setup with the message shown.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "fixture documents could not be made";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string doc(const std::string& name) { return *dir_ / name; }
  static TempDir* dir_;
};
TempDir* Documents::dir_ = nullptr;

TEST_F(Documents, DocxHeadingsParagraphsAndTable) {
  // Word headings become Markdown heading levels, and a table becomes a "[Table n]" label followed
  // by " | "-joined rows and a "--- | ---" separator, each separated by a blank line.
  EXPECT_EQ(extract_document(doc("report.docx")),
            "# Quarterly Report\n\nRevenue grew.\n\n## Details\n\n\n[Table 1]\n\nName | Value\n\n"
            "--- | ---\n\nalpha | 1\n\nbeta | 2");
  // A document without text gives a fixed placeholder instead of an empty string.
  EXPECT_EQ(extract_document(doc("empty.docx")), "(Empty document)");
}

TEST_F(Documents, XlsxSheetsInOrderWithSparseCellsAndEmptySheetSkipped) {
  // Sheets appear in workbook order as tab-separated rows, each padded to the sheet's widest row
  // (four cells here, because "far" sits in the fourth column); an empty sheet produces no section
  // at all.
  EXPECT_EQ(extract_document(doc("book.xlsx")),
            "=== Sheet: Sales ===\nitem\tqty\t\t\napple\t3\t\t\n\t2.5\t\t\n\t\t\tfar\nTRUE\t\t\t\n\n"
            "=== Sheet: Notes ===\n\tonly cell");
}

TEST_F(Documents, PptxFollowsPresentationOrderAndSkipsGroups) {
  // The third slide holds only a grouped shape, which is not read.
  EXPECT_EQ(extract_document(doc("deck.pptx")),
            "--- Slide 1 ---\nOpening\nh1 | h2\n | \nx | y\n\n--- Slide 2 ---\nSecond slide\nmore");
}

TEST_F(Documents, PdfPagesWithBlankPagesLeavingGaps) {
  std::string text = extract_document(doc("pages.pdf"));
  // Each page with text starts with "--- Page n ---"; blank page 2 gets no header at all, so page
  // 3's header follows page 1's text after a blank line.
  EXPECT_EQ(text.rfind("--- Page 1 ---\nFirst page text", 0), 0u) << text;
  EXPECT_NE(text.find("\n\n--- Page 3 ---\nThird page text"), std::string::npos) << text;
  EXPECT_EQ(text.find("Page 2"), std::string::npos);
  EXPECT_EQ(extract_document(doc("blank.pdf")),
            "(No text content found in PDF — may be image-based or scanned)");
}

TEST_F(Documents, SupportedFormatsAndRefusals) {
  // The extension test ignores letter case; a name that is only "pdf", with no dot, is not a
  // supported format.
  EXPECT_TRUE(is_supported_binary("a/B.PDF"));
  EXPECT_TRUE(is_supported_binary("x.Docx"));
  EXPECT_FALSE(is_supported_binary("x.doc"));
  EXPECT_FALSE(is_supported_binary("pdf"));
  // An unsupported format throws a runtime_error that names the extension; reaching FAIL means
  // nothing was thrown.
  try {
    extract_document(doc("notes.txt"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported format: .txt");
  }
}

TEST_F(Documents, ReadToolNumbersDocumentLines) {
  ReadTool read;
  auto r = run_tool(read, {{"file_path", doc("deck.pptx")}, {"offset", 2}, {"limit", 2}});
  ASSERT_TRUE(r.success()) << *r.error;
  EXPECT_EQ(r.output, "     2\tOpening\n     3\th1 | h2\n\n... (6 more lines)");
  EXPECT_EQ(r.title, "deck.pptx");
  EXPECT_EQ(r.metadata["total_lines"], 9);
  EXPECT_EQ(r.metadata["shown"], 2);
  EXPECT_EQ(r.metadata["format"], ".pptx");
  EXPECT_EQ(r.metadata["source"], "filesystem");
}

TEST_F(Documents, ReadToolReportsDamagedDocuments) {
  ReadTool read;
  auto fake_pdf = *dir_ / "report.pdf";
  // The damaged file is copied to a .pdf name so that the extension picks the PDF reader and the
  // error names that file.
  std::filesystem::copy_file(doc("fake.pdf"), fake_pdf, std::filesystem::copy_options::overwrite_existing);
  auto r = run_tool(read, {{"file_path", fake_pdf}});
  EXPECT_EQ(r.error, "Cannot read report.pdf: Invalid PDF file format");

  auto fake_docx = *dir_ / "broken.docx";
  // The bytes start with "PK" but are not a valid archive; only the prefix of the error is
  // checked, the library's own text after it is not.
  write_file(fake_docx, "PK not really a zip");
  r = run_tool(read, {{"file_path", fake_docx}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("Cannot read broken.docx: ", 0), 0u) << *r.error;
}

}  // namespace
