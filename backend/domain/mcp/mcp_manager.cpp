/*
 * Keeps one McpClient per configured MCP server and drives its connect, reconnect, sign-in and
 * sign-out, using the token store and OAuth helpers from oauth.cpp. startup() makes clients for
 * the enabled entries in configuration order and connects them one at a time. Before each connect,
 * choose_token gives the client a stored or refreshed token. start_auth() records a PendingAuth
 * under a random state, and complete_auth() takes that flow back by state, exchanges the code,
 * stores the tokens and reconnects the client. The stopping_ flag set by shutdown() keeps start-up
 * and reconnect from touching further servers, and every change in connected servers ends in the
 * tools-changed hook, after which sync_mcp_tools can replace the registry's MCP tools.
 */
#include "domain/mcp/mcp_manager.hpp"

#include "core/log/log.hpp"
#include "domain/tool/tool_registry.hpp"

#include <algorithm>

namespace velmora {
namespace {
using json = nlohmann::json;

std::shared_ptr<spdlog::logger> mcp_manager_log() { return log::get("mcp"); }

std::string url_of(const json& config) {
  // Gives an empty string for a non-object config or a missing or non-string url; callers read
  // empty as "no remote address", as local servers have.
  auto it = config.is_object() ? config.find("url") : config.end();
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only an explicit boolean false disables a server: a missing key, or a value of another type such
// as the string "false", counts as enabled.
bool is_enabled(const json& config) {
  auto it = config.find("enabled");
  return it == config.end() || !it->is_boolean() || it->get<bool>();
}

// An n larger than the string gives the whole string; used to shorten client ids in logs.
std::string first_chars(const std::string& s, std::size_t n) { return s.substr(0, std::min(s.size(), n)); }

}  // namespace

// Building store_ reads the token file at once, so stored tokens are available before startup()
// runs.
McpManager::McpManager(McpConfiguration configuration, std::optional<std::filesystem::path> project_dir,
                       McpClientLimits limits)
    : configuration_(std::move(configuration)), store_(std::move(project_dir)), limits_(limits) {}

McpManager::~McpManager() = default;

// Does not check for an existing client of the same name; startup() and reconnect() look the name
// up first, so each name gets at most one client.
McpClientPtr McpManager::make_client(const std::string& name, const McpServerConfig& config) {
  auto c = std::make_shared<McpClient>(name, config, limits_);
  clients_.push_back(c);
  return c;
}

McpClientPtr McpManager::client(const std::string& name) const {
  for (const auto& c : clients_)
    if (c->name() == name) return c;
  return nullptr;
}

// Answers the first matching entry, or an empty config built from nullptr, which the callers test
// as false.
McpServerConfig McpManager::server_config(const std::string& name) const {
  for (const auto& [n, c] : configuration_)
    if (n == name) return c;
  return nullptr;
}

// A duplicate name keeps its first entry and the new config is dropped; no client is made here, so
// the server is only connected by a later reconnect() or start-up.
void McpManager::add_server(const std::string& name, McpServerConfig config) {
  if (server_config(name)) return;
  configuration_.emplace_back(name, std::move(config));
}

void McpManager::notify_tools_changed() const {
  if (tools_changed_) tools_changed_();
}

// A local server is looked up with an empty url, so its stored entry is never rejected for being
// bound to another server address.
asio::awaitable<void> McpManager::choose_token(const std::string& name, McpClient& client,
                                               bool at_startup) {
  std::string url = client.server_type() == "local" ? std::string() : url_of(client.config());
  auto tokens = store_.get(name, url);
  if (!tokens) co_return;
  // A valid stored token is used as is, with no network call.
  if (!tokens->expired()) {
    client.set_oauth_token(tokens->access_token);
    co_return;
  }
  // An expired token with no refresh token, or with no stored auth metadata, is not handed to the
  // client, so the client connects without a token.
  if (!tokens->refresh_token) co_return;
  auto meta = store_.get_auth_meta(name, url);
  if (!meta) co_return;
  // Empty when no client was registered; refresh_token then sends no client_id field.
  std::string client_id = store_.get_client_id(name).value_or("");
  std::string failure;
  try {
    auto fresh = co_await mcp::refresh_token(*meta, *tokens->refresh_token, client_id);
    // save() updates the in-memory entry and queues the file write at once; awaiting only waits
    // for the write. The stored client id and redirect are kept in the new entry.
    auto stored = store_.save(name, fresh, meta, url);
    co_await std::move(stored);
    client.set_oauth_token(fresh.access_token);
    if (at_startup)
      mcp_manager_log()->info("Refreshed OAuth token for MCP server '{}'", name);
    else
      mcp_manager_log()->info("Refreshed OAuth token for '{}' on reconnect", name);
  } catch (const std::exception& e) {
    // A failed refresh is only logged; the connect still follows, and apply_needs_auth can then
    // turn the failure into a sign-in request.
    failure = e.what();
  }
  if (!failure.empty()) mcp_manager_log()->warn("Token refresh failed for '{}': {}", name, failure);
}

// Only a server that asked for authorisation needs a sign-in; one that timed out, refused the
// connection or failed otherwise stays "failed" with its reason.
void McpManager::apply_needs_auth(McpClient& client) const {
  const auto& token = client.oauth_token();
  // The token test treats an empty string like no token, so a client refused while holding a
  // non-empty token stays "failed".
  if (client.status() == "failed" && client.server_type() != "local" && (!token || token->empty()) &&
      client.auth_challenged())
    client.set_status("needs_auth");
}

asio::awaitable<void> McpManager::startup() {
  // Every enabled server shows in the status from the start; they connect one after another.
  std::vector<McpClientPtr> queue;
  for (const auto& [name, config] : configuration_) {
    // Entries whose config is missing or not a JSON object are skipped without a log line.
    if (!config || !config->is_object()) continue;
    if (!is_enabled(*config)) {
      mcp_manager_log()->info("MCP server '{}' is disabled, skipping", name);
      continue;
    }
    // A client made earlier, for instance by reconnect() during start-up, is left alone rather
    // than duplicated.
    if (client(name)) continue;
    // All clients are made before the first await, so status() lists every enabled server before
    // any of them has connected.
    queue.push_back(make_client(name, config));
  }
  auto self = shared_from_this();  // start-up runs in the background and may outlive its caller
  for (auto& c : queue) {
    // shutdown() can run during either await, so stopping_ is checked on both sides of the token
    // step; servers left in the queue are never connected.
    if (stopping_) break;
    co_await choose_token(c->name(), *c, true);
    if (stopping_) break;
    co_await c->connect();
    apply_needs_auth(*c);
    // Offered at once: a slow server later in the list must not hold back the others' tools.
    if (c->status() == "connected" && !stopping_) notify_tools_changed();
  }
  // Counts over clients_, which includes clients made earlier; once shutdown() has emptied
  // clients_, the line reads 0/0.
  std::size_t connected = std::count_if(clients_.begin(), clients_.end(),
                                        [](const auto& c) { return c->status() == "connected"; });
  mcp_manager_log()->info("MCP startup complete: {}/{} servers connected", connected, clients_.size());
}

asio::awaitable<void> McpManager::shutdown() {
  // Set before the first await, so a suspended start-up or reconnect sees it when it resumes.
  stopping_ = true;
  auto clients = std::move(clients_);
  // A moved-from vector is valid but its contents are unspecified; clearing makes it certainly
  // empty for calls made while clients close.
  clients_.clear();
  for (auto& c : clients) {
    std::string failure;
    try {
      co_await c->close();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failing close is logged and the loop goes on, so one broken server cannot keep the rest
    // open.
    if (!failure.empty()) mcp_manager_log()->error("Error closing MCP server '{}': {}", c->name(), failure);
  }
}

std::vector<ToolPtr> McpManager::tools() const {
  std::vector<ToolPtr> out;
  for (const auto& c : clients_) {
    if (c->status() != "connected") continue;
    // Each call makes fresh wrappers, and each wrapper is given the client's shared pointer.
    for (auto& tool : c->list_tools()) out.push_back(std::make_shared<McpToolWrapper>(c, std::move(tool)));
  }
  return out;
}

// Clients are only made after a by-name lookup fails, so each name appears once and no key is
// overwritten.
nlohmann::ordered_json McpManager::status() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& c : clients_) {
    nlohmann::ordered_json s;
    s["status"] = c->status();
    s["error"] = c->error() ? nlohmann::ordered_json(*c->error()) : nlohmann::ordered_json(nullptr);
    s["type"] = c->server_type();
    s["tools"] = c->tool_count();
    out[c->name()] = std::move(s);
  }
  return out;
}

asio::awaitable<bool> McpManager::reconnect(const std::string& name) {
  // Refused once shutdown() has begun; the flag is never cleared again.
  if (stopping_) co_return false;
  auto self = shared_from_this();
  auto c = client(name);
  if (!c) {
    auto config = server_config(name);
    // The enabled flag is not checked here, so this also connects a server whose entry says
    // enabled:false.
    if (!config || !config->is_object()) co_return false;
    c = make_client(name, config);
  }
  // The token is chosen before the close and connect, so a refreshed token is already in place for
  // the new connection.
  co_await choose_token(name, *c, false);
  co_await c->close();
  co_await c->connect();
  apply_needs_auth(*c);
  // The hook fires whatever the outcome, because a reconnect can also drop a server's tools.
  notify_tools_changed();
  co_return c->status() == "connected";
}

void McpManager::drop_expired_flows() {
  // A steady clock is used, so a change of the wall clock neither ends a flow early nor keeps it
  // alive. A flow started exactly 600 s ago is erased because the test uses >=.
  auto now = std::chrono::steady_clock::now();
  std::erase_if(pending_, [&](const mcp::PendingAuth& p) { return now - p.started >= kFlowLifetime; });
}

asio::awaitable<std::optional<McpAuthStart>> McpManager::start_auth(const std::string& name,
                                                                    const std::string& redirect_uri) {
  auto self = shared_from_this();
  auto config = server_config(name);
  std::string url = config ? url_of(*config) : std::string();
  // A local server, or one with no url, gets no sign-in.
  if (url.empty()) co_return std::nullopt;
  // Throws SignInRefused when the metadata names another resource; that exception is not caught
  // here and reaches the caller.
  auto meta = co_await mcp::discover_auth_server(url);
  // Without an authorization endpoint there is nowhere to send the browser, so the sign-in is not
  // started.
  if (!meta || meta->authorization_endpoint.empty()) co_return std::nullopt;

  // A client registered for another redirect address (the backend's port changed) cannot
  // finish this sign-in: register again.
  std::string client_id = store_.get_client_id(name, redirect_uri).value_or("");
  if (client_id.empty()) {
    mcp::AuthServerMeta reg = *meta;
    if (reg.registration_endpoint.empty()) {
      std::string origin = mcp::origin_of(meta->authorization_endpoint);
      if (!origin.empty()) reg.registration_endpoint = origin + "/register";
    }
    std::vector<std::string> redirects = {redirect_uri};
    // A failed registration leaves client_id empty; the failure was already logged by
    // register_client.
    if (auto id = co_await mcp::register_client(reg, redirects)) {
      client_id = *id;
      auto stored = store_.save_client_id(name, client_id, redirect_uri);
      co_await std::move(stored);
      mcp_manager_log()->warn("[OAuth] Registered client_id for '{}': {}", name, first_chars(client_id, 20));
    }
  }
  // The sign-in still goes ahead; the authorization address and the token exchange then carry no
  // client_id.
  if (client_id.empty())
    mcp_manager_log()->warn("[OAuth] No client_id for '{}' — auth may fail (server may not support DCR)", name);

  // The verifier stays in the pending flow and is sent only with the code exchange; only its
  // challenge goes into the browser address.
  auto [verifier, challenge] = mcp::generate_pkce_pair();
  // 32 random bytes give 43 URL-safe characters. This value alone matches the completion to this
  // flow.
  std::string state = mcp::random_urlsafe(32);
  std::string address = mcp::build_authorization_url(*meta, redirect_uri, state, challenge, client_id);

  // Expired flows are dropped first, then the oldest until one slot is free, so after the push at
  // most kMaxPendingFlows (64) remain.
  drop_expired_flows();
  while (pending_.size() >= kMaxPendingFlows) pending_.erase(pending_.begin());
  mcp::PendingAuth flow;
  flow.server_name = name;
  flow.mcp_url = url;
  flow.auth_meta = *meta;
  flow.pkce_verifier = std::move(verifier);
  flow.state = state;
  flow.redirect_uri = redirect_uri;
  flow.client_id = client_id;
  pending_.push_back(std::move(flow));
  co_return McpAuthStart{std::move(address), std::move(state)};
}

asio::awaitable<bool> McpManager::complete_auth(const std::string& state, const std::string& code) {
  auto self = shared_from_this();
  drop_expired_flows();
  mcp_manager_log()->warn("[OAuth] Completion arrived ({} flow(s) pending)", pending_.size());
  // The flow is found by state alone; the server name comes from the flow, not from the caller.
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const mcp::PendingAuth& p) { return p.state == state; });
  if (it == pending_.end()) {
    mcp_manager_log()->warn("[OAuth] No pending flow matches this completion");
    co_return false;
  }
  // The flow is taken out before the exchange, so a state can complete only once, even when the
  // exchange fails.
  mcp::PendingAuth flow = std::move(*it);
  pending_.erase(it);

  mcp_manager_log()->info("[OAuth] Completing sign-in for '{}' (client_id={}, redirect={}, token endpoint={})",
                 flow.server_name, flow.client_id.empty() ? "<none>" : first_chars(flow.client_id, 20),
                 flow.redirect_uri, flow.auth_meta.token_endpoint);
  std::optional<mcp::TokenSet> tokens;
  std::string failure;
  try {
    tokens = co_await mcp::exchange_code(flow.auth_meta, code, flow.redirect_uri, flow.pkce_verifier,
                                         flow.client_id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Any failed exchange answers false and stores nothing; the flow is already gone, so a new
  // sign-in must be started.
  if (!tokens) {
    mcp_manager_log()->warn("[OAuth] Token exchange FAILED for '{}': {}", flow.server_name, failure);
    co_return false;
  }
  // The tokens are bound to the flow's server url, so choose_token will not hand them to the
  // server if its address changes.
  auto stored = store_.save(flow.server_name, *tokens, flow.auth_meta, flow.mcp_url);
  co_await std::move(stored);

  auto c = client(flow.server_name);
  // With no client, nothing is made here; the stored token is picked up by the next start-up or
  // reconnect.
  if (c) c->set_oauth_token(tokens->access_token);
  // A server switched off stays off; the token is used when it is switched on.
  if (auto config = server_config(flow.server_name); c && config && !is_enabled(*config)) c = nullptr;
  if (c) {
    std::string reconnect_failure;
    try {
      co_await c->close();
      co_await c->connect();
    } catch (const std::exception& e) {
      reconnect_failure = e.what();
    }
    // The answer stays true on a failed reconnect, because the tokens were stored.
    if (!reconnect_failure.empty())
      mcp_manager_log()->warn("[OAuth] MCP reconnect failed for '{}': {} (token stored OK)", flow.server_name,
                     reconnect_failure);
    else if (c->status() == "connected")
      mcp_manager_log()->info("[OAuth] MCP connection succeeded for '{}'", flow.server_name);
    else
      mcp_manager_log()->warn("[OAuth] MCP connection status: {} (token stored OK)", c->status());
    // The hook fires only when a client was reconnected.
    notify_tools_changed();
  }
  co_return true;
}

asio::awaitable<void> McpManager::remove_server(const std::string& name) {
  auto self = shared_from_this();
  // The entry goes first, so a reconnect() issued during the awaits below cannot make a client
  // again.
  std::erase_if(configuration_, [&](const auto& e) { return e.first == name; });
  // Removes the whole stored entry, client registration included.
  auto stored = store_.remove(name);
  co_await std::move(stored);
  if (auto c = client(name)) {
    // The client is taken out before the close, so tools() and status() stop listing it while it
    // closes.
    std::erase(clients_, c);
    co_await c->close();
    notify_tools_changed();
  }
}

asio::awaitable<bool> McpManager::disconnect_auth(const std::string& name) {
  auto self = shared_from_this();
  // The whole entry goes, client registration included, so the next start_auth() registers a new
  // client.
  auto stored = store_.remove(name);
  co_await std::move(stored);
  if (auto c = client(name)) {
    // The token is cleared before the close, so a later reconnect without a stored token connects
    // without one.
    c->set_oauth_token(std::nullopt);
    co_await c->close();
    // A local server has nothing to sign in to: it is simply off until reconnected.
    if (c->server_type() != "local") c->set_status("needs_auth");
    notify_tools_changed();
  }
  co_return true;
}

std::size_t sync_mcp_tools(ToolRegistry& registry, const std::vector<ToolPtr>& tools) {
  // Every MCP wrapper registered earlier is removed first, so tools of servers that went away
  // disappear.
  for (const auto& t : registry.all_tools())
    if (dynamic_cast<McpToolWrapper*>(t.get())) registry.unregister(t->id());
  std::size_t added = 0;
  for (const auto& t : tools) {
    auto existing = registry.get(t->id());
    // An id held by a non-MCP tool is never replaced; an id held by an MCP wrapper still
    // registered is passed to register_tool again.
    if (existing && !dynamic_cast<McpToolWrapper*>(existing.get())) {
      mcp_manager_log()->warn("MCP tool '{}' would replace a built-in tool; skipped", t->id());
      continue;
    }
    registry.register_tool(t);
    ++added;
  }
  mcp_manager_log()->info("MCP tools synced: {} tools from connected servers", added);
  return added;
}

}  // namespace velmora
