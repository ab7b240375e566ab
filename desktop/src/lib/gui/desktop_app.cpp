/*
 * Runs the shell's life cycle around DesktopApp::Impl, which holds the generated context,
 * supervisor, command bridge, window, menu and tray, and which serves as the event sink and
 * desktop services for the backend and commands. run_desktop builds the context on a large-stack
 * thread, constructs the app, hands the launch to a running instance or claims its socket, and
 * starts the backend before GTK is initialised; then it calls setup, hooks termination signals and
 * runs. Work from other threads reaches the main loop through post_to_main_loop, guarded by a
 * shared `alive` flag that the destructor clears. Exit runs finish once: the window state is
 * saved, the backend is stopped, the window is destroyed, and the app waits up to five seconds for
 * child processes to release the web storage files.
 */
#include "lib/gui/desktop_app.hpp"

#include "commands/commands.hpp"
#include "lib/core/deep_link.hpp"
#include "lib/core/embedded_export.hpp"
#include "lib/core/logger.hpp"
#include "lib/core/page_background.hpp"
#include "lib/core/single_instance.hpp"
#include "lib/core/window_state.hpp"
#include "lib/gui/app_menu.hpp"
#include "lib/gui/gobject_ptr.hpp"
#include "lib/gui/main_window.hpp"
#include "lib/gui/tray.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace velmora::desktop {
namespace fs = std::filesystem;

namespace {

// Runs `fn` on the main loop; dropped when `alive` is false by then.
void post_to_main_loop(std::shared_ptr<bool> alive, std::function<void()> fn) {
  // One heap object carries both the flag and the callback, so it lives until GLib's destroy
  // notify deletes it, whether or not the idle callback ran.
  struct Job {
    std::shared_ptr<bool> alive;
    std::function<void()> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        // The flag is read on the main thread, and the destructor clears it on the main thread
        // before Impl is freed, so a job still queued then does nothing instead of touching freed
        // members.
        if (*j->alive) j->fn();
        // One-shot source; GLib then calls the destroy notify, which frees the Job.
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(alive), std::move(fn)},
      +[](gpointer data) { delete static_cast<Job*>(data); });
}

// Whether a process started by this program (WebKit's network and storage process among them,
// also when the sandbox puts it a level further down) still has a file under one of `dirs` open.
bool a_child_holds_files_in(const std::vector<fs::path>& dirs) {
  // The trailing slash makes the prefix test stop at a directory boundary, so a storage dir
  // ".../webview" does not match the file ".../webview-cache/x".
  std::vector<std::string> prefixes;
  for (const auto& d : dirs) prefixes.push_back(d.string() + "/");
  // A breadth-first walk over descendants: each child found is appended and visited later by the
  // same loop, which is how a sandboxed process one level further down is reached. The loop
  // indexes the vector because push_back can reallocate it.
  std::vector<std::string> parents{"/proc/self"};
  for (std::size_t next = 0; next < parents.size(); ++next) {
    std::error_code ec;
    // Each thread has its own children file listing the processes it started. A /proc entry that
    // is already gone sets ec and yields an empty range rather than throwing.
    for (const auto& task : fs::directory_iterator(parents[next] + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      pid_t pid;
      // The file holds space-separated PIDs, for example "4312 4320", read one at a time until the
      // end of the file.
      while (children >> pid) {
        const std::string proc = "/proc/" + std::to_string(pid);
        parents.push_back(proc);
        std::error_code fd_ec;
        for (const auto& fd : fs::directory_iterator(proc + "/fd", fd_ec)) {
          std::error_code link_ec;
          // A link that cannot be read, for instance a descriptor closed meanwhile, gives an empty
          // path, which matches no prefix.
          std::string target = fs::read_symlink(fd.path(), link_ec).string();
          for (const auto& prefix : prefixes)
            if (target.rfind(prefix, 0) == 0) return true;
        }
      }
    }
  }
  // Reached when no descendant has a matching descriptor, including when there are no descendants
  // at all.
  return false;
}

}  // namespace

