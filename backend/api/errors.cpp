/*
 * Turns what a route handler threw into an error answer by rethrowing the captured exception and
 * matching its type. Anything unrecognised is logged with the request's method and path and
 * becomes a 500.
 */
#include "api/errors.hpp"

#include "core/log/log.hpp"
#include "engine/conversation/store.hpp"

namespace velmora::api {

http::Response error_response(const http::Request& req, std::exception_ptr error) {
  try {
    // Rethrowing is how the stored exception's type is matched against the handlers below, which
    // are tried in order.
    std::rethrow_exception(error);
  } catch (const http::HttpError& e) {
    return http::Response::error(e.status, e.detail);
  } catch (const conversation::NotFoundError& e) {
    return http::Response::error(404, e.what());
  } catch (const std::exception& e) {
    log::get("http")->error("Unhandled error in {} {}: {}", req.method, req.path, e.what());
  } catch (...) {
    log::get("http")->error("Unhandled error in {} {}", req.method, req.path);
  }
  return http::Response::error(500, "Internal Server Error");
}

}  // namespace velmora::api
