// desktop.log (the start trail) and the tail of backend.log.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace velmora::desktop {

// Appends text + "\n", creating folder and file; never fails.
void append_log_line(const std::filesystem::path& file, const std::string& text);
// The last n lines joined with "\n"; "<backend log unavailable>" / "<backend log empty>".
std::string tail_backend_log(const std::filesystem::path& file, std::size_t n);

}  // namespace velmora::desktop
