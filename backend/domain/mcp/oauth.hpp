// OAuth 2.1 for remote MCP servers: discovery (protected-resource metadata, authorisation-server
// metadata, OpenID configuration), dynamic client registration, PKCE S256, the authorisation
// address, code exchange and refresh; and the token store `mcp-tokens.json`.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::mcp {
namespace asio = boost::asio;

struct AuthServerMeta {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::vector<std::string> scopes;
  std::string resource_url;
  std::string registration_endpoint;
  bool client_id_metadata_document_supported = false;
};

struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  double expires_at = 0;  // epoch seconds; 0: no known expiry
  std::string token_type = "Bearer";
  std::string scope;
  // At or past 60 s before expires_at; never when no expiry is known.
  bool expired() const;
};

struct PendingAuth {
  std::string server_name;
  std::string mcp_url;
  AuthServerMeta auth_meta;
  std::string pkce_verifier;
  std::string state;
  std::string redirect_uri;
  std::string client_id;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Unpadded base64url of `n` random bytes from the system's cryptographic source.
std::string random_urlsafe(std::size_t n);
// (verifier: 64 random bytes, 86 characters; challenge: base64url of its SHA-256, 43 characters)
std::pair<std::string, std::string> generate_pkce_pair();
std::string pkce_challenge(const std::string& verifier);

// A sign-in that must not go on; the text is meant for the user.
class SignInRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The address as a resource indicator: scheme and host in lower case, no default port, no user
// information, no fragment; path and query as given. An address that does not parse stays as is.
std::string canonical_resource(const std::string& url);
// Whether two addresses name the same resource (canonical forms, a trailing "/" aside).
bool same_resource(const std::string& a, const std::string& b);

// The authorisation server of an MCP address, or none when the server needs no authorisation
// or its metadata cannot be found. Throws SignInRefused when the server's resource metadata
// describes another resource.
asio::awaitable<std::optional<AuthServerMeta>> discover_auth_server(const std::string& mcp_url);
std::string build_authorization_url(const AuthServerMeta& meta, const std::string& redirect_uri,
                                    const std::string& state, const std::string& code_challenge,
                                    const std::string& client_id);
// Both throw on any failure.
asio::awaitable<TokenSet> exchange_code(const AuthServerMeta& meta, const std::string& code,
                                        const std::string& redirect_uri,
                                        const std::string& code_verifier,
                                        const std::string& client_id);
asio::awaitable<TokenSet> refresh_token(const AuthServerMeta& meta, const std::string& refresh,
                                        const std::string& client_id);
// The registered client id, or none (the registration address is meta.registration_endpoint).
asio::awaitable<std::optional<std::string>> register_client(const AuthServerMeta& meta,
                                                            const std::vector<std::string>& redirect_uris);

// Scheme and authority of an address ("https://host:8443"), "" when it is not one.
std::string origin_of(const std::string& url);

// Per-server tokens, discovered metadata and the registered client, in `.velmora/mcp-tokens.json`
// of the project folder (the home folder's when none is given). Read once; every change rewrites
// the whole file (atomically, mode 0600, off the event loop). A change holds at once for the
// readers here; the awaitable it returns ends once it is on disk (a failure is logged). Tokens are kept with the server address they were
// issued for and are not handed out for another one.
class McpTokenStore {
 public:
  explicit McpTokenStore(std::optional<std::filesystem::path> project_dir);

  const std::filesystem::path& path() const { return path_; }

  // `url`: the server's current address; an entry saved for another address gives none.
  std::optional<TokenSet> get(const std::string& server, const std::string& url = "") const;
  std::optional<AuthServerMeta> get_auth_meta(const std::string& server, const std::string& url = "") const;
  [[nodiscard]] asio::awaitable<void> save(const std::string& server, const TokenSet& tokens,
                                           const std::optional<AuthServerMeta>& meta,
                                           const std::string& url = "");
  [[nodiscard]] asio::awaitable<void> remove(const std::string& server);
  // The registered client id, only while it was registered for this redirect address.
  std::optional<std::string> get_client_id(const std::string& server,
                                           const std::string& redirect_uri = "") const;
  [[nodiscard]] asio::awaitable<void> save_client_id(const std::string& server, const std::string& client_id,
                                                     const std::string& redirect_uri = "");

 private:
  void load();
  asio::awaitable<void> persist() const;
  bool bound_elsewhere(const nlohmann::json& entry, const std::string& url) const;

  std::filesystem::path path_;
  nlohmann::json data_ = nlohmann::json::object();  // server name -> entry
};

nlohmann::json auth_meta_to_json(const AuthServerMeta& meta);
AuthServerMeta auth_meta_from_json(const nlohmann::json& j);

}  // namespace velmora::mcp
