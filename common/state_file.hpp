// State files hold secrets: they are written whole and atomically (a temporary file in the same
// folder, flushed to disk, then renamed over the old one) with mode 0600, and their folders are
// created 0700.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace velmora {

// Creates the folder and any missing parents with mode 0700; existing folders keep their mode.
// Throws std::filesystem::filesystem_error on failure.
void ensure_private_dir(const std::filesystem::path& dir);

// Replaces `file` with `content` atomically; the file ends with `mode` (0600 by default).
// The folder must exist. Throws std::filesystem::filesystem_error on failure; the old file is
// then untouched.
void write_file_atomic(const std::filesystem::path& file, std::string_view content,
                       mode_t mode = 0600);

// A whole JSON document with two-space indentation, written as above.
void write_json_file(const std::filesystem::path& file, const nlohmann::json& value);

}  // namespace velmora
