/*
 * Answers commands sent by webview pages through a single Reply callback. invoke sends the fixed
 * shell commands straight to run_shell_command. Commands prefixed with "plugin:" must first pass
 * the capability ACL for the caller window's label, then go to run_framework_command. Invalid
 * arguments are thrown as ArgError and, like any std::exception, become a refusal carrying the
 * text. Replies that wait on a dialog, the supervisor or a download arrive later, posted back
 * through DesktopServices::post_to_main.
 */
#include "commands/commands.hpp"
#include "common/text.hpp"

#include "supervisor/supervisor.hpp"
#include "lib/core/atomic_file.hpp"
#include "lib/core/deep_link.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <thread>

namespace velmora::desktop {
namespace {

// Deliberately not a std::exception, so invoke can tell argument errors from other failures and
// reply with the text alone.
struct ArgError {
  std::string text;
};

// Gives the JSON kind in the wording of the argument error messages; every number kind reads
// "number".
std::string json_type(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

std::string required_string(const nlohmann::json& args, const std::string& key,
                            const std::string& command) {
  // Non-object args, a missing key and an explicit null all get the same "missing required key"
  // message.
  if (!args.is_object() || !args.contains(key) || args.at(key).is_null())
    throw ArgError{
        fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                    command, command, key)};
  const auto& v = args.at(key);
  if (!v.is_string())
    throw ArgError{
        // E.g. {"url": 5} for open_external gives "invalid args `url` for command `open_external`:
        // invalid type: number, expected a string".
        fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key,
                    command, json_type(v))};
  return v.get<std::string>();
}

using text::lower;

std::string url_scheme(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return lower(std::string(parsed->scheme()));
}

// These names run without the ACL check; every other command must carry the "plugin:" prefix.
const std::set<std::string> kShellCommands = {
    "window_minimize", "window_maximize",        "window_close",
    "is_maximized",    "get_platform",           "open_external",
    "get_backend_url", "get_pending_navigation", "download_and_save",
    "show_app_menu"};

// Window commands need the caller's own window; anything else is answered with a refusal.
WindowOps* window_or_refuse(WindowOps* window, Reply& reply) {
  if (!window) reply(false, "current webview is not a WebviewWindow");
  return window;
}

void toggle_maximize(WindowOps& w) {
  if (w.is_maximized())
    w.unmaximize();
  else
    w.maximize();
}

}  // namespace

bool external_url_allowed(const std::string& url) {
  // Only these three schemes pass, so file:, javascript: or unparseable input are refused.
  std::string s = url_scheme(url);
  return s == "http" || s == "https" || s == "mailto";
}

std::uint64_t EventListeners::listen(const std::string& event, std::uint64_t handler_id) {
  by_event_[event].insert(handler_id);
  // The handler id doubles as the event id, which the page later sends back to unlisten.
  return handler_id;
}

void EventListeners::unlisten(const std::string& event, std::uint64_t handler_id) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return;
  it->second.erase(handler_id);
  // An event whose last handler is removed is dropped from the map.
  if (it->second.empty()) by_event_.erase(it);
}

