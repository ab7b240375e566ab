// The command bridge behind the page's invoke(): the nine shell commands and the framework
// commands the interface uses, checked against the main window's capability. Widget-free:
// the window, the dialogs and the system handler come in through small interfaces.
#pragma once
#include "lib/core/app_config.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velmora::desktop {

class Supervisor;
class PendingNavigationState;

// The window whose webview made the call.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual std::string label() const = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_visible() = 0;
  virtual void request_close() = 0;  // like the close button: the close handler decides
  virtual void hide() = 0;
  virtual void show() = 0;
  virtual void set_focus() = 0;
  virtual void start_dragging() = 0;
  // Opens the application menu at (x, y) of the window's client area, labelled in the page's
  // language ("zh" or anything else for English).
  virtual void show_app_menu(int x, int y, const std::string& language) = 0;
};

struct SaveChoice {
  enum Kind { Cancelled, Chosen, NotAPath, Failed } kind = Cancelled;
  std::filesystem::path path;
  std::string error;
};

// Services of the desktop around the commands. Dialog callbacks and post_to_main run the
// continuation on the main thread.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  virtual std::optional<std::string> open_uri(const std::string& uri) = 0;  // error text
  virtual void save_dialog(const std::string& default_name, const std::string& filter_name,
                           const std::string& extension, std::function<void(SaveChoice)> done) = 0;
  virtual void open_dialog(bool multiple, bool directory, const std::string& title,
                           std::function<void(nlohmann::json)> done) = 0;
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual void exit_app(int code) = 0;
};

struct DownloadResult {
  bool ok = false;
  std::string error;  // the whole message ("Download failed: ...")
  std::string body;
};
// GET of an http(s) address on the calling thread; a non-2xx answer is a failure.
DownloadResult download_url(const std::string& url, long timeout_seconds = 300);

// Listeners the page registered through plugin:event|listen.
class EventListeners {
 public:
  std::uint64_t listen(const std::string& event, std::uint64_t handler_id);
  void unlisten(const std::string& event, std::uint64_t handler_id);
  std::vector<std::uint64_t> handlers(const std::string& event) const;
  void clear() { by_event_.clear(); }

 private:
  std::map<std::string, std::set<std::uint64_t>> by_event_;
};

using Reply = std::function<void(bool ok, nlohmann::json value)>;

class CommandBridge {
 public:
  CommandBridge(const GeneratedContext& context, std::shared_ptr<Supervisor> supervisor,
                std::shared_ptr<PendingNavigationState> pending,
                std::shared_ptr<DesktopServices> services,
                std::shared_ptr<EventListeners> listeners);
  // Runs a call from the main thread; `window` is null when the caller is no window's own
  // webview. `reply` is called exactly once, on the main thread.
  void invoke(const std::string& command, const nlohmann::json& args, WindowOps* window,
              Reply reply);

  static std::string platform_name();

 private:
  void run_shell_command(const std::string& command, const nlohmann::json& args, WindowOps* window,
                         Reply& reply);
  void run_framework_command(const std::string& command, const nlohmann::json& args,
                             WindowOps* window, Reply& reply);
  void open_external_url(const std::string& url, Reply& reply);
  void download_and_save(std::string url, std::string default_name, Reply reply);

  const GeneratedContext& context_;
  std::shared_ptr<Supervisor> supervisor_;
  std::shared_ptr<PendingNavigationState> pending_;
  std::shared_ptr<DesktopServices> services_;
  std::shared_ptr<EventListeners> listeners_;
};

// D18: the schemes open_external and the opener may hand to the system.
bool external_url_allowed(const std::string& url);

}  // namespace velmora::desktop
