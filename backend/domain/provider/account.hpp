// The hosted account (the maker's model proxy): its provider, the refresh of its access token,
// and the model refresh that retries once after a token refresh on a 401.
#pragma once
#include "domain/provider/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace velmora {
struct Settings;
class OpenRouterProvider;

// "****" for keys of at most 11 characters, else the first 7, "..." and the last 4.
std::string mask_key(std::string_view key);
// The address without any trailing "/".
std::string strip_trailing_slashes(std::string url);
// The provider of the hosted proxy: base address proxy_url + "/v1", the access token as key.
std::shared_ptr<OpenRouterProvider> make_proxy_provider(const std::string& proxy_url, const std::string& token);

// Refreshes the hosted account's access token with its refresh token; false when it cannot.
// Updates the settings record, `.env` and the registered "openrouter" provider. Refreshes are
// serialised; one that finds the token already refreshed by another caller sends nothing.
asio::awaitable<bool> refresh_proxy_token(std::shared_ptr<Settings> settings,
                                          std::shared_ptr<ProviderRegistry> registry);

// Refreshes the model index; on a 401 with a stored refresh token, refreshes the proxy token
// and tries once more. Never throws: a failure gives an empty result.
asio::awaitable<ModelLists> refresh_with_token_retry(std::shared_ptr<Settings> settings,
                                                     std::shared_ptr<ProviderRegistry> registry);

}  // namespace velmora
