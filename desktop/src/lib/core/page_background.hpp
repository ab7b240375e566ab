// The background colour of the page the window shows. The shell keeps the last one so the
// window and the webview paint it from the first frame of the next start, before the page has
// loaded (without it the webview paints white until the page's own first paint).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::desktop {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// The dark theme's page surface: the interface starts dark on a fresh profile.
inline constexpr Rgb kDefaultPageBackground{0x0e, 0x0d, 0x0a};

inline constexpr const char* kPageBackgroundFile = ".page-background";

// A computed CSS colour as the page reports it ("rgb(r, g, b)", "rgba(r, g, b, a)") or "#rrggbb".
// A colour that is not fully opaque, or any other text, gives nothing.
std::optional<Rgb> parse_css_color(const std::string& text);
std::string to_hex(Rgb c);  // "#rrggbb"

// The kept colour, or the default when the file is missing or unreadable.
Rgb load_page_background(const std::filesystem::path& file);
bool save_page_background(const std::filesystem::path& file, Rgb c);

}  // namespace velmora::desktop
