/*
 * Builds the tray indicator and its menu, first checking that the embedded PNG icon decodes and
 * then writing its bytes under runtime_dir/icons so the indicator can find it by file name. The
 * indicator library is opened with dlopen and its four entry points are looked up once, on the
 * first build, then cached in a function-local static. Each menu item's activate handler passes
 * the item's id to both DesktopApp menu handlers. Tray::Impl holds a reference on the menu and on
 * the indicator and drops both when the Tray is destroyed, including when build returns early.
 */
#include "lib/gui/tray.hpp"

#include "lib/core/atomic_file.hpp"
#include "lib/gui/desktop_app.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <string>
#include <type_traits>

namespace velmora::desktop {

extern const unsigned char kAppIconPng[];
extern const std::size_t kAppIconPngSize;

namespace {

// The indicator library, with the menu-export libraries it pulls in, is loaded when the tray
// is built (after the window is on screen), so the program's start does not load them.
struct IndicatorLibrary {
  decltype(&app_indicator_new_with_path) new_with_path = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  std::string error;
};

// The lambda runs only once, so later calls return the same result; a failed dlopen is cached as
// an error and never retried.
const IndicatorLibrary& indicator_library() {
  static const IndicatorLibrary lib = [] {
    IndicatorLibrary l;
    // Never closed: the library registers types that must outlive every indicator.
    void* handle = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      l.error = why ? why : "cannot load the indicator library";
      return l;
    }
    // Only the first missing symbol is named in error, and build checks error before calling any
    // pointer, so a null entry is never called.
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      if (!fn && l.error.empty()) l.error = std::string("the indicator library lacks ") + name;
    };
    find(l.new_with_path, "app_indicator_new_with_path");
    find(l.set_title, "app_indicator_set_title");
    find(l.set_status, "app_indicator_set_status");
    find(l.set_menu, "app_indicator_set_menu");
    return l;
  }();
  return lib;
}

}  // namespace

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
  }
};

std::unique_ptr<Tray> Tray::build(DesktopApp& app, const std::string& tooltip,
                                  const std::filesystem::path& runtime_dir, std::string& error) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->impl_ = std::make_unique<Impl>();
  auto& impl = *tray->impl_;

  // The icon must decode, or the set-up fails with the image error.
  GInputStream* in = g_memory_input_stream_new_from_data(
      kAppIconPng, static_cast<gssize>(kAppIconPngSize), nullptr);
  GError* err = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, &err);
  g_object_unref(in);
  if (!pixbuf) {
    error = err ? err->message : "cannot decode the tray icon";
    if (err) g_error_free(err);
    return nullptr;
  }
  // The pixbuf only proves the icon decodes; the file written below holds the raw embedded bytes,
  // not a re-encoding.
  g_object_unref(pixbuf);
  // The indicator takes icons by file name; the decoded icon is written into the
  // runtime folder for it.
  std::filesystem::path icon_dir = runtime_dir / "icons";
  std::string why;
  if (!write_file_atomically(
          icon_dir / "velmora-tray.png",
          std::string_view(reinterpret_cast<const char*>(kAppIconPng), kAppIconPngSize), 0600,
          &why)) {
    error = "cannot store the tray icon: " + why;
    return nullptr;
  }

  impl.menu = gtk_menu_new();
  // gtk_menu_new returns a floating reference, and sinking it gives Impl a reference of its own
  // for ~Impl to release.
  g_object_ref_sink(impl.menu);
  struct Item {
    DesktopApp* app;
    std::string id;
  };
  // Each Item is allocated per connection and freed by the destroy notifier passed with it, so the
  // id and app pointer stay valid for as long as the handler can fire.
  auto add = [&](const char* id, const char* label) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect_data(
        item, "activate", G_CALLBACK((+[](GtkMenuItem*, gpointer data) {
          auto* i = static_cast<Item*>(data);
          // Both menu handlers see every click; each acts on its own ids.
          i->app->handle_tray_menu_event(i->id);
          i->app->handle_menu_event(i->id);
        })),
        new Item{&app, id}, +[](gpointer data, GClosure*) { delete static_cast<Item*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), item);
  };
  add("new_chat", "New Chat");
  gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), gtk_separator_menu_item_new());
  add("show_hide", "Show / Hide");
  gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), gtk_separator_menu_item_new());
  add("settings", "Settings");
  gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), gtk_separator_menu_item_new());
  add("quit", "Quit");
  gtk_widget_show_all(impl.menu);

  // The library is loaded only after the menu exists; on a load error the menu is released along
  // with tray when build returns.
  const IndicatorLibrary& lib = indicator_library();
  if (!lib.error.empty()) {
    error = "cannot create the tray icon: " + lib.error;
    return nullptr;
  }
  // icon_dir is passed as the icon search path, so the icon name velmora-tray resolves to the file
  // written above.
  impl.indicator = lib.new_with_path("main-tray", "velmora-tray",
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (!impl.indicator) {
    error = "cannot create the tray icon";
    return nullptr;
  }
  lib.set_title(impl.indicator, tooltip.c_str());
  lib.set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  lib.set_menu(impl.indicator, GTK_MENU(impl.menu));
  return tray;
}

Tray::~Tray() = default;

}  // namespace velmora::desktop
