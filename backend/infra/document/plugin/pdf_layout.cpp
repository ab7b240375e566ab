// The Qt side of the PDF export: font registration and the layout of the HTML document onto A4
// pages. Runs only on the library's Qt thread.
#include "infra/document/plugin/plugin.hpp"
#include "infra/document/plugin/pdf_text_map.hpp"

#include <fontconfig/fontconfig.h>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QFontDatabase>
#include <QtGui/QGlyphRun>
#include <QtGui/QPageLayout>
#include <QtGui/QPageSize>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>
#include <QtGui/QRawFont>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>
#include <QtGui/QTextList>
#include <QtGui/QTextOption>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace velmora::qtlib {
namespace {

struct Candidate {
  std::string file;
  std::string family;  // preferred family among the file's faces (empty: its first face)
};

// CSS font-family values of the style sheet.
struct FontsInForce {
  std::string body = "'Helvetica'";
  std::string code = "'Courier'";
};

std::string css_family(const std::string& family) {
  std::string out = "'";
  for (char c : family)
    if (c != '\'' && c != '\\' && c != ';' && c != '<' && c != '>') out.push_back(c);
  return out + "'";
}

// The installed family that fontconfig substitutes for a standard name ("Helvetica" is usually
// an alias); the name itself when there is none.
std::string resolve_family(const char* name) {
  if (!FcInit()) return name;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name));
  if (!pattern) return name;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  std::string family = name;
  if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &value) == FcResultMatch)
      family = reinterpret_cast<const char*>(value);
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return family;
}

fs::path windows_fonts_dir() {
  const char* windir = std::getenv("WINDIR");
  return fs::path(windir && *windir ? windir : "C:\\Windows") / "Fonts";
}

// Installed fonts that cover Chinese, Japanese and Korean, best match first (fontconfig's order
// for a sans-serif face in Chinese).
std::vector<Candidate> fontconfig_cjk_candidates() {
  std::vector<Candidate> out;
  if (!FcInit()) return out;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
  if (!pattern) return out;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcFontSet* set = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
  std::set<std::string> seen;
  if (set) {
    for (int i = 0; i < set->nfont && out.size() < 5; ++i) {
      FcPattern* font = set->fonts[i];
      FcLangSet* langs = nullptr;
      FcBool outline = FcFalse;
      FcChar8* file = nullptr;
      FcChar8* family = nullptr;
      if (FcPatternGetLangSet(font, FC_LANG, 0, &langs) != FcResultMatch) continue;
      if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) != FcResultMatch || !outline) continue;
      if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
      bool covers = true;
      for (const char* lang : {"zh-cn", "ja", "ko"})
        covers = covers &&
                 FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>(lang)) == FcLangEqual;
      if (!covers) continue;
      std::string path = reinterpret_cast<const char*>(file);
      if (!seen.insert(path).second) continue;
      Candidate c{path, {}};
      if (FcPatternGetString(font, FC_FAMILY, 0, &family) == FcResultMatch)
        c.family = reinterpret_cast<const char*>(family);
      out.push_back(std::move(c));
    }
    FcFontSetDestroy(set);
  }
  FcPatternDestroy(pattern);
  return out;
}

// Loads the first candidate that exists and is a usable font; its family name, or nothing.
std::optional<std::pair<std::string, std::string>> register_first(
    const std::vector<Candidate>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(c.file, ec)) continue;
    int id = QFontDatabase::addApplicationFont(QString::fromStdString(c.file));
    if (id < 0) {
      log(kDebug, "pdf_export", "Font candidate " + c.file + " could not be loaded");
      continue;
    }
    QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
      log(kDebug, "pdf_export", "Font candidate " + c.file + " has no usable face");
      continue;
    }
    // A collection registers all its faces; its first face is the one used.
    QString family = families.first();
    if (!c.family.empty() && families.contains(QString::fromStdString(c.family)))
      family = QString::fromStdString(c.family);
    return std::make_pair(family.toStdString(), c.file);
  }
  return std::nullopt;
}

