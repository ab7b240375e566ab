// Typed query parameters for route handlers; a value that does not fit is a 422 naming the
// parameter, as request validation answers it.
#pragma once
#include "core/http/http.hpp"

#include <optional>
#include <string>

namespace velmora::http {

// An integer parameter with an optional inclusive range; `fallback` when absent.
long long query_int(const Request& req, const std::string& name, long long fallback,
                    std::optional<long long> min = std::nullopt,
                    std::optional<long long> max = std::nullopt);
// A boolean parameter ("true"/"false", "1"/"0", "yes"/"no", "on"/"off", any case).
bool query_bool(const Request& req, const std::string& name, bool fallback);
// A required text parameter.
std::string query_required(const Request& req, const std::string& name);

}  // namespace velmora::http
