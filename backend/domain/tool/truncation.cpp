/*
 * Keeps tool output for the model within kMaxLines lines and kMaxBytes bytes. Output over either
 * limit is written whole to a new ULID-named file in the spill folder and replaced by its leading
 * lines, a note of how much was cut and a hint naming the file. truncate_output does this for a
 * finished string. OutputWriter does it piece by piece: it holds text in memory until a limit is
 * passed, then opens the spill file, streams the rest through a 256 KiB buffer and keeps only the
 * head, which cut_spilled cuts the same way. cleanup_old_outputs deletes spill files past the
 * retention period.
 */
#include "domain/tool/truncation.hpp"

#include "core/log/log.hpp"
#include "core/ulid/ulid.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace velmora {
namespace fs = std::filesystem;

namespace {

// The spill folder's base: the workspace as given (without "." components), else the
// relative path from the working folder.
fs::path spill_dir(const std::optional<std::string>& workspace) {
  // For example workspace "./ws" gives ws/.velmora/tool-output.
  fs::path base;
  if (workspace && !workspace->empty()) {
    for (const auto& part : fs::path(*workspace)) {
      if (part == ".") continue;
      base /= part;
    }
  }
  return base / ".velmora" / kOutputDirName;
}

// How much of an output over the limits the model sees. Only the first kMaxBytes + 1 bytes
// are looked at: a line that runs past them cannot be kept.
struct Cut {
  std::size_t kept_lines = 0;
  std::size_t kept_bytes = 0;
  bool hit_bytes = false;
};

// Every line after the first also costs its newline, so kept_bytes is exactly the prefix to keep:
// "ab\ncd" costs 2 + 3 = 5. The line that would pass kMaxBytes is dropped whole. With a full head
// of kMaxBytes + 1 bytes, the line reaching its end always passes the limit, so the loop stops
// before it reads past the head.
Cut cut_at_limits(std::string_view text, std::size_t line_count) {
  // Lines end at each newline; a final newline yields an empty last line.
  Cut cut;
  for (std::size_t i = 0, start = 0; i < line_count && i < static_cast<std::size_t>(kMaxLines); ++i) {
    auto nl = text.find('\n', start);
    std::size_t length = (nl == std::string_view::npos ? text.size() : nl) - start;
    std::size_t size = length + (i > 0 ? 1 : 0);
    if (cut.kept_bytes + size > kMaxBytes) {
      cut.hit_bytes = true;
      break;
    }
    cut.kept_bytes += size;
    ++cut.kept_lines;
    start = nl + 1;
  }
  return cut;
}

// Lines are newlines + 1, so a text holding 2000 newlines has 2001 lines and is already over.
bool within_limits(std::size_t bytes, std::size_t line_count) {
  return line_count <= static_cast<std::size_t>(kMaxLines) && bytes <= kMaxBytes;
}

TruncationResult cut_result(std::string_view head, std::size_t total_bytes, std::size_t line_count,
                            std::string path, bool has_task_tool) {
  Cut cut = cut_at_limits(head, line_count);
  // Bytes are reported when a line hit the byte limit, counted against the whole output rather
  // than the head; otherwise lines, so 3000 short lines give "1000 lines".
  std::string removed = cut.hit_bytes ? std::to_string(total_bytes - cut.kept_bytes) + " bytes"
                                      : std::to_string(line_count - cut.kept_lines) + " lines";
  std::string hint =
      "The tool call succeeded but the output was truncated. Full output saved to: " + path + "\n";
  if (has_task_tool)
    hint +=
        "Use the Task tool to have explore agent process this file with Grep and Read (with "
        "offset/limit). Do NOT read the full file yourself \u2014 delegate to save context.";
  else
    hint +=
        "Use Grep to search the full content or Read with offset/limit to view specific sections.";

  // When not even the first line fits, the content is only the note and the hint.
  std::string content(cut.kept_lines ? head.substr(0, cut.kept_bytes) : std::string_view());
  content += "\n\n..." + removed + " truncated...\n\n" + hint;
  return {std::move(content), true, std::move(path)};
}

// The folder is created on each spill; a failure throws from the filesystem call.
fs::path new_spill_file(const std::optional<std::string>& workspace) {
  fs::path dir = spill_dir(workspace);
  fs::create_directories(dir);
  return dir / (generate_ulid() + ".txt");
}

[[noreturn]] void cannot_write(const std::string& path) {
  throw std::runtime_error("Cannot write tool output file: " + path);
}

}  // namespace

