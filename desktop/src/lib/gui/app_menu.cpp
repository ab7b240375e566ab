/*
 * Builds one popup menu with File, Edit, View, Window and Help submenus. Their accelerators sit in
 * a shared accel group, so the shortcuts work while the menu is hidden. Items forward an id to
 * both of the app's menu handlers, run a WebKit editing command, or act on the main window;
 * editing and window items do nothing without a main window. Each item keeps an English and a
 * Chinese label, and popup picks one by the page's language.
 */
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
  // A "+" separates only when something follows it, so "Ctrl++" splits into Ctrl and the key "+".
  // An unknown modifier rejects the whole accelerator.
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
  // A single character becomes its lower-case keyval, so "CmdOrCtrl+N" binds n with Control; names
  // like "F11" go through the keyval name table.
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
  // Each item owns a heap Action holding its callback, and the destroy notify deletes it when the
  // handler goes away. The unary + turns the captureless lambdas into the plain function pointers
  // GLib expects.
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

AppMenu::AppMenu(DesktopApp& app, GtkAccelGroup* accel)
    : app_(app), accel_(GTK_ACCEL_GROUP(g_object_ref(accel))) {
  // A menu without an attach widget: its items' accelerators need no widget on screen.
  menu_ = gtk_menu_new();
  // Sinks the floating reference so the unattached menu lives until the destructor.
  g_object_ref_sink(menu_);
  // Every click reaches both menu handlers, the tray's first; each acts on its own ids.
  auto item = [this](const std::string& id) {
    // The id is captured by value because the callback outlives the constructor.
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

  // Each item keeps both labels; the menu takes the page's language when it opens.
  auto entry = [this](GtkWidget* menu, const char* en, const char* zh, const char* accelerator,
                      std::function<void()> fn) {
    // Recording the item here is what lets use_language relabel it later.
    labels_.push_back({add_item(menu, accel_, en, accelerator, std::move(fn)), en, zh});
  };
  auto submenu = [this](const char* en, const char* zh, GtkWidget* menu) {
    labels_.push_back({add_submenu(menu_, en, menu), en, zh});
  };

  GtkWidget* file = gtk_menu_new();
  entry(file, "New Chat", "新对话", "CmdOrCtrl+N", item("menu_new_chat"));
  add_separator(file);
  entry(file, "Settings", "设置", "CmdOrCtrl+,", item("menu_settings"));
  add_separator(file);
  entry(file, "Quit", "退出", "CmdOrCtrl+Q", [this] { app_.request_exit(0); });
  submenu("File", "文件(_F)", file);

  GtkWidget* edit = gtk_menu_new();
  entry(edit, "Undo", "撤销", "CmdOrCtrl+Z", editing(WEBKIT_EDITING_COMMAND_UNDO));
  entry(edit, "Redo", "重做", "CmdOrCtrl+Shift+Z", editing(WEBKIT_EDITING_COMMAND_REDO));
  add_separator(edit);
  entry(edit, "Cu_t", "剪切(_T)", "CmdOrCtrl+X", editing(WEBKIT_EDITING_COMMAND_CUT));
  entry(edit, "_Copy", "复制(_C)", "CmdOrCtrl+C", editing(WEBKIT_EDITING_COMMAND_COPY));
  entry(edit, "_Paste", "粘贴(_P)", "CmdOrCtrl+V", editing(WEBKIT_EDITING_COMMAND_PASTE));
  entry(edit, "Select _All", "全选(_A)", "CmdOrCtrl+A", editing(WEBKIT_EDITING_COMMAND_SELECT_ALL));
  submenu("Edit", "编辑(_E)", edit);

  GtkWidget* view = gtk_menu_new();
  entry(view, "Toggle Sidebar", "切换侧边栏", "CmdOrCtrl+Shift+S", item("menu_toggle_sidebar"));
  add_separator(view);
  entry(view, "Reload", "重新加载", "CmdOrCtrl+R", item("menu_reload"));
  entry(view, "Developer Tools", "开发者工具", "CmdOrCtrl+Shift+I", item("menu_dev_tools"));
  submenu("View", "视图(_V)", view);

  GtkWidget* window = gtk_menu_new();
  entry(window, "_Minimize", "最小化(_M)", nullptr, window_op([](MainWindow& w) { w.minimize(); }));
  entry(window, "Ma_ximize", "最大化(_X)", nullptr, window_op([](MainWindow& w) {
          if (w.is_maximized())
            w.unmaximize();
          else
            w.maximize();
        }));
  add_separator(window);
  entry(window, "Toggle Full Screen", "切换全屏", "F11",
        window_op([](MainWindow& w) { w.toggle_fullscreen(); }));
  submenu("Window", "窗口(_W)", window);

  GtkWidget* help = gtk_menu_new();
  entry(help, "About Velmora", "关于 Velmora", nullptr, [this] {
    MainWindow* w = app_.main_window();
    gtk_show_about_dialog(w ? w->gtk_window() : nullptr, "program-name", "Velmora", nullptr);
  });
  submenu("Help", "帮助(_H)", help);
  // Shows all items once, so popup only has to position the menu.
  gtk_widget_show_all(menu_);
}

void AppMenu::use_language(bool chinese) {
  for (const Label& l : labels_) gtk_menu_item_set_label(GTK_MENU_ITEM(l.item), chinese ? l.zh : l.en);
}

void AppMenu::popup(GtkWindow* window, int x, int y, const std::string& language) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window without a GdkWindow gives the menu nothing to anchor to, so nothing is shown.
  if (!gdk) return;
  // A prefix test: "zh" and "zh-CN" pick Chinese labels; any other language picks English.
  use_language(language.rfind("zh", 0) == 0);
  GdkRectangle at{x, y, 1, 1};
  // The menu's top-left attaches to the bottom-left of the 1x1 rectangle, opening it just below
  // the point (x, y).
  gtk_menu_popup_at_rect(GTK_MENU(menu_), gdk, &at, GDK_GRAVITY_SOUTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  // Highlights the first submenu so the keyboard can drive the menu at once.
  gtk_menu_shell_select_first(GTK_MENU_SHELL(menu_), FALSE);
}

AppMenu::~AppMenu() {
  gtk_widget_destroy(menu_);
  // The two unrefs balance the ref_sink and g_object_ref taken in the constructor.
  g_object_unref(menu_);
  g_object_unref(accel_);
}

}  // namespace velmora::desktop
