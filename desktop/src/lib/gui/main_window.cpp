/*
 * Builds and runs the shell's single GTK window around a WebKit view. An isolated web context with
 * its own storage directories serves the app's files from the embedded export over the custom
 * scheme at host localhost. A user script gives the top frame a token-guarded bridge. Messages
 * from that script reach handle_message, which checks the page origin and the token before
 * forwarding to CommandBridge; replies come back asynchronously and are dropped once the window is
 * gone, through the shared alive flag. Events go to the page through emit, which evaluates a
 * script calling _dispatch for each registered listener id. GTK signals feed the resize, maximize
 * and close callbacks set by DesktopApp.
 */
#include "lib/gui/main_window.hpp"

#include "lib/core/logger.hpp"
#include "lib/core/secure_random.hpp"
#include "lib/gui/bridge_script.hpp"

#include <libsoup/soup.h>

namespace velmora::desktop {

// The PNG bytes and their length are defined in another translation unit and decoded by
// set_app_icon.
extern const unsigned char kAppIconPng[];
extern const std::size_t kAppIconPngSize;

namespace {

std::string js_string(JSCValue* v) {
  // Null and non-string values give an empty string, so a missing token fails the comparison with
  // token_.
  if (!v || !jsc_value_is_string(v)) return {};
  char* s = jsc_value_to_string(v);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

}  // namespace

MainWindow::MainWindow(const GeneratedContext& context, const WindowConfig& config,
                       const EmbeddedExport& web_export, CommandBridge& bridge,
                       EventListeners& listeners, const WebStorage& storage,
                       const std::optional<WindowState>& saved, Rgb background,
                       GtkAccelGroup* accel)
    : context_(context),
      export_(web_export),
      bridge_(bridge),
      listeners_(listeners),
      label_(config.label),
      origin_(context.scheme + "://localhost"),
      token_(random_hex(24)) {
  // Web storage persists across restarts in the shell's own data folder.
  GObjectPtr<WebKitWebsiteDataManager> data(
      webkit_website_data_manager_new("base-data-directory", storage.data_dir.c_str(),
                                      "base-cache-directory", storage.cache_dir.c_str(), nullptr));
  // The web context is built on a data manager rooted in the shell's storage directories, kept
  // apart from WebKit's default locations.
  web_context_ =
      GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
  // No destroy notify is passed: the handler's data is this window, which owns web_context_.
  webkit_web_context_register_uri_scheme(web_context_.get(), context.scheme.c_str(),
                                         &MainWindow::on_scheme_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_.get());
  // Registering the scheme as CORS-enabled lets pages loaded from it fetch from their own origin.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, context.scheme.c_str());

  content_manager_ = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
  std::string allow = origin_ + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_manager_.get(), script);
  webkit_user_script_unref(script);
  // The reply variant makes postMessage return a promise, which handle_message settles. The
  // background handler registered below is fire-and-forget.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(),
                                                                         "velmora", nullptr);
  g_signal_connect(content_manager_.get(), "script-message-with-reply-received::velmora",
                   G_CALLBACK(&MainWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_manager_.get(),
                                                              "velmoraBackground");
  g_signal_connect(content_manager_.get(), "script-message-received::velmoraBackground",
                   G_CALLBACK((+[](WebKitUserContentManager*, WebKitJavascriptResult* r,
                                   gpointer self) {
                     static_cast<MainWindow*>(self)->handle_background_message(
                         webkit_javascript_result_get_js_value(r));
                   })),
                   this);

  webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                          "user-content-manager", content_manager_.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(webview_);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page's console goes to standard output when the shell logs at debug level.
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, log::enabled(log::Level::Debug, log::kLib));

