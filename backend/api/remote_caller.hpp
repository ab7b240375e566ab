// Whether a request came from a phone through the remote-access guard.
#pragma once
#include "core/http/http.hpp"
#include "infra/config/settings.hpp"

namespace velmora::api {

// Remote access on and the request not local: the guard has checked its token.
inline bool started_remotely(const http::Request& req, const Settings* settings) {
  return settings && settings->remote_access_enabled && !req.is_local();
}

}  // namespace velmora::api
