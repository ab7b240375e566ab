// Where the per-user and per-project state of the extensions lives.
#pragma once
#include <filesystem>
#include <string_view>

namespace velmora {

// The user's home folder ($HOME, else the password database's entry; "." as a last resort).
std::filesystem::path user_home();

// `.velmora` under the project folder made absolute, or under the home folder when the
// project folder is empty.
std::filesystem::path state_folder(std::string_view project_dir);

}  // namespace velmora
