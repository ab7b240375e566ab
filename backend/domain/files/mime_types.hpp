// File-name extension to MIME type.
#pragma once
#include <optional>
#include <string>

namespace velmora::files {

// The type of a file name by its extension (any letter case), or none when unknown.
std::optional<std::string> guess_mime_type(const std::string& name);

}  // namespace velmora::files
