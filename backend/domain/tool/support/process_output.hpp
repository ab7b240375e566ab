// Platform facts and output decoding for the tools that run child processes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

#ifdef _WIN32
inline constexpr bool kIsWindows = true;
#else
inline constexpr bool kIsWindows = false;
#endif

// A child's output as text: strict UTF-8, else (on Windows) the ANSI code page, else lossy UTF-8.
std::string decode_subprocess_output(std::string_view data);
// The bash program on Windows (search path, then Git's default place); none elsewhere.
std::optional<std::string> find_bash_on_windows();

}  // namespace velmora