// Impl is both the EventSink the supervisor reports through and the DesktopServices the commands
// use. The DesktopApp destructor resets the supervisor, tray, window and menu itself, in that
// order, before the members are destroyed.
struct DesktopApp::Impl : EventSink, DesktopServices {
  GeneratedContext context;
  DesktopOptions options;
  // Shared with every job queued by post_to_main_loop and with the bridge's services proxy;
  // ~DesktopApp sets it false.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  EmbeddedExport web_export;
  // Shared pointers, because CommandBridge receives and keeps these too, alongside the window that
  // reads them.
  std::shared_ptr<PendingNavigationState> pending = std::make_shared<PendingNavigationState>();
  std::shared_ptr<EventListeners> listeners = std::make_shared<EventListeners>();
  std::shared_ptr<Supervisor> supervisor;
  std::unique_ptr<CommandBridge> bridge;
  std::unique_ptr<SingleInstance> single_instance;
  // GLib source id of the watch on the single-instance socket; 0 when there is none, and removed
  // in the destructor.
  guint single_instance_source = 0;
  GObjectPtr<GtkAccelGroup> accel;
  std::unique_ptr<AppMenu> menu;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<MainWindow> window;
  // The menu, the tray and the window icon come after the first map, so they do not delay it.
  bool menu_and_tray_built = false;
  // The signal handler id and the idle source id are nonzero only while pending. Each is zeroed
  // when it fires or is cancelled, so the teardown paths remove only what is still live.
  gulong map_handler = 0;
  guint menu_and_tray_source = 0;
  fs::path window_state_file;
  std::vector<fs::path> web_storage_dirs;  // data and cache
  int exit_code = 0;
  // Makes start_backend idempotent, since both run_desktop and setup call it.
  bool backend_started = false;
  // Lets run skip gtk_main when request_exit came before the loop was entered.
  bool exit_requested = false;
  // finish runs from both run and the destructor; this makes the second call a no-op.
  bool finished = false;
  DesktopApp* owner = nullptr;

  // web_export reads context.csp from the member, which works only because context is declared,
  // and so initialised, before web_export.
  Impl(GeneratedContext c, DesktopOptions o)
      : context(std::move(c)), options(std::move(o)), web_export(embedded_export(), context.csp) {}

  // EventSink (any thread)
  void emit(const std::string& event, const nlohmann::json& payload) override {
    // Callable from any thread: event and payload are copied into the job, and the window is
    // checked on the main thread because it may be gone by then.
    post_to_main_loop(alive, [this, event, payload] {
      if (window) window->emit(event, payload);
    });
  }
  void show_main_window() override {
    post_to_main_loop(alive, [this] {
      if (window) window->show();
    });
  }

