// JSON answers whose keys keep their order (status maps in registration order).
#pragma once
#include "core/http/http.hpp"

#include <nlohmann/json.hpp>

namespace velmora::api {

inline http::Response ordered_answer(const nlohmann::ordered_json& value, int status = 200) {
  return http::Response::text(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                              "application/json", status);
}

}  // namespace velmora::api
