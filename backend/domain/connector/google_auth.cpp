/*
 * Runs Google sign-in as an authorisation-code flow with PKCE and keeps the resulting tokens in a
 * JSON file in the project's state folder. start builds the consent URL and records a pending flow
 * holding the state, redirect URI, verifier and start time. complete finds that flow by its state,
 * removes it, posts the code and verifier to the token endpoint and writes the token record.
 * load_google_tokens and google_token_status read the same file back. Pending flows live only in
 * memory, so complete must run on the object that started the flow, within kFlowLifetime.
 */
#include "domain/connector/google_auth.hpp"

#include "infra/config/state_files.hpp"
#include "core/http/form.hpp"
#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"
#include "domain/mcp/oauth.hpp"
#include "infra/config/settings.hpp"
#include "infra/config/state_paths.hpp"
#include "infra/http/http_client.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velmora {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

auto google_auth_log() {
  // Created on the first call; later calls return the same logger from the function-local static.
  static auto l = log::get("google");
  return l;
}

// Shared path: complete writes this file and load_google_tokens reads it.
fs::path token_file(std::string_view project_dir) { return state_folder(project_dir) / "google-tokens.json"; }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<json> load_google_tokens(std::string_view project_dir) {
  std::ifstream in(token_file(project_dir), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  json doc = json_text::parse_or_discard(ss.str());
  // A file that is missing, holds malformed JSON or holds a non-object such as an array all give
  // nullopt.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

nlohmann::ordered_json google_token_status(std::string_view project_dir) {
  auto tokens = load_google_tokens(project_dir);
  if (!tokens) return {{"connected", false}};
  // A missing or non-numeric expires_at counts as 0, so such a record reports expired: true.
  double expires_at = tokens->contains("expires_at") && (*tokens)["expires_at"].is_number()
                          ? (*tokens)["expires_at"].get<double>()
                          : 0.0;
  auto text = [&](const char* key) {
    auto it = tokens->find(key);
    return it != tokens->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return nlohmann::ordered_json{{"connected", true},
                                {"expired", expires_at < now_seconds()},
                                {"scope", text("scope")},
                                {"has_refresh", !text("refresh_token").empty()}};
}

GoogleSignIn::GoogleSignIn(std::shared_ptr<Settings> settings) : settings_(std::move(settings)) {}

void GoogleSignIn::drop_expired() {
  auto now = std::chrono::steady_clock::now();
  // A flow started at t=0 is removed from t=600 s on, after which complete answers invalid_state
  // for it.
  std::erase_if(pending_, [&](const Pending& p) { return now - p.started >= kFlowLifetime; });
}

std::optional<GoogleSignIn::Start> GoogleSignIn::start(const std::string& redirect_uri) {
  if (settings_->google_client_id.empty()) return std::nullopt;
  drop_expired();
  while (pending_.size() >= kMaxPendingFlows) pending_.erase(pending_.begin());
  auto [verifier, challenge] = mcp::generate_pkce_pair();
  Pending p{mcp::random_urlsafe(32), redirect_uri, verifier, std::chrono::steady_clock::now()};
  std::string url = settings_->google_auth_url;
  // Keeps a query already in the configured URL: '?' when it has none, '&' otherwise.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += http::form_body({
      {"client_id", settings_->google_client_id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"scope", kGoogleScopes},
      {"access_type", "offline"},
      {"prompt", "consent"},
      {"state", p.state},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
  });
  // The state is copied out before p is moved into pending_.
  Start out{url, p.state};
  pending_.push_back(std::move(p));
  return out;
}

boost::asio::awaitable<GoogleSignIn::Outcome> GoogleSignIn::complete(const std::string& state,
                                                                     const std::string& code) {
  drop_expired();
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.state == state; });
  if (it == pending_.end()) co_return Outcome{Outcome::Kind::invalid_state, 0, {}};
  // Each state is single use: the flow is removed before the exchange, so a repeated callback gets
  // invalid_state. It is moved out first because erase invalidates it.
  Pending flow = std::move(*it);
  pending_.erase(it);

  net::OutboundRequest req;
  req.method = "POST";
  req.url = settings_->google_token_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // redirect_uri comes from the stored flow, matching what start sent, and the verifier answers
  // the challenge sent there.
  req.body = http::form_body({{"code", code},
                              {"client_id", settings_->google_client_id},
                              {"client_secret", settings_->google_client_secret},
                              {"redirect_uri", flow.redirect_uri},
                              {"grant_type", "authorization_code"},
                              {"code_verifier", flow.verifier}});
  req.total_timeout = std::chrono::seconds(15);
  std::string failure;
  net::FetchResult answer;
  json body;
  // Errors are recorded as text and handled below, since co_await may not appear in a catch
  // handler.
  try {
    answer = co_await net::fetch(std::move(req));
    if (answer.status == 200) body = json_text::parse(answer.body);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A non-200 answer without a thrown error is refused with Google's status; only its first 300
  // bytes are logged.
  if (failure.empty() && answer.status != 200) {
    google_auth_log()->warn("Google token exchange failed: {} {}", answer.status, answer.body.substr(0, 300));
    co_return Outcome{Outcome::Kind::refused, answer.status, {}};
  }
  // A 200 answer whose body lacks a string access_token counts as failed.
  if (failure.empty() && (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string()))
    failure = "the token answer holds no access token";
  if (!failure.empty()) {
    google_auth_log()->warn("Google token exchange error: {}", failure);
    co_return Outcome{Outcome::Kind::failed, 0, failure};
  }
  auto text = [&](const char* key, const char* fallback) {
    auto f = body.find(key);
    return f != body.end() && f->is_string() ? f->get<std::string>() : std::string(fallback);
  };
  // Without a numeric expires_in, 3600 s is assumed; expires_at is absolute, e.g. now 1000.5 +
  // 3600 = 4600.5.
  double expires_in = body.contains("expires_in") && body["expires_in"].is_number() ? body["expires_in"].get<double>() : 3600.0;
  json record = {{"access_token", text("access_token", "")},
                 {"refresh_token", text("refresh_token", "")},
                 {"expires_at", now_seconds() + expires_in},
                 {"token_type", text("token_type", "Bearer")},
                 {"scope", text("scope", "")}};
  std::string store_failure;
  try {
    fs::path file = token_file(settings_->project_dir);
    auto written = state_files::write(file, record.dump(2) + "\n", {.make_folder = true});
    co_await std::move(written);
  } catch (const std::exception& e) {
    store_failure = e.what();
  }
  if (!store_failure.empty()) {
    google_auth_log()->warn("Google token exchange error: cannot store the tokens: {}", store_failure);
    // The caller gets a fixed message; the underlying error text goes only to the log.
    co_return Outcome{Outcome::Kind::failed, 0, "cannot store the tokens"};
  }
  google_auth_log()->warn("[Google OAuth] Tokens stored successfully!");
  co_return Outcome{Outcome::Kind::stored, 0, {}};
}

}  // namespace velmora
