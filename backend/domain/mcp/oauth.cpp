/*
 * Implements the OAuth steps used for MCP servers: finding a server's authorisation server,
 * building the browser address with PKCE, exchanging and refreshing codes, dynamic client
 * registration, and a file of tokens per server. discover_auth_server probes the server, follows
 * protected-resource metadata to the authorisation server and returns an AuthServerMeta. That meta
 * feeds build_authorization_url, exchange_code and refresh_token, which all send the resource so
 * that tokens are asked for one server. McpTokenStore keeps every entry in one JSON object in
 * memory and rewrites the whole file after each change, binding entries to the server url they
 * were issued for.
 */
#include "domain/mcp/oauth.hpp"

#include "core/http/form.hpp"
#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"
#include "infra/crypto/random.hpp"
#include "infra/crypto/sha256.hpp"
#include "infra/http/http_client.hpp"
#include "infra/config/state_files.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"

#include <boost/url.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora::mcp {
namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;

// Used as both the connect and the total limit, so a whole request, connecting included, gets at
// most 15 seconds.
constexpr auto kHttpLimit = std::chrono::milliseconds(15'000);
// Caps every answer body read here at 1 MiB.
constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;

std::shared_ptr<spdlog::logger> oauth_log() { return log::get("mcp.oauth"); }

// Turns standard base64 into the URL-safe alphabet with the padding stripped. For example, 32
// bytes encode to 44 characters ending in one '=' and come back as 43.
std::string base64url(const unsigned char* data, std::size_t n) {
  std::string out = text::base64_encode(std::string_view(reinterpret_cast<const char*>(data), n));
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string first_chars(const std::string& s, std::size_t n) { return s.substr(0, std::min(s.size(), n)); }

std::string client_id_for_log(const std::string& id) { return id.empty() ? "<none>" : first_chars(id, 20); }

// Wall-clock seconds since the epoch, with fractions, on the same scale as the stored expires_at,
// so expiries stay meaningful across restarts.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing key and a non-string value both give an empty string, so callers cannot tell them from
// an empty value.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Non-string elements are skipped; a missing or non-array value gives an empty list.
std::vector<std::string> str_list(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// A POST within the sign-in's limits.
net::OutboundRequest limited_post(const std::string& url, const char* content_type, std::string body) {
  // Unlike get_document, this sets no redirect following.
  net::OutboundRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", content_type}, {"Accept", "application/json"}};
  req.body = std::move(body);
  req.connect_timeout = kHttpLimit;
  req.total_timeout = kHttpLimit;
  req.max_body_bytes = kMaxDocumentBytes;
  return req;
}

// The answer, or nullopt with the reason in `failure` when none came.
asio::awaitable<std::optional<net::FetchResult>> try_fetch(net::OutboundRequest req, std::string& failure) {
  // Only std::exception is caught; the message is handed back through failure.
  try {
    co_return co_await net::fetch(std::move(req));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::nullopt;
}

asio::awaitable<net::FetchResult> get_document(const std::string& url) {
  net::OutboundRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.connect_timeout = kHttpLimit;
  req.total_timeout = kHttpLimit;
  // Metadata documents may be served behind redirects, so these are followed.
  req.follow_redirects = true;
  req.max_body_bytes = kMaxDocumentBytes;
  co_return co_await net::fetch(std::move(req));
}

AuthServerMeta meta_from_document(const json& doc, const std::vector<std::string>& resource_scopes,
                                  const std::string& mcp_url) {
  AuthServerMeta m;
  m.authorization_endpoint = str(doc, "authorization_endpoint");
  m.token_endpoint = str(doc, "token_endpoint");
  m.registration_endpoint = str(doc, "registration_endpoint");
  auto cim = doc.find("client_id_metadata_document_supported");
  // True only for a literal boolean true.
  m.client_id_metadata_document_supported = cim != doc.end() && cim->is_boolean() && cim->get<bool>();
  // Scopes named by the protected-resource document take precedence over the authorisation
  // server's scopes_supported.
  m.scopes = resource_scopes.empty() ? str_list(doc, "scopes_supported") : resource_scopes;
  m.resource_url = canonical_resource(mcp_url);
  return m;
}

// The metadata addresses of an issuer, most specific first: the suffix between host and path
// (for an issuer with a path), then the suffix appended to the whole address.
std::vector<std::string> well_known_addresses(const std::string& issuer, const std::string& suffix) {
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<std::string> out;
  std::string origin = origin_of(base);
  if (!origin.empty() && base.size() > origin.size()) {
    auto parsed = boost::urls::parse_uri(base);
    std::string path = parsed ? std::string(parsed->encoded_path()) : std::string();
    if (!path.empty() && path != "/") out.push_back(origin + "/.well-known/" + suffix + path);
  }
  out.push_back(base + "/.well-known/" + suffix);
  return out;
}

TokenSet token_set_from(const json& body, const std::optional<std::string>& former_refresh) {
  // Throws on a non-object or on a missing access_token, so callers never get a TokenSet without a
  // token.
  if (!body.is_object()) throw std::runtime_error("Token endpoint answered with no JSON object");
  TokenSet t;
  t.access_token = str(body, "access_token");
  if (t.access_token.empty()) throw std::runtime_error("Token endpoint answered without access_token");
  std::string refresh = str(body, "refresh_token");
  // A refresh answer without a refresh_token keeps the one just used; an exchange passes none, so
  // there it stays empty.
  t.refresh_token = refresh.empty() ? former_refresh : std::optional<std::string>(refresh);
  // A missing or zero expires_in leaves expires_at as constructed, which expired() treats as never
  // expiring. For example, expires_in 3600 gives now + 3600.
  if (auto e = body.find("expires_in"); e != body.end() && e->is_number() && e->get<double>() != 0)
    t.expires_at = now_seconds() + e->get<double>();
  std::string type = str(body, "token_type");
  t.token_type = type.empty() ? "Bearer" : type;
  t.scope = str(body, "scope");
  return t;
}

// Tokens are asked for this one server, so that they are no good at any other.
void add_resource(std::vector<std::pair<std::string, std::string>>& fields, const AuthServerMeta& meta) {
  // Skipped when the meta holds no resource url, for example metadata read back from a stored
  // entry without one.
  if (!meta.resource_url.empty()) fields.emplace_back("resource", canonical_resource(meta.resource_url));
}

asio::awaitable<TokenSet> token_request(const AuthServerMeta& meta,
                                        std::vector<std::pair<std::string, std::string>> fields,
                                        const std::optional<std::string>& former_refresh) {
  if (meta.token_endpoint.empty()) throw std::runtime_error("No token endpoint");
  auto res = co_await net::fetch(
      limited_post(meta.token_endpoint, "application/x-www-form-urlencoded", http::form_body(fields)));
  // Bodies of 4xx and 5xx answers are logged, shortened to 500 characters; 1xx and 3xx answers are
  // only thrown.
  if (res.status >= 400)
    oauth_log()->warn("Token endpoint returned {}: {}", res.status, first_chars(res.body, 500));
  if (res.status < 200 || res.status >= 300)
    throw std::runtime_error("Token endpoint returned " + std::to_string(res.status));
  // A body that is not JSON throws; one that is JSON but not an object is rejected by
  // token_set_from.
  auto body = json_text::parse_or_discard(res.body);
  if (body.is_discarded()) throw std::runtime_error("Token endpoint answered with no JSON");
  co_return token_set_from(body, former_refresh);
}

std::string normalised_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return url;
  std::string path(parsed->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  return text::lower(parsed->scheme()) + "://" + text::lower(parsed->encoded_authority()) + path;
}

}  // namespace

bool TokenSet::expired() const {
  // An expires_at of zero or less means no expiry is known.
  if (expires_at <= 0) return false;
  // Counts a token as expired 60 seconds early, so it is refreshed before the server rejects it.
  return now_seconds() >= expires_at - 60;
}

// n counts random bytes, not characters: n bytes give about 4n/3 characters.
std::string random_urlsafe(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  crypto::random_bytes(bytes.data(), n);
  return base64url(bytes.data(), n);
}

std::string pkce_challenge(const std::string& verifier) {
  // The S256 challenge: the SHA-256 digest of the verifier text, 32 bytes, encoded to 43
  // characters.
  auto digest = crypto::sha256(verifier);
  return base64url(digest.data(), digest.size());
}

std::pair<std::string, std::string> generate_pkce_pair() {
  // 64 random bytes give an 86-character verifier.
  std::string verifier = random_urlsafe(64);
  return {verifier, pkce_challenge(verifier)};
}

std::string canonical_resource(const std::string& url) {
  // Text without an authority, such as a bare path, is returned unchanged.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return url;
  std::string scheme = text::lower(parsed->scheme());
  std::string out = scheme + "://" + text::lower(parsed->encoded_host());
  std::string port(parsed->port());
  bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  if (!port.empty() && !default_port) out += ":" + port;
  out += parsed->encoded_path();
  if (parsed->has_query()) out += "?" + std::string(parsed->encoded_query());
  return out;
}

bool same_resource(const std::string& a, const std::string& b) {
  auto comparable = [](const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return url;
    boost::urls::url u(canonical_resource(url));
    std::string path(u.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    u.set_encoded_path(path);
    return std::string(u.buffer());
  };
  return comparable(a) == comparable(b);
}

std::string origin_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return "";
  // Scheme and authority are kept as written, including any user info and port; there is no
  // lowercasing here.
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority());
}


asio::awaitable<std::optional<AuthServerMeta>> discover_auth_server(const std::string& mcp_url) {
  // 1. Probe: does the server ask for authorisation at all?
  std::optional<std::string> challenge;
  {
    std::string failure;
    // Only the status and the WWW-Authenticate header of this answer are used.
    auto res = co_await try_fetch(
        limited_post(mcp_url, "application/json",
                     R"({"jsonrpc": "2.0", "method": "initialize", "id": 1, "params": {}})"),
        failure);
    if (!res) {
      oauth_log()->debug("MCP probe failed for {}: {}", mcp_url, failure);
      co_return std::nullopt;
    }
    // Any status but 401 or 403, including success and server errors, means no sign-in; the caller
    // gets nullopt.
    if (res->status != 401 && res->status != 403) {
      oauth_log()->debug("MCP probe of {} answered {}: no authorisation needed", mcp_url, res->status);
      co_return std::nullopt;
    }
    challenge = res->header("www-authenticate");
  }

  // 2. Where the protected-resource metadata may be: the address the challenge names, then the
  // well-known address with the server's path after it, then the one at the root.
  std::string origin = origin_of(mcp_url);
  std::vector<std::string> resource_meta_urls;
  if (challenge) {
    const std::string key = "resource_metadata=";
    std::stringstream pieces(*challenge);
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
      auto at = piece.find(key);
      if (at == std::string::npos) continue;
      std::string v = text::trim(piece.substr(at + key.size()));
      while (!v.empty() && v.front() == '"') v.erase(v.begin());
      while (!v.empty() && v.back() == '"') v.pop_back();
      if (!v.empty()) resource_meta_urls.push_back(v);
      break;
    }
  }
  const std::string root_meta_url = origin + "/.well-known/oauth-protected-resource";
  if (auto parsed = boost::urls::parse_uri(mcp_url)) {
    std::string path(parsed->encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty()) resource_meta_urls.push_back(root_meta_url + path);
  }
  resource_meta_urls.push_back(root_meta_url);

  // 3. The resource's authorisation server and scopes, from the first document found. One
  // that describes another resource must not direct this server's sign-in anywhere.
  std::string auth_server;
  std::vector<std::string> resource_scopes;
  bool foreign_resource = false;
  std::vector<std::string> tried;
  for (const auto& address : resource_meta_urls) {
    // Skips an address already tried, for example a challenge that names the root address.
    if (std::find(tried.begin(), tried.end(), address) != tried.end()) continue;
    tried.push_back(address);
    try {
      auto res = co_await get_document(address);
      // A non-200 answer or an unparsable body becomes a non-object, and the next address is
      // tried.
      auto doc = res.status == 200 ? json_text::parse_or_discard(res.body) : json();
      if (!doc.is_object()) {
        oauth_log()->debug("Resource metadata {} answered {}", address, res.status);
        continue;
      }
      // A document naming no resource is accepted as describing this server.
      if (auto named = doc.find("resource"); named != doc.end()) {
        if (!named->is_string() || !same_resource(named->get<std::string>(), mcp_url)) {
          oauth_log()->warn("Resource metadata {} describes another resource than {}", address, mcp_url);
          foreign_resource = true;
          break;
        }
      }
      auto servers = str_list(doc, "authorization_servers");
      if (!servers.empty()) auth_server = servers.front();
      resource_scopes = str_list(doc, "scopes_supported");
      // The first usable document ends the search, even when it names no authorization server.
      break;
    } catch (const std::exception& e) {
      oauth_log()->debug("Resource metadata {} failed: {}", address, e.what());
    }
  }
  // Thrown after the loop, so a mismatch aborts the sign-in instead of falling back to the
  // server's own origin.
  if (foreign_resource) throw SignInRefused("Protected resource metadata does not match the server");
  // With no authorization server named, the server's origin is assumed to be its own authorisation
  // server.
  if (auth_server.empty()) auth_server = origin;

  // 4. The authorisation server's metadata, then its OpenID configuration.
  for (const char* suffix : {"oauth-authorization-server", "openid-configuration"}) {
    for (const auto& address : well_known_addresses(auth_server, suffix)) {
      try {
        auto res = co_await get_document(address);
        if (res.status == 200) {
          auto doc = json_text::parse_or_discard(res.body);
          if (doc.is_object()) co_return meta_from_document(doc, resource_scopes, mcp_url);
        }
        oauth_log()->debug("Authorisation metadata {} answered {}", address, res.status);
      } catch (const std::exception& e) {
        oauth_log()->debug("Authorisation metadata {} failed: {}", address, e.what());
      }
    }
  }
  co_return std::nullopt;
}

std::string build_authorization_url(const AuthServerMeta& meta, const std::string& redirect_uri,
                                    const std::string& state, const std::string& code_challenge,
                                    const std::string& client_id) {
  std::vector<std::pair<std::string, std::string>> q = {{"response_type", "code"},
                                                        {"redirect_uri", redirect_uri},
                                                        {"state", state},
                                                        {"code_challenge", code_challenge},
                                                        {"code_challenge_method", "S256"}};
  // Left out when empty; the sign-in then depends on the server accepting an unnamed client.
  if (!client_id.empty()) q.emplace_back("client_id", client_id);
  // Scopes are joined with single spaces into one parameter.
  if (!meta.scopes.empty()) q.emplace_back("scope", text::join(meta.scopes, " "));
  if (!meta.resource_url.empty()) q.emplace_back("resource", canonical_resource(meta.resource_url));
  return meta.authorization_endpoint + "?" + http::form_body(q);
}

asio::awaitable<TokenSet> exchange_code(const AuthServerMeta& meta, const std::string& code,
                                        const std::string& redirect_uri,
                                        const std::string& code_verifier,
                                        const std::string& client_id) {
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "authorization_code"},
                                                             {"code", code},
                                                             {"redirect_uri", redirect_uri},
                                                             {"code_verifier", code_verifier}};
  // The redirect and verifier must be the ones used when the sign-in started, so both are taken
  // from the pending flow.
  if (!client_id.empty()) fields.emplace_back("client_id", client_id);
  add_resource(fields, meta);
  oauth_log()->info("Token exchange → {} (client_id={})", meta.token_endpoint, client_id_for_log(client_id));
  co_return co_await token_request(meta, std::move(fields), std::nullopt);
}

