/*
 * Renders the UTF-8 text file named by argv[2] into an in-memory PDF through Qt's text layout,
 * with a Noto Sans CJK face loaded from disk as the family after Helvetica. For each raw font the
 * layout used, it pairs code points of the text with a lower code point that maps to the same
 * glyph and does not occur in the text, and it collects those pairs in rep. The untouched PDF is
 * written to argv[1] plus .orig.pdf. The result of remap_to_unicode over that PDF and rep is
 * written to argv[1].
 */
#include <QGuiApplication>
#include <QPdfWriter>
#include <QPainter>
#include <QTextDocument>
#include <QTextBlock>
#include <QTextLayout>
#include <QGlyphRun>
#include <QRawFont>
#include <QFontDatabase>
#include <QFile>
#include <QBuffer>
#include <QAbstractTextDocumentLayout>
#include <map>
#include <set>
#include <fstream>
#include "app/utils/pdf_text_map.hpp"
int main(int argc, char** argv) {
  // This is set before QGuiApplication is built, because the platform plugin is chosen in its
  // constructor; offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  int id = QFontDatabase::addApplicationFont("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  QString fam = QFontDatabase::applicationFontFamilies(id).first();
  QByteArray bytes; QBuffer f(&bytes); f.open(QIODevice::WriteOnly);
  QFile in(argv[2]); in.open(QIODevice::ReadOnly);
  // Escaping keeps the text from being parsed as markup, and <br> keeps the line breaks that HTML
  // would otherwise fold into spaces.
  QString html = QString::fromUtf8(in.readAll()).toHtmlEscaped().replace("\n", "<br>");
  std::map<char32_t,char32_t> rep;
  {
  QPdfWriter w(&f);
  QTextDocument doc;
  // Laying out against the PDF writer's metrics makes the glyph runs read later match what was
  // painted.
  doc.documentLayout()->setPaintDevice(&w);
  doc.setHtml("<p style=\"font-family:'Helvetica','" + fam + "'\">" + html + "</p>");
  doc.setPageSize(QSizeF(w.width(), w.height()));
  QPainter p(&w);
  for (int i = 0; i < doc.pageCount(); ++i) {
    if (i) w.newPage();
    // Page i shows the document shifted up by i page heights and clipped to that slice; for i = 2,
    // the clip covers y from 2h to 3h.
    p.save(); p.translate(0, -i * w.height());
    QAbstractTextDocumentLayout::PaintContext ctx; ctx.clip = QRectF(0, i * w.height(), w.width(), w.height());
    doc.documentLayout()->draw(&p, ctx); p.restore();
  }
  p.end();
  std::set<char32_t> chars;
  for (char32_t c : doc.toPlainText().toUcs4()) chars.insert(c);
  std::vector<QRawFont> fonts;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
    for (int li = 0; li < b.layout()->lineCount(); ++li) for (const QGlyphRun& r : b.layout()->lineAt(li).glyphRuns()) {
      QRawFont rf = r.rawFont();
      // QRawFont is only compared for equality here, so duplicates are filtered by a linear scan.
      bool seen = false; for (auto& x : fonts) if (x == rf) seen = true;
      if (!seen) fonts.push_back(rf);
    }
  for (auto& rf : fonts) {
    // Surrogate code units become 0, so no unpaired halves are looked up, while index u still
    // equals the code point.
    QList<QChar> all; for (int u = 0; u < 0x10000; ++u) all.push_back(QChar(u >= 0xD800 && u < 0xE000 ? 0 : u));
    QList<quint32> g(all.size()); int n = all.size();
    rf.glyphIndexesForChars(all.constData(), n, g.data(), &n);
    std::map<quint32, char32_t> lowest;
    // Walking downward lets later writes overwrite earlier ones, so each glyph ends up mapped to
    // its lowest code point; if 0x100 and 0x200 both give glyph 7, lowest[7] ends as 0x100.
    for (int u = 0x10000 - 1; u >= 1; --u) if (g[u] && !(u >= 0xD800 && u < 0xE000)) lowest[g[u]] = u;
    for (char32_t c : chars) {
      if (c >= 0x10000) continue;
      auto it = lowest.find(g[c]);
      // A pair is kept only for a non-zero glyph whose lowest code point differs from c and is
      // absent from the text; a later font can overwrite an entry from an earlier one.
      if (g[c] && it != lowest.end() && it->second != c && !chars.count(it->second)) rep[it->second]=c;
    }
  }
  }
  // The bytes are read after the block has closed, when the painter has ended and the writer is
  // destroyed.
  std::string raw(bytes.constData(), bytes.size());
  std::ofstream(std::string(argv[1]) + ".orig.pdf", std::ios::binary) << raw;
  std::string out = velmora::pdf::remap_to_unicode(raw, rep);
  std::ofstream(argv[1], std::ios::binary) << out;
  fprintf(stderr, "replacements %zu\n", rep.size());
}
