// Keeps every tool output that reaches the model within kMaxLines lines and kMaxBytes bytes; the
// full text goes to a spill file under `.velmora/tool-output` that the hint names.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr int kMaxLines = 2000;
inline constexpr std::size_t kMaxBytes = 51200;
inline constexpr const char* kOutputDirName = "tool-output";
inline constexpr long long kRetentionSeconds = 604800;  // seven days

struct TruncationResult {
  std::string content;
  bool truncated = false;
  std::optional<std::string> output_path;  // the spill file when truncated
};

// Spill files go to `{workspace}/.velmora/tool-output` (the workspace as given), or to the
// relative `.velmora/tool-output` of the working folder without one. Throws when the spill file
// cannot be written.
TruncationResult truncate_output(const std::string& text,
                                 const std::optional<std::string>& workspace = std::nullopt,
                                 bool has_task_tool = false);

// An output already written whole to its spill file: all that its cut needs.
struct SpilledOutput {
  std::string head;  // the first kMaxBytes + 1 bytes (fewer only when that is all)
  std::size_t total_bytes = 0;
  std::size_t line_count = 0;  // newlines + 1
  std::string path;
};

// The same cut and hint that truncate_output gives for the whole text.
TruncationResult cut_spilled(const SpilledOutput& spilled, bool has_task_tool = false);

// An output made in pieces, for tools whose output can be far larger than what the model sees.
// While it stays within the limits it is held in memory; once past them it goes to its spill
// file as it comes (through a small reused buffer), so that a large output is never held whole.
// Throws when the spill file cannot be written.
class OutputWriter {
 public:
  explicit OutputWriter(std::optional<std::string> workspace = std::nullopt);
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  void append(std::string_view piece);
  bool empty() const { return bytes_ == 0; }
  // Ends the output: null when it stayed within the limits, and then `take_text` has it whole.
  std::shared_ptr<const SpilledOutput> finish();
  std::string take_text() { return std::move(text_); }

 private:
  void start_spill();
  void flush();
  void write_all(std::string_view data);

  std::optional<std::string> workspace_;
  std::string text_;  // the whole text until it spills, then its head
  std::size_t bytes_ = 0;
  std::size_t newlines_ = 0;
  int fd_ = -1;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;
};

// Deletes spill files older than kRetentionSeconds; returns how many were deleted.
int cleanup_old_outputs(const std::optional<std::string>& workspace = std::nullopt);

}  // namespace velmora
