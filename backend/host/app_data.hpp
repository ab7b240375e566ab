// The data shipped with the backend: the connector catalog (`connectors.json`). Start-up also
// looks there for `skills/` and `plugins/` folders; none is shipped.
#pragma once
#include <filesystem>

namespace velmora {

// `resources` beside the program when it is installed, else `backend/resources` of the source
// tree that the program was built in (build/backend/velmora-backend). The first path when
// neither exists.
std::filesystem::path find_app_data(const std::filesystem::path& program_dir);
std::filesystem::path find_app_data();

}  // namespace velmora