  // Links that ask for a new window go to the system's handler instead.
  g_signal_connect(webview_, "decide-policy",
                   G_CALLBACK((+[](WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType t, gpointer) -> gboolean {
                     // Only new-window requests are handled here; returning FALSE leaves every
                     // other decision to WebKit's default.
                     if (t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
                     auto* nav = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     const char* uri =
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
                     // An allowed URL opens in the system's default handler. The request is
                     // ignored either way, so no second web view is ever created.
                     if (uri && external_url_allowed(uri))
                       g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
                     webkit_policy_decision_ignore(d);
                     return TRUE;
                   })),
                   nullptr);
  g_signal_connect(webview_, "load-changed",
                   G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     auto* w = static_cast<MainWindow*>(self);
                     // The next document starts on the page's latest colour; changing it under
                     // a shown page would repaint it for nothing.
                     if (e == WEBKIT_LOAD_STARTED && w->painted_ != w->background_)
                       w->paint_background();
                     // A new document has none of the old page's listeners.
                     if (e == WEBKIT_LOAD_COMMITTED) w->listeners_.clear();
                   })),
                   this);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(webview_);
  g_signal_connect(inspector, "closed", G_CALLBACK((+[](WebKitWebInspector*, gpointer self) {
                     // Keeps devtools_open_ in step when the user closes the inspector directly,
                     // so the next toggle opens it.
                     static_cast<MainWindow*>(self)->devtools_open_ = false;
                   })),
                   this);

  // The window's class hint (instance "velmora-desktop", class the product name) comes from
  // the program's name and class, which GTK reads when the window is created.
  g_set_prgname("velmora-desktop");
  gdk_set_program_class(context.product_name.c_str());
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Turns GTK's floating reference into an owned one; the destructor destroys the window and then
  // drops that reference.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_deletable(window_, config.closable);
  gtk_window_set_focus_on_map(window_, config.focus);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

  // The saved state, when present, supplies size, position, visibility and decoration within the
  // config's minimum sizes and flags.
  WindowPlacement place = restore_placement({config.width, config.height, config.min_width,
                                             config.min_height, config.visible, config.decorations},
                                            saved, kShellStateFlags);
  gtk_window_set_default_size(window_, place.width, place.height);
  // The placement's decoration setting replaces the one applied from the config above.
  gtk_window_set_decorated(window_, place.decorated);
  if (place.position)
    gtk_window_move(window_, place.position->first, place.position->second);
  else if (config.center)
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  // The page's title bar is the only chrome; the menu opens from it, its accelerators stay here.
  if (accel) gtk_window_add_accel_group(window_, accel);
  window_css_ = GObjectPtr<GtkCssProvider>(gtk_css_provider_new());
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(window_css_.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The window's own colour shows only before the webview's first frame: set once, from the
  // colour kept by the last run; later changes go to the webview alone.
  std::string css = "window { background-color: " + to_hex(background) + "; }";
  gtk_css_provider_load_from_data(window_css_.get(), css.c_str(), -1, nullptr);
  background_ = background;
  // paint_background also records painted_, which the load-started handler compares with
  // background_.
  paint_background();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(webview_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  // Only the box and the web view are shown here; the window itself waits for show().
  gtk_widget_show_all(box);

  g_signal_connect(window_, "delete-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<MainWindow*>(self);
                     if (w->on_close_requested) w->on_close_requested();
                     return TRUE;  // the window is never destroyed by a close request
                   })),
                   this);
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventConfigure* e, gpointer self) -> gboolean {
                     auto* w = static_cast<MainWindow*>(self);
                     // configure-event also fires for moves alone; only a change in size calls
                     // on_resized.
                     if (e->width != w->last_width_ || e->height != w->last_height_) {
                       w->last_width_ = e->width;
                       w->last_height_ = e->height;
                       if (w->on_resized) w->on_resized();
                     }
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     auto* w = static_cast<MainWindow*>(self);
                     // Tracked here so that toggle_fullscreen and current_state read the real
                     // state.
                     w->fullscreen_ = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                     bool max = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                     if (max != w->last_maximized_) {
                       w->last_maximized_ = max;
                       if (w->on_resized) w->on_resized();
                     }
                     return FALSE;
                   })),
                   this);
  // Loading the page starts WebKit's processes, which takes the main thread for a while: a
  // window that is shown now is mapped first. A hidden one loads as soon as the loop runs.
  if (place.visible) {
    show();
  } else {
    // The idle can run after show() has already loaded the page, hence the start_page_requested_
    // check.
    start_page_source_ = g_idle_add(
        +[](gpointer self) -> gboolean {
          auto* w = static_cast<MainWindow*>(self);
          w->start_page_source_ = 0;
          if (!w->start_page_requested_) w->load_start_page();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

MainWindow::~MainWindow() {
  *alive_ = false;
  // The pending idle carries this pointer, so it must not fire after destruction.
  if (start_page_source_) g_source_remove(start_page_source_);
  if (window_) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
}

std::string MainWindow::start_url() const {
  const WindowConfig* c = context_.window(label_);
  // Falls back to "index.html" when the config has no window under this label.
  return origin_ + "/" + (c ? c->url : std::string("index.html"));
}

void MainWindow::set_app_icon() {
  GInputStream* in = g_memory_input_stream_new_from_data(
      kAppIconPng, static_cast<gssize>(kAppIconPngSize), nullptr);
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  if (!icon) return;
  // The sizes that window lists and task bars show: the full-size picture alone would be an
  // X property of several megabytes.
  GList* icons = nullptr;
  // Scaled copies at five sizes; a size that fails to scale is skipped.
  for (int size : {16, 32, 48, 64, 128})
    if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR))
      icons = g_list_append(icons, scaled);
  gtk_window_set_icon_list(window_, icons);
  // Drops this function's references to the scaled copies after handing the list to GTK.
  g_list_free_full(icons, g_object_unref);
  g_object_unref(icon);
}

void MainWindow::load_start_page() {
  start_page_requested_ = true;
  webkit_web_view_load_uri(webview_, start_url().c_str());
}

void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<MainWindow*>(self)->serve(request);
}

