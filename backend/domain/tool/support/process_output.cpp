#include "domain/tool/support/process_output.hpp"

#include "common/utf8.hpp"

namespace velmora {

std::string decode_subprocess_output(std::string_view data) {
  if (text::valid_utf8(data)) return std::string(data);
  // The ANSI code page exists only on Windows; elsewhere the lossy decoding is the fallback.
  return text::decode_utf8_lossy(data);
}

std::optional<std::string> find_bash_on_windows() {
  // This build runs on POSIX systems only, where bash is found through the search path.
  return std::nullopt;
}

}  // namespace velmora
