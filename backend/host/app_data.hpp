// The data shipped with the backend: the connector catalog (`connectors.json`). Start-up also
// reads built-in skills from `skills/` and plugins from `plugins/` there, when a build ships any.
#pragma once
#include <filesystem>

namespace velmora {

// `data` beside the program in a package, else `backend/app/data` of the source tree that the
// program was built in (build/backend/velmora-backend). The first path when neither exists.
std::filesystem::path find_app_data(const std::filesystem::path& program_dir);
std::filesystem::path find_app_data();

}  // namespace velmora