void MainWindow::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
  // Requests are answered only for host localhost; any other host, or an unparsable URI, finishes
  // with a not-found error.
  if (!parsed || !host || std::string(host) != "localhost") {
    if (parsed) g_uri_unref(parsed);
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // ENCODED parsing keeps percent escapes in the path, so export_.serve receives the path as the
  // page requested it.
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  ServedAsset asset;
  try {
    asset = export_.serve(path);
  } catch (const std::exception& ex) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, ex.what());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The bytes are copied into GBytes, so the stream stays valid after `asset` goes out of scope.
  GBytes* bytes = g_bytes_new(asset.bytes.data(), asset.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
  // A Content-Security-Policy header is added only when the asset carries a policy.
  if (asset.policy)
    soup_message_headers_append(headers, "Content-Security-Policy", asset.policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These local references are released after the request has its response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<MainWindow*>(self)->handle_message(value, reply);
  // Returning TRUE tells WebKit the reply will come from this handler, possibly later.
  return TRUE;
}

bool MainWindow::own_page() const {
  const char* page = webkit_web_view_get_uri(webview_);
  return page && std::string(page).rfind(origin_ + "/", 0) == 0;
}

void MainWindow::paint_background() {
  painted_ = background_;
  GdkRGBA rgba{background_.r / 255.0, background_.g / 255.0, background_.b / 255.0, 1.0};
  webkit_web_view_set_background_color(webview_, &rgba);
}

void MainWindow::handle_background_message(JSCValue* value) {
  // The message is ignored unless it comes from the own origin, is an object and carries the
  // window's token.
  if (!own_page() || !jsc_value_is_object(value)) return;
  JSCValue* t = jsc_value_object_get_property(value, "token");
  std::string token = js_string(t);
  g_object_unref(t);
  if (token != token_) return;
  JSCValue* c = jsc_value_object_get_property(value, "color");
  std::optional<Rgb> color = parse_css_color(js_string(c));
  g_object_unref(c);
  // An unparsable or unchanged colour does nothing. A new colour updates background_ but is
  // painted only at the next load start.
  if (!color || *color == background_) return;
  background_ = *color;
  if (on_page_background) on_page_background(*color);
}

void MainWindow::show_app_menu(int x, int y, const std::string& language) {
  if (on_app_menu_requested) on_app_menu_requested(x, y, language);
}

void MainWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  // The answer holds its own reference to the JavaScript context so it can build the reply after
  // this method returns. It releases the reply reference taken just below.
  auto answer = [reply, js = GObjectPtr<JSCContext>::ref(js)](bool ok, const nlohmann::json& v) {
    nlohmann::json r = {{"ok", ok}, {"value", v}};
    std::string text = r.dump();
    JSCValue* out = jsc_value_new_from_json(js.get(), text.c_str());
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
    webkit_script_message_reply_unref(reply);
  };
  // Taken because the bridge may answer asynchronously, after this call has returned.
  webkit_script_message_reply_ref(reply);
  // Only the shell's own top-frame script knows the token; frames and other origins do not.
  std::string token;
  if (jsc_value_is_object(value)) {
    JSCValue* t = jsc_value_object_get_property(value, "token");
    token = js_string(t);
    g_object_unref(t);
  }
  // Every rejection still answers, so the page's promise settles with an error instead of hanging.
  if (!own_page() || token != token_) {
    answer(false, "the bridge is not available here");
    return;
  }
  JSCValue* cmd_v = jsc_value_object_get_property(value, "cmd");
  std::string cmd = js_string(cmd_v);
  g_object_unref(cmd_v);
  JSCValue* args_v = jsc_value_object_get_property(value, "args");
  // args round-trips through JSON text. Parsing without exceptions marks bad input as discarded,
  // and both that and null become an empty object.
  char* args_json = jsc_value_to_json(args_v, 0);
  g_object_unref(args_v);
  nlohmann::json args =
      args_json ? nlohmann::json::parse(args_json, nullptr, false) : nlohmann::json::object();
  g_free(args_json);
  if (args.is_discarded() || args.is_null()) args = nlohmann::json::object();
  log::debug(log::kLib, "bridge call {}", cmd);
  // The callback holds the flag, not the window, so a late reply after destruction is dropped.
  auto alive = alive_;
  bridge_.invoke(cmd, args, this, [answer, alive](bool ok, nlohmann::json v) {
    if (*alive) answer(ok, v);
  });
}

