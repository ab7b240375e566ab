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

// What the PDF's character maps would say wrongly, and what they should say. The writer maps
// each glyph of a font subset back to the lowest code point below U+10000 that the font's cmap
// sends to that glyph: for a glyph that the font shares between characters this may be one the
// document never used (the Kangxi radical U+2F42 for 文, a tab for a space), a glyph chosen by
// shaping (a joined Arabic form, a ligature) comes back as a presentation form, and a glyph that
// only a character beyond U+FFFF reaches (emoji) gets no entry at all.
class TextMapFix {
 public:
  explicit TextMapFix(const QTextDocument& doc) {
    for (char32_t c : doc.toPlainText().toUcs4()) used_.insert(c);
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
      const QTextLayout* layout = block.layout();
      if (!layout) continue;
      for (int i = 0; i < layout->lineCount(); ++i) read_line(layout->lineAt(i), block.text());
    }
    constexpr int kPlane = 0x10000;
    std::vector<QChar> all(kPlane);
    for (int u = 0; u < kPlane; ++u) all[u] = QChar(u >= 0xD800 && u < 0xE000 ? 0 : u);
    for (Face& face : faces_) {
      face.cmap.assign(kPlane, 0);
      int count = kPlane;
      if (!face.font.glyphIndexesForChars(all.data(), kPlane, face.cmap.data(), &count)) {
        face.cmap.assign(kPlane, 0);
        continue;
      }
      for (int u = kPlane - 1; u > 0; --u)
        if (face.cmap[u] != 0 && (u < 0xD800 || u >= 0xE000)) face.lowest[face.cmap[u]] = static_cast<char32_t>(u);
    }
  }

  // The entries a map should have instead of `current`, or nothing.
  std::optional<pdf::CodeMap> operator()(const pdf::CodeMap& current) const {
    // The subset numbers its glyphs in the order they were first drawn (0 is the missing
    // glyph). The face whose drawing order explains every entry the writer made is the map's;
    // then each code's glyph is known, also for the codes without an entry.
    const Face* owner = nullptr;
    for (const Face& face : faces_)
      if (explains(face, current)) {
        if (owner) return by_code_point(current);  // two candidates: not certain
        owner = &face;
      }
    if (!owner) return by_code_point(current);
    pdf::CodeMap out = current;
    for (std::size_t i = 0; i < owner->order.size(); ++i)
      if (auto it = owner->drawn.find(owner->order[i]); it != owner->drawn.end())
        out[static_cast<std::uint32_t>(i + 1)] = it->second;
    return out;
  }

 private:
  struct Face {
    QRawFont font;
    std::vector<quint32> order;                  // glyphs in the order first drawn, without 0
    std::set<quint32> seen;
    std::map<quint32, std::u32string> drawn;     // the characters each glyph stands for
    std::vector<quint32> cmap;                   // glyph of each code point below U+10000
    std::unordered_map<quint32, char32_t> lowest;
  };

  // A subset belongs to a font file, whatever the size it is drawn at.
  Face& face_of(const QRawFont& font) {
    for (Face& f : faces_)
      if (f.font.familyName() == font.familyName() && f.font.styleName() == font.styleName()) return f;
    faces_.push_back(Face{font, {}, {}, {}, {}, {}});
    return faces_.back();
  }

  void read_line(const QTextLine& line, const QString& text) {
    // Drawing order: the line's runs as the painter gets them.
    for (const QGlyphRun& run : line.glyphRuns()) {
      if (!run.rawFont().isValid()) continue;
      Face& face = face_of(run.rawFont());
      for (quint32 g : run.glyphIndexes())
        if (g != 0 && face.seen.insert(g).second) face.order.push_back(g);
    }
    // Clusters: a glyph that is the whole of its cluster stands for the cluster's characters.
    const int end = std::min<int>(line.textStart() + line.textLength(), static_cast<int>(text.size()));
    auto next_char = [&](int at) {
      ++at;
      while (at < end && text.at(at).isLowSurrogate()) ++at;
      return at;
    };
    for (int from = line.textStart(); from < end;) {
      const QList<QGlyphRun> runs = line.glyphRuns(from, next_char(from) - from);
      int to = next_char(from);
      if (runs.size() == 1 && runs.front().glyphIndexes().size() == 1 && runs.front().rawFont().isValid()) {
        const QGlyphRun& run = runs.front();
        while (to < end) {
          const QList<QGlyphRun> more = line.glyphRuns(to, next_char(to) - to);
          // The same glyph at the same place; a repeated letter is a glyph of its own.
          if (more.size() != 1 || more.front().glyphIndexes() != run.glyphIndexes() ||
              more.front().positions() != run.positions() || more.front().rawFont() != run.rawFont())
            break;
          to = next_char(to);
        }
        std::u32string chars = text.mid(from, to - from).toStdU32String();
        // Text extraction reads the characters of a right-to-left ligature from right to left.
        if (chars.size() > 1 && std::all_of(chars.begin(), chars.end(), [](char32_t c) {
              const auto dir = QChar::direction(c);
              return dir == QChar::DirR || dir == QChar::DirAL;
            }))
          std::reverse(chars.begin(), chars.end());
        // Breaks and objects are laid out with other characters' glyphs.
        const bool printable = std::none_of(chars.begin(), chars.end(), [](char32_t c) {
          return c < 0x20 || c == 0x2028 || c == 0x2029 || c == 0xFFFC || c == 0xAD;
        });
        const quint32 glyph = run.glyphIndexes().front();
        if (glyph != 0 && printable) face_of(run.rawFont()).drawn.emplace(glyph, std::move(chars));
      }
      from = to;
    }
  }

  // The writer makes an entry for each glyph that a code point below U+10000 reaches, and for
  // no other: the face must account for exactly those.
  static bool explains(const Face& face, const pdf::CodeMap& current) {
    if (face.cmap.empty()) return false;
    for (const auto& [code, text] : current) {
      if (code == 0) continue;
      if (code > face.order.size() || text.size() != 1 || text[0] >= face.cmap.size()) return false;
      if (face.cmap[text[0]] != face.order[code - 1]) return false;
    }
    for (std::size_t i = 0; i < face.order.size(); ++i)
      if (face.lowest.count(face.order[i]) && !current.count(static_cast<std::uint32_t>(i + 1))) return false;
    return true;
  }

  // Without the glyph order: each code point that stands for a drawn glyph of another text.
  std::optional<pdf::CodeMap> by_code_point(const pdf::CodeMap& current) const {
    std::map<char32_t, std::u32string> replace;
    for (const Face& face : faces_)
      for (const auto& [glyph, text] : face.drawn) {
        auto it = face.lowest.find(glyph);
        if (it == face.lowest.end() || text == std::u32string(1, it->second)) continue;
        if (!used_.count(it->second)) replace.emplace(it->second, text);
      }
    pdf::CodeMap out = current;
    for (auto& [code, text] : out)
      if (text.size() == 1)
        if (auto it = replace.find(text[0]); it != replace.end()) text = it->second;
    return out;
  }

  std::set<char32_t> used_;
  std::vector<Face> faces_;
};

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
  std::optional<TextMapFix> fix;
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
    fix.emplace(doc);
  }
  buffer.close();
  if (bytes.isEmpty()) throw std::runtime_error("PDF renderer produced no output");
  return pdf::rewrite_to_unicode(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                 [&](const pdf::CodeMap& current) { return (*fix)(current); });
}

}  // namespace velmora::qtlib
