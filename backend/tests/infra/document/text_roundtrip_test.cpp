// Exported PDFs can be searched and copied: the text extracted from them is the text written,
// for the 3,500 most common Chinese characters (the first level of the general standard table),
// for text that mixes them with Latin letters, digits and spaces, for joined Arabic letters and
// ligatures, for Hebrew, and for characters beyond U+FFFF (emoji).
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"
#include "fixtures/pdf_tools.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {
using fixtures::PdfFile;

// Without white space, and without the direction marks that pdftotext puts around
// right-to-left text (U+202B ... U+202C).
std::string without_spaces(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "\u202B") == 0 || s.compare(i, 3, "\u202C") == 0) {
      i += 2;
      continue;
    }
    char c = s[i];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\f') out += c;
  }
  return out;
}

TEST(PdfText, ExtractedTextIsTheTextWritten) {
  fixtures::BackendProcess backend;
  auto client = backend.client();
  std::string common = fixtures::read_file(std::string(VELMORA_FIXTURES_DIR) + "/common_hanzi.txt");
  struct Case {
    std::string name, markdown, expected;
  } cases[] = {
      {"radical look-alikes", "文 日 一 二 人 大", "文 日 一 二 人 大"},
      {"mixed text", "Report 2024: 一月 sales 人数 up 十 percent", "Report 2024: 一月 sales 人数 up 十 percent"},
      {"common characters", common, common},
      {"Arabic joined forms and lam-alef", "مرحبا بالعالم السلام عليكم", "مرحبا بالعالم السلام عليكم"},
      {"Hebrew", "שלום עולם", "שלום עולם"},
      {"emoji", "Hello 😀 🎉 done", "Hello 😀 🎉 done"},
      {"Japanese and Korean", "日本語のテキスト 한국어 텍스트", "日本語のテキスト 한국어 텍스트"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.post_json("/api/artifacts/export-pdf", {{"content", c.markdown}});
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
    std::string got = without_spaces(PdfFile(res.body).text());
    std::string want = without_spaces(c.expected);
    EXPECT_EQ(got.size(), want.size());
    // The first difference, as characters.
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    while (i > 0 && (static_cast<unsigned char>(want[i]) & 0xC0) == 0x80) --i;
    EXPECT_EQ(got, want) << "first difference: " << want.substr(i, 12) << " extracted as " << got.substr(i, 12);
  }
}

}  // namespace
}  // namespace velmora
