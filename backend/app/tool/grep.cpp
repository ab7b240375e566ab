// Searches file contents line by line with a PCRE2 regular expression. grep_files reads the
// arguments, confines the path to the workspace through resolve_and_validate, and compiles the
// pattern. It then gathers either one file or a sorted, glob-filtered walk of a folder, and prints
// each matching line as "path:line: text", or inside a window of context lines. split_lines cuts
// each file's decoded text into lines, and one Regex holds the compiled pattern and its match data
// for the whole search. GrepTool::execute runs grep_files on the worker pool so the event loop
// never blocks on file reads.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "app/main/async.hpp"
#include "app/tool/file_io.hpp"
#include "app/tool/file_match.hpp"
#include "app/tool/file_tools.hpp"
#include "app/tool/process_output.hpp"
#include "app/tool/workspace.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Owns the compiled pattern and one match-data block; the destructor frees whichever were created,
// so every early return in grep_files releases them.
struct Regex {
  pcre2_code* code = nullptr;
  pcre2_match_data* md = nullptr;
  ~Regex() {
    if (md) pcre2_match_data_free(md);
    if (code) pcre2_code_free(code);
  }
  bool search(std::string_view line) const {
    // PCRE2_NO_UTF_CHECK skips validating the subject, so the text must already be valid UTF-8; a
    // non-negative return code is a match, and no-match or error codes are negative.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                         PCRE2_NO_UTF_CHECK, md, nullptr);
    return rc >= 0;
  }
};

// Splits at every line boundary: LF, CR, CR LF, VT, FF, U+001C to U+001E, U+0085, U+2028, U+2029.
std::vector<std::string_view> split_lines(std::string_view t) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    std::size_t len = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      len = 1;
    } else if (c == '\r') {
      // CR LF counts as one boundary, so Windows line endings do not produce extra empty lines.
      len = (i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) {
      len = 2;
    } else if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(t[i + 2]) == 0xA8 || static_cast<unsigned char>(t[i + 2]) == 0xA9)) {
      len = 3;
    }
    if (len) {
      // Example: "a\r\n\nb" gives "a", "", "b"; a text ending in a boundary adds no empty last
      // line, and empty text gives no lines at all.
      lines.push_back(t.substr(start, i - start));
      i += len;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < t.size()) lines.push_back(t.substr(start));
  return lines;
}

