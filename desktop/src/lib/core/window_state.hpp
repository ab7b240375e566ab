// ".window-state.json": the saved size, position, visibility and decorations of each window
// (flags 27; maximized and full-screen state are not kept).
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velmora::desktop {

enum WindowStateFlags : unsigned {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
};
inline constexpr unsigned kShellStateFlags =
    kStateSize | kStatePosition | kStateVisible | kStateDecorations;

struct WindowState {
  int width = 0, height = 0;
  int x = 0, y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = false;
  bool fullscreen = false;
};

inline constexpr const char* kWindowStateFile = ".window-state.json";

// A missing or unreadable file gives no saved state.
std::map<std::string, WindowState> load_window_states(const std::filesystem::path& file);
// Writes the whole file atomically (temporary file, then rename).
bool save_window_states(const std::filesystem::path& file,
                        const std::map<std::string, WindowState>& states);

// What a window gets when it is created from its configuration and the saved state.
struct WindowPlacement {
  int width, height;
  std::optional<std::pair<int, int>> position;  // none: centre
  bool visible;
  bool decorated;
};
struct WindowDefaults {
  int width, height, min_width, min_height;
  bool visible, decorated;
};
WindowPlacement restore_placement(const WindowDefaults& defaults,
                                  const std::optional<WindowState>& saved, unsigned flags);

}  // namespace velmora::desktop
