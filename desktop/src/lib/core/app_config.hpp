// The application context fixed at build time: identity, the main window, the security
// policy, the deep-link schemes and the capability of the main window.
#pragma once
#include <set>
#include <string>
#include <vector>

namespace velmora::desktop {

namespace generated {
extern const char* const kAppConfigJson;
extern const char* const kCapabilityJson;
}  // namespace generated

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool center = false, visible = true, decorations = true, shadow = true, focus = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
};

struct Capability {
  std::string identifier;
  std::set<std::string> windows;
  std::set<std::string> commands;  // "plugin:<group>|<command>"
  bool allows(const std::string& window_label, const std::string& command) const {
    return windows.count(window_label) && commands.count(command);
  }
};

struct GeneratedContext {
  std::string product_name;
  std::string version;  // major.minor.patch[-pre][+build]
  std::string description;
  std::string package_name;
  std::string identifier;
  std::string scheme;  // the page origin's own URI scheme
  std::vector<WindowConfig> windows;
  std::string csp;
  std::vector<std::string> deep_link_schemes;
  Capability capability;
  const WindowConfig* window(const std::string& label) const;
};

// Parses the built-in configuration; throws on a malformed constant.
GeneratedContext build_generated_context();
GeneratedContext parse_generated_context(const std::string& app_json,
                                         const std::string& capability_json);

}  // namespace velmora::desktop
