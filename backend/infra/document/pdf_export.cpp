// Markdown to an HTML fragment (cmark-gfm), row shading, the print style sheet and the document
// frame. The Qt side (fonts, layout, PDF writing) is in pdf_render.cpp.
#include "infra/document/pdf_export.hpp"
#include "core/text/html.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

namespace velmora::pdf {
namespace {

// These deleters let unique_ptr free the parser and the tree through cmark's own functions on
// every exit, including throws.
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};

// The plain text of a heading, for its anchor and the table of contents.
std::string plain_text(cmark_node* node) {
  // Concatenates the literals of text, code and inline HTML, turns breaks into spaces and recurses
  // into any other node, so emphasis and links give their inner text: "A *b* `c`" gives "A b c".
  std::string out;
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
        if (const char* lit = cmark_node_get_literal(c)) out += lit;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        out += plain_text(c);
    }
  }
  return out;
}

// Anchor names: lower-case ASCII words joined by "-", repeats numbered "_1", "_2", ...
std::string slugify(const std::string& text, std::set<std::string>& used) {
  // Keeps alphanumeric bytes and '_' in lower case and turns a run of spaces, tabs or '-' into one
  // '-' between words; every other byte is dropped. "Hello, World!" gives "hello-world", and a
  // second one gives "hello-world_1". Text with no kept byte gives "section".
  std::string slug;
  bool gap = false;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_') {
      if (gap && !slug.empty()) slug.push_back('-');
      gap = false;
      slug.push_back(static_cast<char>(std::tolower(c)));
    } else if (c == ' ' || c == '-' || c == '\t') {
      gap = true;
    }
  }
  if (slug.empty()) slug = "section";
  std::string unique = slug;
  // used is shared by every heading of one document, so n counts up until a free name is found.
  for (int n = 1; used.count(unique); ++n) unique = slug + "_" + std::to_string(n);
  used.insert(unique);
  return unique;
}

struct Heading {
  int level;
  std::string text;
  std::string id;
};

// Builds nested lists from heading levels. A deeper level opens a new <ul> inside the current
// <li>; an equal or shallower level closes the current item and pops lists until the level fits.
// Levels 1, 2, 1 give a list of two items, the first holding a sublist with the second heading.
std::string toc_html(const std::vector<Heading>& headings) {
  if (headings.empty()) return "<div class=\"toc\"></div>\n";
  std::string out = "<div class=\"toc\">\n";
  std::vector<int> open;  // levels of the open lists
  for (const auto& h : headings) {
    if (open.empty() || h.level > open.back()) {
      out += "<ul>\n";
      open.push_back(h.level);
    } else {
      out += "</li>\n";
      // size() > 1 keeps the outermost list open, so a heading shallower than the first one joins
      // the top list.
      while (open.size() > 1 && h.level < open.back()) {
        out += "</ul>\n</li>\n";
        open.pop_back();
      }
    }
    out += "<li><a href=\"#" + h.id + "\">" + html_escape(h.text) + "</a>";
  }
  // Closes the last open item and each list still open.
  while (!open.empty()) {
    out += "</li>\n</ul>\n";
    open.pop_back();
  }
  return out + "</div>\n";
}

// Raw HTML is shown as its text: an HTML block becomes a paragraph of its lines, inline HTML a
// text run. Nothing of it reaches the renderer as markup.
void html_to_text(cmark_node* root) {
  // Nodes are collected first and replaced only after the iterator is freed, so the walk sees an
  // unchanged tree.
  std::vector<cmark_node*> blocks, inlines;
  cmark_iter* it = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    auto type = cmark_node_get_type(n);
    if (type == CMARK_NODE_HTML_BLOCK) blocks.push_back(n);
    if (type == CMARK_NODE_HTML_INLINE) inlines.push_back(n);
  }
  cmark_iter_free(it);
  // As a text node, the former markup is escaped by the renderer and prints as its characters.
  for (cmark_node* n : inlines) {
    cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(text, cmark_node_get_literal(n));
    cmark_node_replace(n, text);
    cmark_node_free(n);
  }
  for (cmark_node* n : blocks) {
    std::string literal = cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "";
    // Trailing line ends are removed so that the paragraph does not end in an empty line. Each
    // remaining line becomes a text node, with a line break between neighbours, so "<div>\n<b>\n"
    // gives two lines.
    while (!literal.empty() && (literal.back() == '\n' || literal.back() == '\r'))
      literal.pop_back();
    cmark_node* para = cmark_node_new(CMARK_NODE_PARAGRAPH);
    std::size_t start = 0;
    for (bool first = true;; first = false) {
      std::size_t end = literal.find('\n', start);
      std::string line = literal.substr(start, end == std::string::npos ? end : end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!first) cmark_node_append_child(para, cmark_node_new(CMARK_NODE_LINEBREAK));
      cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
      cmark_node_set_literal(text, line.c_str());
      cmark_node_append_child(para, text);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    cmark_node_replace(n, para);
    cmark_node_free(n);
  }
}

