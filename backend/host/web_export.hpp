// The copy of the web export that the backend serves to a paired phone: /m and its pages,
// /_next assets, /favicon.svg and /manifest.json. Paths are confined to the export folder by
// their components; "..", encoded separators and symbolic links out of it count as missing.
#pragma once
#include "core/http/http.hpp"

#include <filesystem>
#include <optional>

namespace velmora {

// The first folder holding index.html of: frontend/out of the repository (two levels above the
// program's folder), then frontend_out beside the program.
std::optional<std::filesystem::path> find_web_export();
std::optional<std::filesystem::path> find_web_export(const std::filesystem::path& program_dir);

// Adds the export's routes (after every other route).
void register_web_export_routes(http::Router& r, const std::filesystem::path& export_dir);

// The media type of a file by its extension.
std::string media_type_for(const std::filesystem::path& file);

}  // namespace velmora
