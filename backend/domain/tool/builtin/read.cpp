/*
 * Implements the read tool, which returns a numbered page of a text file or extracted document, a
 * sorted listing of a folder, or an image as a base64 data URL in the metadata. read_path picks
 * the kind from the extension and the file's status, checking the path against the workspace
 * first. Text files are paged by read_line_page and documents by extract_document plus
 * document_page. Both produce a LinePage of kept lines, cut flags and a total count, which
 * number_lines turns into the output. execute runs the whole read through run_blocking.
 */
#include "core/async/async.hpp"
#include "infra/document/document_text.hpp"
#include "domain/tool/support/file_io.hpp"
#include "domain/tool/support/line_page.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "domain/tool/support/process_output.hpp"
#include "domain/tool/support/text_util.hpp"
#include "domain/workspace/paths.hpp"

#include "common/base64.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <system_error>

#include <unistd.h>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// A line longer than this many characters is shown cut, followed by "...".
constexpr std::size_t kMaxLineChars = 2000;
// Lines shown when no integer limit is given.
constexpr long long kDefaultLimit = 2000;

// Lowercased extension with its dot: "Photo.JPG" gives ".jpg" and a name without extension gives
// "".
std::string lower_ext(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Extensions listed here are routed to read_image instead of being read as text.
std::optional<std::string> image_mime(const std::string& ext) {
  static const std::pair<const char*, const char*> kTable[] = {
      {".bmp", "image/bmp"},   {".gif", "image/gif"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".tiff", "image/tiff"}, {".webp", "image/webp"}};
  for (auto& [e, m] : kTable)
    if (ext == e) return std::string(m);
  return std::nullopt;
}

// A page's text: each line numbered, cut to kMaxLineChars characters, and the notice of the
// lines that follow it.
std::string number_lines(const tool_io::LinePage& page, long long first) {
  std::string out;
  char num[32];
  for (std::size_t k = 0; k < page.lines.size(); ++k) {
    if (k) out += '\n';
    // first is zero-based, so the printed number is one higher, right-aligned in six columns:
    // first 9 and k 0 give "    10\t".
    std::snprintf(num, sizeof num, "%6lld\t", first + static_cast<long long>(k) + 1);
    out += num;
    const std::string& raw = page.lines[k];
    std::string decoded;
    std::string_view line = raw;
    // Invalid bytes are replaced by a lossy decode; line then views decoded, which lives until the
    // end of this iteration.
    if (!text::valid_utf8(raw)) line = decoded = text::decode_utf8_lossy(raw);
    // A cut line keeps more bytes than kMaxLineChars characters can take, so it is always over.
    if (page.cut[k] || text::length(line) > kMaxLineChars) {
      out += text::prefix(line, kMaxLineChars);
      out += "...";
    } else {
      out += line;
    }
  }
  long long end = first + static_cast<long long>(page.lines.size());
  // A 5000-line file shown from the start with 2000 lines adds "... (3000 more lines)"; a page
  // starting past the end adds no notice.
  if (end < page.total && first < page.total)
    out += "\n\n... (" + std::to_string(page.total - end) + " more lines)";
  return out;
}

// Bytes of a line kept for the page: enough for kMaxLineChars characters and the one beyond,
// each taking at most four bytes, after a character split at the cut.
constexpr std::size_t kKeptLineBytes = 4 * (kMaxLineChars + 2) + 3;

// The page of document text, which splits at LF only (a final one giving an empty last line).
tool_io::LinePage document_page(std::string_view text, long long first, long long limit) {
  tool_io::LinePage page;
  // One past the last index kept: a zero or negative limit keeps no lines, and a sum that would
  // overflow is clamped to the maximum.
  long long end = limit <= 0 ? first : (limit > std::numeric_limits<long long>::max() - first ? std::numeric_limits<long long>::max() : first + limit);
  std::size_t start = 0;
  long long index = 0;
  // Every line is visited so total counts the whole text, not only the page: "a\nb\n" yields "a",
  // "b" and "", total 3.
  while (true) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (index >= first && index < end) {
      // Only the first kKeptLineBytes bytes are stored, and the cut flag records that more
      // existed.
      page.lines.emplace_back(line.substr(0, kKeptLineBytes));
      page.cut.push_back(line.size() > kKeptLineBytes);
    }
    ++index;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  page.total = index;
  return page;
}

ToolResult read_image(const std::string& file_path, const std::string& ext,
                      const std::optional<std::string>& workspace) {
  std::string resolved;
  try {
    // Workspace rules are applied before any filesystem access; a violation becomes a failed
    // result.
    resolved = resolve_and_validate(file_path, workspace);
  } catch (const WorkspaceViolation& e) {
    return ToolResult::fail(e.what());
  }
  std::error_code ec;
  // A status error here is reported the same way as a missing image.
  if (!fs::exists(resolved, ec)) return ToolResult::fail("Image not found: " + file_path);
  std::string bytes;
  try {
    bytes = tool_io::read_bytes(resolved);
  } catch (const std::system_error& e) {
    return ToolResult::fail("Cannot read image " + file_path + ": " + e.code().message());
  }
  std::string name = text::file_name(resolved);
  std::string mime = image_mime(ext).value_or("image/" + ext.substr(1));
  // The image travels only in the metadata; the text output is a short placeholder naming the
  // file.
  json meta = {{"source", "filesystem"},
               {"format", ext},
               {"image_data_url", "data:" + mime + ";base64," + text::base64_encode(bytes)}};
  return ToolResult::ok("[Image: " + name + "]", name, std::move(meta));
}

ToolResult read_path(const json& args, const std::optional<std::string>& workspace) {
  std::string file_path = args.at("file_path").get<std::string>();
  std::string ext = lower_ext(file_path);
  // Images are chosen by extension alone, before the path is resolved.
  if (image_mime(ext)) return read_image(file_path, ext, workspace);

  std::string resolved;
  try {
    resolved = resolve_and_validate(file_path, workspace);
  } catch (const WorkspaceViolation& e) {
    return ToolResult::fail(e.what());
  }
  long long offset = 1, limit = kDefaultLimit;
  // offset counts from 1 and is raised to at least 1; non-integer values, such as "5" as text, are
  // ignored and the defaults kept.
  if (args.contains("offset") && args["offset"].is_number_integer())
    offset = std::max(1LL, args["offset"].get<long long>());
  // limit is not clamped; zero or a negative value gives an empty page that still reports
  // total_lines.
  if (args.contains("limit") && args["limit"].is_number_integer())
    limit = args["limit"].get<long long>();

  std::error_code ec;
  auto st = fs::status(resolved, ec);
  // Only permission denied is reported from the status call; other errors leave an unknown status,
  // so the existence test then fails.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    if (ec == std::errc::permission_denied) return ToolResult::fail("Permission denied: " + resolved);
  }
  if (!fs::exists(st)) return ToolResult::fail("File not found: " + resolved);
  std::string name = text::file_name(resolved);

  // Lists names only, sorted bytewise, one per line; an empty folder gives empty output and a
  // count of 0.
  if (fs::is_directory(st)) {
    std::vector<std::string> names;
    fs::directory_iterator it(resolved, ec);
    if (ec) {
      if (ec == std::errc::permission_denied) return ToolResult::fail("Permission denied: " + resolved);
      // Listing errors other than permission denied escape as exceptions rather than results.
      throw fs::filesystem_error("Cannot list folder", resolved, ec);
    }
    for (const auto& entry : it) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += '\n';
      out += names[i];
    }
    return ToolResult::ok(std::move(out),
                          "Listed " + std::to_string(names.size()) + " entries in " + name,
                          json{{"source", "filesystem"}});
  }

  bool document = is_supported_binary(resolved);
  tool_io::LinePage page;
  try {
    if (document) {
      // The readers' own check comes first, as a whole read would have made it.
      ::close(tool_io::open_regular(resolved));
      std::string text;
      try {
        // Any extraction error becomes a failed result naming the file.
        text = extract_document(resolved);
      } catch (const std::exception& e) {
        return ToolResult::fail("Cannot read " + name + ": " + e.what());
      }
      // offset - 1 turns the 1-based offset into the zero-based index both page readers take.
      page = document_page(text, offset - 1, limit);
    } else {
      page = tool_io::read_line_page(resolved, offset - 1, limit, kKeptLineBytes);
    }
  } catch (const std::system_error& e) {
    // Only permission denied from opening or reading becomes a result; other system errors
    // propagate to the caller.
    if (e.code() == std::errc::permission_denied) return ToolResult::fail("Permission denied: " + resolved);
    throw;
  }
  std::string output = number_lines(page, offset - 1);
  long long shown = static_cast<long long>(page.lines.size());
  // total_lines counts every line in the file, while shown is the page size, which drops below
  // limit near the end.
  json meta = {{"total_lines", page.total}, {"shown", shown}};
  if (document) meta["format"] = lower_ext(resolved);
  meta["source"] = "filesystem";
  return ToolResult::ok(std::move(output), name, std::move(meta));
}

}  // namespace

