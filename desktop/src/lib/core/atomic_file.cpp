/*
 * Wraps the throwing write_file_atomic in a boolean result, creating the parent folders first.
 */
#include "lib/core/atomic_file.hpp"

#include "common/state_file.hpp"

namespace velmora::desktop {

bool write_file_atomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode,
                           std::string* error) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  try {
    write_file_atomic(file, bytes, static_cast<mode_t>(mode));
    return true;
  } catch (const std::filesystem::filesystem_error& e) {
    // Only filesystem_error becomes false; any other exception propagates to the caller.
    if (error) *error = e.code().message();
    return false;
  }
}

}  // namespace velmora::desktop