const FontsInForce& fonts_in_force() {
  // Chosen once per process, at the first conversion, whatever the outcome.
  static const FontsInForce fonts = [] {
    FontsInForce f;
    fs::path dir = windows_fonts_dir();
    std::error_code ec;
    bool windows = fs::is_directory(dir, ec);
    std::vector<Candidate> body, code;
    if (windows) {
      for (const char* name : {"msyh.ttc", "simhei.ttf", "simsun.ttc", "malgun.ttf", "arial.ttf"})
        body.push_back({(dir / name).string(), {}});
      for (const char* name : {"consola.ttf", "cour.ttf", "lucon.ttf"})
        code.push_back({(dir / name).string(), {}});
    } else {
      body = fontconfig_cjk_candidates();
    }
    if (auto chosen = register_first(body)) {
      if (windows) {
        f.body = css_family(chosen->first);
      } else {
        // An installed CJK face carries the CJK text; Latin text and digits keep the standard
        // face, since the CJK faces' Latin glyphs lose their text in the PDF (copy and search).
        f.body = css_family(resolve_family("Helvetica")) + ", " + css_family(chosen->first);
      }
      log(kInfo, "pdf_export", "PDF body font: " + chosen->first + " from " + chosen->second);
    } else {
      log(kWarn, "pdf_export",
          "No CJK body font found — Chinese/Japanese/Korean text may not render correctly");
      if (!windows) f.body = css_family(resolve_family("Helvetica"));
    }
    if (auto chosen = register_first(code)) {
      f.code = css_family(chosen->first);
      log(kInfo, "pdf_export", "PDF code font: " + chosen->first + " from " + chosen->second);
    } else if (!windows) {
      f.code = css_family(resolve_family("Courier"));
    }
    return f;
  }();
  return fonts;
}

// What the PDF's character maps would say wrongly. The writer maps each glyph of a font subset
// back to the lowest code point that the font's cmap sends to that glyph; for a glyph that the
// font shares between characters this may be one the document never used (the Kangxi radical
// U+2F42 for 文, a tab for a space), so searching and copying would give look-alikes. Each such
// code point is mapped to the document's character that the glyph was drawn for.
std::map<char32_t, char32_t> text_map_corrections(const QTextDocument& doc) {
  std::set<char32_t> used;
  for (char32_t c : doc.toPlainText().toUcs4()) used.insert(c);
  std::vector<QRawFont> fonts;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    const QTextLayout* layout = block.layout();
    if (!layout) continue;
    for (int i = 0; i < layout->lineCount(); ++i)
      for (const QGlyphRun& run : layout->lineAt(i).glyphRuns()) {
        QRawFont font = run.rawFont();
        if (font.isValid() && std::find(fonts.begin(), fonts.end(), font) == fonts.end()) fonts.push_back(font);
      }
  }
  constexpr int kPlane = 0x10000;  // the writer's map covers the basic plane
  std::vector<QChar> all(kPlane);
  for (int u = 0; u < kPlane; ++u) all[u] = QChar(u >= 0xD800 && u < 0xE000 ? 0 : u);
  std::map<char32_t, char32_t> out;
  std::vector<quint32> glyphs(kPlane);
  for (const QRawFont& font : fonts) {
    int count = kPlane;
    if (!font.glyphIndexesForChars(all.data(), kPlane, glyphs.data(), &count)) continue;
    std::unordered_map<quint32, char32_t> lowest;
    for (int u = kPlane - 1; u > 0; --u)
      if (glyphs[u] != 0 && (u < 0xD800 || u >= 0xE000)) lowest[glyphs[u]] = static_cast<char32_t>(u);
    for (char32_t c : used) {
      if (c == 0 || c >= static_cast<char32_t>(kPlane) || glyphs[c] == 0) continue;
      auto it = lowest.find(glyphs[c]);
      if (it != lowest.end() && it->second != c && !used.count(it->second)) out.emplace(it->second, c);
    }
  }
  return out;
}