std::vector<std::uint64_t> EventListeners::handlers(const std::string& event) const {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

CommandBridge::CommandBridge(const GeneratedContext& context,
                             std::shared_ptr<Supervisor> supervisor,
                             std::shared_ptr<PendingNavigationState> pending,
                             std::shared_ptr<DesktopServices> services,
                             std::shared_ptr<EventListeners> listeners)
    : context_(context),
      supervisor_(std::move(supervisor)),
      pending_(std::move(pending)),
      services_(std::move(services)),
      listeners_(std::move(listeners)) {}

std::string CommandBridge::platform_name() {
  return "linux";
}

void CommandBridge::invoke(const std::string& command, const nlohmann::json& args,
                           WindowOps* window, Reply reply) {
  try {
    if (kShellCommands.count(command)) {
      run_shell_command(command, args, window, reply);
      return;
    }
    // rfind from position 0 is a prefix test.
    if (command.rfind("plugin:", 0) == 0) {
      // A call without a window is checked against the ACL with an empty label.
      std::string label = window ? window->label() : std::string();
      if (!context_.capability.allows(label, command)) {
        reply(false, fmt::format("Command {} not allowed by ACL", command));
        return;
      }
      run_framework_command(command, args, window, reply);
      return;
    }
    reply(false, fmt::format("Command {} not found", command));
  } catch (const ArgError& e) {
    reply(false, e.text);
  } catch (const std::exception& e) {
    reply(false, std::string(e.what()));
  }
}

void CommandBridge::run_shell_command(const std::string& command, const nlohmann::json& args,
                                      WindowOps* window, Reply& reply) {
  // When there is no window, need_window has already replied with the refusal, so the branches
  // simply do nothing more.
  auto need_window = [&] { return window_or_refuse(window, reply); };
  if (command == "window_minimize") {
    if (auto* w = need_window()) {
      w->minimize();
      reply(true, nullptr);
    }
  } else if (command == "window_maximize") {
    // The comma operator runs both calls only when a window was found.
    if (auto* w = need_window()) toggle_maximize(*w), reply(true, nullptr);
  } else if (command == "window_close") {
    if (auto* w = need_window()) {
      w->request_close();
      reply(true, nullptr);
    }
  } else if (command == "show_app_menu") {
    auto coordinate = [&](const char* key) {
      if (!args.is_object() || !args.contains(key) || !args[key].is_number())
        throw ArgError{fmt::format("invalid args `{}` for command `{}`: expected a number", key,
                                   command)};
      // Clamping before the cast keeps huge values within int range; e.g. x = 3e9 becomes 1000000.
      return static_cast<int>(std::clamp(args[key].get<double>(), -1e6, 1e6));
    };
    // Coordinates are validated before the window check, so bad arguments are reported even when
    // no window is present.
    int x = coordinate("x"), y = coordinate("y");
    // The language is optional: a page that does not name it gets the English menu.
    std::string language =
        args.contains("language") && args["language"].is_string() ? args["language"].get<std::string>() : "";
    if (auto* w = need_window()) w->show_app_menu(x, y, language), reply(true, nullptr);
  } else if (command == "is_maximized") {
    if (auto* w = need_window()) reply(true, w->is_maximized());
  } else if (command == "get_platform") {
    reply(true, platform_name());
  } else if (command == "open_external") {
    open_external_url(required_string(args, "url", command), reply);
  } else if (command == "get_backend_url") {
    // The callback holds its own shared copy of the services, and its reply is posted to the main
    // thread.
    auto services = services_;
    supervisor_->get_backend_url([services, reply](std::string url) {
      services->post_to_main([reply, url] { reply(true, url); });
    });
  } else if (command == "get_pending_navigation") {
    auto route = pending_->take();
    if (route)
      reply(true, *route);
    else
      reply(true, nullptr);
  } else if (command == "download_and_save") {
    std::string url = required_string(args, "url", command);
    std::string name = required_string(args, "defaultName", command);
    // reply is moved, because it must live on inside the dialog and download callbacks after this
    // call returns.
    download_and_save(std::move(url), std::move(name), std::move(reply));
  }
}

void CommandBridge::open_external_url(const std::string& url, Reply& reply) {
  if (!external_url_allowed(url)) {
    reply(false,
          fmt::format(
              "Refusing to open a URL of scheme \"{}\": only http, https and mailto are opened",
              url_scheme(url)));
    return;
  }
  if (auto err = services_->open_uri(url))
    reply(false, *err);
  else
    reply(true, nullptr);
}

void CommandBridge::download_and_save(std::string url, std::string default_name, Reply reply) {
  std::string scheme = url_scheme(url);
  // Unlike open_external, mailto is not accepted here.
  if (scheme != "http" && scheme != "https") {
    reply(false, "Download failed: only http and https addresses can be downloaded");
    return;
  }
  auto services = services_;
  services_->save_dialog(default_name, "PDF", "pdf", [services, url, reply](SaveChoice choice) {
    if (choice.kind == SaveChoice::Failed) {
      reply(false, "Dialog error: " + choice.error);
      return;
    }
    if (choice.kind == SaveChoice::Cancelled) {
      // Cancelling is not an error: the page gets success with the value false.
      reply(true, false);
      return;
    }
    // The download runs on a detached thread so that it does not hold up the thread delivering the
    // dialog result; everything it needs is captured by value.
    std::thread([services, url, reply, choice] {
      DownloadResult d = download_url(url);
      std::string error;
      bool ok = false;
      if (!d.ok) {
        error = d.error;
      } else if (choice.kind == SaveChoice::NotAPath) {
        error = "Invalid save path";
      } else {
        std::string why;
        // The saved file gets mode 0644.
        if (write_file_atomically(choice.path, d.body, 0644, &why))
          ok = true;
        else
          error = "Failed to write file: " + why;
      }
      // The outcome goes back to the main thread, where reply is called.
      services->post_to_main([reply, ok, error] {
        if (ok)
          reply(true, true);
        else
          reply(false, error);
      });
    }).detach();
  });
}

void CommandBridge::run_framework_command(const std::string& command, const nlohmann::json& args,
                                          WindowOps* window, Reply& reply) {
  // 7 is the length of "plugin:", so "plugin:window|close" becomes "window|close".
  std::string name = command.substr(7);  // after "plugin:"
  auto need_window = [&] { return window_or_refuse(window, reply); };
  if (name == "event|listen") {
    std::string event = required_string(args, "event", command);
    // Requiring a non-negative integer first keeps a negative number from being read as a huge
    // unsigned id.
    if (!args.contains("handler") || !args["handler"].is_number_integer() ||
        args["handler"].get<long long>() < 0)
      throw ArgError{
          fmt::format("invalid args `handler` for command `{}`: expected a callback id", command)};
    reply(true, listeners_->listen(event, args["handler"].get<std::uint64_t>()));
  } else if (name == "event|unlisten") {
    std::string event = required_string(args, "event", command);
    if (!args.contains("eventId") || !args["eventId"].is_number_integer() ||
        args["eventId"].get<long long>() < 0)
      throw ArgError{
          fmt::format("invalid args `eventId` for command `{}`: expected a number", command)};
    listeners_->unlisten(event, args["eventId"].get<std::uint64_t>());
    reply(true, nullptr);
  } else if (name == "window|minimize") {
    if (auto* w = need_window()) w->minimize(), reply(true, nullptr);
  } else if (name == "window|maximize") {
    if (auto* w = need_window()) w->maximize(), reply(true, nullptr);
  } else if (name == "window|unmaximize") {
    if (auto* w = need_window()) w->unmaximize(), reply(true, nullptr);
  } else if (name == "window|internal_toggle_maximize") {
    if (auto* w = need_window()) toggle_maximize(*w), reply(true, nullptr);
  } else if (name == "window|close") {
    if (auto* w = need_window()) w->request_close(), reply(true, nullptr);
  } else if (name == "window|hide") {
    if (auto* w = need_window()) w->hide(), reply(true, nullptr);
  } else if (name == "window|show") {
    if (auto* w = need_window()) w->show(), reply(true, nullptr);
  } else if (name == "window|set_focus") {
    if (auto* w = need_window()) w->set_focus(), reply(true, nullptr);
  } else if (name == "window|start_dragging") {
    if (auto* w = need_window()) w->start_dragging(), reply(true, nullptr);
  } else if (name == "window|is_maximized") {
    if (auto* w = need_window()) reply(true, w->is_maximized());
  } else if (name == "window|is_minimized") {
    if (auto* w = need_window()) reply(true, w->is_minimized());
  } else if (name == "window|is_visible") {
    if (auto* w = need_window()) reply(true, w->is_visible());
  } else if (name == "dialog|open") {
    // Missing or non-object options fall back to an empty object, so every option takes its
    // default.
    nlohmann::json options =
        args.is_object() && args.contains("options") ? args["options"] : nlohmann::json::object();
    if (!options.is_object()) options = nlohmann::json::object();
    // value() throws when the key exists with a non-boolean value; invoke turns that into a
    // refusal.
    bool multiple = options.value("multiple", false);
    bool directory = options.value("directory", false);
    std::string title = options.contains("title") && options["title"].is_string()
                            ? options["title"].get<std::string>()
                            : "";
    services_->open_dialog(multiple, directory, title,
                           [reply](nlohmann::json result) { reply(true, result); });
  } else if (name == "opener|open_url") {
    open_external_url(required_string(args, "url", command), reply);
  } else if (name == "app|version") {
    reply(true, context_.version);
  } else if (name == "app|name") {
    reply(true, context_.product_name);
  } else if (name == "app|identifier") {
    reply(true, context_.identifier);
  } else if (name == "process|exit") {
    // A missing or non-integer code exits with 0.
    int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                   ? args["code"].get<int>()
                   : 0;
    services_->exit_app(code);
    // The reply follows the exit request.
    reply(true, nullptr);
  } else {
    // Reached by "plugin:" commands that the ACL allows but that have no handler here.
    reply(false, fmt::format("Command {} is not available in this shell", command));
  }
}

}  // namespace velmora::desktop