ToolResult grep_files(const json& args, const std::optional<std::string>& workspace) {
  std::string pattern = args.at("pattern").get<std::string>();
  // A missing or non-string path means ".", which becomes the workspace itself when one is set.
  std::string path = args.contains("path") && args["path"].is_string() ? args["path"].get<std::string>() : ".";
  if (path == "." && workspace && !workspace->empty()) path = *workspace;
  bool icase = args.value("case_insensitive", false);
  long long context = args.contains("context") && args["context"].is_number_integer() ? args["context"].get<long long>() : 0;
  long long max_results = args.contains("max_results") && args["max_results"].is_number_integer()
                              ? args["max_results"].get<long long>()
                              : 100;

  std::string resolved;
  try {
    resolved = resolve_and_validate(path, workspace);
  } catch (const WorkspaceViolation& e) {
    return ToolResult::fail(e.what());
  }

  Regex re;
  int err = 0;
  PCRE2_SIZE err_off = 0;
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | (icase ? PCRE2_CASELESS : 0u);
  re.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err,
                          &err_off, nullptr);
  if (!re.code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return ToolResult::fail("Invalid regex: " + std::string(reinterpret_cast<char*>(buf)) +
                            " at position " + std::to_string(err_off));
  }
  pcre2_jit_compile(re.code, PCRE2_JIT_COMPLETE);
  re.md = pcre2_match_data_create_from_pattern(re.code, nullptr);

  std::optional<GlobPattern> name_filter;
  if (args.contains("glob") && args["glob"].is_string() && !args["glob"].get<std::string>().empty()) {
    try {
      name_filter.emplace("**/" + args["glob"].get<std::string>());
    } catch (const std::invalid_argument& e) {
      return ToolResult::fail(std::string("Invalid glob pattern: ") + e.what());
    }
  }

  // (absolute path, path shown)
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  auto st = fs::status(resolved, ec);
  if (fs::is_regular_file(st)) {
    // A single file is shown by its bare file name, and the glob filter is not applied to it.
    files.emplace_back(resolved, fs::path(resolved).filename().string());
  } else if (fs::is_directory(st)) {
    walk_files(resolved, [&](const std::string& abs, const std::string& rel) {
      if (!name_filter || name_filter->matches(rel)) files.emplace_back(abs, rel);
      return true;
    });
    // Sorting by absolute path makes the output order independent of the order in which walk_files
    // visits entries.
    std::sort(files.begin(), files.end());
  } else {
    return ToolResult::fail("Path not found: " + resolved);
  }

  std::vector<std::string> out_lines;
  long long count = 0;
  for (const auto& [abs, shown] : files) {
    // count is shared across files, so max_results caps matching lines over the whole search; zero
    // or a negative value reads no file and yields "(no matches)" plus the truncation note.
    if (count >= max_results) break;
    std::string raw;
    try {
      raw = tool_io::read_bytes(abs);
    } catch (const std::exception&) {
      // Unreadable files are skipped without mention.
      continue;
    }
    // The pattern was compiled with PCRE2_UTF and is matched without a UTF check, so invalid bytes
    // are decoded lossily first.
    std::string text = is_valid_utf8(raw) ? std::move(raw) : decode_utf8_lossy(raw);
    auto lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size() && count < max_results; ++i) {
      if (!re.search(lines[i])) continue;
      ++count;
      if (context <= 0) {
        out_lines.push_back(shown + ":" + std::to_string(i + 1) + ": " + std::string(lines[i]));
        continue;
      }
      std::size_t from = i >= static_cast<std::size_t>(context) ? i - static_cast<std::size_t>(context) : 0;
      std::size_t to = std::min(lines.size() - 1, i + static_cast<std::size_t>(context));
      for (std::size_t k = from; k <= to; ++k)
        out_lines.push_back(shown + ":" + std::to_string(k + 1) + (k == i ? ">" : " ") + " " +
                            std::string(lines[k]));
      // An empty entry leaves a blank line between context groups.
      out_lines.emplace_back();
    }
  }

  std::string out;
  for (std::size_t i = 0; i < out_lines.size(); ++i) {
    if (i) out += '\n';
    out += out_lines[i];
  }
  if (out_lines.empty()) out = "(no matches)";
  // The note appears whenever the limit is reached, even when exactly max_results matches existed.
  if (count >= max_results) out += "\n\n... (truncated at " + std::to_string(max_results) + " matches)";
  return ToolResult::ok(std::move(out), std::to_string(count) + " matches for /" + pattern + "/",
                        json{{"matches", count}});
}

}  // namespace

std::string GrepTool::description() const {
  return "Search file contents using regex patterns. Supports file type filtering and context "
         "lines. Returns matching lines with file paths and line numbers.";
}

json GrepTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"pattern", {{"type", "string"}, {"description", "Regular expression searched in each line"}}},
            {"path", {{"type", "string"}, {"description", "File or folder to search (default: the workspace)"}}},
            {"glob", {{"type", "string"}, {"description", "File name pattern, e.g. \"*.py\""}}},
            {"case_insensitive", {{"type", "boolean"}, {"description", "Ignore letter case"}}},
            {"context", {{"type", "integer"}, {"description", "Lines shown before and after each match"}}},
            {"max_results", {{"type", "integer"}, {"description", "Maximum number of matching lines (default 100)"}}}}},
          {"required", {"pattern"}}};
}

// The lambda captures by reference, which holds because args and the workspace copy live in this
// coroutine frame until the awaited job finishes.
asio::awaitable<ToolResult> GrepTool::execute(json args, const ToolContext& ctx) {
  auto workspace = ctx.workspace;
  co_return co_await run_blocking([&args, &workspace] { return grep_files(args, workspace); });
}

}  // namespace velmora
