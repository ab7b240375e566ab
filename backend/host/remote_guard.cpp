/*
 * Decides for each request whether a remote client may reach the API. A request passes untouched
 * when remote access is off, when its path is outside `/api/`, or when it is local. Otherwise a
 * sliding window of timestamps per client key enforces the request limit and then the failure
 * limit before the token is compared. Both windows live in maps keyed by `remote_client_key`, so
 * clients that share a key share their limits.
 */
#include "host/remote_guard.hpp"

#include "infra/config/settings.hpp"
#include "domain/remote/remote_token.hpp"
#include "common/text.hpp"

#include <chrono>

namespace velmora {
namespace {

// Written by hand: the refusal's form is fixed ({"detail": "..."}, one blank after the colon)
// and it carries no other headers.
http::Response refusal(int status, std::string_view detail) {
  http::Response res;
  res.status = status;
  res.body = "{\"detail\": \"" + std::string(detail) + "\"}";
  res.headers.emplace_back("content-type", "application/json");
  return res;
}

void prune(std::deque<double>& times, double now) {
  while (!times.empty() && times.front() <= now - RemoteGuard::kWindowSeconds) times.pop_front();
}

// The header wins over the query value, and the prefix is case-sensitive, so `bearer x` falls
// through to the query.
std::optional<std::string> presented_token(const http::Request& req) {
  if (auto auth = req.header("authorization"); auth && auth->rfind("Bearer ", 0) == 0)
    return auth->substr(7);
  if (auto q = req.query_param("token"); q && !q->empty()) return q;
  return std::nullopt;
}

}  // namespace

std::string remote_client_key(const http::Request& req) {
  if (auto xff = req.header("x-forwarded-for"); xff && !text::trim(*xff).empty()) {
    auto comma = xff->rfind(',');
    std::string last = text::trim(comma == std::string::npos ? *xff : xff->substr(comma + 1));
    if (!last.empty()) return last;
  }
  if (!req.peer_address.empty()) return req.peer_address;
  return "unknown";
}

RemoteGuard::RemoteGuard(std::function<double()> now) : now_(std::move(now)) {}

double RemoteGuard::now() const {
  if (now_) return now_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<http::Response> RemoteGuard::check(const http::Request& req, const Settings* settings) {
  if (!settings || !settings->remote_access_enabled) return std::nullopt;
  if (req.path.rfind("/api/", 0) != 0) return std::nullopt;
  if (req.is_local()) return std::nullopt;

  const double t = now();
  const std::string key = remote_client_key(req);
  auto& times = requests_[key];
  prune(times, t);
  times.push_back(t);
  // The refused request stays counted: a client that keeps sending stays refused.
  if (times.size() > kMaxRequests) return refusal(429, "Rate limit exceeded");

  auto& failed = failures_[key];
  prune(failed, t);
  // Once five failures sit in the window, the token is not checked at all, so even a correct token
  // is refused until the oldest failure ages out.
  if (failed.size() >= kMaxFailures) return refusal(429, "Too many failed authentication attempts");

  auto token = presented_token(req);
  if (!token) return refusal(401, "Authentication required");
  auto expected = remote::load_token(settings->remote_token_path);
  // When no expected token can be loaded, the attempt counts as a failure too.
  if (!expected || !remote::validate_token(*token, *expected)) {
    failed.push_back(t);
    return refusal(401, "Invalid token");
  }
  return std::nullopt;
}

}  // namespace velmora
