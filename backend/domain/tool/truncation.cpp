#include "domain/tool/truncation.hpp"

#include "core/log/log.hpp"
#include "core/ulid/ulid.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace velmora {
namespace fs = std::filesystem;

namespace {

// The spill folder's base: the workspace as given (without "." components), else the
// relative path from the working folder.
fs::path spill_dir(const std::optional<std::string>& workspace) {
  fs::path base;
  if (workspace && !workspace->empty()) {
    for (const auto& part : fs::path(*workspace)) {
      if (part == ".") continue;
      base /= part;
    }
  }
  return base / ".velmora" / kOutputDirName;
}

}  // namespace

TruncationResult truncate_output(const std::string& text,
                                 const std::optional<std::string>& workspace, bool has_task_tool) {
  // Lines end at each newline; a final newline yields an empty last line. Only the lines that
  // may be kept are walked one by one, the rest only counted: the output can be tens of megabytes.
  const std::size_t total_bytes = text.size();
  const std::size_t line_count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (line_count <= static_cast<std::size_t>(kMaxLines) && total_bytes <= kMaxBytes)
    return {text, false, std::nullopt};

  std::size_t kept_lines = 0;
  std::size_t kept_bytes = 0;
  bool hit_bytes = false;
  for (std::size_t i = 0, start = 0; i < line_count && i < static_cast<std::size_t>(kMaxLines); ++i) {
    auto nl = text.find('\n', start);
    std::size_t length = (nl == std::string::npos ? text.size() : nl) - start;
    std::size_t size = length + (i > 0 ? 1 : 0);
    if (kept_bytes + size > kMaxBytes) {
      hit_bytes = true;
      break;
    }
    kept_bytes += size;
    ++kept_lines;
    start = nl + 1;
  }
  std::string removed = hit_bytes ? std::to_string(total_bytes - kept_bytes) + " bytes"
                                  : std::to_string(line_count - kept_lines) + " lines";

  fs::path dir = spill_dir(workspace);
  fs::create_directories(dir);
  fs::path file = dir / (generate_ulid() + ".txt");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot write tool output file: " + file.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw std::runtime_error("Cannot write tool output file: " + file.string());
  }
  std::string path = file.string();

  std::string hint =
      "The tool call succeeded but the output was truncated. Full output saved to: " + path + "\n";
  if (has_task_tool)
    hint +=
        "Use the Task tool to have explore agent process this file with Grep and Read (with "
        "offset/limit). Do NOT read the full file yourself \u2014 delegate to save context.";
  else
    hint +=
        "Use Grep to search the full content or Read with offset/limit to view specific sections.";

  std::string content = kept_lines ? text.substr(0, kept_bytes) : std::string();
  content += "\n\n..." + removed + " truncated...\n\n" + hint;
  return {std::move(content), true, path};
}

int cleanup_old_outputs(const std::optional<std::string>& workspace) {
  fs::path base = (workspace && !workspace->empty()) ? fs::path(*workspace) : fs::path(".");
  fs::path dir = base / ".velmora" / kOutputDirName;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(kRetentionSeconds);
  int deleted = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code e;
    if (!entry.is_regular_file(e)) continue;
    auto mtime = entry.last_write_time(e);
    if (e || mtime >= cutoff) continue;
    fs::remove(entry.path(), e);
    if (e) {
      // A file that cannot be removed now is tried again at the next start.
      log::get("tool")->warn("Could not delete old tool output {}: {}", entry.path().string(),
                             e.message());
      continue;
    }
    ++deleted;  // a file already gone counts as deleted
  }
  if (deleted > 0) log::get("tool")->info("Cleaned up {} old tool output files", deleted);
  return deleted;
}

}  // namespace velmora
