/*
 * Parses the apply_patch text into file hunks and applies the chunks of one update to a file's
 * text. parse_patch splits the text on LF and walks the lines as a small state machine that holds
 * at most one open hunk and one open chunk, closing both when the next file marker or the end
 * marker arrives. apply_chunks turns the old text into a vector of lines, finds where each chunk
 * belongs by comparing lines without trailing white space, splices it in, and joins the lines
 * again. patch_file_paths reuses parse_patch only to collect the paths.
 */
#include "domain/tool/support/patch.hpp"

#include <algorithm>

namespace velmora::patch {
namespace {

constexpr std::string_view kBegin = "*** Begin Patch";
constexpr std::string_view kEnd = "*** End Patch";
constexpr std::string_view kAdd = "*** Add File: ";
constexpr std::string_view kUpdate = "*** Update File: ";
constexpr std::string_view kDelete = "*** Delete File: ";
constexpr std::string_view kMove = "*** Move to: ";
constexpr std::string_view kEndOfFile = "*** End of File";

// Only the six ASCII white-space bytes count, so no byte of a multi-byte UTF-8 character is ever
// trimmed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view rstrip(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// substr clamps its length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The result always has at least one piece: "" gives {""}, and "a\nb\n" gives {"a", "b", ""}. A CR
// before the LF stays in its piece, where trim and rstrip drop it.
std::vector<std::string_view> split_lf(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// First index at which `needle` stands in `lines` from `from` on, comparing without trailing
// white space.
std::optional<std::size_t> find_run(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& needle, std::size_t from = 0) {
  // An empty needle never matches, so callers must handle chunks without context or removals
  // themselves.
  if (needle.empty() || needle.size() > lines.size()) return std::nullopt;
  // The bound keeps the window inside the file: with 10 lines and a 3-line needle, the last start
  // tried is 7.
  for (std::size_t i = from; i + needle.size() <= lines.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < needle.size() && all; ++k)
      all = rstrip(lines[i + k]) == rstrip(needle[k]);
    if (all) return i;
  }
  return std::nullopt;
}

// Checks one fixed position only. An empty needle matches at any position up to the end.
bool run_at(const std::vector<std::string>& lines, const std::vector<std::string>& needle,
            std::size_t pos) {
  if (pos + needle.size() > lines.size()) return false;
  for (std::size_t k = 0; k < needle.size(); ++k)
    if (rstrip(lines[pos + k]) != rstrip(needle[k])) return false;
  return true;
}

}  // namespace

ChunkMismatch::ChunkMismatch(std::size_t index, const std::string& what)
    : std::runtime_error(what), chunk_index(index) {}

// Text before the begin marker is skipped. Errors do not discard hunks: whatever was parsed is
// returned alongside them.
ParseResult parse_patch(std::string_view text) {
  ParseResult result;
  auto lines = split_lf(text);
  std::size_t i = 0;
  while (i < lines.size() && trim(lines[i]) != kBegin) ++i;
  if (i == lines.size()) {
    result.errors.emplace_back("Missing '*** Begin Patch' marker");
    return result;
  }
  ++i;

  std::optional<Hunk> hunk;
  std::optional<Chunk> chunk;
  // The open chunk is flushed before the hunk is moved. Only an update keeps it; add hunks carry
  // their text in contents.
  auto close_hunk = [&] {
    if (!hunk) return;
    if (hunk->type == HunkType::kUpdate && chunk) hunk->chunks.push_back(std::move(*chunk));
    chunk.reset();
    result.hunks.push_back(std::move(*hunk));
    hunk.reset();
  };

  bool ended = false;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    std::string_view t = trim(line);
    if (t == kEnd) {
      close_hunk();
      ended = true;
      break;
    }
    // An add hunk reads its own content lines here, up to the next line whose trimmed form starts
    // with "***". A leading '+' or a leading space is dropped; any other line is kept as it is.
    if (starts_with(t, kAdd)) {
      close_hunk();
      Hunk h;
      h.type = HunkType::kAdd;
      h.path = std::string(t.substr(kAdd.size()));
      std::vector<std::string_view> taken;
      ++i;
      while (i < lines.size()) {
        std::string_view l = lines[i];
        if (!l.empty() && l[0] == '+') {
          taken.push_back(l.substr(1));
        } else if (starts_with(trim(l), "***")) {
          break;
        } else {
          taken.push_back(!l.empty() && l[0] == ' ' ? l.substr(1) : l);
        }
        ++i;
      }
      // The lines are joined with LF and one final LF is added when there are any: {"a", "b"}
      // becomes "a\nb\n", and no lines give "".
      for (std::size_t k = 0; k < taken.size(); ++k) {
        if (k) h.contents += '\n';
        h.contents += taken[k];
      }
      if (!taken.empty()) h.contents += '\n';
      hunk = std::move(h);
      continue;  // the line that ended the content is read again as a marker
    }
    // The path is taken from the trimmed line, so trailing blanks after the name are not part of
    // it.
    if (starts_with(t, kDelete) || starts_with(t, kUpdate)) {
      close_hunk();
      Hunk h;
      bool del = starts_with(t, kDelete);
      h.type = del ? HunkType::kDelete : HunkType::kUpdate;
      h.path = std::string(t.substr(del ? kDelete.size() : kUpdate.size()));
      hunk = std::move(h);
    } else if (starts_with(t, kMove)) {
      // A move line only counts inside an update hunk; anywhere else it is ignored.
      if (hunk && hunk->type == HunkType::kUpdate) hunk->move_to = std::string(t.substr(kMove.size()));
    } else if (t == kEndOfFile) {
      // nothing
    } else if (hunk && hunk->type == HunkType::kUpdate) {
      // "@@" closes the previous chunk. Text after it becomes the first context line: "@@ def
      // f():" gives context {"def f():"}.
      if (starts_with(t, "@@")) {
        if (chunk) hunk->chunks.push_back(std::move(*chunk));
        chunk.emplace();
        auto rest = trim(t.substr(2));
        if (!rest.empty()) chunk->context.emplace_back(rest);
      } else {
        // Change lines that come before any "@@" open a chunk of their own.
        if (!chunk) chunk.emplace();
        if (!line.empty()) {
          // The prefix is read from the raw line, not the trimmed one, so indentation after the
          // prefix is kept. Empty lines and lines with any other first character are dropped.
          switch (line[0]) {
            case '-': chunk->removals.emplace_back(line.substr(1)); break;
            case '+': chunk->additions.emplace_back(line.substr(1)); break;
            case ' ': chunk->context.emplace_back(line.substr(1)); break;
            default: break;
          }
        }
      }
    }
    ++i;
  }
  // Without an end marker, the last hunk is still closed and kept, and the error is added.
  if (!ended) {
    close_hunk();
    result.errors.emplace_back("Missing '*** End Patch' marker");
  }
  return result;
}

