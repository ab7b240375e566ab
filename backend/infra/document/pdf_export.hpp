// Markdown and HTML to printable A4 PDF documents. Markdown becomes an HTML fragment (pipe
// tables, fenced code, heading anchors with [TOC], single line breaks kept; raw HTML is shown as
// text), the fragment gets a print style sheet and table row shading, and Qt lays it out and
// writes the PDF without a display. Rendering runs on the Qt thread, one document at a time, and
// never loads an outside resource (file or network).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace velmora::pdf {

// Blocking forms: call from a worker thread or a test, never from the event loop.
std::string markdown_to_pdf(const std::string& markdown);
std::string html_to_pdf(const std::string& body_html);
// For route handlers: the rendering waits its turn on the Qt thread without holding the loop.
boost::asio::awaitable<std::string> markdown_to_pdf_async(std::string markdown);

// The steps, for tests and callers that need them.
std::string markdown_to_html(const std::string& markdown);
// Even-numbered rows of every table (the header row is row 1) get background #fafafa.
std::string shade_table_rows(const std::string& html);
// The complete HTML document: the style sheet with the given CSS font-family values, and the
// fragment (already row-shaded) adapted to the layout engine.
std::string build_document(const std::string& body_html, const std::string& body_family,
                           const std::string& code_family);

// Every character other than an ASCII letter, digit, blank, "_" or "-" becomes "_" (one per
// UTF-8 byte sequence's character).
std::string safe_file_title(std::string_view title);

}  // namespace velmora::pdf
