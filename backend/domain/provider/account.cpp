/*
 * Keeps the hosted proxy's credentials usable. make_proxy_provider points an OpenRouterProvider at
 * the proxy's /v1 address. refresh_proxy_token posts the refresh token and stores the new pair in
 * the settings record, .env and the registered "openrouter" provider. refresh_with_token_retry
 * falls back to one such token refresh when the model listing answers 401. Concurrent token
 * refreshes queue on one process-wide async mutex, and a caller that waited checks the access
 * token again before sending anything.
 */
#include "domain/provider/account.hpp"

#include "infra/config/env_file.hpp"
#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "domain/provider/openrouter.hpp"
#include "common/async_mutex.hpp"
#include "infra/http/http_client.hpp"
#include "core/json/json_parse.hpp"

namespace velmora {
namespace {

auto account_log() { return log::get("provider"); }

// One mutex for the whole process, created on first use, so every refresh_proxy_token call queues
// on it whatever settings record it was given.
AsyncMutex& refresh_lock() {
  static AsyncMutex mutex;
  return mutex;
}

// A listing refused for its credentials: an answer with status 401. A failure that carries no
// status (a service's own message, say) counts when its text names 401.
bool answered_unauthorized(const ProviderError& failure) {
  // Transport failures never count, even if their text contains 401; for a service message or
  // other failure the text is searched, so "HTTP 401: invalid token" counts.
  switch (failure.kind) {
    case ProviderError::Kind::status:
      return failure.status == 401;
    case ProviderError::Kind::transport:
      return false;
    case ProviderError::Kind::service_message:
    case ProviderError::Kind::other:
      break;
  }
  return std::string_view(failure.what()).find("401") != std::string_view::npos;
}

}  // namespace

std::string mask_key(std::string_view key) {
  // Counted in characters, so that a key of non-ASCII text is never cut inside a character.
  std::vector<std::size_t> starts;
  // A byte starts a character unless it is a UTF-8 continuation byte (10xxxxxx); e.g. the
  // 12-character ASCII key "abcdefghijkl" gives starts 0..11, so the result is "abcdefg...ijkl".
  for (std::size_t i = 0; i < key.size(); ++i)
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= 11) return "****";
  return std::string(key.substr(0, starts[7])) + "..." + std::string(key.substr(starts[starts.size() - 4]));
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::shared_ptr<OpenRouterProvider> make_proxy_provider(const std::string& proxy_url, const std::string& token) {
  OpenRouterProvider::Options o;
  o.base_url = strip_trailing_slashes(proxy_url) + "/v1";
  return std::make_shared<OpenRouterProvider>(token, o);
}

asio::awaitable<bool> refresh_proxy_token(std::shared_ptr<Settings> settings,
                                          std::shared_ptr<ProviderRegistry> registry) {
  if (settings->proxy_url.empty() || settings->proxy_refresh_token.empty()) {
    account_log()->debug("Proxy token refresh skipped: no proxy address or refresh token");
    co_return false;
  }
  // Taken before waiting on the lock, so a change made by the caller that held the lock can be
  // seen afterwards.
  const std::string token_before = settings->proxy_token;
  auto guard = co_await refresh_lock().lock();
  // Another caller may have refreshed while this one waited: its token is the one to use.
  if (settings->proxy_token != token_before && !settings->proxy_token.empty()) co_return true;
  // Read only after the lock, since a refresh that ran meanwhile may have replaced the refresh
  // token as well.
  const std::string refresh_token = settings->proxy_refresh_token;
  const std::string proxy_url = strip_trailing_slashes(settings->proxy_url);
  if (refresh_token.empty() || proxy_url.empty()) co_return false;

  std::string failure;
  try {
    net::OutboundRequest req;
    req.method = "POST";
    req.url = proxy_url + "/api/auth/refresh";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json{{"refresh_token", refresh_token}}.dump();
    req.connect_timeout = std::chrono::seconds(15);
    req.idle_timeout = std::chrono::seconds(15);
    req.total_timeout = std::chrono::seconds(15);
    auto res = co_await net::fetch(req);
    if (res.status != 200) {
      account_log()->warn("Proxy token refresh failed: HTTP {} — {}", res.status, res.body.substr(0, 200));
      co_return false;
    }
    json doc = json_text::parse(res.body);
    std::string access = doc.is_object() && doc.contains("access_token") && doc["access_token"].is_string()
                             ? doc["access_token"].get<std::string>()
                             : "";
    std::string next_refresh = doc.is_object() && doc.contains("refresh_token") && doc["refresh_token"].is_string()
                                   ? doc["refresh_token"].get<std::string>()
                                   : "";
    if (access.empty()) {
      account_log()->warn("Proxy token refresh returned empty access_token");
      co_return false;
    }
    // Both values are checked before anything is stored; a throw here reaches the catch below with
    // the settings record and .env unchanged.
    env_file::check_value("VELMORA_PROXY_TOKEN", access);
    env_file::check_value("VELMORA_PROXY_REFRESH_TOKEN", next_refresh);
    settings->proxy_token = access;
    // A response without a new refresh token keeps the old one in use.
    if (!next_refresh.empty()) settings->proxy_refresh_token = next_refresh;
    co_await env_file::update_env_file("VELMORA_PROXY_TOKEN", access);
    if (!next_refresh.empty()) co_await env_file::update_env_file("VELMORA_PROXY_REFRESH_TOKEN", next_refresh);
    // Only a provider registered as "openrouter" that is an OpenRouterProvider gets the new key;
    // otherwise only the settings and .env change.
    if (registry) {
      if (auto p = std::dynamic_pointer_cast<OpenRouterProvider>(registry->get_provider("openrouter")))
        p->update_api_key(access);
    }
    account_log()->info("Proxy token refreshed successfully");
    co_return true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  account_log()->warn("Proxy token refresh error: {}", failure);
  co_return false;
}

asio::awaitable<ModelLists> refresh_with_token_retry(std::shared_ptr<Settings> settings,
                                                     std::shared_ptr<ProviderRegistry> registry) {
  // The failure text and kind are saved in the handler and acted on after it, because co_await
  // cannot appear inside a catch block.
  std::string failure;
  bool unauthorized = false;
  try {
    co_return co_await registry->refresh_models();
  } catch (const std::exception& e) {
    failure = e.what();
    unauthorized = answered_unauthorized(provider_error_of(e));
  }
  if (!unauthorized) {
    account_log()->warn("Model refresh failed (non-auth): {}", failure);
    co_return ModelLists{};
  }
  // A 401 with no proxy address or refresh token cannot be recovered, so it gives the same empty
  // result as any other failure.
  if (settings->proxy_url.empty() || settings->proxy_refresh_token.empty()) {
    account_log()->warn("Model refresh failed (401) but no refresh token available: {}", failure);
    co_return ModelLists{};
  }
  account_log()->info("Model refresh got 401 — attempting proxy token refresh");
  if (!co_await refresh_proxy_token(settings, registry)) {
    account_log()->warn("Proxy token refresh failed — cannot reload models");
    co_return ModelLists{};
  }
  // The second attempt is the last: a further failure, 401 or not, is logged and gives an empty
  // result.
  try {
    co_return co_await registry->refresh_models();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  account_log()->warn("Model refresh still failed after token refresh: {}", failure);
  co_return ModelLists{};
}

}  // namespace velmora
