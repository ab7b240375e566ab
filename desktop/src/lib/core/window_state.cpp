/*
 * Stores each window label's geometry and flags in one JSON object. restore_placement merges a
 * saved entry into the configured defaults, restoring only the parts selected by the flag bits.
 */
#include "lib/core/window_state.hpp"

#include "lib/core/atomic_file.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace velmora::desktop {

std::map<std::string, WindowState> load_window_states(const std::filesystem::path& file) {
  std::map<std::string, WindowState> out;
  std::ifstream in(file);
  if (!in) return out;
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) return out;
  for (auto& [label, v] : doc.items()) {
    if (!v.is_object()) continue;
    WindowState s;
    try {
      // value throws on a key of the wrong type, and the catch skips that whole window; a missing
      // key just takes 0 or false.
      s.width = v.value("width", 0);
      s.height = v.value("height", 0);
      s.x = v.value("x", 0);
      s.y = v.value("y", 0);
      s.maximized = v.value("maximized", false);
      s.visible = v.value("visible", false);
      s.decorated = v.value("decorated", false);
      s.fullscreen = v.value("fullscreen", false);
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    out[label] = s;
  }
  return out;
}

bool save_window_states(const std::filesystem::path& file,
                        const std::map<std::string, WindowState>& states) {
  nlohmann::json doc = nlohmann::json::object();
  for (auto& [label, s] : states) {
    doc[label] = {{"width", s.width},
                  {"height", s.height},
                  {"x", s.x},
                  {"y", s.y},
                  {"maximized", s.maximized},
                  {"visible", s.visible},
                  {"decorated", s.decorated},
                  {"fullscreen", s.fullscreen}};
  }
  // Two-space indented and owner-only (0600).
  return write_file_atomically(file, doc.dump(2) + "\n", 0600);
}

WindowPlacement restore_placement(const WindowDefaults& d, const std::optional<WindowState>& saved,
                                  unsigned flags) {
  WindowPlacement p{d.width, d.height, std::nullopt, d.visible, d.decorated};
  if (!saved) return p;
  // Size is restored only when both sides are positive, then raised to the minimum: saved 300x200
  // with minimum 400x300 gives 400x300.
  if ((flags & kStateSize) && saved->width > 0 && saved->height > 0) {
    p.width = std::max(saved->width, d.min_width);
    p.height = std::max(saved->height, d.min_height);
  }
  // The position is used as saved, without checking it against the screens.
  if (flags & kStatePosition) p.position = std::make_pair(saved->x, saved->y);
  if (flags & kStateVisible) p.visible = saved->visible;
  if (flags & kStateDecorations) p.decorated = saved->decorated;
  return p;
}

}  // namespace velmora::desktop
