/*
 * Implements the PKCE sign-in helpers. Verifiers and states are base64url-encoded random bytes,
 * the challenge is the base64url SHA-256 of the verifier, and generate_auth_url joins them into a
 * form-encoded authorization address. exchange_code and refresh_access_token both form-encode
 * their grant and send it through post_form to the issuer's token endpoint. Each turns a transport
 * failure, a non-200 status or a non-object answer into GrantError. The id-token helpers read the
 * JWT payload without checking its signature. Refreshes share one process-wide async lock, so only
 * one refresh request is in flight at a time.
 */
#include "domain/provider/openai_oauth.hpp"

#include "core/http/http.hpp"
#include "core/json/json_parse.hpp"
#include "common/base64.hpp"
#include "core/log/log.hpp"
#include "common/async_mutex.hpp"
#include "infra/crypto/random.hpp"
#include "infra/crypto/sha256.hpp"
#include "infra/http/http_client.hpp"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

namespace velmora::openai_oauth {
namespace {

auto openai_oauth_log() { return log::get("openai_oauth"); }

// URL-safe alphabet without padding (RFC 7636's encoding).
std::string base64url_encode(std::string_view bytes) {
  // Standard base64 has its padding stripped and '+' and '/' mapped to '-' and '_'. For 32 input
  // bytes, the 44-character standard text loses its one '=' and leaves 43 characters.
  std::string out = text::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Serves as the connect, idle and total limit alike, so the whole grant request is bounded by the
// same 15 seconds as each of its phases.
constexpr auto kGrantTimeout = std::chrono::seconds(15);

// A function-local static, created on first use and shared by every refresh in the process.
// refresh_access_token holds it for its whole request.
AsyncMutex& refresh_lock() {
  static AsyncMutex mutex;
  return mutex;
}

// Joins percent-encoded key=value pairs with '&' in the given order. An empty list gives empty
// text, and an empty value still yields "key=".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += http::percent_encode(k) + "=" + http::percent_encode(v);
  }
  return out;
}

asio::awaitable<net::FetchResult> post_form(const Config& config, std::string body) {
  net::OutboundRequest req;
  req.method = "POST";
  req.url = config.issuer + "/oauth/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = std::move(body);
  req.connect_timeout = kGrantTimeout;
  req.idle_timeout = kGrantTimeout;
  req.total_timeout = kGrantTimeout;
  // Caps the answer body at 1 MiB (1024 * 1024 bytes).
  req.max_body_bytes = 1024 * 1024;
  co_return co_await net::fetch(std::move(req));
}

// Any body that does not parse to a JSON object ends in the same GrantError, whether it is
// malformed, an array or a bare string. The error carries the HTTP status and the caller's prefix.
json parse_answer(const net::FetchResult& res, const char* what) {
  json doc = json_text::parse_or_discard(res.body);
  if (!doc.is_object()) throw GrantError(res.status, std::string(what) + ": the answer is not a JSON object");
  return doc;
}

// The JSON payload of a JWT, signature unchecked; throws with the Part's texts.
json jwt_payload(const std::string& token) {
  // Takes the text between the first and second dots, or everything after the first dot when there
  // is no second. Both "a.b" and "a.b.c" yield "b".
  auto dot = token.find('.');
  if (dot == std::string::npos) throw std::runtime_error("Invalid JWT: expected at least 2 parts");
  auto end = token.find('.', dot + 1);
  std::string piece = token.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
  auto decoded = text::base64url_decode(piece);
  if (!decoded) throw std::runtime_error("Invalid JWT: the payload is not base64url");
  json doc = json_text::parse_or_discard(*decoded);
  if (!doc.is_object()) throw std::runtime_error("Invalid JWT: the payload is not a JSON object");
  return doc;
}

// Returns empty text for a non-object, a missing key or a non-string value, so callers only test
// for emptiness.
std::string non_empty_text(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string redirect_uri_for(int port) {
  return "http://localhost:" + std::to_string(port) + kCallbackPath;
}

std::string random_urlsafe() {
  // The 32 random bytes encode to 43 base64url characters. The result serves both as PKCE verifier
  // and as sign-in state.
  std::array<unsigned char, 32> bytes{};
  crypto::random_bytes(bytes.data(), bytes.size());
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string code_challenge(std::string_view verifier) {
  auto digest = crypto::sha256(verifier);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

AuthUrl generate_auth_url(const Config& config, const std::string& redirect_uri, const std::string& state) {
  AuthUrl out;
  out.code_verifier = random_urlsafe();
  // The query keeps this listed order. Because the verifier is new on each call, the challenge
  // differs even for identical inputs.
  const std::vector<std::pair<std::string, std::string>> params = {
      {"client_id", config.client_id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"scope", kScopes},
      {"state", state},
      {"code_challenge", code_challenge(out.code_verifier)},
      {"code_challenge_method", "S256"},
      {"id_token_add_organizations", "true"},
      {"codex_cli_simplified_flow", "true"},
      {"originator", "codex"},
  };
  out.url = config.issuer + "/oauth/authorize?" + form_encode(params);
  return out;
}

asio::awaitable<json> exchange_code(const Config& config, const std::string& code, const std::string& redirect_uri,
                                    const std::string& code_verifier) {
  // The redirect_uri and verifier must be the ones used to build the authorization address, or the
  // token endpoint rejects the exchange.
  std::string form = form_encode({{"grant_type", "authorization_code"},
                                  {"client_id", config.client_id},
                                  {"code", code},
                                  {"redirect_uri", redirect_uri},
                                  {"code_verifier", code_verifier}});
  net::FetchResult res;
  try {
    res = co_await post_form(config, std::move(form));
  } catch (const net::TransportError& e) {
    throw GrantError(0, e.what());
  }
  if (res.status != 200) {
    // Only the first 300 characters of the answer body are logged.
    openai_oauth_log()->error("OpenAI token exchange failed: HTTP {} — {}", res.status, res.body.substr(0, 300));
    throw GrantError(res.status, "Token exchange failed: HTTP " + std::to_string(res.status));
  }
  co_return parse_answer(res, "Token exchange failed");
}

asio::awaitable<json> refresh_access_token(const Config& config, const std::string& refresh_token) {
  // The guard is held across the network call and released when the coroutine returns or throws. A
  // second caller waits for the first refresh to finish, then sends its own request with its own
  // token.
  auto guard = co_await refresh_lock().lock();
  std::string form = form_encode(
      {{"grant_type", "refresh_token"}, {"client_id", config.client_id}, {"refresh_token", refresh_token}});
  net::FetchResult res;
  try {
    res = co_await post_form(config, std::move(form));
  } catch (const net::TransportError& e) {
    throw GrantError(0, std::string("Token refresh failed: ") + e.what());
  }
  if (res.status != 200) {
    openai_oauth_log()->error("OpenAI token refresh failed: HTTP {} — {}", res.status, res.body.substr(0, 300));
    throw GrantError(res.status, "Token refresh failed: HTTP " + std::to_string(res.status));
  }
  co_return parse_answer(res, "Token refresh failed");
}

std::string extract_account_id(const std::string& id_token) {
  json payload = jwt_payload(id_token);
  // The list of claim names is built only when debug logging is on, and claim values are not
  // logged.
  if (openai_oauth_log()->should_log(spdlog::level::debug)) {
    std::string keys;
    for (const auto& [k, v] : payload.items()) keys += (keys.empty() ? "" : ", ") + k;
    openai_oauth_log()->debug("id_token claims: {}", keys);
  }
  // Lookup order: the auth claim's chatgpt_account_id, then the first organization's
  // chatgpt_account_id, then its id, then a top-level chatgpt_account_id. An empty string at any
  // step falls through to the next.
  const json* auth = nullptr;
  if (auto it = payload.find(kAuthClaim); it != payload.end() && it->is_object()) auth = &*it;
  if (auth) {
    if (auto id = non_empty_text(*auth, "chatgpt_account_id"); !id.empty()) return id;
    if (auto orgs = auth->find("organizations"); orgs != auth->end() && orgs->is_array() && !orgs->empty()) {
      const json& first = (*orgs)[0];
      if (auto id = non_empty_text(first, "chatgpt_account_id"); !id.empty()) return id;
      if (auto id = non_empty_text(first, "id"); !id.empty()) return id;
    }
  }
  if (auto id = non_empty_text(payload, "chatgpt_account_id"); !id.empty()) return id;
  throw std::runtime_error("No chatgpt_account_id found in id_token");
}

std::string extract_email(const std::string& id_token) {
  // Any failure to read the token is swallowed into empty text, unlike extract_account_id, which
  // throws.
  try {
    return non_empty_text(jwt_payload(id_token), "email");
  } catch (const std::exception&) {
    return {};
  }
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With the default 300-second buffer, a token expiring at 1,000,000 ms counts as expired from
// 700,000 ms on.
bool is_token_expired(long long expires_at_ms, int buffer_seconds) {
  return now_ms() >= expires_at_ms - static_cast<long long>(buffer_seconds) * 1000;
}

}  // namespace velmora::openai_oauth
