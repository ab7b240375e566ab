// The data shipped with the backend (connector catalog, built-in skills and plugins).
#pragma once
#include <filesystem>

namespace velmora {

// `data` beside the program in a package, else `backend/app/data` of the source tree that the
// program was built in (build/backend/velmora-backend). The first path when neither exists.
std::filesystem::path find_app_data(const std::filesystem::path& program_dir);
std::filesystem::path find_app_data();

}  // namespace velmora
