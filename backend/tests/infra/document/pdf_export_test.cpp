/*
 * Covers the PDF export path: pdf::markdown_to_html and which Markdown extensions it turns on,
 * pdf::shade_table_rows, pdf::safe_file_title, and pdf::markdown_to_pdf. The rendered PDFs are
 * checked through PdfFile, which gives extracted text, positioned words, page size, font and image
 * listings, and page pixels. Together these show A4 pages, embedded fonts for CJK text, line
 * breaking inside the margins, table shading and that no outside file is loaded. A final test
 * renders from several threads at once.
 */
#include "infra/document/pdf_export.hpp"
#include "fixtures/pdf_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace velmora {
namespace {
using fixtures::PdfFile;

// Plain substring test used by all the checks below.
bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(MarkdownToHtml, FeaturesSwitchedOnAndOff) {
  struct Case {
    const char* markdown;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Each case lists substrings that must appear in the HTML and substrings that must not.
  // Examples: a single newline becomes "<br />", a repeated heading id gets the suffix "_1", [TOC]
  // is replaced by a list of links to the headings, and raw HTML is escaped rather than dropped.
  const std::vector<Case> cases = {
      {"| a | b |\n|---|---|\n| 1 | 2 |\n", {"<table>", "<thead>", "<th>a</th>", "<td>2</td>"}, {}},
      {"```python\nx = 1\n```\n",
       {"<pre><code class=\"language-python\">x = 1\n</code></pre>"},
       {}},
      {"first\nsecond\n", {"first<br />\nsecond"}, {}},
      {"# Intro Part\n\n## Intro Part\n",
       {"<h1 id=\"intro-part\">", "<h2 id=\"intro-part_1\">"},
       {}},
      {"# A\n\n[TOC]\n\n## B c\n",
       {"<div class=\"toc\">", "<a href=\"#a\">A</a>", "<a href=\"#b-c\">B c</a>"},
       {"[TOC]"}},
      // Raw HTML prints as text, block and inline.
      {"<div onclick=\"x\">hi</div>\n\ntext <b>bold</b>\n",
       {"&lt;div onclick=&quot;x&quot;&gt;hi&lt;/div&gt;", "text &lt;b&gt;bold&lt;/b&gt;"},
       {"<div", "<b>", "raw HTML omitted"}},
      // Extensions that stay off: strikethrough, autolinks, task lists.
      {"~~gone~~ www.example.com\n\n- [ ] task\n",
       {"~~gone~~", "[ ] task"},
       {"<del>", "<a ", "checkbox"}},
  };
  for (const auto& c : cases) {
    std::string html = pdf::markdown_to_html(c.markdown);
    for (const auto& p : c.present) EXPECT_TRUE(contains(html, p)) << c.markdown << "\n" << html;
    for (const auto& a : c.absent) EXPECT_FALSE(contains(html, a)) << c.markdown << "\n" << html;
  }
}

// Every second row of each table gets the background style, counted per table with the header row
// as row 1. In the first case the rows h, 1, 2 and 3 shade rows 1 and 3, the 2nd and 4th rows. An
// existing style attribute gets the shade put in front, joined by ';'.
TEST(ShadeTableRows, EvenRowsOfEachTable) {
  struct Case {
    std::string in, out;
  };
  const std::string s = "background-color:#fafafa";
  const std::vector<Case> cases = {
      {"<table><tr><th>h</th></tr><tr><td>1</td></tr><tr><td>2</td></tr><tr><td>3</td></tr></"
       "table>",
       "<table><tr><th>h</th></tr><tr style=\"" + s +
           "\"><td>1</td></tr><tr><td>2</td></tr><tr style=\"" + s + "\"><td>3</td></tr></table>"},
      {"<table><tr></tr><tr style=\"color:red\"></tr></table>",
       "<table><tr></tr><tr style=\"" + s + ";color:red\"></tr></table>"},
      // Numbering starts again in every table; rows outside tables and <track> stay.
      {"<table><tr></tr></table><tr></tr><table><tr></tr><tr></tr></table><track><track>",
       "<table><tr></tr></table><tr></tr><table><tr></tr><tr style=\"" + s +
           "\"></tr></table><track><track>"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf::shade_table_rows(c.in), c.out) << c.in;
}

// Letters, digits, space, '_' and '-' stay, and every other character becomes one '_' however many
// UTF-8 bytes it takes. "ü" (2 bytes) gives one '_', "日本" (6 bytes) gives "__", and the 4-byte
// emoji gives one '_'.
TEST(SafeFileTitle, OneUnderscorePerCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Report 2024_final-v2", "Report 2024_final-v2"},
      {"a:b/c.d", "a_b_c_d"},
      {"Plan für Q3", "Plan f_r Q3"},
      {"日本", "__"},
      {"😀x", "_x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pdf::safe_file_title(in), out) << in;
}

// A4 is 210 × 297 mm, which is about 595.3 × 841.9 points at 72 points per inch.
TEST(PdfRendering, A4WithCjkTextAndEmbeddedFonts) {
  PdfFile pdf(
      pdf::markdown_to_pdf("# 季度报告 Quarterly\n\n你好世界, こんにちは, 안녕하세요 😀 done\n"));
  auto [w, h] = pdf.page_size();
  EXPECT_NEAR(w, 595.3, 1.0);
  EXPECT_NEAR(h, 841.9, 1.0);
  std::string text = pdf.text();
  EXPECT_TRUE(contains(text, "季度报告 Quarterly")) << text;
  EXPECT_TRUE(contains(text, "你好世界, こんにちは, 안녕하세요")) << text;
  EXPECT_TRUE(contains(text, "done")) << text;
  std::string fonts = pdf.fonts();
  EXPECT_TRUE(contains(fonts, "CJK")) << fonts;
  // Every font is embedded (the "emb" column).
  std::istringstream lines(fonts);
  std::string line;
  int font_lines = 0;
  // The first two lines of the font listing are headers. Each later non-empty line is one font and
  // must show "yes" in the embedded column.
  for (int i = 0; std::getline(lines, line); ++i) {
    if (i < 2 || line.empty()) continue;
    ++font_lines;
    EXPECT_TRUE(contains(line, " yes ")) << line;
  }
  EXPECT_GT(font_lines, 0);
}

TEST(PdfRendering, LineBreaksAndLongTokensStayOnThePage) {
  // A 403-character token with no spaces must be broken across lines, since it cannot fit inside
  // the margins.
  std::string token(400, 'x');
  token += "END";
  PdfFile pdf(pdf::markdown_to_pdf("one line\nanother line\n\n" + token + "\n"));
  std::string text = pdf.text();
  // Single newlines inside a paragraph stay line breaks in the extracted text.
  EXPECT_TRUE(contains(text, "one line\nanother line\n")) << text;
  auto [page_w, page_h] = pdf.page_size();
  std::string joined;
  for (const auto& word : pdf.words()) {
    // 2.5 cm margins left and right (70.9 pt), with a little slack for glyph boxes.
    EXPECT_GE(word.x_min, 70.0) << word.text;
    EXPECT_LE(word.x_max, page_w - 70.0) << word.text;
    // Joining every word that contains 'x', in order, must rebuild the token exactly, so no
    // character is lost or repeated at a break.
    if (word.text.find('x') != std::string::npos) joined += word.text;
  }
  EXPECT_EQ(joined, token);
  EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 4);  // the token took several lines
}

// The header row is grey 240. #fafafa is 250 in each channel, and it shades rows A and C but not
// B, so shading starts at the first body row.
TEST(PdfRendering, TableRowsShadedFromTheFirstBodyRow) {
  PdfFile pdf(pdf::markdown_to_pdf(
      "| Name | Value |\n|---|---|\n| rowA | 1 |\n| rowB | 2 |\n| rowC | 3 |\n"));
  auto words = pdf.words();
  // Samples page 1 three pixels left of the word's box, at its vertical middle, which is inside
  // the cell background. A missing word gives an all-zero colour, so the comparison that follows
  // fails too.
  auto shade_left_of = [&](const std::string& label) {
    auto it = std::find_if(words.begin(), words.end(), [&](auto& w) { return w.text == label; });
    EXPECT_NE(it, words.end()) << label;
    if (it == words.end()) return std::array<int, 3>{};
    return pdf.pixel(1, static_cast<int>(it->x_min) - 3,
                     static_cast<int>((it->y_min + it->y_max) / 2));
  };
  EXPECT_EQ(shade_left_of("Name"), (std::array<int, 3>{240, 240, 240}));
  EXPECT_EQ(shade_left_of("rowA"), (std::array<int, 3>{250, 250, 250}));
  EXPECT_EQ(shade_left_of("rowB"), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(shade_left_of("rowC"), (std::array<int, 3>{250, 250, 250}));
}

TEST(PdfRendering, NoOutsideResourceIsLoaded) {
  // A real image file next to the test: neither the Markdown image nor raw HTML may pull it in.
  char tmpl[] = "/tmp/velmora-img-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  fixtures::run_command(
      "python3 -c \"import zlib,struct\n"
      "def c(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
      "raw=b''.join(b'\\\\x00'+b'\\\\xff\\\\x00\\\\x00'*8 for _ in range(8))\n"
      "open('" +
      dir +
      "/red.png','wb').write(b'\\\\x89PNG\\\\r\\\\n\\\\x1a\\\\n'+c(b'IHDR',struct.pack('>IIBBBBB',"
      "8,8,8,2,0,0,0))+c(b'IDAT',zlib.compress(raw))+c(b'IEND',b''))\"");
  ASSERT_TRUE(std::filesystem::exists(dir + "/red.png"));
  PdfFile pdf(pdf::markdown_to_pdf("![pic](" + dir + "/red.png)\n\n![pic2](file://" + dir +
                                   "/red.png)\n\n<img src=\"file://" + dir + "/red.png\">\n"));
  std::string images = pdf.images();
  // Only the header lines of the listing: no image in the document.
  EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2) << images;
  // The raw tag shows up as visible text, matching the escaping of raw HTML in markdown_to_html.
  EXPECT_TRUE(contains(pdf.text(), "<img src=")) << pdf.text();
  std::filesystem::remove_all(dir);
}

TEST(PdfRendering, ConcurrentCallersEachGetTheirDocument) {
  // Sized before the threads start, so each thread writes only its own slot and the vector never
  // reallocates.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      results[i] = pdf::markdown_to_pdf("# Document " + std::to_string(i) + "\n\nbody\n");
    });
  for (auto& t : threads) t.join();
  // Each result must hold its own heading number, so output from concurrent calls never mixes.
  for (int i = 0; i < 4; ++i) {
    PdfFile pdf(results[i]);
    EXPECT_TRUE(contains(pdf.text(), "Document " + std::to_string(i))) << i << pdf.text();
  }
}

}  // namespace
}  // namespace velmora
