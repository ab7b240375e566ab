// Unified diff of two texts, line by line (each line compared with its line end), three lines of
// context, headers "--- a/{name}" and "+++ b/{name}" without dates. Equal texts give "".
// A last line without a line end is followed by "\ No newline at end of file", as GNU patch reads it.
#pragma once
#include <string>

namespace velmora {

std::string generate_unified_diff(const std::string& old_text, const std::string& new_text,
                                  const std::string& file_name = "file");

}  // namespace velmora