bool is_tag_at(const std::string& html, std::size_t pos, std::string_view name) {
  // True when "<name" starts at pos and is followed by '>', whitespace or '/'. So "<tr" matches
  // "<tr>" but not "<track", and a name ending the string does not match.
  if (html.compare(pos, name.size() + 1, "<" + std::string(name)) != 0) return false;
  std::size_t after = pos + name.size() + 1;
  return after < html.size() && (html[after] == '>' || html[after] == ' ' || html[after] == '\t' ||
                                 html[after] == '\n' || html[after] == '/');
}

}  // namespace

std::string markdown_to_html(const std::string& markdown) {
  // The extensions must be registered before find_syntax_extension can return the table extension.
  cmark_gfm_core_extensions_ensure_registered();
  // Single line breaks inside a paragraph stay line breaks; only pipe tables are switched on
  // among the extensions (fenced code is part of the core syntax).
  const int options = CMARK_OPT_HARDBREAKS | CMARK_OPT_VALIDATE_UTF8;
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(options));
  if (!parser) throw std::runtime_error("Markdown parser could not be created");
  // When the table extension is not found, pipe tables stay plain paragraphs.
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table"))
    cmark_parser_attach_syntax_extension(parser.get(), table);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) throw std::runtime_error("Markdown could not be parsed");

  // This runs before rendering and before headings are collected, so every "<hN>" in the output
  // comes from a heading and matches the collected list by position.
  html_to_text(doc.get());

  std::vector<Heading> headings;
  std::set<std::string> used;
  {
    // Headings at any depth (lists, quotes), in document order.
    cmark_iter* it = cmark_iter_new(doc.get());
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* n = cmark_iter_get_node(it);
      if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_HEADING) {
        std::string text = plain_text(n);
        headings.push_back({cmark_node_get_heading_level(n), text, slugify(text, used)});
      }
    }
    cmark_iter_free(it);
  }

  // Rendering with the parser's extensions lets the table nodes render as table elements.
  char* rendered =
      cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  if (!rendered) throw std::runtime_error("Markdown could not be rendered");
  std::string html(rendered);
  std::free(rendered);

  // Heading anchors, in document order (raw HTML is escaped, so "<hN>" only comes from headings).
  std::string out;
  out.reserve(html.size() + headings.size() * 16);
  std::size_t next = 0;
  // Adds ids to heading tags in order: the nth "<hN>" gets the nth collected id, so "<h2>" becomes
  // "<h2 id="scope">". Only the bare form "<hN>" matches, and once next reaches the count of
  // collected headings no more ids are added.
  for (std::size_t i = 0; i < html.size();) {
    if (next < headings.size() && html[i] == '<' && i + 3 < html.size() && html[i + 1] == 'h' &&
        html[i + 2] >= '1' && html[i + 2] <= '6' && html[i + 3] == '>') {
      out.append(html, i, 3);
      out += " id=\"" + headings[next++].id + "\">";
      i += 4;
    } else {
      out.push_back(html[i++]);
    }
  }
  // A paragraph holding only the marker [TOC] becomes the table of contents.
  static const std::string marker = "<p>[TOC]</p>\n";
  // Each [TOC] paragraph gets the same table of contents. A [TOC] that shares its paragraph with
  // other text is left as it is.
  if (out.find(marker) != std::string::npos) {
    std::string toc = toc_html(headings);
    for (std::size_t pos; (pos = out.find(marker)) != std::string::npos;)
      out.replace(pos, marker.size(), toc);
  }
  return out;
}

