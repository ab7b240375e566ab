// The output form shared by the command tools.
#pragma once
#include <string>

namespace velmora {

// Standard output, then "STDERR:\n" and standard error, joined by "\n"; "(no output)" when both
// are empty; "Exit code: {code}\n" in front when the code is not 0.
std::string format_command_output(const std::string& out, const std::string& err, int exit_code);

}  // namespace velmora
