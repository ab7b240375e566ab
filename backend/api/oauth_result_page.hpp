// The page a browser sign-in ends on: it tells its opener window the outcome and closes itself.
#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace velmora::api {

// `extra`: fields posted after {type, success}, in order.
std::string render_oauth_result(bool success, const std::string& message_type = "connector-auth-complete",
                                const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

}  // namespace velmora::api