TruncationResult truncate_output(const std::string& text,
                                 const std::optional<std::string>& workspace, bool has_task_tool) {
  // The lines are only counted: the output can be tens of megabytes.
  const std::size_t line_count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (within_limits(text.size(), line_count)) return {text, false, std::nullopt};

  fs::path file = new_spill_file(workspace);
  {
    // Binary mode keeps the bytes exact; the stream is checked again after close because buffered
    // write errors show up only then.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) cannot_write(file.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) cannot_write(file.string());
  }
  return cut_result(text, text.size(), line_count, file.string(), has_task_tool);
}

TruncationResult cut_spilled(const SpilledOutput& spilled, bool has_task_tool) {
  return cut_result(spilled.head, spilled.total_bytes, spilled.line_count, spilled.path, has_task_tool);
}

namespace {
// One byte over the limit, enough for cut_at_limits to see that a line runs past kMaxBytes.
constexpr std::size_t kHeadBytes = kMaxBytes + 1;
constexpr std::size_t kBufferBytes = 256u << 10;
}  // namespace

OutputWriter::OutputWriter(std::optional<std::string> workspace) : workspace_(std::move(workspace)) {}

// An unfinished spill file is closed here but stays on disk.
OutputWriter::~OutputWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputWriter::append(std::string_view piece) {
  if (piece.empty()) return;
  // Bytes and newlines are counted for every piece, before and after spilling, so the totals cover
  // the whole output.
  bytes_ += piece.size();
  newlines_ += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
  if (fd_ < 0) {
    text_ += piece;
    if (!within_limits(bytes_, newlines_ + 1)) start_spill();
    return;
  }
  // After spilling, pieces only top text_ up to kHeadBytes.
  if (text_.size() < kHeadBytes) text_.append(piece.substr(0, kHeadBytes - text_.size()));
  // The buffer is flushed first so the file keeps the order of the pieces; a piece the size of the
  // buffer or larger then goes straight to the file.
  if (buffered_ + piece.size() > kBufferBytes) flush();
  if (piece.size() >= kBufferBytes) {
    write_all(piece);
    return;
  }
  std::memcpy(buffer_.get() + buffered_, piece.data(), piece.size());
  buffered_ += piece.size();
}

// Everything held so far goes to the new file before text_ is trimmed to the head; the buffer is
// allocated only now and left uninitialised, since it is written before it is read.
void OutputWriter::start_spill() {
  fs::path file = new_spill_file(workspace_);
  path_ = file.string();
  // O_CLOEXEC keeps the descriptor out of programs started with exec; 0666 is narrowed by the
  // umask.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) cannot_write(path_);
  buffer_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  write_all(text_);
  if (text_.size() > kHeadBytes) text_.resize(kHeadBytes);
}

void OutputWriter::flush() {
  write_all({buffer_.get(), buffered_});
  buffered_ = 0;
}

// write may take fewer bytes than asked, so the rest is retried; EINTR repeats the call, and zero
// or any other error throws.
void OutputWriter::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) cannot_write(path_);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Null when it never spilled, leaving text_ whole for take_text.
std::shared_ptr<const SpilledOutput> OutputWriter::finish() {
  if (fd_ < 0) return nullptr;
  flush();
  // fd_ is cleared before close, so the destructor never closes the descriptor again, even when
  // close throws; close can report a write error that was held back until then.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) cannot_write(path_);
  auto spilled = std::make_shared<SpilledOutput>();
  spilled->head = std::move(text_);
  spilled->total_bytes = bytes_;
  spilled->line_count = newlines_ + 1;
  spilled->path = path_;
  return spilled;
}

// Each entry gets its own error code, so a file that cannot be read is skipped and the walk goes
// on.
int cleanup_old_outputs(const std::optional<std::string>& workspace) {
  fs::path base = (workspace && !workspace->empty()) ? fs::path(*workspace) : fs::path(".");
  fs::path dir = base / ".velmora" / kOutputDirName;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  // Only files last written strictly before now minus kRetentionSeconds are removed.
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
