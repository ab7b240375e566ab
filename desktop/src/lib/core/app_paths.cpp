/*
 * Resolves per-user folders through an injected environment lookup, so a fake Env can replace
 * process_env. Each XDG folder uses its variable when it holds an absolute path, else HOME plus
 * the conventional relative folder, and both branches append the app id. The backend is searched
 * in a fixed order of candidate locations.
 */
#include "lib/core/app_paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace velmora::desktop {
namespace fs = std::filesystem;

Env process_env() {
  // Unset variables give nullopt; a variable that is set but empty comes back as an empty string,
  // which callers treat as unset.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {
PathResult xdg(const Env& env, const char* var, const char* home_rel, const std::string& app_id) {
  auto v = env(var);
  // A relative or empty value is ignored, e.g. XDG_DATA_HOME=data with HOME=/home/u gives
  // /home/u/.local/share/<app id>.
  if (v && !v->empty() && fs::path(*v).is_absolute()) return {fs::path(*v) / app_id, {}};
  auto home = env("HOME");
  if (!home || home->empty()) return {{}, std::string("neither ") + var + " nor HOME is set"};
  return {fs::path(*home) / home_rel / app_id, {}};
}
}  // namespace

PathResult roaming_app_data_dir(const Env& env, const std::string& app_id) {
  return xdg(env, "XDG_DATA_HOME", ".local/share", app_id);
}
PathResult local_app_data_dir(const Env& env, const std::string& app_id) {
  return xdg(env, "XDG_STATE_HOME", ".local/state", app_id);
}
PathResult app_config_dir(const Env& env, const std::string& app_id) {
  return xdg(env, "XDG_CONFIG_HOME", ".config", app_id);
}
PathResult user_runtime_dir(const Env& env, const std::string& app_id) {
  auto v = env("XDG_RUNTIME_DIR");
  if (v && !v->empty()) return {fs::path(*v) / app_id, {}};
  // No runtime folder: a private folder in the temporary folder, named by user id.
  return {fs::temp_directory_path() / (app_id + "-" + std::to_string(getuid())), {}};
}

PathResult resource_dir() {
  std::error_code ec;
  // Linux-specific: this symlink names the running executable, so the result is its folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {{}, ec.message()};
  return {exe.parent_path(), {}};
}

BackendLocation locate_backend(const Env& env, const fs::path& resource,
                               const fs::path& build_default) {
  if (auto v = env("VELMORA_BACKEND_PATH"); v && !v->empty()) {
    // A relative override is made absolute against the current working directory.
    fs::path p = fs::absolute(*v);
    return {p.parent_path(), p};
  }
  std::error_code ec;
  fs::path packaged = resource / "backend" / "velmora-backend";
  // An error while checking existence counts as not found and moves on to the next candidate.
  if (fs::exists(packaged, ec)) return {packaged.parent_path(), packaged};
  fs::path beside = resource / "velmora-backend";
  if (fs::exists(beside, ec)) return {resource, beside};
  if (!build_default.empty() && fs::exists(build_default, ec))
    return {build_default.parent_path(), build_default};
  return {packaged.parent_path(), packaged};
}

}  // namespace velmora::desktop
