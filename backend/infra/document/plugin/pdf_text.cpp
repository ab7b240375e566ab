// PDF page text through Qt Pdf.
#include "infra/document/plugin/plugin.hpp"

#include <QtCore/QString>
#include <QtPdf/QPdfDocument>
#include <QtPdf/QPdfSelection>

#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::qtlib {

namespace {
// Gives the message that pdf_text throws for a load error; any value not listed gets the generic
// message.
const char* describe(QPdfDocument::Error e) {
  switch (e) {
    case QPdfDocument::Error::FileNotFound: return "File not found";
    case QPdfDocument::Error::InvalidFileFormat: return "Invalid PDF file format";
    case QPdfDocument::Error::IncorrectPassword: return "The PDF is password-protected";
    case QPdfDocument::Error::UnsupportedSecurityScheme: return "Unsupported PDF security scheme";
    case QPdfDocument::Error::DataNotYetAvailable: return "PDF data not available";
    default: return "Cannot open PDF";
  }
}

// A page with only whitespace counts as empty and gets no header.
bool blank(const QString& s) { return s.trimmed().isEmpty(); }
}  // namespace

std::string pdf_text(const std::string& file_path) {
  QPdfDocument doc(nullptr);
  auto err = doc.load(QString::fromStdString(file_path));
  // A load failure throws before any page is read.
  if (err != QPdfDocument::Error::None) throw std::runtime_error(describe(err));
  std::vector<std::string> pieces;
  for (int i = 0; i < doc.pageCount(); ++i) {
    QString text = doc.getAllText(i).text();
    if (blank(text)) continue;
    // Page text comes with CR LF line ends from the PDF engine.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // CR LF pairs are replaced first, then any lone CR, so every line ends in a single LF.
    // Replacing CR first would turn each CR LF into two line breaks.
    text.replace(QChar('\r'), QChar('\n'));
    // Headers use 1-based page numbers and skipped pages leave gaps: text on the first and third
    // pages gives "Page 1" and "Page 3".
    pieces.push_back("--- Page " + std::to_string(i + 1) + " ---\n" + text.toStdString());
  }
  doc.close();
  // This note is returned rather than thrown when there are no pages or every page is blank.
  if (pieces.empty()) return "(No text content found in PDF — may be image-based or scanned)";
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // A blank line separates consecutive pages.
    if (i) out += "\n\n";
    out += pieces[i];
  }
  return out;
}

}  // namespace velmora::qtlib
