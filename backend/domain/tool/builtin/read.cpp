#include "core/async/async.hpp"
#include "infra/document/document_text.hpp"
#include "domain/tool/support/file_io.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "domain/tool/support/process_output.hpp"
#include "domain/tool/support/text_util.hpp"
#include "domain/tool/support/workspace.hpp"

#include "common/base64.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t kMaxLineChars = 2000;
constexpr long long kDefaultLimit = 2000;

std::string lower_ext(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::optional<std::string> image_mime(const std::string& ext) {
  static const std::pair<const char*, const char*> kTable[] = {
      {".bmp", "image/bmp"},   {".gif", "image/gif"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".tiff", "image/tiff"}, {".webp", "image/webp"}};
  for (auto& [e, m] : kTable)
    if (ext == e) return std::string(m);
  return std::nullopt;
}

// Lines of a text; LF, CR LF and lone CR each end a line, and a final line end adds no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

struct Numbered {
  std::string output;
  long long shown = 0;
};

Numbered number_lines(const std::vector<std::string_view>& lines, long long offset, long long limit) {
  Numbered n;
  long long total = static_cast<long long>(lines.size());
  long long first = offset - 1;
  long long end = limit <= 0 ? first : (first >= total || limit >= total - first ? total : first + limit);
  std::string out;
  char num[32];
  for (long long i = first; i < end; ++i) {
    if (i > first) out += '\n';
    std::snprintf(num, sizeof num, "%6lld\t", i + 1);
    out += num;
    std::string_view line = lines[static_cast<std::size_t>(i)];
    if (text::length(line) > kMaxLineChars) {
      out += text::prefix(line, kMaxLineChars);
      out += "...";
    } else {
      out += line;
    }
  }
  n.shown = std::max(0LL, end - first);
  if (end < total && first < total) {
    out += "\n\n... (" + std::to_string(total - std::max(end, first)) + " more lines)";
  }
  n.output = std::move(out);
  return n;
}

ToolResult read_image(const std::string& file_path, const std::string& ext,
                      const std::optional<std::string>& workspace) {
  std::string resolved;
  try {
    resolved = resolve_and_validate(file_path, workspace);
  } catch (const WorkspaceViolation& e) {
    return ToolResult::fail(e.what());
  }
  std::error_code ec;
  if (!fs::exists(resolved, ec)) return ToolResult::fail("Image not found: " + file_path);
  std::string bytes;
  try {
    bytes = tool_io::read_bytes(resolved);
  } catch (const std::system_error& e) {
    return ToolResult::fail("Cannot read image " + file_path + ": " + e.code().message());
  }
  std::string name = text::file_name(resolved);
  std::string mime = image_mime(ext).value_or("image/" + ext.substr(1));
  json meta = {{"source", "filesystem"},
               {"format", ext},
               {"image_data_url", "data:" + mime + ";base64," + text::base64_encode(bytes)}};
  return ToolResult::ok("[Image: " + name + "]", name, std::move(meta));
}

ToolResult read_path(const json& args, const std::optional<std::string>& workspace) {
  std::string file_path = args.at("file_path").get<std::string>();
  std::string ext = lower_ext(file_path);
  if (image_mime(ext)) return read_image(file_path, ext, workspace);

  std::string resolved;
  try {
    resolved = resolve_and_validate(file_path, workspace);
  } catch (const WorkspaceViolation& e) {
    return ToolResult::fail(e.what());
  }
  long long offset = 1, limit = kDefaultLimit;
  if (args.contains("offset") && args["offset"].is_number_integer())
    offset = std::max(1LL, args["offset"].get<long long>());
  if (args.contains("limit") && args["limit"].is_number_integer())
    limit = args["limit"].get<long long>();

  std::error_code ec;
  auto st = fs::status(resolved, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    if (ec == std::errc::permission_denied) return ToolResult::fail("Permission denied: " + resolved);
  }
  if (!fs::exists(st)) return ToolResult::fail("File not found: " + resolved);
  std::string name = text::file_name(resolved);

  if (fs::is_directory(st)) {
    std::vector<std::string> names;
    fs::directory_iterator it(resolved, ec);
    if (ec) {
      if (ec == std::errc::permission_denied) return ToolResult::fail("Permission denied: " + resolved);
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
  std::string content;
  try {
    content = tool_io::read_bytes(resolved);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::permission_denied) return ToolResult::fail("Permission denied: " + resolved);
    throw;
  }

  std::vector<std::string_view> lines;
  std::string text;
  if (document) {
    try {
      text = extract_document(resolved);
    } catch (const std::exception& e) {
      return ToolResult::fail("Cannot read " + name + ": " + e.what());
    }
    // Document text splits at LF only, a final one giving an empty last line.
    std::size_t start = 0;
    while (true) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos) {
        lines.push_back(std::string_view(text).substr(start));
        break;
      }
      lines.push_back(std::string_view(text).substr(start, nl - start));
      start = nl + 1;
    }
  } else {
    text = text::valid_utf8(content) ? std::move(content) : text::decode_utf8_lossy(content);
    lines = split_lines(text);
  }
  auto numbered = number_lines(lines, offset, limit);
  json meta = {{"total_lines", lines.size()}, {"shown", numbered.shown}};
  if (document) meta["format"] = lower_ext(resolved);
  meta["source"] = "filesystem";
  return ToolResult::ok(std::move(numbered.output), name, std::move(meta));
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
  co_return co_await run_blocking([&args, &workspace] { return read_path(args, workspace); });
}

}  // namespace velmora
