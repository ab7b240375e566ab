/*
 * Converts between colours the page reports, Rgb, and the "#rrggbb" line kept in a file. Loading
 * falls back to the dark default unless the file's first line is exactly that form.
 */
#include "lib/core/page_background.hpp"

#include "lib/core/atomic_file.hpp"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace velmora::desktop {

std::optional<Rgb> parse_css_color(const std::string& text) {
  static const std::regex hex(R"(#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2}))");
  static const std::regex rgb(
      R"(rgba?\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*(?:,\s*([0-9.]+)\s*)?\))");
  std::smatch m;
  int parts[3];
  if (std::regex_match(text, m, hex)) {
    for (int i = 0; i < 3; ++i) parts[i] = std::stoi(m[i + 1].str(), nullptr, 16);
  } else if (std::regex_match(text, m, rgb)) {
    // A see-through background shows the window below it, not a colour of the page.
    if (m[4].matched && std::stod(m[4].str()) < 1.0) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
      parts[i] = std::stoi(m[i + 1].str());
      // Components are at most three digits, so only values above 255 need rejecting, e.g.
      // "rgb(300, 0, 0)" gives nothing.
      if (parts[i] > 255) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return Rgb{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
             static_cast<std::uint8_t>(parts[2])};
}

std::string to_hex(Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

Rgb load_page_background(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in && std::getline(in, line))
    if (auto c = parse_css_color(line); c && line.size() == 7) return *c;
  return kDefaultPageBackground;
}

bool save_page_background(const std::filesystem::path& file, Rgb c) {
  std::error_code ec;
  // A failure to create the folder is ignored here and surfaces as the atomic write returning
  // false.
  std::filesystem::create_directories(file.parent_path(), ec);
  return write_file_atomically(file, to_hex(c) + "\n", 0644);
}

}  // namespace velmora::desktop
