// Per-user folders of the shell (XDG in place of the Windows known folders) and the
// location of the backend program.
//   data:    $XDG_DATA_HOME (or ~/.local/share)  / <app id> / data      -> backend --data-dir
//   logs:    $XDG_STATE_HOME (or ~/.local/state) / <app id> / logs      -> desktop.log, backend.log
//   config:  $XDG_CONFIG_HOME (or ~/.config)     / <app id>             -> .window-state.json
//   webview: $XDG_DATA_HOME (or ~/.local/share)  / <app id> / webview   -> web storage
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::desktop {

using Env = std::function<std::optional<std::string>(const std::string&)>;
Env process_env();

struct PathResult {
  std::filesystem::path path;
  std::string error;  // non-empty on failure
  bool ok() const { return error.empty(); }
};

PathResult roaming_app_data_dir(const Env& env, const std::string& app_id);  // data root
PathResult local_app_data_dir(const Env& env, const std::string& app_id);    // state root
PathResult app_config_dir(const Env& env, const std::string& app_id);
PathResult user_runtime_dir(const Env& env, const std::string& app_id);  // single-instance socket

// The folder that holds the shell's program file.
PathResult resource_dir();

struct BackendLocation {
  std::filesystem::path backend_dir;
  std::filesystem::path backend_program;
};
// VELMORA_BACKEND_PATH when set; else <resource>/backend/velmora-backend; else
// <resource>/velmora-backend; else the build tree's backend (a development build);
// else the packaged location, which the resource check then reports missing.
BackendLocation locate_backend(const Env& env, const std::filesystem::path& resource,
                               const std::filesystem::path& build_default);

}  // namespace velmora::desktop
