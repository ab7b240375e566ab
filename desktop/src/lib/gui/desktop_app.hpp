// Start-up and exit of the shell: logger, generated context, single instance, the backend
// supervisor, the main window with its saved state, deep links, window handlers, then (after
// the window's first map) the application menu and the tray; at exit the backend is stopped
// before the process ends.
#pragma once
#include "supervisor/supervisor.hpp"
#include "lib/core/app_config.hpp"
#include "lib/core/app_paths.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::desktop {

class MainWindow;
class AppMenu;
class Tray;
class PendingNavigationState;

int run_desktop(int argc, char** argv);

struct DesktopOptions {
  Env env = process_env();
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> resource_dir;
  SupervisorTimings timings;
};

class DesktopApp {
 public:
  DesktopApp(GeneratedContext context, DesktopOptions options);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // False when a running instance took over this launch (the process then ends with 0).
  bool become_primary_instance();
  // Starts the backend's start task (once; set-up starts it when this was not called). The
  // program calls it before the toolkit is initialised, so that the backend starts while the
  // display, the window and the web view are prepared.
  void start_backend();
  // The set-up step; returns the error text of a failed step. The menu, the tray and the
  // window's icon follow from the main loop once the window is mapped (or at once while it
  // waits hidden); a failed tray there ends the run like a failed set-up, with exit code 101.
  std::optional<std::string> setup();
  // Runs the main loop until an exit is asked for, then stops the backend.
  int run();
  void request_exit(int code);
  // What follows the end of the main loop: window state saved, backend stopped, the window
  // closed once the web view's storage is written.
  void finish();

  MainWindow* main_window();
  AppMenu* app_menu();
  Tray* tray();
  PendingNavigationState& pending_navigation();
  Supervisor& supervisor();
  void handle_menu_event(const std::string& id);
  void handle_tray_menu_event(const std::string& id);
  void navigate_main_window(const std::string& route);
  void on_deep_link_urls(const std::vector<std::string>& urls);

 private:
  void schedule_menu_and_tray();
  void build_menu_and_tray();
  void close_web_view();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::desktop
