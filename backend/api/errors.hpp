// The one table from failures to HTTP answers, used for everything a route handler throws.
// Every error answer is JSON {"detail": ...}:
//   http::HttpError              its own status and detail
//   conversation::NotFoundError       404 with the store's text
//   anything else                500 "Internal Server Error" (logged with the request)
#pragma once
#include "core/http/http.hpp"

#include <exception>

namespace velmora::api {

http::Response error_response(const http::Request& req, std::exception_ptr error);

}  // namespace velmora::api
