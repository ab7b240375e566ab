// The application menu (File, Edit, View, Window, Help) with its accelerators. The window has
// no menu bar: the page's own title bar opens this menu as a popup, and the accelerators work
// through the window's accelerator group whether the menu is open or not.
#pragma once
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace velmora::desktop {

class DesktopApp;

class AppMenu {
 public:
  // The items' accelerators go into `accel`, which the window may already use.
  AppMenu(DesktopApp& app, GtkAccelGroup* accel);
  ~AppMenu();
  GtkMenu* menu() const { return GTK_MENU(menu_); }
  GtkAccelGroup* accel_group() const { return accel_; }
  // Opens the menu below the point (x, y) of `window`'s client area, labelled in `language`
  // ("zh": Chinese; anything else: English).
  void popup(GtkWindow* window, int x, int y, const std::string& language = "");

 private:
  struct Label {
    GtkWidget* item;
    const char* en;
    const char* zh;
  };
  void use_language(bool chinese);

  DesktopApp& app_;
  GtkWidget* menu_;
  GtkAccelGroup* accel_;
  std::vector<Label> labels_;
};

// "CmdOrCtrl+Shift+S" -> key and modifiers (Ctrl on this platform).
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods);

}  // namespace velmora::desktop
