/*
 * Runs the browser sign-in for the subscription provider and keeps the settings, the env file and
 * the provider registry in step. login creates a random state and a PKCE pair, remembers them as a
 * pending flow keyed by that state, starts the local callback listener and returns the
 * authorization address. The browser callback (through callback_page) or manual_callback then
 * reaches complete. complete consumes the flow, exchanges the code, reads the account and e-mail
 * from the id token, stores five values and registers a new provider. sign_out clears the same
 * five values and unregisters the provider.
 */
#include "domain/provider/openai_signin.hpp"
#include "core/text/html.hpp"

#include "infra/config/env_file.hpp"
#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "domain/provider/registry.hpp"
#include "domain/provider/openai_subscription.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>

namespace velmora {
namespace {

using json = nlohmann::json;

auto openai_signin_log() { return log::get("openai_oauth"); }

// The five env keys, in the same order as the values array in complete; sign_out removes exactly
// these.
constexpr const char* kEnvKeys[] = {
    "VELMORA_OPENAI_OAUTH_ACCESS_TOKEN", "VELMORA_OPENAI_OAUTH_REFRESH_TOKEN", "VELMORA_OPENAI_OAUTH_ACCOUNT_ID",
    "VELMORA_OPENAI_OAUTH_EXPIRES_AT",   "VELMORA_OPENAI_OAUTH_EMAIL",
};

// Fills a fixed dark page template. Title, symbol, heading, colour and note are inserted as given,
// so message_html must already be escaped by the caller.
std::string result_page(const char* title, const char* symbol, const char* heading, const std::string& message_html,
                        const char* message_color, const char* note) {
  return std::string("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n") +
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" + title +
         "</title>\n<style>\n"
         "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:#0a0a0a;color:#e0e0e0;font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif}\n"
         ".box{max-width:400px;padding:2rem;text-align:center}\n"
         ".symbol{font-size:3rem;line-height:1}\n"
         "h1{font-size:1.25rem;margin:1rem 0 .5rem}\n"
         ".message{font-size:0.875rem;color:" +
         message_color +
         "}\n"
         ".note{font-size:0.75rem;color:#666;margin-top:1.5rem}\n"
         "</style>\n</head>\n<body>\n<div class=\"box\">\n<div class=\"symbol\">" +
         symbol + "</div>\n<h1>" + heading + "</h1>\n<p class=\"message\">" + message_html +
         "</p>\n<p class=\"note\">" + note + "</p>\n</div>\n</body>\n</html>\n";
}

}  // namespace

std::string success_page(const std::string& email) {
  std::string message = "Signed in";
  // The e-mail is escaped before it enters the HTML. An empty e-mail gives just "Signed in."
  // followed by the closing sentence.
  if (!email.empty()) message += " as <strong>" + html_escape(email) + "</strong>";
  message += ". ChatGPT subscription models are now available in Velmora.";
  return result_page("Velmora \u2014 Authentication Successful", "\u2713", "Authentication Successful", message, "#888",
                     "You can close this tab.");
}

std::string failure_page(const std::string& message) {
  // The whole message is escaped, because callback_page passes in text built from the redirect's
  // query parameters.
  return result_page("Velmora \u2014 Authentication Failed", "\u2717", "Authentication Failed", html_escape(message),
                     "#f87171", "Please close this tab and try again.");
}

SubscriptionEndpoints subscription_endpoints(const Settings& s) {
  SubscriptionEndpoints e;
  e.oauth.issuer = s.openai_auth_base_url;
  while (!e.oauth.issuer.empty() && e.oauth.issuer.back() == '/') e.oauth.issuer.pop_back();
  e.oauth.client_id = s.openai_client_id;
  e.responses_base_url = s.openai_codex_base_url;
  e.callback_port = s.openai_oauth_callback_port;
  return e;
}

namespace {
std::shared_ptr<OpenAISubscriptionProvider> make_provider(const std::string& access, const std::string& account,
                                                          const std::string& refresh, long long expires_at,
                                                          std::shared_ptr<Settings> settings,
                                                          const SubscriptionEndpoints& ends,
                                                          const std::filesystem::path& env_file) {
  OpenAISubscriptionProvider::Options o;
  o.base_url = ends.responses_base_url;
  o.oauth = ends.oauth;
  o.env_file = env_file;
  return std::make_shared<OpenAISubscriptionProvider>(access, account, refresh, expires_at, std::move(settings), o);
}
}  // namespace

std::shared_ptr<OpenAISubscriptionProvider> saved_subscription_provider(std::shared_ptr<Settings> settings,
                                                                        const std::filesystem::path& env_file) {
  const Settings& s = *settings;
  // Without both an access token and an account id there is nothing to restore, so null is
  // returned. A missing refresh token or a zero expiry still builds a provider.
  if (s.openai_oauth_access_token.empty() || s.openai_oauth_account_id.empty()) return nullptr;
  return make_provider(s.openai_oauth_access_token, s.openai_oauth_account_id, s.openai_oauth_refresh_token,
                       s.openai_oauth_expires_at, settings, subscription_endpoints(s), env_file);
}

OpenAISignIn::OpenAISignIn(asio::any_io_executor executor, std::shared_ptr<Settings> settings, RegistryRef registry,
                           EndpointsOf endpoints, Options options)
    : settings_(std::move(settings)),
      registry_(std::move(registry)),
      endpoints_(std::move(endpoints)),
      options_(std::move(options)),
      listener_(std::move(executor)) {}

// Connected requires all of these: a non-null registry, a provider under the subscription id that
// casts to the subscription type, and settings that still hold both token and account id.
// Otherwise the default false/empty object is returned.
nlohmann::ordered_json OpenAISignIn::status() const {
  nlohmann::ordered_json out = {{"is_connected", false}, {"email", ""}, {"needs_reauth", false}};
  auto registry = registry_();
  auto provider = registry ? std::dynamic_pointer_cast<OpenAISubscriptionProvider>(
                                 registry->get_provider(OpenAISubscriptionProvider::PROVIDER_ID))
                           : nullptr;
  if (provider && !settings_->openai_oauth_access_token.empty() && !settings_->openai_oauth_account_id.empty()) {
    out["is_connected"] = true;
    out["email"] = settings_->openai_oauth_email;
    out["needs_reauth"] = provider->needs_reauth();
  }
  return out;
}

// Drops flows at or past their lifetime first. Then, while still over max_pending_flows, it
// removes the earliest created one at a time; with a limit of 10 and 12 fresh flows, the two
// oldest go.
void OpenAISignIn::prune_flows() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(flows_, [&](const auto& entry) { return now - entry.second.created >= options_.flow_lifetime; });
  while (flows_.size() > options_.max_pending_flows) {
    auto oldest = std::min_element(flows_.begin(), flows_.end(), [](const auto& a, const auto& b) {
      return a.second.created < b.second.created;
    });
    flows_.erase(oldest);
  }
}