  // DesktopServices (main thread unless said otherwise)
  std::optional<std::string> open_uri(const std::string& uri) override {
    GError* err = nullptr;
    // Success gives nullopt; a failure gives GLib's message, or a fixed text when no error was
    // set.
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return std::nullopt;
    std::string msg = err ? err->message : "failed to open";
    if (err) g_error_free(err);
    return msg;
  }
  void save_dialog(const std::string& default_name, const std::string& filter_name,
                   const std::string& extension, std::function<void(SaveChoice)> done) override {
    // A native save chooser with no title and default button labels, parented to the main window
    // when it exists.
    GtkFileChooserNative* dlg =
        gtk_file_chooser_native_new(nullptr, window ? window->gtk_window() : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dlg), default_name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dlg), TRUE);
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter_name.c_str());
    gtk_file_filter_add_pattern(f, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), f);
    // `done` moves to the heap because the signal takes a plain function pointer. The response
    // handler adopts it with unique_ptr and frees it after the single response.
    auto* cb = new std::function<void(SaveChoice)>(std::move(done));
    g_signal_connect(dlg, "response",
                     G_CALLBACK((+[](GtkNativeDialog* d, int response, gpointer data) {
                       std::unique_ptr<std::function<void(SaveChoice)>> cb(
                           static_cast<std::function<void(SaveChoice)>*>(data));
                       SaveChoice choice;
                       // Cancel and close leave `choice` default-constructed. An accepted location
                       // with no local path, such as a non-file URI, yields NotAPath.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
                         char* path = file ? g_file_get_path(file) : nullptr;
                         if (path) {
                           choice = {SaveChoice::Chosen, path, {}};
                           g_free(path);
                         } else {
                           choice = {SaveChoice::NotAPath, {}, {}};
                         }
                         if (file) g_object_unref(file);
                       }
                       (*cb)(choice);
                       // Drops the reference returned by gtk_file_chooser_native_new, ending the
                       // dialog once it has answered.
                       g_object_unref(d);
                     })),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  }
  void open_dialog(bool multiple, bool directory, const std::string& title,
                   std::function<void(nlohmann::json)> done) override {
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), window ? window->gtk_window() : nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    // Multiple selection applies only to file mode; a folder dialog returns a single path.
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple && !directory);
    struct Ctx {
      std::function<void(nlohmann::json)> done;
      bool multiple;
    };
    auto* ctx = new Ctx{std::move(done), multiple && !directory};
    g_signal_connect(dlg, "response",
                     G_CALLBACK((+[](GtkNativeDialog* d, int response, gpointer data) {
                       std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
                       // The result is null on cancel. An accepted dialog gives an array in
                       // multiple mode, otherwise the first path as a string, or null when no
                       // chosen file had a local path.
                       nlohmann::json result = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         nlohmann::json paths = nlohmann::json::array();
                         GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                         for (GSList* it = files; it; it = it->next) {
                           char* p = g_file_get_path(G_FILE(it->data));
                           if (p) paths.push_back(p);
                           g_free(p);
                         }
                         g_slist_free_full(files, g_object_unref);
                         if (ctx->multiple)
                           result = paths;
                         else if (!paths.empty())
                           result = paths[0];
                       }
                       ctx->done(result);
                       g_object_unref(d);
                     })),
                     ctx);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  }
  void post_to_main(std::function<void()> fn) override { post_to_main_loop(alive, std::move(fn)); }
  // Goes through request_exit, so the exit code is recorded and the main loop quits.
  void exit_app(int code) override { owner->request_exit(code); }
};

DesktopApp::DesktopApp(GeneratedContext context, DesktopOptions options)
    : impl_(std::make_unique<Impl>(std::move(context), std::move(options))) {
  impl_->owner = this;
  SupervisorConfig cfg;
  cfg.app_id = impl_->context.identifier;
  cfg.app_version = impl_->context.version;
  cfg.env = impl_->options.env;
  cfg.resource_dir = impl_->options.resource_dir;
#ifdef VELMORA_DEFAULT_BACKEND
  cfg.build_default_backend = VELMORA_DEFAULT_BACKEND;
#endif
  cfg.timings = impl_->options.timings;
  // The sink outlives nothing: the supervisor is torn down first in the destructor.
  std::shared_ptr<EventSink> sink(impl_.get(), [](EventSink*) {});
  impl_->supervisor = std::make_shared<Supervisor>(cfg, sink);
  // Work that outlives a call (a download on its own thread) holds this proxy, which
  // reaches the application only through the main loop while it is alive.
  struct Proxy : DesktopServices {
    Impl* impl;
    std::shared_ptr<bool> alive;
    Proxy(Impl* i, std::shared_ptr<bool> a) : impl(i), alive(std::move(a)) {}
    std::optional<std::string> open_uri(const std::string& uri) override {
      return impl->open_uri(uri);
    }
    void save_dialog(const std::string& name, const std::string& filter, const std::string& ext,
                     std::function<void(SaveChoice)> done) override {
      impl->save_dialog(name, filter, ext, std::move(done));
    }
    void open_dialog(bool multiple, bool directory, const std::string& title,
                     std::function<void(nlohmann::json)> done) override {
      impl->open_dialog(multiple, directory, title, std::move(done));
    }
    void post_to_main(std::function<void()> fn) override {
      post_to_main_loop(alive, std::move(fn));
    }
    void exit_app(int code) override { impl->exit_app(code); }
  };
  auto services = std::make_shared<Proxy>(impl_.get(), impl_->alive);
  // The bridge receives the proxy rather than Impl, so services it hands to longer-lived work hold
  // the alive flag.
  impl_->bridge = std::make_unique<CommandBridge>(impl_->context, impl_->supervisor, impl_->pending,
                                                  services, impl_->listeners);
}

