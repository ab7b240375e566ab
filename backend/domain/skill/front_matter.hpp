// Markdown files that open with a YAML front matter block (skills, plugin skills, agent files).
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct FrontMatterSplit {
  std::string front;  // the YAML text, trimmed
  std::string body;   // what follows the closing "---", trimmed
};

// The text must begin with "---"; the block ends at the first newline followed by "---"
// (searched from the fourth character on). Nullopt without front matter.
std::optional<FrontMatterSplit> split_front_matter(std::string_view text);

// YAML typed as a safe loader types it (plain data only). Throws std::runtime_error with the
// parser's message on invalid YAML.
nlohmann::json parse_yaml_data(std::string_view yaml);

}  // namespace velmora
