/*
 * Picks the data folder: `resources` beside the program when it holds skills or the catalog, else
 * a source-tree `backend/resources` two levels up, else the first anyway.
 */
#include "host/app_data.hpp"

namespace velmora {
namespace fs = std::filesystem;

fs::path find_app_data(const fs::path& program_dir) {
  std::error_code ec;
  fs::path shipped = program_dir / "resources";
  if (fs::is_directory(shipped / "skills", ec) || fs::is_regular_file(shipped / "connectors.json", ec))
    return shipped;
  fs::path repo_layout = program_dir.parent_path().parent_path() / "backend" / "resources";
  if (fs::is_directory(repo_layout, ec)) return repo_layout;
  return shipped;
}

fs::path find_app_data() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An unreadable /proc/self/exe falls back to the working folder.
  return find_app_data(ec ? fs::current_path(ec) : exe.parent_path());
}

}  // namespace velmora