std::string OpenAISignIn::login() {
  const SubscriptionEndpoints ends = endpoints_(*settings_);
  const std::string state = openai_oauth::random_urlsafe();
  const std::string redirect_uri = openai_oauth::redirect_uri_for(ends.callback_port);
  auto auth = openai_oauth::generate_auth_url(ends.oauth, redirect_uri, state);
  // The state doubles as the map key. The flow is stored before pruning, so the new flow, being
  // the newest, is the last candidate for removal.
  flows_[state] = Flow{auth.code_verifier, redirect_uri, std::chrono::steady_clock::now()};
  prune_flows();
  // The listener answers the callback path by routing its query through callback_page, which ends
  // in complete.
  listener_.start(
      ends.callback_port, openai_oauth::kCallbackPath,
      [this](QueryMap query) { return callback_page(query, "OAuth callback failed: {}"); }, options_.listener);
  return auth.url;
}

asio::awaitable<std::string> OpenAISignIn::complete(const std::string& code, const std::string& state) {
  // 1. The flow is used up whatever happens next; one older than its lifetime counts as unknown.
  auto it = flows_.find(state);
  if (it == flows_.end()) throw SignInError(400, "Invalid or expired state. Please try again.");
  // The flow is moved out and erased before any check or await, so a replayed or failed state
  // cannot be used a second time.
  Flow flow = std::move(it->second);
  flows_.erase(it);
  // prune_flows only runs on login, so an expired flow can still be in the map. This check treats
  // it like a missing one.
  if (std::chrono::steady_clock::now() - flow.created >= options_.flow_lifetime)
    throw SignInError(400, "Invalid or expired state. Please try again.");

  // 2. The code exchange.
  const SubscriptionEndpoints ends = endpoints_(*settings_);
  json tokens;
  std::string failure;
  try {
    tokens = co_await openai_oauth::exchange_code(ends.oauth, code, flow.redirect_uri, flow.code_verifier);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    openai_signin_log()->error("OAuth code exchange failed: {}", failure);
    const std::string prefix = "Token exchange failed: ";
    // The prefix is added only when the message does not already start with it. exchange_code's
    // HTTP and answer failures already carry it, while a transport GrantError carries only the
    // transport text and gets the prefix.
    throw SignInError(500, failure.rfind(prefix, 0) == 0 ? failure : prefix + failure);
  }

  // 3.-6. The tokens, the account and the e-mail.
  auto text = [&](const char* key) {
    auto f = tokens.find(key);
    return f != tokens.end() && f->is_string() ? f->get<std::string>() : std::string();
  };
  const std::string access = text("access_token");
  const std::string refresh = text("refresh_token");
  const std::string id_token = text("id_token");
  // A missing or non-numeric expires_in falls back to one hour. A value of 3600.9 truncates to
  // 3600, giving an expiry 3,600,000 ms after now.
  long long expires_in = 3600;
  if (auto f = tokens.find("expires_in"); f != tokens.end() && f->is_number())
    expires_in = static_cast<long long>(f->get<double>());
  const long long expires_at = openai_oauth::now_ms() + expires_in * 1000;
  if (access.empty()) throw SignInError(500, "No access token received");
  // An empty or absent id_token fails inside jwt_payload and surfaces here as a 500 with the
  // parser's text.
  std::string account_id;
  try {
    account_id = openai_oauth::extract_account_id(id_token);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    openai_signin_log()->error("Failed to extract account ID: {}", failure);
    throw SignInError(500, "Failed to extract account ID: " + failure);
  }
  // The e-mail is optional: any problem with the token yields empty text rather than an error.
  const std::string email = openai_oauth::extract_email(id_token);

  // 7. Every value is checked before the first line is written, so nothing is half-written.
  const std::string values[] = {access, refresh, account_id, std::to_string(expires_at), email};
  // check_value throws EnvValueError for a value it refuses. Catching it here turns the refusal
  // into a 500 before any update_env_file call.
  try {
    for (std::size_t i = 0; i < std::size(kEnvKeys); ++i) env_file::check_value(kEnvKeys[i], values[i]);
  } catch (const env_file::EnvValueError& e) {
    openai_signin_log()->error("OAuth flow refused: {}", e.what());
    throw SignInError(500, std::string("The sign-in answer cannot be stored: ") + e.what());
  }
  for (std::size_t i = 0; i < std::size(kEnvKeys); ++i)
    co_await env_file::update_env_file(kEnvKeys[i], values[i], options_.env_file);
  // Settings change only after all five env writes have been awaited, so a write that throws
  // leaves the in-memory settings as they were.
  Settings& s = *settings_;
  s.openai_oauth_access_token = access;
  s.openai_oauth_refresh_token = refresh;
  s.openai_oauth_account_id = account_id;
  s.openai_oauth_expires_at = expires_at;
  s.openai_oauth_email = email;

  // 8. The provider, and the model index with its models.
  auto provider = make_provider(access, account_id, refresh, expires_at, settings_, ends, options_.env_file);
  // registry_ can yield null, in which case the provider is built but not registered. A failed
  // model refresh only logs a warning, so the sign-in still succeeds and returns the e-mail.
  if (auto registry = registry_()) {
    registry->register_provider(provider);
    try {
      co_await registry->refresh_models();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) openai_signin_log()->warn("Model refresh failed after OpenAI subscription connect: {}", failure);
  }
  co_return email;
}