std::string apply_chunks(const std::string& old_text, const std::vector<Chunk>& chunks) {
  std::vector<std::string> lines;
  for (auto piece : split_lf(old_text)) lines.emplace_back(piece);
  // The empty piece after a final LF is not a line; it is dropped and restored at the end.
  // "a\nb\n" gives {"a", "b"} with final_newline set, while empty text gives no lines at all
  // instead of one empty line.
  bool final_newline = false;
  if (!old_text.empty() && old_text.back() == '\n') {
    lines.pop_back();
    final_newline = true;
  } else if (old_text.empty()) {
    lines.clear();
  }

  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const Chunk& ch = chunks[c];
    // Such a chunk only adds lines, so it has nothing to locate.
    if (ch.context.empty() && ch.removals.empty()) {
      lines.insert(lines.end(), ch.additions.begin(), ch.additions.end());
      continue;
    }
    std::optional<std::size_t> at;
    // The removals are expected to start right after the context.
    if (auto ctx = find_run(lines, ch.context)) {
      std::size_t pos = *ctx + ch.context.size();
      if (ch.removals.empty() || run_at(lines, ch.removals, pos)) {
        at = pos;
      } else {
        // The context stands there but the removal lines do not follow it: take the removal
        // lines where they stand after the context, else anywhere.
        at = find_run(lines, ch.removals, pos);
        if (!at) at = find_run(lines, ch.removals);
      }
    } else if (ch.context.empty()) {
      at = find_run(lines, ch.removals);
    }
    // Context that stands nowhere in the file fails the chunk even when its removal lines
    // occur somewhere: they could as well be another place with the same lines.
    if (!at) {
      // front() is valid here: a chunk with no context must have removals, because one with
      // neither was handled above.
      const std::string& probe = ch.context.empty() ? ch.removals.front() : ch.context.front();
      throw ChunkMismatch(c + 1, "chunk " + std::to_string(c + 1) +
                                     " does not match the file (lines not found, starting with '" +
                                     std::string(rstrip(probe)) + "')");
    }
    // The removals are erased and the additions inserted at the same index, while the context
    // lines stay put. For example, lines {A, B, C} with context {A}, removals {B} and additions
    // {X, Y} give at = 1 and {A, X, Y, C}. Later chunks search the changed lines.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*at),
                lines.begin() + static_cast<std::ptrdiff_t>(*at + ch.removals.size()));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*at), ch.additions.begin(),
                 ch.additions.end());
  }

  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) out += '\n';
    out += lines[k];
  }
  // A file that lacked a final LF stays without one.
  if (final_newline) out += '\n';
  return out;
}

// Parse errors are ignored here; hunks read before a missing end marker still give their paths.
std::vector<std::string> patch_file_paths(std::string_view patch_text) {
  std::vector<std::string> paths;
  auto add = [&](const std::string& p) {
    // A linear check keeps each path once, at its first appearance.
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  };
  for (const auto& h : parse_patch(patch_text).hunks) {
    add(h.path);
    if (h.move_to) add(*h.move_to);
  }
  return paths;
}

}  // namespace velmora::patch
