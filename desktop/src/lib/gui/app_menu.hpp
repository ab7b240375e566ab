// The application menu (File, Edit, View, Window, Help) with its accelerators. The window has
// no menu bar: the page's own title bar opens this menu as a popup, and the accelerators work
// through the window's accelerator group whether the menu is open or not.
#pragma once
#include <gtk/gtk.h>

#include <string>

namespace velmora::desktop {

class DesktopApp;

class AppMenu {
 public:
  explicit AppMenu(DesktopApp& app);
  ~AppMenu();
  GtkMenu* menu() const { return GTK_MENU(menu_); }
  GtkAccelGroup* accel_group() const { return accel_; }
  // Opens the menu below the point (x, y) of `window`'s client area.
  void popup(GtkWindow* window, int x, int y);

 private:
  DesktopApp& app_;
  GtkWidget* menu_;
  GtkAccelGroup* accel_;
};

// "CmdOrCtrl+Shift+S" -> key and modifiers (Ctrl on this platform).
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods);

}  // namespace velmora::desktop