// Gives every second <tr> of each table a light background, counting from the header row, so rows
// 2, 4 and so on are shaded. The count restarts for each table, and text outside tables is copied
// unchanged.
std::string shade_table_rows(const std::string& html) {
  static const std::string shade = "background-color:#fafafa";
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t open = html.find("<table", i);
    // Skips tags that only begin with "<table", such as "<tablex".
    while (open != std::string::npos && !is_tag_at(html, open, "table"))
      open = html.find("<table", open + 1);
    if (open == std::string::npos) break;
    std::size_t close = html.find("</table>", open);
    // A table without a closing tag runs to the end of the string.
    std::size_t end = close == std::string::npos ? html.size() : close;
    out.append(html, i, open - i);
    int row = 0;
    std::size_t j = open;
    while (j < end) {
      std::size_t tr = html.find("<tr", j);
      while (tr != std::string::npos && tr < end && !is_tag_at(html, tr, "tr"))
        tr = html.find("<tr", tr + 1);
      if (tr == std::string::npos || tr >= end) break;
      out.append(html, j, tr - j);
      std::size_t tag_end = html.find('>', tr);
      // A tag without '>' inside the table is cut at the table's end.
      if (tag_end == std::string::npos || tag_end > end) tag_end = end;
      std::string tag = html.substr(tr, tag_end - tr);  // "<tr ..." without '>'
      if (++row % 2 == 0) {
        std::size_t style = tag.find("style=\"");
        if (style == std::string::npos) style = tag.find("style='");
        if (style != std::string::npos) {
          // style + 7 is just past the opening quote of style=" or style=', so the colour is put
          // before the existing rules.
          tag.insert(style + 7, shade + ";");
        } else {
          tag.insert(3, " style=\"" + shade + "\"");
        }
      }
      out += tag;
      j = tag_end;
    }
    // Copies up to the closing tag. "</table>" itself goes out with the next stretch copied from
    // i.
    out.append(html, j, end - j);
    i = end;
  }
  out.append(html, i, std::string::npos);
  return out;
}

