/*
 * Rewrites the ToUnicode character maps of a PDF that has a single cross-reference table and
 * returns the re-laid-out file. read_layout parses the last startxref, its table and trailer, and
 * to_unicode_objects collects the object numbers named by "/ToUnicode N G R". For each such
 * object, rewrite_object finds a stream with a direct /Length and hands it to rewrite_cmap.
 * rewrite_cmap parses the bfchar and bfrange sections into a CodeMap, passes it to the caller's
 * fix, and writes the result back as bfchar sections. rewrite_to_unicode then joins the objects in
 * offset order, swapping in the rewritten ones, and writes a new table with fresh offsets. Any
 * step that finds an unexpected form gives nothing, and the file then comes back unchanged.
 */
#include "infra/document/plugin/pdf_text_map.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

namespace velmora::pdf {
namespace {

constexpr auto npos = std::string_view::npos;

// PDF whitespace includes NUL; Cursor skips these between tokens.
bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// One row of the table: used is true for an 'n' row and false for an 'f' row.
struct XrefEntry {
  std::size_t offset = 0;
  std::size_t generation = 0;
  bool used = false;
};

// The one cross-reference table of a file as the writer lays it out.
struct Layout {
  std::vector<XrefEntry> entries;  // by object number
  std::size_t xref_at = 0;         // where the "xref" keyword starts
  std::string trailer;             // the text between "trailer" and "startxref"
};

// Forward-only reader; each read skips whitespace first, and a failed read leaves the position
// just past that whitespace, before the token.
class Cursor {
 public:
  Cursor(std::string_view s, std::size_t at) : s_(s), p_(at) {}
  void skip_space() {
    while (p_ < s_.size() && is_space(s_[p_])) ++p_;
  }
  bool number(std::size_t& out) {
    skip_space();
    // Fails on a non-digit, a minus sign or a value too large for size_t.
    auto r = std::from_chars(s_.data() + p_, s_.data() + s_.size(), out);
    if (r.ec != std::errc()) return false;
    p_ = static_cast<std::size_t>(r.ptr - s_.data());
    return true;
  }
  bool keyword(std::string_view word) {
    skip_space();
    // substr clamps at the end, so a word that would run past the end simply compares unequal.
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  // "<hex>" as its digits.
  bool hex(std::string& digits) {
    skip_space();
    if (p_ >= s_.size() || s_[p_] != '<') return false;
    // The first '>' closes the string. Inner whitespace is dropped and digits are upper-cased, so
    // "<00 4a>" gives "004A".
    auto close = s_.find('>', p_);
    if (close == npos) return false;
    digits.clear();
    for (std::size_t i = p_ + 1; i < close; ++i) {
      char c = s_[i];
      if (is_space(c)) continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    p_ = close + 1;
    // "<>" fails, although the cursor has already moved past it.
    return !digits.empty();
  }
  bool peek(char c) {
    skip_space();
    return p_ < s_.size() && s_[p_] == c;
  }
  // Steps one character without skipping whitespace; used after peek or after reading a row's kind
  // letter.
  void advance() { ++p_; }
  std::size_t at() const { return p_; }
  bool done() const { return p_ >= s_.size(); }

 private:
  std::string_view s_;
  std::size_t p_;
};

std::optional<Layout> read_layout(std::string_view pdf) {
  // The last startxref in the file is the one read.
  auto startxref = pdf.rfind("startxref");
  if (startxref == npos) return std::nullopt;
  // 9 is the length of "startxref".
  Cursor c(pdf, startxref + 9);
  Layout out;
  // The table must start before the startxref keyword that points to it.
  if (!c.number(out.xref_at) || out.xref_at >= startxref) return std::nullopt;
  Cursor x(pdf, out.xref_at);
  if (!x.keyword("xref")) return std::nullopt;
  // Subsections of "first count" are followed by count rows and run until "trailer"; for example,
  // "0 3" is followed by the rows for objects 0, 1 and 2.
  while (!x.keyword("trailer")) {
    std::size_t first = 0, count = 0;
    // Capping the object count bounds the resize below.
    if (!x.number(first) || !x.number(count) || first + count > 10'000'000) return std::nullopt;
    // A later subsection that covers the same numbers overwrites the earlier rows.
    if (out.entries.size() < first + count) out.entries.resize(first + count);
    for (std::size_t i = 0; i < count; ++i) {
      XrefEntry e;
      if (!x.number(e.offset) || !x.number(e.generation)) return std::nullopt;
      x.skip_space();
      if (x.done()) return std::nullopt;
      char kind = pdf[x.at()];
      if (kind != 'n' && kind != 'f') return std::nullopt;
      x.advance();
      e.used = kind == 'n';
      out.entries[first + i] = e;
    }
  }
  if (x.at() > startxref) return std::nullopt;
  // The trailer text is kept as it stands, including its leading whitespace, and is written back
  // after a new "trailer" keyword.
  out.trailer = std::string(pdf.substr(x.at(), startxref - x.at()));
  // An incrementally updated file has more than one table; the writer makes none.
  if (out.trailer.find("/Prev") != std::string::npos) return std::nullopt;
  // Every used object must lie before the table, because the last object's slice is taken to run
  // up to xref_at.
  for (const auto& e : out.entries)
    if (e.used && e.offset >= out.xref_at) return std::nullopt;
  return out;
}

// Objects named as "/ToUnicode N G R".
std::set<std::size_t> to_unicode_objects(std::string_view pdf) {
  // Only the object number is kept; a "/ToUnicode" that is not followed by "N G R" is passed over.
  std::set<std::size_t> out;
  constexpr std::string_view key = "/ToUnicode";
  for (auto at = pdf.find(key); at != npos; at = pdf.find(key, at + key.size())) {
    Cursor c(pdf, at + key.size());
    std::size_t number = 0, generation = 0;
    if (c.number(number) && c.number(generation) && c.keyword("R")) out.insert(number);
  }
  return out;
}

// Each four hex digits make one UTF-16 unit, and fewer than four leftover digits are dropped. A
// high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. An unpaired surrogate is kept as it is.
std::u32string decode_utf16(const std::string& hex) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i + 4 <= hex.size(); i += 4)
    units.push_back(static_cast<std::uint16_t>(std::stoul(hex.substr(i, 4), nullptr, 16)));
  std::u32string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint16_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

// The inverse of decode_utf16, written as four upper-case hex digits per unit: 0x1F600 becomes
// 0xF600, whose top bits 0x3D give D83D and low ten bits 0x200 give DE00.
std::string encode_utf16(const std::u32string& text) {
  std::string out;
  char buf[8];
  auto unit = [&](unsigned u) {
    std::snprintf(buf, sizeof buf, "%04X", u);
    out += buf;
  };
  for (char32_t c : text) {
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + static_cast<unsigned>(c >> 10));
      unit(0xDC00 + static_cast<unsigned>(c & 0x3FF));
    } else {
      unit(static_cast<unsigned>(c));
    }
  }
  return out;
}

// Zero-pads to the given width, so code 0x41 with 4 digits gives "0041"; a wider value is not cut.
std::string hex_code(std::uint32_t code, std::size_t digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", static_cast<int>(digits), code);
  return buf;
}

// One parsed mapping: the code, the number of hex digits its source code was written with, and its
// text.
struct Entry {
  std::uint32_t code;
  std::size_t digits;
  std::u32string text;
};

// The character map with the replacements applied, or nothing when none applies (or the map
// is not in the form the writer makes).
std::optional<std::string> rewrite_cmap(std::string_view cmap, const std::function<std::optional<CodeMap>(const CodeMap&)>& fix) {
  std::vector<Entry> entries;
  std::size_t head_end = npos, tail_begin = 0;
  std::size_t at = 0;
  for (;;) {
    // Sections are taken in file order, whichever of the two keywords comes first.
    auto chars = cmap.find("beginbfchar", at);
    auto ranges = cmap.find("beginbfrange", at);
    auto begin = std::min(chars, ranges);
    if (begin == npos) break;
    bool is_range = begin == ranges;
    // The section starts with its count, on the same line.
    auto line = cmap.rfind('\n', begin);
    line = line == npos ? 0 : line + 1;
    // The rewrite replaces everything from the start of the line that holds the first section's
    // count to the end of the last section; the text around that span is kept.
    if (head_end == npos) head_end = line;
    std::string_view end_word = is_range ? "endbfrange" : "endbfchar";
    // Skips the keyword itself: 12 characters for "beginbfrange" and 11 for "beginbfchar".
    Cursor c(cmap, begin + (is_range ? 12 : 11));
    std::string src, src2, dst;
    while (!c.keyword(end_word)) {
      if (!c.hex(src)) return std::nullopt;
      std::uint32_t first = static_cast<std::uint32_t>(std::stoul(src, nullptr, 16));
      if (!is_range) {
        if (!c.hex(dst)) return std::nullopt;
        // The width comes from the source string, so "<0003>" records 4 digits.
        entries.push_back({first, src.size(), decode_utf16(dst)});
        continue;
      }
      if (!c.hex(src2)) return std::nullopt;
      std::uint32_t last = static_cast<std::uint32_t>(std::stoul(src2, nullptr, 16));
      // A reversed range, or one of more than 65536 codes, rejects the whole map.
      if (last < first || last - first > 0xFFFF) return std::nullopt;
      // Array form: one destination string per code, in order.
      if (c.peek('[')) {
        c.advance();
        for (std::uint32_t code = first; code <= last; ++code) {
          if (!c.hex(dst)) return std::nullopt;
          entries.push_back({code, src.size(), decode_utf16(dst)});
        }
        if (!c.peek(']')) return std::nullopt;
        c.advance();
      } else {
        if (!c.hex(dst)) return std::nullopt;
        std::u32string text = decode_utf16(dst);
        if (text.empty()) return std::nullopt;
        for (std::uint32_t code = first; code <= last; ++code) {
          entries.push_back({code, src.size(), text});
          // Base form, for example <0010> <0012> <0041>: code 0x10 maps to A, 0x11 to B and 0x12
          // to C.
          ++text.back();  // consecutive codes map to consecutive characters
        }
      }
    }
    at = c.at();
    // The tail starts just after the last section's end keyword.
    tail_begin = at;
  }
  // A map with no sections is left alone.
  if (head_end == npos) return std::nullopt;

  CodeMap current;
  // All output codes share one width: at least 4, or the widest width seen; a 2-digit code is
  // therefore rewritten with 4 digits.
  std::size_t digits = 4;
  for (const auto& e : entries) {
    // When a code appears more than once, its last entry wins.
    current[e.code] = e.text;
    digits = std::max(digits, e.digits);
  }
  auto fixed = fix(current);
  // The object stays as it is when fix declines or returns the same map.
  if (!fixed || *fixed == current) return std::nullopt;
  entries.clear();
  for (const auto& [code, text] : *fixed)
    if (!text.empty()) entries.push_back({code, digits, text});

  std::string out(cmap.substr(0, head_end));
  constexpr std::size_t kPerSection = 100;  // the format's limit per section
  // The entries are written in sections of at most 100; 250 entries give sections of 100, 100 and
  // 50, separated by newlines.
  for (std::size_t i = 0; i < entries.size(); i += kPerSection) {
    std::size_t n = std::min(kPerSection, entries.size() - i);
    if (i > 0) out += "\n";
    out += std::to_string(n) + " beginbfchar\n";
    for (std::size_t k = i; k < i + n; ++k)
      out += "<" + hex_code(entries[k].code, entries[k].digits) + "> <" + encode_utf16(entries[k].text) + ">\n";
    out += "endbfchar";
  }
  out += cmap.substr(tail_begin);
  return out;
}

// The object with its stream replaced by the rewritten map, or nothing when it stays as it is.
std::optional<std::string> rewrite_object(std::string_view object, const std::function<std::optional<CodeMap>(const CodeMap&)>& fix) {
  auto dict_end = object.find("stream");
  if (dict_end == npos) return std::nullopt;
  // /Length is searched for only in the text before the first "stream".
  auto length_key = object.substr(0, dict_end).find("/Length");
  if (length_key == npos) return std::nullopt;
  Cursor c(object, length_key + 7);
  std::size_t length = 0;
  if (!c.number(length)) return std::nullopt;
  std::size_t length_end = c.at();
  // probe marks the text after the old length number (such as ">>" and the stream line), which is
  // copied unchanged.
  std::size_t probe = length_end;
  {
    // "/Length 12 0 R" names another object: not the writer's form for these maps.
    Cursor r(object, length_end);
    std::size_t gen = 0;
    if (r.number(gen) && r.keyword("R")) return std::nullopt;
  }
  // 6 is the length of "stream". The data starts after the LF or CR LF that follows the keyword;
  // anything else rejects the object.
  std::size_t data = dict_end + 6;
  if (data < object.size() && object[data] == '\r') ++data;
  if (data >= object.size() || object[data] != '\n') return std::nullopt;
  ++data;
  // The stated length must fit within the object's slice.
  if (data + length > object.size()) return std::nullopt;
  auto cmap = rewrite_cmap(object.substr(data, length), fix);
  if (!cmap) return std::nullopt;
  std::string out(object.substr(0, length_key));
  out += "/Length " + std::to_string(cmap->size());
  out += object.substr(probe, data - probe);
  out += *cmap;
  // Everything after the old data, including endstream, follows the new map.
  out += object.substr(data + length);
  return out;
}

}  // namespace