void MainWindow::emit(const std::string& event, const nlohmann::json& payload) {
  auto ids = listeners_.handlers(event);
  if (ids.empty()) return;
  // The generated script is, for example, with ids 3 and 5, event "navigate" and payload "/c/new":
  // (function(b){if(!b)return;b._dispatch(3,"navigate","/c/new");b._dispatch(5,"navigate","/c/new");})(window.__VELMORA_INTERNALS__).
  // dump() quotes and escapes the event name.
  std::string script = "(function(b){if(!b)return;";
  for (auto id : ids)
    script += "b._dispatch(" + std::to_string(id) + "," + nlohmann::json(event).dump() + "," +
              payload.dump() + ");";
  script += "})(window.__VELMORA_INTERNALS__)";
  webkit_web_view_evaluate_javascript(webview_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void MainWindow::evaluate(const std::string& script, std::function<void(bool, std::string)> done) {
  // The callback moves to the heap for the C callback, which takes ownership and frees it after
  // its single call.
  auto* holder = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      webview_, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> cb(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          std::string msg = err ? err->message : "evaluation failed";
          if (err) g_error_free(err);
          (*cb)(false, msg);
          return;
        }
        // An undefined result is reported as the JSON text "null"; other values are serialised
        // with jsc_value_to_json.
        std::string json = "null";
        if (!jsc_value_is_undefined(v)) {
          char* j = jsc_value_to_json(v, 0);
          if (j) json = j;
          g_free(j);
        }
        g_object_unref(v);
        (*cb)(true, json);
      },
      holder);
}

void MainWindow::reload() {
  // Reloads through the page's own script, so the current document's URL is reloaded rather than
  // the start URL.
  webkit_web_view_evaluate_javascript(webview_, "window.location.reload()", -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void MainWindow::toggle_devtools() {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(webview_);
  // The flag decides between close and show; the inspector's "closed" handler resets it when the
  // user closes it directly.
  if (devtools_open_) {
    webkit_web_inspector_close(inspector);
    devtools_open_ = false;
  } else {
    webkit_web_inspector_show(inspector);
    devtools_open_ = true;
  }
}

WindowState MainWindow::current_state() const {
  WindowState s;
  gtk_window_get_size(window_, &s.width, &s.height);
  gtk_window_get_position(window_, &s.x, &s.y);
  s.maximized = gtk_window_is_maximized(window_);
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  s.decorated = gtk_window_get_decorated(window_);
  s.fullscreen = fullscreen_;
  return s;
}

void MainWindow::minimize() {
  gtk_window_iconify(window_);
}
void MainWindow::maximize() {
  gtk_window_maximize(window_);
}
void MainWindow::unmaximize() {
  gtk_window_unmaximize(window_);
}
bool MainWindow::is_maximized() {
  return gtk_window_is_maximized(window_);
}
bool MainWindow::is_minimized() {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
  // Before the window is realised there is no GdkWindow, so it counts as not minimized.
  return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
}
bool MainWindow::is_visible() {
  return gtk_widget_get_visible(GTK_WIDGET(window_));
}
void MainWindow::request_close() {
  if (on_close_requested) on_close_requested();
}
void MainWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
}
void MainWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  // Only the first show loads the start page; later shows just map the window.
  if (start_page_requested_) return;
  // The map request goes out before the page load starts.
  gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window_)));
  load_start_page();
}
void MainWindow::set_focus() {
  gtk_window_present(window_);
}
void MainWindow::unminimize() {
  gtk_window_deiconify(window_);
}
void MainWindow::toggle_fullscreen() {
  if (fullscreen_)
    gtk_window_unfullscreen(window_);
  else
    gtk_window_fullscreen(window_);
}

void MainWindow::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 with the pointer's current screen position, and the current event time, start a move
  // drag handled by the window manager.
  gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
}

}  // namespace velmora::desktop
