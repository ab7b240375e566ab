// Compact JSON text of stored documents: the bytes of dump(-1, ' ', false, replace), with strings
// of plain ASCII (most of a reply's text) copied as they are rather than escaped byte by byte.
#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace velmora::json_text {

std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);

}  // namespace velmora::json_text
