// Keeps every tool output that reaches the model within kMaxLines lines and kMaxBytes bytes; the
// full text goes to a spill file under `.velmora/tool-output` that the hint names.
#pragma once
#include <optional>
#include <string>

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

// Deletes spill files older than kRetentionSeconds; returns how many were deleted.
int cleanup_old_outputs(const std::optional<std::string>& workspace = std::nullopt);

}  // namespace velmora