DesktopApp::~DesktopApp() {
  // finish comes first, while the window, supervisor and storage paths all still exist: it saves
  // state, stops the backend and waits for storage to close.
  finish();
  *impl_->alive = false;
  // These sources and the map handler take `this` as data, so they must be removed before the
  // members they reach are freed.
  if (impl_->single_instance_source) g_source_remove(impl_->single_instance_source);
  if (impl_->menu_and_tray_source) g_source_remove(impl_->menu_and_tray_source);
  if (impl_->map_handler && impl_->window)
    g_signal_handler_disconnect(impl_->window->gtk_window(), impl_->map_handler);
  // The supervisor goes before the tray, window and menu, because it reports events through Impl.
  impl_->supervisor.reset();
  impl_->tray.reset();
  impl_->window.reset();
  impl_->menu.reset();
}

bool DesktopApp::become_primary_instance() {
  PathResult dir = user_runtime_dir(impl_->options.env, impl_->context.identifier);
  // The socket lives in the per-user runtime directory of this application identifier, so the same
  // app launched twice finds the same path.
  impl_->single_instance = std::make_unique<SingleInstance>(dir.path / "single-instance.sock");
  char* cwd = g_get_current_dir();
  HandOver launch{impl_->options.argv, cwd ? cwd : ""};
  g_free(cwd);
  // A successful hand-over means a running instance received this launch's arguments and working
  // directory, so this process should not continue.
  if (impl_->single_instance->hand_over(launch)) return false;
  // A failed listen is not fatal: the app runs, but later launches cannot hand their arguments to
  // it.
  if (!impl_->single_instance->listen()) log::warn(log::kLib, "single-instance socket unavailable");
  return true;
}

void DesktopApp::start_backend() {
  if (impl_->backend_started) return;
  impl_->backend_started = true;
  impl_->supervisor->start_backend_task();
}