asio::awaitable<TokenSet> refresh_token(const AuthServerMeta& meta, const std::string& refresh,
                                        const std::string& client_id) {
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", refresh}};
  // A public client names itself on refresh as well.
  if (!client_id.empty()) fields.emplace_back("client_id", client_id);
  add_resource(fields, meta);
  // The refresh token just used is passed on, so it is kept when the answer brings no new one.
  co_return co_await token_request(meta, std::move(fields), refresh);
}

asio::awaitable<std::optional<std::string>> register_client(
    const AuthServerMeta& meta, const std::vector<std::string>& redirect_uris) {
  // Without an endpoint nothing is sent; start_auth may already have supplied origin + "/register"
  // here.
  if (meta.registration_endpoint.empty()) co_return std::nullopt;
  nlohmann::ordered_json body;
  body["client_name"] = "Velmora";
  body["redirect_uris"] = redirect_uris;
  body["grant_types"] = {"authorization_code", "refresh_token"};
  body["response_types"] = {"code"};
  // Registers a public client: no secret, so the client id alone names it to the token endpoint.
  body["token_endpoint_auth_method"] = "none";
  std::string failure;
  auto res = co_await try_fetch(limited_post(meta.registration_endpoint, "application/json", body.dump()),
                                failure);
  if (!res) {
    oauth_log()->warn("Dynamic client registration error: {}", failure);
    co_return std::nullopt;
  }
  // Only 200 or 201 with a non-empty client_id counts as success; every other outcome is logged
  // and gives nullopt.
  if (res->status == 200 || res->status == 201) {
    auto doc = json_text::parse_or_discard(res->body);
    std::string id = doc.is_object() ? str(doc, "client_id") : std::string();
    if (!id.empty()) {
      oauth_log()->info("Registered OAuth client '{}' at {}", first_chars(id, 20), meta.registration_endpoint);
      co_return id;
    }
    oauth_log()->warn("Dynamic client registration error: answer without client_id");
    co_return std::nullopt;
  }
  oauth_log()->warn("Dynamic client registration failed ({}): {}", res->status, first_chars(res->body, 200));
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

json auth_meta_to_json(const AuthServerMeta& m) {
  // Keys match auth_meta_from_json, so a stored entry reads back to the same meta. Scopes are
  // stored under "scopes", not the discovery name "scopes_supported".
  return {{"authorization_endpoint", m.authorization_endpoint},
          {"token_endpoint", m.token_endpoint},
          {"scopes", m.scopes},
          {"resource_url", m.resource_url},
          {"registration_endpoint", m.registration_endpoint},
          {"client_id_metadata_document_supported", m.client_id_metadata_document_supported}};
}

AuthServerMeta auth_meta_from_json(const json& j) {
  AuthServerMeta m;
  // A non-object gives a meta with every field empty and the flag false.
  if (!j.is_object()) return m;
  m.authorization_endpoint = str(j, "authorization_endpoint");
  m.token_endpoint = str(j, "token_endpoint");
  m.scopes = str_list(j, "scopes");
  m.resource_url = str(j, "resource_url");
  m.registration_endpoint = str(j, "registration_endpoint");
  auto c = j.find("client_id_metadata_document_supported");
  m.client_id_metadata_document_supported = c != j.end() && c->is_boolean() && c->get<bool>();
  return m;
}

McpTokenStore::McpTokenStore(std::optional<fs::path> project_dir) {
  fs::path base;
  // The file is <project>/.velmora/mcp-tokens.json, or the same under HOME, falling back to the
  // current directory when HOME is unset or empty.
  if (project_dir && !project_dir->empty()) {
    base = fs::absolute(*project_dir);
  } else {
    const char* home = std::getenv("HOME");
    base = home && *home ? fs::path(home) : fs::current_path();
  }
  path_ = base / ".velmora" / "mcp-tokens.json";
  load();
}

void McpTokenStore::load() {
  std::error_code ec;
  // A missing file leaves data_ as constructed and writes nothing.
  if (!fs::exists(path_, ec)) return;
  try {
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path_.string());
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = json_text::parse(ss.str());
    // Valid JSON that is not an object is ignored without a warning.
    if (doc.is_object()) data_ = std::move(doc);
  } catch (const std::exception& e) {
    oauth_log()->warn("Cannot read MCP tokens: {}", e.what());
    // An unreadable or unparsable file is treated as empty; it is not rewritten here, so the next
    // save replaces it.
    data_ = json::object();
    return;
  }
  // Entries are keyed by the connector id alone; a file that keys them "plugin:connector" has
  // them filed under the connector id, and among several such keys of one connector the latest
  // expiry wins.
  std::vector<std::string> old_keys;
  // Keys are collected first because erasing while iterating would invalidate the iterator.
  for (auto it = data_.begin(); it != data_.end(); ++it)
    if (it.key().find(':') != std::string::npos) old_keys.push_back(it.key());
  if (old_keys.empty()) return;
  auto expiry = [](const json& e) {
    auto it = e.is_object() ? e.find("expires_at") : e.end();
    return it != e.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  for (const auto& key : old_keys) {
    // The part after the first colon is kept. For example, "p:c" with expires_at 100 replaces an
    // existing "c" with expires_at 50, but not one with 200.
    std::string plain = key.substr(key.find(':') + 1);
    json moved = data_[key];
    data_.erase(key);
    if (!data_.contains(plain) || expiry(moved) > expiry(data_[plain])) data_[plain] = std::move(moved);
  }
  oauth_log()->info("Migrated {} namespaced token key(s)", old_keys.size());
  // The migrated object is written back without being awaited; a failure is only logged.
  state_files::write_later(path_, data_.dump(2, ' ', true) + "\n", {.make_folder = true},
                           [](const std::exception& e) { oauth_log()->warn("Cannot persist MCP tokens: {}", e.what()); });
}

namespace {

// A write failure is logged and never rethrown, so awaiting save() or remove() cannot fail.
asio::awaitable<void> logged(asio::awaitable<void> written) {
  std::string failure;
  try {
    co_await std::move(written);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) oauth_log()->warn("Cannot persist MCP tokens: {}", failure);
}

// An already-finished awaitable for a remove() that found nothing, so the file is not rewritten.
asio::awaitable<void> nothing() { co_return; }

}  // namespace

// The text is taken and queued now, so that changes reach the file in the order they were made.
asio::awaitable<void> McpTokenStore::persist() const {
  auto written = state_files::write(path_, data_.dump(2, ' ', true) + "\n", {.make_folder = true});
  return logged(std::move(written));
}

bool McpTokenStore::bound_elsewhere(const json& entry, const std::string& url) const {
  // An empty url, or an entry with no server_url, is never treated as bound to another server.
  if (url.empty()) return false;
  std::string bound = str(entry, "server_url");
  return !bound.empty() && normalised_url(bound) != normalised_url(url);
}

std::optional<TokenSet> McpTokenStore::get(const std::string& server, const std::string& url) const {
  auto it = data_.find(server);
  // An entry holding only a client registration is not empty and yields a TokenSet with an empty
  // access token.
  if (it == data_.end() || !it->is_object() || it->empty()) return std::nullopt;
  if (bound_elsewhere(*it, url)) return std::nullopt;
  TokenSet t;
  t.access_token = str(*it, "access_token");
  std::string refresh = str(*it, "refresh_token");
  if (!refresh.empty()) t.refresh_token = refresh;
  if (auto e = it->find("expires_at"); e != it->end() && e->is_number()) t.expires_at = e->get<double>();
  std::string type = str(*it, "token_type");
  if (!type.empty()) t.token_type = type;
  t.scope = str(*it, "scope");
  return t;
}

std::optional<AuthServerMeta> McpTokenStore::get_auth_meta(const std::string& server,
                                                           const std::string& url) const {
  auto it = data_.find(server);
  if (it == data_.end() || !it->is_object()) return std::nullopt;
  if (bound_elsewhere(*it, url)) return std::nullopt;
  auto m = it->find("auth_meta");
  // Entries written without metadata, for example by save_client_id alone, give nullopt, so
  // choose_token cannot refresh them.
  if (m == it->end() || !m->is_object()) return std::nullopt;
  return auth_meta_from_json(*m);
}

asio::awaitable<void> McpTokenStore::save(const std::string& server, const TokenSet& tokens,
                                          const std::optional<AuthServerMeta>& meta, const std::string& url) {
  json entry = json::object();
  entry["access_token"] = tokens.access_token;
  // A missing refresh token is stored as null, which get() reads back as none.
  entry["refresh_token"] = tokens.refresh_token ? json(*tokens.refresh_token) : json(nullptr);
  entry["expires_at"] = tokens.expires_at;
  entry["token_type"] = tokens.token_type;
  entry["scope"] = tokens.scope;
  if (meta) entry["auth_meta"] = auth_meta_to_json(*meta);
  // Only a call with a url binds the entry; without one, the entry is served for any url.
  if (!url.empty()) entry["server_url"] = url;
  // The registered client stays: refreshes name it, and a later sign-in from the same
  // address needs no new registration.
  if (auto old = data_.find(server); old != data_.end() && old->is_object()) {
    for (const char* key : {"client_id", "client_redirect_uri"})
      if (old->contains(key)) entry[key] = (*old)[key];
  }
  data_[server] = std::move(entry);
  return persist();
}

asio::awaitable<void> McpTokenStore::remove(const std::string& server) {
  // Removes the whole entry, client registration included.
  if (!data_.contains(server)) return nothing();
  data_.erase(server);
  return persist();
}

std::optional<std::string> McpTokenStore::get_client_id(const std::string& server,
                                                        const std::string& redirect_uri) const {
  auto it = data_.find(server);
  if (it == data_.end() || !it->is_object()) return std::nullopt;
  std::string id = str(*it, "client_id");
  if (id.empty()) return std::nullopt;
  std::string registered_for = str(*it, "client_redirect_uri");
  // The redirect check applies only when both sides are known. choose_token passes no redirect, so
  // it gets any stored id. For example, an id registered for :4000/cb is refused to a sign-in
  // using :4001/cb.
  if (!redirect_uri.empty() && !registered_for.empty() && registered_for != redirect_uri)
    return std::nullopt;
  return id;
}

asio::awaitable<void> McpTokenStore::save_client_id(const std::string& server, const std::string& client_id,
                                                    const std::string& redirect_uri) {
  // Makes the entry if missing and keeps any tokens already in it; a non-object value is replaced
  // by an empty object first.
  json& entry = data_[server];
  if (!entry.is_object()) entry = json::object();
  entry["client_id"] = client_id;
  // Without a redirect, a former binding is removed, so the id is offered for any redirect.
  if (!redirect_uri.empty()) entry["client_redirect_uri"] = redirect_uri;
  else entry.erase("client_redirect_uri");
  return persist();
}

}  // namespace velmora::mcp
