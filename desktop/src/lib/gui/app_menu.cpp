#include "lib/gui/app_menu.hpp"

#include "lib/gui/desktop_app.hpp"
#include "lib/gui/main_window.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <vector>

namespace velmora::desktop {

bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  mods = static_cast<GdkModifierType>(0);
  std::string rest = text;
  std::size_t plus;
  while ((plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size()) {
    std::string m = rest.substr(0, plus);
    rest = rest.substr(plus + 1);
    if (m == "CmdOrCtrl" || m == "Ctrl" || m == "Control" || m == "CommandOrControl")
      mods = static_cast<GdkModifierType>(mods | GDK_CONTROL_MASK);
    else if (m == "Shift")
      mods = static_cast<GdkModifierType>(mods | GDK_SHIFT_MASK);
    else if (m == "Alt")
      mods = static_cast<GdkModifierType>(mods | GDK_MOD1_MASK);
    else
      return false;
  }
  if (rest == ",")
    key = GDK_KEY_comma;
  else if (rest.size() == 1)
    key = gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<guint32>(rest[0])));
  else
    key = gdk_keyval_from_name(rest.c_str());
  return key != 0 && key != GDK_KEY_VoidSymbol;
}

namespace {

struct Action {
  std::function<void()> fn;
};

GtkWidget* add_item(GtkWidget* menu, GtkAccelGroup* accel, const char* label,
                    const char* accelerator, std::function<void()> fn) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  if (accelerator) {
    guint key;
    GdkModifierType mods;
    if (parse_accelerator(accelerator, key, mods))
      gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  g_signal_connect_data(
      item, "activate",
      G_CALLBACK((+[](GtkMenuItem*, gpointer data) { static_cast<Action*>(data)->fn(); })),
      new Action{std::move(fn)},
      +[](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void add_separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

GtkWidget* add_submenu(GtkWidget* top, const char* label, GtkWidget* menu) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(top), item);
  return item;
}

}  // namespace

AppMenu::AppMenu(DesktopApp& app) : app_(app) {
  accel_ = gtk_accel_group_new();
  // A menu without an attach widget: its items' accelerators need no widget on screen.
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  // Every click reaches both menu handlers, the tray's first; each acts on its own ids.
  auto item = [this](const std::string& id) {
    return [this, id] {
      app_.handle_tray_menu_event(id);
      app_.handle_menu_event(id);
    };
  };
  auto editing = [this](const char* command) {
    return [this, command] {
      if (MainWindow* w = app_.main_window())
        webkit_web_view_execute_editing_command(w->webview(), command);
    };
  };
  auto window_op = [this](void (*op)(MainWindow&)) {
    return [this, op] {
      if (MainWindow* w = app_.main_window()) op(*w);
    };
  };

  GtkWidget* file = gtk_menu_new();
  add_item(file, accel_, "New Chat", "CmdOrCtrl+N", item("menu_new_chat"));
  add_separator(file);
  add_item(file, accel_, "Settings", "CmdOrCtrl+,", item("menu_settings"));
  add_separator(file);
  add_item(file, accel_, "Quit", "CmdOrCtrl+Q", [this] { app_.request_exit(0); });
  add_submenu(menu_, "File", file);

  GtkWidget* edit = gtk_menu_new();
  add_item(edit, accel_, "Undo", "CmdOrCtrl+Z", editing(WEBKIT_EDITING_COMMAND_UNDO));
  add_item(edit, accel_, "Redo", "CmdOrCtrl+Shift+Z", editing(WEBKIT_EDITING_COMMAND_REDO));
  add_separator(edit);
  add_item(edit, accel_, "Cu_t", "CmdOrCtrl+X", editing(WEBKIT_EDITING_COMMAND_CUT));
  add_item(edit, accel_, "_Copy", "CmdOrCtrl+C", editing(WEBKIT_EDITING_COMMAND_COPY));
  add_item(edit, accel_, "_Paste", "CmdOrCtrl+V", editing(WEBKIT_EDITING_COMMAND_PASTE));
  add_item(edit, accel_, "Select _All", "CmdOrCtrl+A", editing(WEBKIT_EDITING_COMMAND_SELECT_ALL));
  add_submenu(menu_, "Edit", edit);

  GtkWidget* view = gtk_menu_new();
  add_item(view, accel_, "Toggle Sidebar", "CmdOrCtrl+Shift+S", item("menu_toggle_sidebar"));
  add_separator(view);
  add_item(view, accel_, "Reload", "CmdOrCtrl+R", item("menu_reload"));
  add_item(view, accel_, "Developer Tools", "CmdOrCtrl+Shift+I", item("menu_dev_tools"));
  add_submenu(menu_, "View", view);

  GtkWidget* window = gtk_menu_new();
  add_item(window, accel_, "_Minimize", nullptr, window_op([](MainWindow& w) { w.minimize(); }));
  add_item(window, accel_, "Ma_ximize", nullptr, window_op([](MainWindow& w) {
             if (w.is_maximized())
               w.unmaximize();
             else
               w.maximize();
           }));
  add_separator(window);
  add_item(window, accel_, "Toggle Full Screen", "F11",
           window_op([](MainWindow& w) { w.toggle_fullscreen(); }));
  add_submenu(menu_, "Window", window);

  GtkWidget* help = gtk_menu_new();
  add_item(help, accel_, "About Velmora", nullptr, [this] {
    MainWindow* w = app_.main_window();
    gtk_show_about_dialog(w ? w->gtk_window() : nullptr, "program-name", "Velmora", nullptr);
  });
  add_submenu(menu_, "Help", help);
  gtk_widget_show_all(menu_);
}

void AppMenu::popup(GtkWindow* window, int x, int y) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return;
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu_), gdk, &at, GDK_GRAVITY_SOUTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  gtk_menu_shell_select_first(GTK_MENU_SHELL(menu_), FALSE);
}

AppMenu::~AppMenu() {
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
  g_object_unref(accel_);
}

}  // namespace velmora::desktop
