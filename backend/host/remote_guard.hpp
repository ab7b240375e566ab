// The remote-access guard, outermost around the application. While remote access is on, every
// `/api/` request that is not local must carry the remote-access token (an "Authorization:
// Bearer" header, else the `token` query value), and each remote client (the last
// X-Forwarded-For entry, else the peer) is held to 120 requests and 5 failed token checks per
// 60 s. Refusals carry only a JSON body: they are answered before the cross-origin handling.
// Requests it lets pass are not touched, so streamed answers flow through unchanged.
#pragma once
#include "core/http/http.hpp"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace velmora {
struct Settings;

// The key a remote client's limits are counted under.
std::string remote_client_key(const http::Request& req);

class RemoteGuard {
 public:
  static constexpr double kWindowSeconds = 60.0;
  static constexpr std::size_t kMaxRequests = 120;
  static constexpr std::size_t kMaxFailures = 5;

  // `now` gives monotonic seconds; the steady clock when empty.
  explicit RemoteGuard(std::function<double()> now = {});

  // The refusal for a request that may not pass, else nullopt. `settings` is read anew for
  // every request (null: remote access is off).
  std::optional<http::Response> check(const http::Request& req, const Settings* settings);

 private:
  double now() const;
  std::function<double()> now_;
  std::map<std::string, std::deque<double>> requests_;
  std::map<std::string, std::deque<double>> failures_;
};

}  // namespace velmora
