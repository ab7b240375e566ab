// Signing in to the ChatGPT subscription: pending flows by state, the loopback callback listener,
// the flow completion shared by the listener, the callback route and the manual paste (tokens to
// `.env` and the settings record, then the provider registered), the result pages, status and
// sign-out.
#pragma once
#include "domain/provider/oauth_listener.hpp"
#include "domain/provider/openai_oauth.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmora {
struct Settings;
class ProviderRegistry;

// A failed completion, answered with its status and text.
struct SignInError : std::runtime_error {
  int status;
  SignInError(int code, const std::string& what) : std::runtime_error(what), status(code) {}
};

std::string success_page(const std::string& email);
std::string failure_page(const std::string& message);

// Where the sign-in and the provider talk to; read from the settings at each use.
struct SubscriptionEndpoints {
  openai_oauth::Config oauth;
  std::string responses_base_url;
  int callback_port = 0;  // of the loopback listener
};

class OpenAISubscriptionProvider;
// From the settings (openai_auth_base_url, openai_client_id, openai_codex_base_url,
// openai_oauth_callback_port).
SubscriptionEndpoints subscription_endpoints(const Settings& settings);
// The provider made from the tokens saved in the settings, which it updates when it refreshes;
// null when the access token or the account id is missing.
std::shared_ptr<OpenAISubscriptionProvider> saved_subscription_provider(
    std::shared_ptr<Settings> settings, const std::filesystem::path& env_file = ".env");

class OpenAISignIn {
 public:
  using RegistryRef = std::function<std::shared_ptr<ProviderRegistry>()>;
  using EndpointsOf = std::function<SubscriptionEndpoints(const Settings&)>;

  struct Options {
    std::filesystem::path env_file = ".env";
    std::chrono::seconds flow_lifetime{600};
    std::size_t max_pending_flows = 32;
    OAuthCallbackListener::Limits listener;
  };

  OpenAISignIn(asio::any_io_executor executor, std::shared_ptr<Settings> settings, RegistryRef registry,
               EndpointsOf endpoints, Options options);
  OpenAISignIn(asio::any_io_executor executor, std::shared_ptr<Settings> settings, RegistryRef registry,
               EndpointsOf endpoints)
      : OpenAISignIn(std::move(executor), std::move(settings), std::move(registry), std::move(endpoints), Options{}) {}

  // {is_connected, email, needs_reauth}
  nlohmann::ordered_json status() const;
  // A new pending flow and the listener for it; the authorization address.
  std::string login();
  // The browser's redirect (listener or callback route): the result page. `failure_log` is the
  // log line for an unexpected failure.
  asio::awaitable<HtmlPage> callback_page(QueryMap query, const char* failure_log);
  // The pasted address: the e-mail on success; throws SignInError.
  asio::awaitable<std::string> manual_callback(const std::string& callback_url);
  // Forgets the tokens and drops the provider; the status afterwards.
  asio::awaitable<nlohmann::ordered_json> sign_out();

  bool listener_running() const { return listener_.running(); }

 private:
  struct Flow {
    std::string code_verifier;
    std::string redirect_uri;
    std::chrono::steady_clock::time_point created;
  };
  asio::awaitable<std::string> complete(const std::string& code, const std::string& state);
  void prune_flows();

  std::shared_ptr<Settings> settings_;
  RegistryRef registry_;
  EndpointsOf endpoints_;
  Options options_;
  std::map<std::string, Flow> flows_;
  OAuthCallbackListener listener_;
};

}  // namespace velmora