// Turns a redirect query into an HTML page with a status. failure_log is used as a runtime format
// string with the failure text as its single argument.
asio::awaitable<HtmlPage> OpenAISignIn::callback_page(QueryMap query, const char* failure_log) {
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  // An error reported by the identity service in the query becomes a 400 page showing the error
  // and its description.
  if (auto error = value("error")) {
    co_return HtmlPage{400, failure_page("Authentication error: " + *error + " \u2014 " +
                                         value("error_description").value_or(""))};
  }
  auto code = value("code").value_or("");
  auto state = value("state").value_or("");
  // An absent parameter and an empty one are treated alike, both giving a 400 page.
  if (code.empty() || state.empty()) co_return HtmlPage{400, failure_page("Missing code or state parameter")};
  std::string failure;
  // SignInError keeps its own status and is not logged again here. Any other exception is logged
  // with the caller's format and becomes a 500.
  int status = 500;
  try {
    std::string email = co_await complete(code, state);
    co_return HtmlPage{200, success_page(email)};
  } catch (const SignInError& e) {
    failure = e.what();
    status = e.status;
  } catch (const std::exception& e) {
    failure = e.what();
    openai_signin_log()->error(fmt::runtime(failure_log), failure);
  }
  co_return HtmlPage{status, failure_page(failure)};
}

asio::awaitable<std::string> OpenAISignIn::manual_callback(const std::string& callback_url) {
  std::string_view url = callback_url;
  // The fragment is cut first so it never ends up in the state value: "/cb?code=a&state=b#f"
  // yields code "a" and state "b". A URL without '?' gives an empty query and so the 400 below.
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  auto q = url.find('?');
  QueryMap query = parse_query_string(q == std::string_view::npos ? std::string_view() : url.substr(q + 1));
  // Checking count before operator[] avoids inserting empty entries into the map.
  auto code = query.count("code") ? query["code"] : "";
  auto state = query.count("state") ? query["state"] : "";
  if (code.empty() || state.empty()) throw SignInError(400, "URL is missing code or state parameters");
  co_return co_await complete(code, state);
}

// Settings are cleared and the provider unregistered before the env file is touched, so if a
// removal fails the running process already counts as signed out. The returned object matches
// status() when disconnected.
asio::awaitable<nlohmann::ordered_json> OpenAISignIn::sign_out() {
  Settings& s = *settings_;
  s.openai_oauth_access_token.clear();
  s.openai_oauth_refresh_token.clear();
  s.openai_oauth_account_id.clear();
  s.openai_oauth_expires_at = 0;
  s.openai_oauth_email.clear();
  if (auto registry = registry_()) registry->unregister(OpenAISubscriptionProvider::PROVIDER_ID);
  for (const char* key : kEnvKeys) co_await env_file::remove_env_key(key, options_.env_file);
  co_return nlohmann::ordered_json{{"is_connected", false}, {"email", ""}, {"needs_reauth", false}};
}

}  // namespace velmora
