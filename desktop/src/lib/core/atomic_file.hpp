// Whole-file writes that never leave a half-written file: temporary file in the same
// folder, flush, rename.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::desktop {
// Returns false (and leaves any old file in place) on failure; `error` gets the reason.
bool write_file_atomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode,
                           std::string* error = nullptr);
}  // namespace velmora::desktop
