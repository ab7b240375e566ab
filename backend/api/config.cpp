// The OpenRouter API key and the hosted account: /api/config/api-key and
// /api/config/velmora-account.
#include "api/router.hpp"
#include "infra/config/env_file.hpp"
#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "domain/provider/account.hpp"
#include "domain/provider/openrouter.hpp"
#include "domain/provider/registry.hpp"
#include "common/text.hpp"

#include <cctype>

namespace velmora::api {
namespace {

using nlohmann::json;

auto config_log() { return log::get("api"); }

// A value that cannot be written as one `.env` line is refused before anything changes.
void require_line_safe(const char* key, const std::string& value) {
  // env_file::check_value reports a value that cannot be written with EnvValueError, and that
  // becomes a 400 here. Every route calls this before touching settings, the registry or .env, so
  // a refused value changes nothing.
  try {
    env_file::check_value(key, value);
  } catch (const env_file::EnvValueError& e) {
    throw http::HttpError(400, e.what());
  }
}

// Reports from the provider actually registered under "openrouter", not from settings. It counts
// as configured only if it is an OpenAICompatProvider with a non-empty key; any other type, or no
// provider, leaves ApiKeyStatus at its defaults.
json key_status(const std::shared_ptr<ProviderRegistry>& providers) {
  ApiKeyStatus st;
  auto p = std::dynamic_pointer_cast<OpenAICompatProvider>(providers->get_provider("openrouter"));
  if (p && !p->api_key().empty()) {
    st.is_configured = true;
    st.masked_key = mask_key(p->api_key());
  }
  return st;
}

json account_status(const Settings& s) {
  // Connected needs both the URL and the token. With only one of them set, the account reads as
  // disconnected and the URL is hidden; the email is always empty.
  bool connected = !s.proxy_url.empty() && !s.proxy_token.empty();
  return {{"is_connected", connected}, {"proxy_url", connected ? s.proxy_url : ""}, {"email", ""}};
}

// Refreshes the index after a change; a failure is only logged.
asio::awaitable<void> refresh_after(std::shared_ptr<ProviderRegistry> registry, const char* message) {
  // The message is a runtime format string whose single {} receives the exception text, and each
  // caller passes exactly one placeholder. Swallowing the failure lets the route that changed the
  // provider still succeed.
  std::string failure;
  try {
    co_await registry->refresh_models();
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  config_log()->warn(fmt::runtime(message), failure);
}

}  // namespace

void register_config_routes(http::Router& r, std::shared_ptr<Settings> settings,
                            std::shared_ptr<ProviderRegistry> providers) {
  r.get("/api/config/api-key", [settings, providers](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json_body(key_status(providers));
  });

  r.post("/api/config/api-key", [settings, providers](http::Request& req) -> asio::awaitable<http::Response> {
    json body = req.json_body();
    // Surrounding whitespace is trimmed first, so a key made only of spaces ends up empty and is
    // refused.
    std::string key = text::trim(http::require_string(body, "api_key"));
    if (key.empty()) throw http::HttpError(400, "API key cannot be empty");
    require_line_safe("VELMORA_OPENROUTER_API_KEY", key);

    // The candidate is tried before anything is registered or written. A failing check or listing,
    // or an empty model list, ends in a 400 and leaves the registry, settings and .env as they
    // were.
    auto candidate = make_openrouter_provider(key, *settings);
    std::vector<ModelInfo> models;
    std::optional<std::string> failure;
    try {
      co_await candidate->check_api_key();  // the listing itself needs no key
      models = co_await candidate->list_models();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      config_log()->warn("API key validation failed: {}", *failure);
      throw http::HttpError(400, "API key validation failed: " + *failure);
    }
    if (models.empty()) throw http::HttpError(400, "API key is valid but returned no models");

    auto registry = providers;
    // Order of effects: the registry takes the new provider and refreshes its models, then the key
    // goes to .env, then into settings.
    registry->register_provider(candidate);
    co_await refresh_after(registry, "Model refresh failed after API key update: {} — will retry on next request");
    co_await env_file::update_env_file("VELMORA_OPENROUTER_API_KEY", key);
    settings->openrouter_api_key = key;
    ApiKeyStatus st{true, mask_key(key), true};
    co_return http::Response::json_body(st);
  });

  r.del("/api/config/api-key", [settings, providers](http::Request&) -> asio::awaitable<http::Response> {
    auto& s = *settings;
    // The key is cleared in memory and in .env. The "openrouter" provider is dropped only when no
    // proxy account is fully configured; otherwise it stays registered.
    s.openrouter_api_key.clear();
    co_await env_file::remove_env_key("VELMORA_OPENROUTER_API_KEY");
    if (s.proxy_url.empty() || s.proxy_token.empty()) providers->unregister("openrouter");
    co_return http::Response::json_body(ApiKeyStatus{});
  });

  r.get("/api/config/velmora-account", [settings, providers](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json_body(account_status(*settings));
  });

  r.post("/api/config/velmora-account", [settings, providers](http::Request& req) -> asio::awaitable<http::Response> {
    json body = req.json_body();
    std::string proxy_url = strip_trailing_slashes(http::require_string(body, "proxy_url"));
    std::string token = text::trim(http::require_string(body, "token"));
    // The refresh token is optional and not trimmed; empty means none was given.
    std::string refresh_token = http::optional_string(body, "refresh_token").value_or("");
    if (proxy_url.empty() || token.empty()) throw http::HttpError(400, "proxy_url and token are required");
    // All three values are checked before any change, the refresh token even when it is empty.
    require_line_safe("VELMORA_PROXY_URL", proxy_url);
    require_line_safe("VELMORA_PROXY_TOKEN", token);
    require_line_safe("VELMORA_PROXY_REFRESH_TOKEN", refresh_token);

    // Connecting is proved by listing the proxy's models; a failed or empty listing is refused
    // before the registry or settings change.
    auto candidate = make_proxy_provider(proxy_url, token);
    std::vector<ModelInfo> models;
    std::optional<std::string> failure;
    try {
      models = co_await candidate->list_models();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      config_log()->warn("Velmora account connection failed: {}", *failure);
      throw http::HttpError(400, "Failed to connect to proxy: " + *failure);
    }
    if (models.empty()) throw http::HttpError(400, "Proxy returned no models");

    auto registry = providers;
    registry->register_provider(candidate);
    co_await refresh_after(registry, "Model refresh failed after proxy connect: {} — will retry on next request");
    auto& s = *settings;
    co_await env_file::update_env_file("VELMORA_PROXY_URL", proxy_url);
    co_await env_file::update_env_file("VELMORA_PROXY_TOKEN", token);
    s.proxy_url = proxy_url;
    s.proxy_token = token;
    // The refresh token is written only when one was sent, so a token stored earlier stays
    // otherwise.
    if (!refresh_token.empty()) {
      co_await env_file::update_env_file("VELMORA_PROXY_REFRESH_TOKEN", refresh_token);
      s.proxy_refresh_token = refresh_token;
    }
    co_return http::Response::json_body({{"is_connected", true}, {"proxy_url", proxy_url}, {"email", ""}});
  });

  r.del("/api/config/velmora-account", [settings, providers](http::Request&) -> asio::awaitable<http::Response> {
    auto& s = *settings;
    s.proxy_url.clear();
    s.proxy_token.clear();
    s.proxy_refresh_token.clear();
    // URL and token stay in .env as empty values, while the refresh token's key is removed
    // outright.
    co_await env_file::update_env_file("VELMORA_PROXY_URL", "");
    co_await env_file::update_env_file("VELMORA_PROXY_TOKEN", "");
    co_await env_file::remove_env_key("VELMORA_PROXY_REFRESH_TOKEN");
    auto registry = providers;
    // With an OpenRouter key still stored, a provider built from it is registered again and the
    // models are refreshed; with none, "openrouter" is unregistered. The answer then reads
    // disconnected from the cleared settings.
    if (!s.openrouter_api_key.empty()) {
      registry->register_provider(make_openrouter_provider(s.openrouter_api_key, s));
      co_await refresh_after(registry, "Model refresh failed after disconnect: {} — will retry on next request");
    } else {
      registry->unregister("openrouter");
    }
    co_return http::Response::json_body(account_status(s));
  });
}

}  // namespace velmora::api