std::optional<std::string> DesktopApp::setup() {
  Impl& a = *impl_;
  const WindowConfig* cfg = a.context.window("main");
  // Every later step needs the main window's configuration, so its absence ends setup.
  if (!cfg) return std::string("the configuration has no main window");

  PathResult config_dir = app_config_dir(a.options.env, a.context.identifier);
  PathResult data_root = roaming_app_data_dir(a.options.env, a.context.identifier);
  // The data directory is required for web storage. The config directory is optional: without it,
  // window state and page background are neither loaded nor saved, since their paths stay empty.
  if (!data_root.ok()) return "Failed to get app data dir: " + data_root.error;
  if (config_dir.ok()) a.window_state_file = config_dir.path / kWindowStateFile;
  std::optional<WindowState> saved;
  if (!a.window_state_file.empty()) {
    auto states = load_window_states(a.window_state_file);
    if (auto it = states.find("main"); it != states.end()) saved = it->second;
  }

  // 9: the backend, first (unless the program started it already): it starts while the web
  // view is built. What it reports back reaches the window through the main loop, after this
  // set-up.
  start_backend();

  fs::path background_file;
  if (config_dir.ok()) background_file = config_dir.path / kPageBackgroundFile;
  Rgb background =
      background_file.empty() ? kDefaultPageBackground : load_page_background(background_file);

  // The menu fills the accelerator group later; the window holds it from the start.
  a.accel = GObjectPtr<GtkAccelGroup>(gtk_accel_group_new());
  WebStorage storage{data_root.path / "webview", data_root.path / "webview-cache"};
  // Kept so that close_web_view can wait until no child process holds files in these two
  // directories.
  a.web_storage_dirs = {storage.data_dir, storage.cache_dir};
  a.window = std::make_unique<MainWindow>(a.context, *cfg, a.web_export, *a.bridge,
                                          *a.listeners, storage, saved, background, a.accel.get());
  // Captures the path by value. An empty path means there is no config directory, so the colour is
  // not saved.
  a.window->on_page_background = [background_file](Rgb c) {
    if (!background_file.empty() && !save_page_background(background_file, c))
      log::warn(log::kLib, "could not keep the page background in {}", background_file.string());
  };
  // A popup request that arrives before build_menu_and_tray has run is ignored.
  a.window->on_app_menu_requested = [this](int x, int y, const std::string& language) {
    if (impl_->window && impl_->menu)
      impl_->menu->popup(impl_->window->gtk_window(), x, y, language);
  };

  // 1-3: the launch's own deep link, and later ones through the second-launch hand-over.
  if (auto link = deep_link_of_arguments(a.options.argv, a.context.deep_link_schemes)) {
    // The route is stored as pending navigation and also emitted now, which reaches only listeners
    // already registered in a loaded page.
    if (auto route = first_route({*link})) {
      a.pending->store(*route);
      navigate_main_window(*route);
    }
  }
  // listen_fd is non-negative only when listen succeeded in become_primary_instance.
  if (a.single_instance && a.single_instance->listen_fd() >= 0) {
    a.single_instance_source = g_unix_fd_add(
        a.single_instance->listen_fd(), G_IO_IN,
        +[](gint, GIOCondition, gpointer self) -> gboolean {
          auto* app = static_cast<DesktopApp*>(self);
          // Each wake-up drains all queued hand-overs; accept_one returns empty once none is left.
          // Every hand-over raises the window, whether or not it carried a deep link.
          while (auto h = app->impl_->single_instance->accept_one()) {
            if (auto link = deep_link_of_arguments(h->args, app->impl_->context.deep_link_schemes))
              app->on_deep_link_urls({*link});
            if (MainWindow* w = app->main_window()) {
              w->show();
              w->set_focus();
              if (w->is_minimized()) w->unminimize();
            }
          }
          // The watch stays installed for the program's whole run; the destructor removes it.
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  // 8: window handlers
  MainWindow* w = a.window.get();
  // Closing only hides the window, so quitting goes through the tray's Quit, the exit service or a
  // termination signal.
  w->on_close_requested = [w] { w->hide(); };
  // on_resized fires on a size change or a maximize change; either way the page gets the current
  // maximized state.
  w->on_resized = [this, w] {
    if (impl_->window) impl_->window->emit("maximize-change", w->is_maximized());
  };
  schedule_menu_and_tray();
  return std::nullopt;
}

// Two triggers compete: the first map event queues an idle build, and an initial idle builds at
// once if the window is still hidden. build_menu_and_tray is idempotent and cancels whichever
// trigger is still pending.
void DesktopApp::schedule_menu_and_tray() {
  Impl& a = *impl_;
  // Once the server has mapped the window, the next idle moment builds them.
  a.map_handler = g_signal_connect(
      a.window->gtk_window(), "map-event",
      G_CALLBACK((+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
        auto* app = static_cast<DesktopApp*>(self);
        Impl& a = *app->impl_;
        // Disconnects itself, so only the first map schedules the build.
        g_signal_handler_disconnect(widget, a.map_handler);
        a.map_handler = 0;
        // Replaces the initial idle, so the single source field always names the one pending
        // build.
        if (a.menu_and_tray_source) g_source_remove(a.menu_and_tray_source);
        a.menu_and_tray_source = g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer self) -> gboolean {
              auto* app = static_cast<DesktopApp*>(self);
              app->impl_->menu_and_tray_source = 0;
              app->build_menu_and_tray();
              return G_SOURCE_REMOVE;
            },
            app, nullptr);
        // FALSE lets other handlers of map-event run too.
        return FALSE;
      })),
      this);
  // A window still hidden when the loop first idles waits for the backend's first start,
  // which can take long: the tray is built at once then, so the user has it meanwhile.
  a.menu_and_tray_source = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer self) -> gboolean {
        auto* app = static_cast<DesktopApp*>(self);
        app->impl_->menu_and_tray_source = 0;
        // A window that is shown but not yet mapped waits for the map handler instead.
        if (!app->impl_->window->is_visible()) app->build_menu_and_tray();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void DesktopApp::build_menu_and_tray() {
  Impl& a = *impl_;
  // Guards against a second build, since both triggers end here.
  if (a.menu_and_tray_built) return;
  a.menu_and_tray_built = true;
  if (a.map_handler) {
    g_signal_handler_disconnect(a.window->gtk_window(), a.map_handler);
    a.map_handler = 0;
  }
  if (a.menu_and_tray_source) {
    g_source_remove(a.menu_and_tray_source);
    a.menu_and_tray_source = 0;
  }
  a.window->set_app_icon();
  a.menu = std::make_unique<AppMenu>(*this, a.accel.get());
  std::string tray_error;
  a.tray = Tray::build(*this, a.context.product_name,
                       user_runtime_dir(a.options.env, a.context.identifier).path, tray_error);
  // A failed set-up step still ends the program, the backend stopped on the way out.
  if (!a.tray) {
    std::fprintf(stderr, "Failed to setup app: %s\n", tray_error.c_str());
    request_exit(101);
  }
}

int DesktopApp::run() {
  // Skips the loop when an exit was already requested, and goes straight to finish.
  if (!impl_->exit_requested) gtk_main();
  finish();
  return impl_->exit_code;
}

void DesktopApp::request_exit(int code) {
  impl_->exit_code = code;
  impl_->exit_requested = true;
  // Quits only a running loop. Called before the loop starts, the exit_requested flag alone keeps
  // run from entering it.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void DesktopApp::finish() {
  if (impl_->finished) return;
  impl_->finished = true;
  if (impl_->window && !impl_->window_state_file.empty()) {
    // The states file is reloaded and only the "main" entry is replaced, so other entries in it
    // are kept.
    auto states = load_window_states(impl_->window_state_file);
    states["main"] = impl_->window->current_state();
    save_window_states(impl_->window_state_file, states);
  }
  // Blocks until the backend has stopped, before the web view is torn down.
  if (impl_->supervisor) impl_->supervisor->stop_backend_blocking();
  close_web_view();
}

void DesktopApp::close_web_view() {
  Impl& a = *impl_;
  if (!a.window) return;
  // What the page stored last (its settings) is written by WebKit's network process, which
  // closes the storage files once the web view and its context are gone. The program ends
  // after that (within a few seconds at most), so a start right after Quit reads it.
  if (a.map_handler) g_signal_handler_disconnect(a.window->gtk_window(), a.map_handler);
  a.map_handler = 0;
  if (a.menu_and_tray_source) g_source_remove(a.menu_and_tray_source);
  a.menu_and_tray_source = 0;
  a.window.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // This 20 ms timer makes the blocking g_main_context_iteration wake at least that often, so
  // /proc is re-checked even when no other event arrives.
  guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // The loop ends as soon as no child holds a storage file, or after 5 seconds at most.
  while (a_child_holds_files_in(a.web_storage_dirs) && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

MainWindow* DesktopApp::main_window() {
  return impl_->window.get();
}
AppMenu* DesktopApp::app_menu() {
  return impl_->menu.get();
}
Tray* DesktopApp::tray() {
  return impl_->tray.get();
}
PendingNavigationState& DesktopApp::pending_navigation() {
  return *impl_->pending;
}
Supervisor& DesktopApp::supervisor() {
  return *impl_->supervisor;
}

void DesktopApp::navigate_main_window(const std::string& route) {
  MainWindow* w = main_window();
  // The window is missing before setup and after close_web_view, so the call does nothing then.
  if (!w) return;
  w->show();
  w->unminimize();
  w->set_focus();
  w->emit("navigate", route);
}

void DesktopApp::on_deep_link_urls(const std::vector<std::string>& urls) {
  auto route = first_route(urls);
  if (!route) return;
  impl_->pending->store(*route);
  navigate_main_window(*route);
}

void DesktopApp::handle_menu_event(const std::string& id) {
  MainWindow* w = main_window();
  if (!w) return;
  // Unknown ids are ignored. New chat and settings become "navigate" events that the page handles.
  if (id == "menu_reload")
    w->reload();
  else if (id == "menu_dev_tools")
    w->toggle_devtools();
  else if (id == "menu_new_chat")
    w->emit("navigate", "/c/new");
  else if (id == "menu_settings")
    w->emit("navigate", "/settings");
  else if (id == "menu_toggle_sidebar")
    w->emit("toggle-sidebar", nullptr);
}

void DesktopApp::handle_tray_menu_event(const std::string& id) {
  MainWindow* w = main_window();
  if (!w) return;
  // Quit is the exit path that does not depend on the window; show_hide toggles the window by its
  // current visibility.
  if (id == "quit") {
    request_exit(0);
  } else if (id == "show_hide") {
    if (w->is_visible()) {
      w->hide();
    } else {
      w->show();
      w->set_focus();
    }
  } else if (id == "new_chat" || id == "settings") {
    w->show();
    w->set_focus();
    w->emit("navigate", id == "new_chat" ? "/c/new" : "/settings");
  }
}

int run_desktop(int argc, char** argv) {
  log::init_from_env();
  // With SIGPIPE ignored, a write to a closed socket or pipe fails with EPIPE instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The generated context is built on a thread of its own with an 8 MiB stack.
  struct Build {
    std::optional<GeneratedContext> context;
    std::string error;
  } build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8u << 20 is 8,388,608 bytes, that is 8 MiB.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        pthread_setname_np(pthread_self(), "gen-context");
        auto* b = static_cast<Build*>(data);
        try {
          b->context = build_generated_context();
        } catch (const std::exception& e) {
          // An exception leaves `context` empty, and its message is reported after the join.
          b->error = e.what();
        }
        return nullptr;
      },
      &build);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread functions return the error number rather than setting errno, so rc is passed to
    // strerror.
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!build.context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 build.error.c_str());
    // _Exit ends the process without running destructors or atexit handlers.
    std::_Exit(101);
  }

  DesktopOptions options;
  options.argv.assign(argv, argv + argc);
  DesktopApp app(std::move(*build.context), options);
  // Another instance took the launch, so this process ends with 0 before the display is opened.
  if (!app.become_primary_instance()) return 0;
  app.start_backend();
  // GTK initialisation comes after the backend start, so the backend's start-up overlaps opening
  // the display.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while building the application: cannot open the display\n");
    return 101;
  }
  if (auto err = app.setup()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", err->c_str());
    return 101;
  }
  // A termination request is an exit request like Quit: the backend is stopped first.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        +[](gpointer self) -> gboolean {
          // GLib delivers the signal through the main loop, so request_exit runs on the main
          // thread. Returning REMOVE drops the handler after its first delivery.
          static_cast<DesktopApp*>(self)->request_exit(0);
          return G_SOURCE_REMOVE;
        },
        &app);
  return app.run();
}

}  // namespace velmora::desktop
