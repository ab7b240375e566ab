/*
 * Turns Office Open XML files into plain text and hands PDFs to extract_pdf_text, choosing by
 * lower-cased extension. DOCX, XLSX and PPTX are opened as zip archives through ZipArchive, their
 * XML parts are parsed with pugixml, and elements are matched by local name so namespace prefixes
 * do not matter. Workbooks and presentations reach their sheets and slides through the main part's
 * relationship file, which maps r:id values to part names. Each extractor returns a placeholder
 * such as "(Empty document)" when it finds no text, and throws std::runtime_error for an
 * unreadable archive, a missing main part or malformed XML.
 */
#include "infra/document/document_text.hpp"
#include "common/text.hpp"

#include "infra/document/zip_library.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

std::string extract_pdf_text(const std::string& file_path);  // pdf_text.cpp

namespace {

// Lower-cases the ASCII letters of the extension including its dot, so "Report.PDF" gives ".pdf".
// A path without an extension gives an empty string.
std::string lower_extension(const std::string& file_path) {
  std::string ext = std::filesystem::path(file_path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Local name of an element ("w:p" -> "p"); the Office formats use fixed prefixes in practice,
// but matching on local names keeps files from other writers readable too.
std::string_view local(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first child whose local name matches, or a null node when none does. Further
// child(), attr() and text() calls on a null node give empty results, so lookups can be chained.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children())
    if (local(c) == name) return c;
  return {};
}

// Matches on the local part of each attribute name, so "w:val" and "val" both answer to "val".
// Returns an empty string when there is no match.
std::string attr(const pugi::xml_node& n, std::string_view name) {
  for (auto a : n.attributes()) {
    std::string_view an = a.name();
    auto colon = an.find(':');
    if ((colon == std::string_view::npos ? an : an.substr(colon + 1)) == name) return a.value();
  }
  return {};
}

// A relationship id ("r:id"), which sits beside an unprefixed "id" on slide entries.
std::string rel_id(const pugi::xml_node& n) {
  // Only prefixed names count, so <p:sldId id="256" r:id="rId2"/> gives "rId2", not "256".
  for (auto a : n.attributes()) {
    std::string_view an = a.name();
    auto colon = an.find(':');
    if (colon != std::string_view::npos && an.substr(colon + 1) == "id") return a.value();
  }
  return {};
}

// Read-only zip archive held open for the object's lifetime. The destructor discards the handle
// without writing anything back, and copying is disabled so the handle is released once.
class ZipArchive {
 public:
  explicit ZipArchive(const std::string& path) {
    int err = 0;
    // On failure, libzip leaves an error code in err, which is turned into a readable message
    // below.
    zip_ = z_.open(path.c_str(), ZIP_RDONLY, &err);
    if (!zip_) {
      zip_error_t ze;
      z_.error_init_with_code(&ze, err);
      std::string msg = z_.error_strerror(&ze);
      z_.error_fini(&ze);
      throw std::runtime_error("File is not a zip file (" + msg + ")");
    }
  }
  ~ZipArchive() {
    if (zip_) z_.discard(zip_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Returns the whole content of the named entry. nullopt means only that the name is absent; a
  // stat, open or read error throws.
  std::optional<std::string> read(const std::string& name) {
    zip_int64_t idx = z_.name_locate(zip_, name.c_str(), 0);
    if (idx < 0) return std::nullopt;
    zip_stat_t st;
    if (z_.stat_index(zip_, static_cast<zip_uint64_t>(idx), 0, &st) != 0)
      throw std::runtime_error("Cannot read " + name + " in archive");
    zip_file_t* f = z_.fopen_index(zip_, static_cast<zip_uint64_t>(idx), 0);
    if (!f) throw std::runtime_error(std::string("Cannot open ") + name + ": " + z_.strerror(zip_));
    std::string data;
    char buf[65536];
    zip_int64_t n;
    while ((n = z_.fread(f, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    bool failed = n < 0;
    // The error text is taken before fclose, which releases the file handle it belongs to.
    std::string why = failed ? z_.file_strerror(f) : "";
    z_.fclose(f);
    if (failed) throw std::runtime_error("Cannot read " + name + ": " + why);
    return data;
  }

  std::string require(const std::string& name) {
    auto data = read(name);
    if (!data) throw std::runtime_error("There is no item named '" + name + "' in the archive");
    return *data;
  }

 private:
  const ZipLibrary& z_ = zip_library();  // first: zip_ is made through it
  zip_t* zip_ = nullptr;
};

pugi::xml_document parse_xml(const std::string& data, const std::string& part) {
  pugi::xml_document doc;
  // parse_ws_pcdata keeps text nodes that hold only whitespace, so a run holding a single space
  // still contributes it.
  auto res = doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!res) throw std::runtime_error("Malformed XML in " + part + ": " + res.description());
  return doc;
}

// Part names in relationship files are relative to the folder of the part that owns them.
std::string resolve_target(const std::string& base_dir, const std::string& target) {
  // A leading '/' names a path from the archive root. Otherwise the target is joined and
  // normalized: base "ppt" with "slides/../slides/slide1.xml" gives "ppt/slides/slide1.xml".
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::filesystem::path p = std::filesystem::path(base_dir) / target;
  return p.lexically_normal().generic_string();
}

// Maps each relationship Id to a resolved part name, and a repeated Id keeps its last target. A
// missing rels part gives an empty map, so every later lookup misses and that sheet or slide is
// skipped.
std::map<std::string, std::string> read_rels(ZipArchive& zip, const std::string& rels_part,
                                             const std::string& base_dir) {
  std::map<std::string, std::string> rels;
  auto data = zip.read(rels_part);
  if (!data) return rels;
  auto doc = parse_xml(*data, rels_part);
  for (auto rel : child(doc, "Relationships").children())
    if (local(rel) == "Relationship")
      rels[attr(rel, "Id")] = resolve_target(base_dir, attr(rel, "Target"));
  return rels;
}

// ---- DOCX ----

// A run's text as a word processor shows it: text, tabs and breaks.
void docx_run_text(const pugi::xml_node& run, std::string& out) {
  // A run holding t "a", tab and t "b" gives "a\tb". Children other than text, tabs and breaks,
  // such as run properties, add nothing.
  for (auto c : run.children()) {
    auto n = local(c);
    if (n == "t") out += c.text().get();
    else if (n == "tab") out += '\t';
    else if (n == "br" || n == "cr") out += '\n';
  }
}

std::string docx_paragraph_text(const pugi::xml_node& p) {
  std::string out;
  for (auto c : p.children()) {
    auto n = local(c);
    if (n == "r") {
      docx_run_text(c, out);
    } else if (n == "hyperlink" || n == "ins" || n == "smartTag" || n == "fldSimple") {
      for (auto r : c.children())
        if (local(r) == "r") docx_run_text(r, out);
    }
  }
  return out;
}

std::string docx_cell_text(const pugi::xml_node& tc) {
  std::vector<std::string> paras;
  for (auto c : tc.children())
    if (local(c) == "p") paras.push_back(docx_paragraph_text(c));
  // Only direct paragraphs of the cell are read, one per line.
  return text::join(paras, "\n");
}

// Looks up the paragraph's style id to get its display name. A paragraph with no pStyle counts as
// "Normal", and an unknown id is used as the name itself. Id "Heading2" named "heading 2" becomes
// "Heading 2".
std::string docx_style_name(const pugi::xml_node& p, const std::map<std::string, std::string>& styles) {
  std::string id = attr(child(child(p, "pPr"), "pStyle"), "val");
  if (id.empty()) return "Normal";
  auto it = styles.find(id);
  std::string name = it == styles.end() ? id : it->second;
  // Word stores the built-in heading styles under lower-case names ("heading 1").
  if (name.rfind("heading ", 0) == 0) name[0] = 'H';
  return name;
}

// Reads the level from the text after "Heading": " 2" gives 2. Empty or non-digit text gives 1,
// and so does a digit string too long for stoi.
int heading_level(const std::string& rest) {
  std::string t = text::trim(rest);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
    return 1;
  try {
    return std::stoi(t);
  } catch (...) {
    return 1;
  }
}

std::string extract_docx(const std::string& path) {
  ZipArchive zip(path);
  // document.xml must exist, since require throws without it. styles.xml is optional and only maps
  // style ids to names.
  auto doc = parse_xml(zip.require("word/document.xml"), "word/document.xml");
  std::map<std::string, std::string> styles;
  if (auto sdata = zip.read("word/styles.xml")) {
    auto sdoc = parse_xml(*sdata, "word/styles.xml");
    for (auto s : child(sdoc, "styles").children())
      if (local(s) == "style") styles[attr(s, "styleId")] = attr(child(s, "name"), "val");
  }
  auto body = child(child(doc, "document"), "body");
  std::vector<std::string> pieces;
  std::vector<pugi::xml_node> tables;
  // Body paragraphs are emitted in order. Tables are set aside and emitted after all paragraphs,
  // numbered by their position among the tables.
  for (auto c : body.children()) {
    auto n = local(c);
    if (n == "tbl") {
      tables.push_back(c);
      continue;
    }
    if (n != "p") continue;
    std::string text = text::trim(docx_paragraph_text(c));
    if (text.empty()) continue;
    std::string style = docx_style_name(c, styles);
    if (style.rfind("Heading", 0) == 0) {
      // Level n becomes n '#' marks: style "Heading 2" with text "Scope" gives "## Scope".
      int level = heading_level(style.substr(7));
      text = std::string(static_cast<std::size_t>(std::max(level, 0)), '#') + " " + text;
    }
    pieces.push_back(std::move(text));
  }
  int table_no = 0;
  for (const auto& tbl : tables) {
    ++table_no;
    std::vector<std::vector<std::string>> rows;
    for (auto tr : tbl.children()) {
      if (local(tr) != "tr") continue;
      std::vector<std::string> cells;
      for (auto tc : tr.children()) {
        if (local(tc) != "tc") continue;
        std::string text = text::trim(docx_cell_text(tc));
        std::string span = attr(child(child(tc, "tcPr"), "gridSpan"), "val");
        // A cell spanning several columns is repeated once per column so that rows line up;
        // gridSpan 3 puts its text in three cells. A zero, negative or non-numeric span counts as
        // 1.
        int repeat = 1;
        try {
          if (!span.empty()) repeat = std::max(1, std::stoi(span));
        } catch (...) {
        }
        for (int k = 0; k < repeat; ++k) cells.push_back(text);
      }
      rows.push_back(std::move(cells));
    }
    if (rows.empty()) continue;
    // The column count for the separator row comes from tblGrid; without a grid, the widest row is
    // used.
    std::size_t columns = 0;
    for (auto gc : child(tbl, "tblGrid").children())
      if (local(gc) == "gridCol") ++columns;
    if (columns == 0)
      for (auto& r : rows) columns = std::max(columns, r.size());
    // Emits a "[Table n]" label, the first row as the header, a "---" separator row only when more
    // rows follow, and then the remaining rows, with cells joined by " | ".
    pieces.push_back("\n[Table " + std::to_string(table_no) + "]");
    pieces.push_back(text::join(rows[0], " | "));
    if (rows.size() > 1) pieces.push_back(text::join(std::vector<std::string>(columns, "---"), " | "));
    for (std::size_t r = 1; r < rows.size(); ++r) pieces.push_back(text::join(rows[r], " | "));
  }
  if (pieces.empty()) return "(Empty document)";
  return text::join(pieces, "\n\n");
}

// ---- XLSX ----

// Text of a shared or inline string item: its runs, without phonetic hints.
std::string string_item_text(const pugi::xml_node& si) {
  // Collects direct <t> text plus the <t> of each rich-text run. Phonetic runs are left out
  // because only t and r children are read.
  std::string out;
  for (auto c : si.children()) {
    auto n = local(c);
    if (n == "t") out += c.text().get();
    else if (n == "r") out += child(c, "t").text().get();
  }
  return out;
}

// Column number (from 1) of a cell reference such as "BC12"; 0 when there is none.
std::size_t column_of(const std::string& ref) {
  // Reads letters as base 26 with A=1: "BC12" gives 2*26+3 = 55. Reading stops at the first
  // non-letter, and a reference starting with a digit gives 0.
  std::size_t col = 0;
  for (char ch : ref) {
    if (ch >= 'A' && ch <= 'Z') col = col * 26 + static_cast<std::size_t>(ch - 'A' + 1);
    else if (ch >= 'a' && ch <= 'z') col = col * 26 + static_cast<std::size_t>(ch - 'a' + 1);
    else break;
  }
  return col;
}

std::string extract_xlsx(const std::string& path) {
  ZipArchive zip(path);
  auto wb = parse_xml(zip.require("xl/workbook.xml"), "xl/workbook.xml");
  // Sheet relationship targets are relative to the xl folder.
  auto rels = read_rels(zip, "xl/_rels/workbook.xml.rels", "xl");
  std::vector<std::string> shared;
  // Shared strings are referenced by position, so every si is kept in order, empty ones included.
  if (auto sdata = zip.read("xl/sharedStrings.xml")) {
    auto sdoc = parse_xml(*sdata, "xl/sharedStrings.xml");
    for (auto si : child(sdoc, "sst").children())
      if (local(si) == "si") shared.push_back(string_item_text(si));
  }
  std::vector<std::string> sheets_out;
  for (auto sheet : child(child(wb, "workbook"), "sheets").children()) {
    if (local(sheet) != "sheet") continue;
    std::string name = attr(sheet, "name");
    // A sheet whose relationship or part is missing is skipped without error.
    auto it = rels.find(rel_id(sheet));
    if (it == rels.end()) continue;
    auto data = zip.read(it->second);
    if (!data) continue;
    auto sdoc = parse_xml(*data, it->second);
    auto sheet_data = child(child(sdoc, "worksheet"), "sheetData");
    // Cells by row, then pad every row to the sheet's widest column as a table would show it.
    std::vector<std::map<std::size_t, std::string>> rows;
    std::size_t max_col = 0;
    for (auto row : sheet_data.children()) {
      if (local(row) != "row") continue;
      std::map<std::size_t, std::string> cells;
      std::size_t next_col = 1;
      for (auto c : row.children()) {
        if (local(c) != "c") continue;
        std::string ref = attr(c, "r");
        // A cell without a usable reference takes the column after the previous cell, so cells
        // without r attributes fill columns 1, 2, 3 and so on.
        std::size_t col = ref.empty() ? next_col : column_of(ref);
        if (col == 0) col = next_col;
        next_col = col + 1;
        std::string type = attr(c, "t");
        std::string value;
        auto v = child(c, "v");
        // For "s", the value is an index into the shared strings and is left empty when out of
        // range or not a number. Inline strings read their is element, and booleans map "1" to
        // TRUE and anything else to FALSE. Other types take v's cached text as it stands, so
        // formulas show their last computed value.
        if (type == "s") {
          std::string idx = v.text().get();
          try {
            std::size_t k = std::stoul(idx);
            if (k < shared.size()) value = shared[k];
          } catch (...) {
          }
        } else if (type == "inlineStr") {
          value = string_item_text(child(c, "is"));
        } else if (type == "b") {
          value = std::string(v.text().get()) == "1" ? "TRUE" : "FALSE";
        } else {
          value = v.text().get();
        }
        // Only non-empty cells widen the sheet, so trailing empty cells add no columns.
        if (!value.empty()) max_col = std::max(max_col, col);
        cells[col] = std::move(value);
      }
      rows.push_back(std::move(cells));
    }
    std::vector<std::string> lines;
    for (auto& cells : rows) {
      // Rows without any non-empty cell are dropped. Other rows are laid out to max_col columns
      // with empty gaps, so values in A and C give "a", "", "c" joined by tabs.
      bool any = std::any_of(cells.begin(), cells.end(), [](auto& kv) { return !kv.second.empty(); });
      if (!any) continue;
      std::vector<std::string> vals(max_col);
      for (auto& [col, v] : cells)
        if (col <= max_col) vals[col - 1] = v;
      lines.push_back(text::join(vals, "\t"));
    }
    // A sheet with no remaining rows is left out entirely, header included.
    if (!lines.empty()) sheets_out.push_back("=== Sheet: " + name + " ===\n" + text::join(lines, "\n"));
  }
  if (sheets_out.empty()) return "(Empty workbook)";
  return text::join(sheets_out, "\n\n");
}

// ---- PPTX ----

std::string pptx_paragraph_text(const pugi::xml_node& p) {
  // Joins the text of runs and fields in order, with line breaks as newlines. Other children, such
  // as paragraph properties, are ignored.
  std::string out;
  for (auto c : p.children()) {
    auto n = local(c);
    if (n == "r" || n == "fld") out += child(c, "t").text().get();
    else if (n == "br") out += '\n';
  }
  return out;
}

std::string pptx_frame_text(const pugi::xml_node& tx_body) {
  std::vector<std::string> paras;
  for (auto p : tx_body.children())
    if (local(p) == "p") paras.push_back(pptx_paragraph_text(p));
  return text::join(paras, "\n");
}

// Slides follow the order of sldIdLst. The slide number counts every sldId entry, so a skipped
// slide still uses up its number.
std::string extract_pptx(const std::string& path) {
  ZipArchive zip(path);
  auto pres = parse_xml(zip.require("ppt/presentation.xml"), "ppt/presentation.xml");
  auto rels = read_rels(zip, "ppt/_rels/presentation.xml.rels", "ppt");
  std::vector<std::string> slides_out;
  int slide_no = 0;
  for (auto sld : child(child(pres, "presentation"), "sldIdLst").children()) {
    if (local(sld) != "sldId") continue;
    ++slide_no;
    auto it = rels.find(rel_id(sld));
    if (it == rels.end()) continue;
    auto data = zip.read(it->second);
    if (!data) continue;
    auto sdoc = parse_xml(*data, it->second);
    auto tree = child(child(child(sdoc, "sld"), "cSld"), "spTree");
    std::vector<std::string> lines;
    // Only direct children of the shape tree are visited: text shapes and table frames. Grouped
    // shapes are not entered.
    for (auto shape : tree.children()) {
      auto kind = local(shape);
      if (kind == "sp") {
        auto body = child(shape, "txBody");
        for (auto p : body.children()) {
          if (local(p) != "p") continue;
          std::string t = text::trim(pptx_paragraph_text(p));
          // Each non-empty trimmed paragraph becomes one line.
          if (!t.empty()) lines.push_back(std::move(t));
        }
      } else if (kind == "graphicFrame") {
        auto tbl = child(child(child(shape, "graphic"), "graphicData"), "tbl");
        for (auto tr : tbl.children()) {
          if (local(tr) != "tr") continue;
          std::vector<std::string> cells;
          for (auto tc : tr.children())
            if (local(tc) == "tc") cells.push_back(text::trim(pptx_frame_text(child(tc, "txBody"))));
          // Each table row is one line of trimmed cell texts joined by " | ".
          lines.push_back(text::join(cells, " | "));
        }
      }
    }
    if (!lines.empty())
      slides_out.push_back("--- Slide " + std::to_string(slide_no) + " ---\n" + text::join(lines, "\n"));
  }
  if (slides_out.empty()) return "(Empty presentation)";
  return text::join(slides_out, "\n\n");
}

}  // namespace

// Uses the same extension test as extract_document's dispatch.
bool is_supported_binary(const std::string& file_path) {
  auto ext = lower_extension(file_path);
  return ext == ".pdf" || ext == ".docx" || ext == ".xlsx" || ext == ".pptx";
}

// Dispatches on the extension alone and never sniffs the contents, so a misnamed file fails inside
// the chosen reader with that reader's error.
std::string extract_document(const std::string& file_path) {
  auto ext = lower_extension(file_path);
  if (ext == ".pdf") return extract_pdf_text(file_path);
  if (ext == ".docx") return extract_docx(file_path);
  if (ext == ".xlsx") return extract_xlsx(file_path);
  if (ext == ".pptx") return extract_pptx(file_path);
  throw std::runtime_error("Unsupported format: " + ext);
}

}  // namespace velmora
