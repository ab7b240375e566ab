// The main window: an undecorated GtkWindow around the WebKitWebView that shows the
// embedded export under the app's own scheme, with the command bridge.
#pragma once
#include "commands/commands.hpp"
#include "lib/core/app_config.hpp"
#include "lib/core/embedded_export.hpp"
#include "lib/core/page_background.hpp"
#include "lib/core/window_state.hpp"
#include "lib/gui/gobject_ptr.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace velmora::desktop {

struct WebStorage {
  std::filesystem::path data_dir;  // persistent web storage (local storage, IndexedDB, cookies)
  std::filesystem::path cache_dir;
};

class MainWindow : public WindowOps {
 public:
  MainWindow(const GeneratedContext& context, const WindowConfig& config,
             const EmbeddedExport& web_export, CommandBridge& bridge, EventListeners& listeners,
             const WebStorage& storage, const std::optional<WindowState>& saved,
             Rgb background, GtkAccelGroup* accel);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* webview() const { return webview_; }
  std::string start_url() const;
  void load_start_page();
  // The application's icon for the window manager (set-up gives it after the first map).
  void set_app_icon();

  // Broadcast to the page's listeners of `event`; dropped when nobody listens.
  void emit(const std::string& event, const nlohmann::json& payload);
  // Runs a script in the page; `done` gets the JSON of its value, or an error text.
  void evaluate(const std::string& script,
                std::function<void(bool ok, std::string json_or_error)> done);
  void reload();
  void toggle_devtools();
  bool devtools_open() const { return devtools_open_; }
  WindowState current_state() const;
  void unminimize();
  void toggle_fullscreen();

  // The page's latest background; the webview paints it where a document has not drawn yet
  // (the first frames of each load).
  Rgb background() const { return background_; }

  // Window events wired by the set-up step.
  std::function<void()> on_close_requested;
  std::function<void()> on_resized;
  std::function<void(Rgb)> on_page_background;          // the page reported a new colour
  std::function<void(int x, int y, const std::string& language)> on_app_menu_requested;  // window coordinates

  // WindowOps
  std::string label() const override { return label_; }
  void minimize() override;
  void maximize() override;
  void unmaximize() override;
  bool is_maximized() override;
  bool is_minimized() override;
  bool is_visible() override;
  void request_close() override;
  void hide() override;
  void show() override;
  void set_focus() override;
  void start_dragging() override;
  void show_app_menu(int x, int y, const std::string& language) override;

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_background_message(JSCValue* value);
  bool own_page() const;
  void paint_background();

  const GeneratedContext& context_;
  const EmbeddedExport& export_;
  CommandBridge& bridge_;
  EventListeners& listeners_;
  std::string label_;
  std::string origin_;  // "<scheme>://localhost"
  std::string token_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  GtkWindow* window_ = nullptr;  // owned by GTK until destroyed
  WebKitWebView* webview_ = nullptr;
  GObjectPtr<GtkCssProvider> window_css_;
  Rgb background_;
  Rgb painted_;  // what the webview has been given
  bool start_page_requested_ = false;
  guint start_page_source_ = 0;
  bool devtools_open_ = false;
  bool fullscreen_ = false;
  bool last_maximized_ = false;
  int last_width_ = 0, last_height_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::desktop