// A paragraph that runs over a page break is split into two there. For each page the layout
// also draws the last line of such a paragraph from the page before; the clip hides it, but its
// text stays in the file, so searching and copying would give that line twice.
void split_paragraphs_at_page_breaks(QTextDocument& doc, qreal page_height) {
  // Each split makes one more paragraph out of the lines there are; never more splits than that.
  // (QTextDocument::lineCount counts blocks with this layout, so the lines are counted here.)
  int budget = 0;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
    if (block.layout()) budget += block.layout()->lineCount();
  for (bool split = true; split && budget-- > 0;) {
    split = false;
    for (QTextBlock block = doc.begin(); block.isValid() && !split; block = block.next()) {
      const QTextLayout* layout = block.layout();
      if (!layout || layout->lineCount() < 2) continue;
      const qreal origin = doc.documentLayout()->blockBoundingRect(block).top() - layout->boundingRect().top();
      // A line moved to a new page starts exactly at its top; the pixel absorbs rounding.
      auto page_of = [&](const QTextLine& line) { return static_cast<int>((origin + line.y() + 1) / page_height); };
      const int first_page = page_of(layout->lineAt(0));
      for (int i = 1; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        if (page_of(line) == first_page) continue;
        QTextCursor cursor(&doc);
        cursor.setPosition(block.position() + line.textStart());
        // The paragraph break takes the place of a line break that ended the line before.
        if (doc.characterAt(cursor.position() - 1) == QChar::LineSeparator) cursor.deletePreviousChar();
        QTextBlockFormat format = block.blockFormat();
        format.setTopMargin(0);
        QTextList* list = block.textList();
        cursor.insertBlock(format, cursor.charFormat());
        if (list) {  // the rest of a list item, without a second bullet
          list->remove(cursor.block());
          QTextBlockFormat rest = cursor.block().blockFormat();
          rest.setIndent(list->format().indent());
          cursor.setBlockFormat(rest);
        }
        split = true;
        break;
      }
    }
  }
}

// A document that never loads a resource: images, style sheets and the like stay out.
class SealedDocument : public QTextDocument {
 protected:
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

}  // namespace

std::string pdf_fonts() {
  const FontsInForce& fonts = fonts_in_force();
  return fonts.body + "\n" + fonts.code;
}

std::string layout_pdf(const std::string& document) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  std::map<char32_t, char32_t> corrections;
  {
    QPdfWriter writer(&buffer);
    writer.setCreator(QStringLiteral("Velmora"));
    writer.setResolution(300);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                     QMarginsF(25, 20, 25, 20), QPageLayout::Millimeter));

    SealedDocument doc;
    doc.documentLayout()->setPaintDevice(&writer);
    QTextOption option = doc.defaultTextOption();
    // A token longer than the line is broken rather than running off the page.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc.setDefaultTextOption(option);
    doc.setDocumentMargin(0);
    doc.setHtml(QString::fromUtf8(document.data(), static_cast<qsizetype>(document.size())));
    const QSizeF page(writer.width(), writer.height());
    doc.setPageSize(page);
    split_paragraphs_at_page_breaks(doc, page.height());

    QPainter painter;
    if (!painter.begin(&writer)) throw std::runtime_error("PDF writer could not be started");
    const int pages = doc.pageCount();
    for (int i = 0; i < pages; ++i) {
      if (i > 0) writer.newPage();
      painter.save();
      const QRectF view(0, i * page.height(), page.width(), page.height());
      painter.translate(0, -view.top());
      painter.setClipRect(view);
      QAbstractTextDocumentLayout::PaintContext context;
      // Text touching the page's edge from outside (a paragraph ending exactly at its top,
      // one starting exactly at the next page's top) belongs to the neighbouring page.
      context.clip = view.adjusted(0, 1, 0, -1);
      doc.documentLayout()->draw(&painter, context);
      painter.restore();
    }
    if (!painter.end()) throw std::runtime_error("PDF could not be written");
    corrections = text_map_corrections(doc);
  }
  buffer.close();
  if (bytes.isEmpty()) throw std::runtime_error("PDF renderer produced no output");
  return pdf::remap_to_unicode(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), corrections);
}

}  // namespace velmora::qtlib
