// The application menu bar (File, Edit, View, Window, Help) with its accelerators.
#pragma once
#include <gtk/gtk.h>

#include <string>

namespace velmora::desktop {

class DesktopApp;

class AppMenu {
 public:
  explicit AppMenu(DesktopApp& app);
  ~AppMenu();
  GtkWidget* menu_bar() const { return bar_; }
  GtkAccelGroup* accel_group() const { return accel_; }

 private:
  DesktopApp& app_;
  GtkWidget* bar_;
  GtkAccelGroup* accel_;
};

// "CmdOrCtrl+Shift+S" -> key and modifiers (Ctrl on this platform).
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods);

}  // namespace velmora::desktop