std::string ReadTool::description() const {
  return "Read a file from the filesystem. Returns numbered lines; use offset and limit to page "
         "through large files. A folder path lists the folder's entries. PDF, DOCX, XLSX and "
         "PPTX documents and images are handled directly by this tool (no skill or plugin is "
         "needed). `pages` selects pages of a PDF (e.g. \"1-3\") or a sheet of a workbook; "
         "`format` \"json\" gives structured spreadsheet output.";
}

json ReadTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"file_path", {{"type", "string"}, {"description", "Absolute or relative path of the file or folder"}}},
            {"offset", {{"type", "integer"}, {"description", "First line to show, counted from 1 (default 1)"}}},
            {"limit", {{"type", "integer"}, {"description", "Number of lines to show (default 2000)"}}},
            {"pages", {{"type", "string"}, {"description", "Page range for PDF and PPTX (\"1-3\", \"5\") or a sheet name for XLSX"}}},
            {"format", {{"type", "string"}, {"enum", {"json"}}, {"description", "Structured spreadsheet output"}}}}},
          {"required", {"file_path"}}};
}

asio::awaitable<ToolResult> ReadTool::execute(json args, const ToolContext& ctx) {
  auto workspace = ctx.workspace;
  // workspace and args live in the coroutine frame, which stays alive until run_blocking resumes
  // it, so the lambda can take them by reference.
  co_return co_await run_blocking([&args, &workspace] { return read_path(args, workspace); });
}

}  // namespace velmora