// Wraps the fragment in a full HTML page with a style sheet using the given font families, and
// rewrites the block elements the layout engine cannot draw.
std::string build_document(const std::string& body_html, const std::string& body_family,
                           const std::string& code_family) {
  // Lengths are written in CSS pixels (1pt = 4/3 px), the unit the layout engine reads for
  // spacing; font sizes stay in points. Page size and margins are set on the PDF writer.
  std::string css;
  // For example, h1's 32px top margin is 24pt and its 16px bottom margin is 12pt.
  css += "body { font-family: " + body_family +
         "; font-size: 11pt; line-height: 160%; color: #1a1a1a; }\n";
  css +=
      "h1 { font-size: 20pt; margin-top: 32px; margin-bottom: 16px; font-weight: 700; "
      "color: #111111; }\n"
      "h2 { font-size: 16pt; margin-top: 26.7px; margin-bottom: 13.3px; font-weight: 600; "
      "color: #222222; }\n"
      "h3 { font-size: 13pt; margin-top: 21.3px; margin-bottom: 10.7px; font-weight: 600; "
      "color: #333333; }\n"
      "h4, h5, h6 { font-size: 11pt; margin-top: 16px; margin-bottom: 8px; font-weight: 600; }\n"
      "p { margin-top: 0px; margin-bottom: 10.7px; }\n"
      "table.grid { border-collapse: collapse; margin-top: 16px; margin-bottom: 16px; "
      "font-size: 10pt; }\n"
      "th { background-color: #f0f0f0; border: 1px solid #bbbbbb; padding: 8px 10.7px; "
      "text-align: left; font-weight: 600; }\n"
      "td { border: 1px solid #dddddd; padding: 6.7px 10.7px; vertical-align: top; }\n"
      "table.box { border-collapse: collapse; margin-top: 10.7px; margin-bottom: 10.7px; }\n"
      "td.pre { background-color: #f5f5f5; border: 1px solid #e0e0e0; padding: 13.3px; }\n";
  css +=
      "pre { margin: 0px; font-size: 9pt; line-height: 140%; white-space: pre-wrap; "
      "font-family: " +
      code_family + "; }\n";
  css +=
      "code { background-color: #f0f0f0; font-size: 9.5pt; font-family: " + code_family + "; }\n";
  css +=
      "pre code { background-color: transparent; }\n"
      "td.quote { border-style: none; border-left: 4px solid #cccccc; padding: 0px 0px 0px "
      "16px; color: #555555; font-style: italic; }\n"
      "hr { margin-top: 21.3px; margin-bottom: 21.3px; }\n"
      "ul, ol { margin-top: 5.3px; margin-bottom: 10.7px; }\n"
      "li { margin-bottom: 4px; }\n"
      "a { color: #0066cc; text-decoration: underline; }\n"
      "strong { font-weight: 700; }\n"
      "em { font-style: italic; }\n";

  // The layout engine knows neither borders on blocks nor the box of a code block, so code
  // blocks and quotes are drawn as one-cell tables; tables are given the full width.
  std::string body;
  body.reserve(body_html.size() + 256);
  for (std::size_t i = 0; i < body_html.size();) {
    if (body_html[i] != '<') {
      body.push_back(body_html[i++]);
      continue;
    }
    if (is_tag_at(body_html, i, "table")) {
      // Only "<table" is consumed, so the original tag's attributes and its '>' follow the added
      // ones.
      body += "<table class=\"grid\" width=\"100%\" cellspacing=\"0\"";
      i += 6;
    } else if (is_tag_at(body_html, i, "pre")) {
      // Only "<pre" is consumed, so the pre tag's own attributes and '>' follow unchanged inside
      // the cell.
      body += "<table class=\"box\" width=\"100%\" cellspacing=\"0\"><tr><td class=\"pre\"><pre";
      i += 4;
    } else if (body_html.compare(i, 6, "</pre>") == 0) {
      // The code's closing line end would print as an empty last line.
      if (body.size() >= 8 && body.compare(body.size() - 8, 8, "\n</code>") == 0)
        body.erase(body.size() - 8, 1);
      // Closes the cell, row and table opened at <pre>.
      body += "</pre></td></tr></table>";
      i += 6;
    } else if (is_tag_at(body_html, i, "blockquote")) {
      // The whole blockquote tag is dropped, attributes included. A tag without '>' takes the rest
      // of the input.
      std::size_t gt = body_html.find('>', i);
      body += "<table class=\"box\" width=\"100%\" cellspacing=\"0\"><tr><td class=\"quote\">";
      i = gt == std::string::npos ? body_html.size() : gt + 1;
    } else if (is_tag_at(body_html, i, "img")) {
      // No image is loaded into the document: its alternative text stands in its place.
      std::size_t gt = body_html.find('>', i);
      std::string tag = body_html.substr(i, gt == std::string::npos ? std::string::npos : gt - i);
      // Only a double-quoted alt is read, and an image without one leaves nothing. <img
      // src="a.png" alt="Logo" /> becomes "Logo".
      std::size_t alt = tag.find(" alt=\"");
      if (alt != std::string::npos) {
        std::size_t end = tag.find('"', alt + 6);
        body += tag.substr(alt + 6, end == std::string::npos ? std::string::npos : end - alt - 6);
      }
      i = gt == std::string::npos ? body_html.size() : gt + 1;
    } else if (body_html.compare(i, 13, "</blockquote>") == 0) {
      // Closes the quote cell, row and table opened at <blockquote>.
      body += "</td></tr></table>";
      i += 13;
    } else {
      body.push_back(body_html[i++]);
    }
  }

  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<style>\n" + css +
         "</style>\n</head>\n<body>\n" + body + "</body>\n</html>\n";
}

// Keeps alphanumeric bytes, space, '_' and '-', and replaces anything else with '_'. A complete
// UTF-8 sequence gives a single '_', so "Café" gives "Caf_".
std::string safe_file_title(std::string_view title) {
  std::string out;
  for (std::size_t i = 0; i < title.size();) {
    auto c = static_cast<unsigned char>(title[i]);
    if (std::isalnum(c) || c == ' ' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // One "_" per character: skip the continuation bytes of a well-formed UTF-8 sequence.
    std::size_t len = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c >= 0xF8) len = 1;
    std::size_t k = 1;
    while (k < len && i + k < title.size() &&
           (static_cast<unsigned char>(title[i + k]) & 0xC0) == 0x80)
      ++k;
    // If the sequence is cut short, only the lead byte is consumed and the bytes after it are
    // judged one by one.
    i += (k == len) ? len : 1;
  }
  return out;
}

}  // namespace velmora::pdf
