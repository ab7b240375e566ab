// OAuth 2.0 with PKCE (S256) against OpenAI's identity service as a public client: the
// authorization address, the code exchange, the refresh grant and the claims of the id token.
// No token, code, state or verifier is ever logged or put into an error text.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::openai_oauth {
namespace asio = boost::asio;
using json = nlohmann::json;

inline constexpr const char* kScopes = "openid profile email offline_access";
inline constexpr const char* kCallbackPath = "/auth/callback";
// The object-valued claim of the id token that carries the ChatGPT account.
inline constexpr const char* kAuthClaim = "https://api.openai.com/auth";

// Both come from the settings (openai_auth_base_url, openai_client_id).
struct Config {
  std::string issuer;  // the identity service's address, without a trailing "/"
  std::string client_id;
};

// A failed grant: the status of the identity service's answer (0 for a transport failure).
struct GrantError : std::runtime_error {
  int status = 0;
  GrantError(int code, const std::string& what) : std::runtime_error(what), status(code) {}
};

// "http://localhost:<port>/auth/callback".
std::string redirect_uri_for(int port);

// 32 bytes from the system's secure source, base64url without padding (43 characters).
std::string random_urlsafe();
// base64url(SHA-256(verifier)) without padding.
std::string code_challenge(std::string_view verifier);

struct AuthUrl {
  std::string url;
  std::string code_verifier;
};
// A new PKCE pair and the authorization address with its parameters in their fixed order.
AuthUrl generate_auth_url(const Config& config, const std::string& redirect_uri, const std::string& state);

// Token maps are the identity service's JSON answer (access_token, refresh_token, id_token,
// expires_in). Both throw GrantError.
asio::awaitable<json> exchange_code(const Config& config, const std::string& code, const std::string& redirect_uri,
                                    const std::string& code_verifier);
// Serialised process-wide: concurrent callers wait for each other, each with its own request.
asio::awaitable<json> refresh_access_token(const Config& config, const std::string& refresh_token);

// The ChatGPT account id of an (unverified) id token; throws std::runtime_error when the token
// is not a JWT or carries no account id.
std::string extract_account_id(const std::string& id_token);
// The e-mail claim, or empty text on any problem.
std::string extract_email(const std::string& id_token);

long long now_ms();
// True when now >= expiry - buffer.
bool is_token_expired(long long expires_at_ms, int buffer_seconds = 300);

}  // namespace velmora::openai_oauth