std::string rewrite_to_unicode(std::string_view pdf,
                               const std::function<std::optional<CodeMap>(const CodeMap&)>& fix) {
  auto layout = read_layout(pdf);
  // Without a usable layout, the original bytes are returned.
  if (!layout) return std::string(pdf);
  auto targets = to_unicode_objects(pdf);

  // Objects in file order; each runs to the next one (or to the table).
  std::vector<std::size_t> order;
  for (std::size_t n = 0; n < layout->entries.size(); ++n)
    if (layout->entries[n].used) order.push_back(n);
  if (order.empty()) return std::string(pdf);
  // Used objects are sorted by offset; each one's slice runs to the next object's offset, or to
  // the table for the last one.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return layout->entries[a].offset < layout->entries[b].offset; });

  std::map<std::size_t, std::string> rewritten;
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::size_t n = order[i];
    // Only objects referenced as ToUnicode maps are examined.
    if (!targets.count(n)) continue;
    std::size_t from = layout->entries[n].offset;
    std::size_t to = i + 1 < order.size() ? layout->entries[order[i + 1]].offset : layout->xref_at;
    if (auto obj = rewrite_object(pdf.substr(from, to - from), fix)) rewritten[n] = std::move(*obj);
  }
  if (rewritten.empty()) return std::string(pdf);

  // The bytes before the first object, such as the header, are copied as they are.
  std::string out(pdf.substr(0, layout->entries[order.front()].offset));
  std::vector<std::size_t> offsets(layout->entries.size(), 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::size_t n = order[i];
    std::size_t from = layout->entries[n].offset;
    std::size_t to = i + 1 < order.size() ? layout->entries[order[i + 1]].offset : layout->xref_at;
    // New offsets are recorded as the output grows. Each slice includes whatever lies between its
    // object and the next, so such gaps are kept.
    offsets[n] = out.size();
    if (auto it = rewritten.find(n); it != rewritten.end())
      out += it->second;
    else
      out += pdf.substr(from, to - from);
  }
  std::size_t xref = out.size();
  // One subsection starting at 0 covers every entry, which keeps the entry count the same as in
  // the file that was read.
  out += "xref\n0 " + std::to_string(layout->entries.size()) + "\n";
  char line[32];
  for (std::size_t n = 0; n < layout->entries.size(); ++n) {
    const auto& e = layout->entries[n];
    // Each row is 20 bytes: a 10-digit field, a 5-digit generation, the kind letter, a space and
    // an LF. Free rows keep their first field as read.
    std::snprintf(line, sizeof line, "%010zu %05zu %c \n", e.used ? offsets[n] : e.offset, e.generation,
                  e.used ? 'n' : 'f');
    out += line;
  }
  out += "trailer";
  out += layout->trailer;
  // startxref points to the new table.
  out += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace velmora::pdf
