/*
 * Works out the user's home folder and the `.velmora` state folder under a project or home folder,
 * falling back to usable paths instead of failing.
 */
#include "infra/config/state_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora {

std::filesystem::path user_home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

std::filesystem::path state_folder(std::string_view project_dir) {
  if (project_dir.empty()) return user_home() / ".velmora";
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(project_dir), ec);
  // If absolute() fails, the project path is used as given, still relative.
  return (ec ? std::filesystem::path(project_dir) : abs.lexically_normal()) / ".velmora";
}

}  // namespace velmora
