/*
 * Keeps the list of MCP connectors shown to the user, built from servers that plugins declare and
 * from the user's custom ones. The persisted state (enabled ids and custom records) is read from
 * connectors.json at construction. `register_from_plugin` and `startup` fill `connectors_`, after
 * which `startup` builds the McpManager from every connector's config record, so `connect_all` and
 * the switch methods only reach the manager after `startup`. Each connector's config is a shared
 * JSON pointer handed to the manager, and `config_of` rewrites it in place before reconnects.
 * Switch methods update `state_`, `persist` it, then act on the manager and resync the tool
 * registry's MCP tools.
 */
#include "domain/connector/connector_registry.hpp"

#include "infra/config/state_files.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"
#include "domain/connector/google_auth.hpp"
#include "domain/tool/tool_registry.hpp"
#include "infra/config/settings.hpp"
#include "infra/config/state_paths.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace velmora {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
namespace {

// The logger is looked up once and reused by every call.
auto connector_registry_log() {
  static auto l = log::get("connectors");
  return l;
}

// The file's JSON, or nullopt when missing; throws with the reason when unreadable.
std::optional<std::string> read_file_text(const fs::path& file) {
  std::error_code ec;
  // A failing existence check counts as missing and returns nullopt.
  if (!fs::exists(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = std::move(ss).str();
  // Text that is not valid UTF-8 is rejected with an exception, like an unopenable file.
  if (!text::valid_utf8(text)) throw std::runtime_error(file.string() + " is not UTF-8");
  return text;
}

// Missing keys and non-string values both yield the fallback.
std::string text_of(const json& obj, const char* key, std::string fallback = "") {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string text_of(const ordered_json& obj, const char* key, std::string fallback = "") {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::string normalise_connector_url(const std::string& url) {
  std::string rest = url;
  std::string scheme;
  if (auto p = rest.find("://"); p != std::string::npos) {
    scheme = text::lower(rest.substr(0, p));
    rest = rest.substr(p + 3);
  }
  auto cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest = rest.substr(0, cut);
  auto slash = rest.find('/');
  std::string authority = text::lower(rest.substr(0, slash));
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme + "://" + authority + path;
}

std::string connector_title(const std::string& id) {
  std::string out;
  bool start = true;
  // A letter is capitalised after any non-letter, including digits, so "mcp2go" gives "Mcp2Go";
  // other letters are lowered.
  for (char ch : id) {
    char c = ch == '-' ? ' ' : ch;
    bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (letter) c = static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c))
                                            : std::tolower(static_cast<unsigned char>(c)));
    start = !letter;
    out += c;
  }
  return out;
}

ordered_json ConnectorInfo::to_dict() const {
  return {{"id", id},           {"name", name},       {"url", url},
          {"type", type},       {"description", description}, {"category", category},
          {"enabled", enabled}, {"source", source},   {"referenced_by", referenced_by}};
}

ConnectorRegistry::ConnectorRegistry(std::string project_dir, fs::path catalog_file,
                                     std::shared_ptr<Settings> settings)
    : project_dir_(std::move(project_dir)),
      settings_(std::move(settings)),
      state_file_(state_folder(project_dir_) / "connectors.json") {
  // These defaults stay when the file is missing, unreadable, invalid or not an object.
  state_ = {{"enabled", json::array()}, {"custom", json::array()}};
  try {
    if (auto text = read_file_text(state_file_)) {
      // ordered_json keeps the file's key order and any extra keys when the state is written back.
      auto doc = json_text::parse<ordered_json>(*text);
      if (doc.is_object()) {
        state_ = std::move(doc);
        if (!state_.contains("enabled") || !state_["enabled"].is_array()) state_["enabled"] = json::array();
        if (!state_.contains("custom") || !state_["custom"].is_array()) state_["custom"] = json::array();
      }
    }
  } catch (const std::exception& e) {
    connector_registry_log()->warn("Cannot read connector state: {}", e.what());
  }
  // Without a readable catalog, names and descriptions fall back to values derived from the id.
  catalog_ = json::object();
  try {
    if (auto text = read_file_text(catalog_file)) {
      auto doc = json_text::parse(*text);
      if (doc.is_object()) catalog_ = std::move(doc);
    }
  } catch (const std::exception& e) {
    connector_registry_log()->warn("Cannot read connector catalog: {}", e.what());
  }
}

ConnectorInfo* ConnectorRegistry::find(const std::string& id) {
  for (auto& c : connectors_)
    if (c.id == id) return &c;
  return nullptr;
}

const ConnectorInfo* ConnectorRegistry::get(const std::string& id) const {
  for (const auto& c : connectors_)
    if (c.id == id) return &c;
  return nullptr;
}

std::vector<std::string> ConnectorRegistry::register_from_plugin(const std::string& plugin,
                                                                 const ordered_json& servers) {
  std::vector<std::string> ids;
  // A server name like "plugin:id" yields the id after the first colon; a name without a colon is
  // the id itself.
  for (const auto& [server, record] : servers.items()) {
    if (!record.is_object()) continue;
    auto colon = server.find(':');
    std::string id = colon == std::string::npos ? server : server.substr(colon + 1);
    std::string url = text_of(record, "url");
    std::string type = text_of(record, "type", "remote");
    // Remote servers need a URL; records without one are skipped.
    if (type == "remote" && url.empty()) continue;
    ConnectorInfo* existing = nullptr;
    // Servers with a URL are deduplicated by normalised URL against every known connector;
    // URL-less ones by id.
    if (!url.empty()) {
      std::string key = normalise_connector_url(url);
      for (auto& c : connectors_)
        if (!c.url.empty() && normalise_connector_url(c.url) == key) {
          existing = &c;
          break;
        }
    } else {
      existing = find(id);
    }
    // An already-known server keeps its record and only gains this plugin as a reference, added
    // once.
    if (existing) {
      if (std::find(existing->referenced_by.begin(), existing->referenced_by.end(), plugin) ==
          existing->referenced_by.end())
        existing->referenced_by.push_back(plugin);
      ids.push_back(existing->id);
      continue;
    }
    ConnectorInfo c;
    c.id = id;
    json entry = catalog_.contains(id) && catalog_[id].is_object() ? catalog_[id] : json::object();
    std::string title = connector_title(id);
    c.name = text_of(entry, "name", title);
    c.description = text_of(entry, "description", title + " integration");
    c.category = text_of(entry, "category", "other");
    c.url = url;
    c.type = type;
    const auto& enabled = state_["enabled"];
    c.enabled = std::find(enabled.begin(), enabled.end(), id) != enabled.end();
    c.source = "builtin";
    json local = json::object();
    // Only local servers carry their record, minus type, url and enabled, as config; dump and
    // parse convert the ordered_json values to json.
    if (type == "local")
      for (const auto& [k, v] : record.items())
        if (k != "type" && k != "url" && k != "enabled") local[k] = json::parse(v.dump());
    c.config = std::make_shared<json>(std::move(local));
    c.referenced_by = {plugin};
    // A URL-bearing server whose id is taken under another URL replaces that record entirely,
    // including its source and references.
    if (auto* same = find(id)) *same = std::move(c);
    else connectors_.push_back(std::move(c));
    ids.push_back(id);
  }
  return ids;
}

McpServerConfig ConnectorRegistry::config_of(const ConnectorInfo& c) const {
  // Although const, this edits the shared JSON the manager was handed and returns that same
  // pointer.
  auto& cfg = *c.config;
  if (c.type == "local") {
    cfg["type"] = "local";
  } else {
    cfg["type"] = "remote";
    cfg["url"] = c.url;
  }
  cfg["enabled"] = c.enabled;
  return c.config;
}

asio::awaitable<void> ConnectorRegistry::persist() const {
  std::string failure;
  try {
    // Indented by two spaces with non-ASCII characters escaped.
    auto written = state_files::write(state_file_, state_.dump(2, ' ', true) + "\n", {.make_folder = true});
    co_await std::move(written);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Write errors are logged, never rethrown, so callers carry on as if saved.
  if (!failure.empty()) connector_registry_log()->warn("Cannot persist connector state: {}", failure);
}

void ConnectorRegistry::add_enabled(const std::string& id) {
  auto& list = state_["enabled"];
  // The enabled list holds each id at most once.
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

void ConnectorRegistry::remove_enabled(const std::string& id) {
  auto& list = state_["enabled"];
  for (auto it = list.begin(); it != list.end();)
    it = *it == id ? list.erase(it) : it + 1;
}

asio::awaitable<ConnectorInfo> ConnectorRegistry::register_custom(const std::string& id, const std::string& name,
                                                 const std::string& url, const std::string& description,
                                                 const std::string& category) {
  // Only the id is checked; a custom connector may share a URL with a plugin's.
  if (find(id)) throw ConnectorExists("Connector '" + id + "' already exists");
  ConnectorInfo c;
  c.id = id;
  c.name = name;
  c.url = url;
  c.type = "remote";
  c.description = description.empty() ? name + " (custom connector)" : description;
  c.category = category;
  c.source = "custom";
  c.config = std::make_shared<json>(json::object());
  state_["custom"].push_back(
      {{"id", id}, {"name", name}, {"url", url}, {"description", description}, {"category", category}});
  // The new connector starts disabled; the manager learns of it before it is listed and saved.
  if (manager_) manager_->add_server(id, config_of(c));
  connectors_.push_back(c);
  co_await persist();
  co_return c;
}

asio::awaitable<bool> ConnectorRegistry::remove_custom(const std::string& id) {
  auto it = std::find_if(connectors_.begin(), connectors_.end(), [&](const auto& c) { return c.id == id; });
  // Plugin-declared connectors cannot be removed; unknown ids also give false.
  if (it == connectors_.end() || it->source != "custom") co_return false;
  connectors_.erase(it);
  auto& custom = state_["custom"];
  for (auto e = custom.begin(); e != custom.end();)
    e = e->is_object() && text_of(*e, "id") == id ? custom.erase(e) : e + 1;
  remove_enabled(id);
  co_await persist();
  if (manager_) {
    co_await manager_->remove_server(id);
    sync_tools();
  }
  co_return true;
}

void ConnectorRegistry::inject_google_credentials() {
  ConnectorInfo* g = find(kGoogleWorkspaceId);
  // Only a local Google Workspace server gets credentials, and only when a client id is
  // configured.
  if (!g || g->type != "local" || !settings_ || settings_->google_client_id.empty()) return;
  auto& cfg = *g->config;
  if (!cfg.contains("environment") || !cfg["environment"].is_object()) cfg["environment"] = json::object();
  auto& env = cfg["environment"];
  env["GOOGLE_WORKSPACE_CLIENT_ID"] = settings_->google_client_id;
  env["GOOGLE_WORKSPACE_CLIENT_SECRET"] = settings_->google_client_secret;
  if (auto tokens = load_google_tokens(project_dir_)) {
    std::string refresh = text_of(*tokens, "refresh_token");
    // The refresh token is set only when a non-empty one is stored; otherwise the environment
    // keeps any earlier value.
    if (!refresh.empty()) env["GOOGLE_WORKSPACE_REFRESH_TOKEN"] = refresh;
  }
}

void ConnectorRegistry::startup() {
  for (const auto& entry : state_["custom"]) {
    if (!entry.is_object()) continue;
    std::string id = text_of(entry, "id");
    // Entries without an id are skipped, and an id already registered, such as one a plugin
    // declared, keeps its record.
    if (id.empty() || find(id)) continue;
    ConnectorInfo c;
    c.id = id;
    c.name = text_of(entry, "name", id);
    c.url = text_of(entry, "url");
    c.type = "remote";
    c.description = text_of(entry, "description");
    c.category = text_of(entry, "category", "custom");
    const auto& enabled = state_["enabled"];
    c.enabled = std::find(enabled.begin(), enabled.end(), id) != enabled.end();
    c.source = "custom";
    c.config = std::make_shared<json>(json::object());
    connectors_.push_back(std::move(c));
  }
  // Credentials go into the configs before the manager is built from them.
  inject_google_credentials();
  McpConfiguration configuration;
  for (const auto& c : connectors_) configuration.emplace_back(c.id, config_of(c));
  std::optional<fs::path> project;
  // An empty project dir gives no project path; otherwise an absolute, normalised one.
  if (!project_dir_.empty()) project = fs::absolute(project_dir_).lexically_normal();
  manager_ = std::make_shared<McpManager>(std::move(configuration), project);
  // The callback captures this, so the registry must outlive the manager's notifications.
  manager_->set_tools_changed([this] { sync_tools(); });
  std::size_t on = std::count_if(connectors_.begin(), connectors_.end(), [](const auto& c) { return c.enabled; });
  connector_registry_log()->info("ConnectorRegistry: {} connectors ({} enabled)", connectors_.size(), on);
}

asio::awaitable<void> ConnectorRegistry::connect_all() {
  if (manager_) co_await manager_->startup();
}

asio::awaitable<void> ConnectorRegistry::shutdown() {
  if (manager_) co_await manager_->shutdown();
}

asio::awaitable<bool> ConnectorRegistry::enable(const std::string& id) {
  ConnectorInfo* c = find(id);
  // Unknown or already-enabled ids change nothing and answer false.
  if (!c || c->enabled) co_return false;
  c->enabled = true;
  add_enabled(id);
  // Pushes the new enabled flag into the shared config before the reconnect reads it.
  if (manager_) config_of(*c);
  co_await persist();
  connector_registry_log()->info("Connector enabled: {}", id);
  if (manager_) {
    std::string failure;
    try {
      co_await manager_->reconnect(id);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failed connect is only logged; the switch stays on and the answer is still true.
    if (!failure.empty()) connector_registry_log()->warn("Failed to connect '{}' after enable: {}", id, failure);
    sync_tools();
  }
  co_return true;
}

asio::awaitable<bool> ConnectorRegistry::disable(const std::string& id) {
  ConnectorInfo* c = find(id);
  if (!c || !c->enabled) co_return false;
  c->enabled = false;
  remove_enabled(id);
  if (manager_) config_of(*c);
  co_await persist();
  connector_registry_log()->info("Connector disabled: {}", id);
  if (manager_) {
    if (auto client = manager_->client(id)) {
      std::string failure;
      try {
        co_await client->close();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) connector_registry_log()->warn("Failed to disconnect '{}' after disable: {}", id, failure);
      // The client is marked disabled even when closing it failed.
      client->set_status("disabled");
    }
    sync_tools();
  }
  co_return true;
}

asio::awaitable<std::optional<McpAuthStart>> ConnectorRegistry::connect(const std::string& id,
                                                                        const std::string& redirect_uri) {
  if (!manager_) co_return std::nullopt;
  co_return co_await manager_->start_auth(id, redirect_uri);
}

asio::awaitable<bool> ConnectorRegistry::complete_auth(const std::string& state, const std::string& code) {
  if (!manager_) co_return false;
  bool ok = co_await manager_->complete_auth(state, code);
  if (ok) sync_tools();
  co_return ok;
}

asio::awaitable<bool> ConnectorRegistry::disconnect(const std::string& id) {
  if (!manager_) co_return false;
  bool ok = co_await manager_->disconnect_auth(id);
  sync_tools();
  co_return ok;
}

asio::awaitable<bool> ConnectorRegistry::reconnect(const std::string& id) {
  if (!manager_) co_return false;
  // A connector the user switched off never connects, whoever asks.
  if (const auto* c = get(id); c && !c->enabled) co_return false;
  bool ok = co_await manager_->reconnect(id);
  sync_tools();
  co_return ok;
}

asio::awaitable<bool> ConnectorRegistry::set_token(const std::string& id, const std::string& token) {
  ConnectorInfo* c = find(id);
  if (!c) co_return false;
  if (manager_) {
    if (auto client = manager_->client(id)) client->set_oauth_token(token);
    mcp::TokenSet set;
    set.access_token = token;
    const std::string url = c->url;
    // Saved without expiry or refresh data, keyed by id and tagged with the connector's URL.
    auto saved = manager_->token_store().save(id, set, std::nullopt, url);
    co_await std::move(saved);
    // The pointer is re-fetched because connectors_ may have changed during the save; a connector
    // removed meanwhile still answers true.
    c = find(id);  // the list may have changed meanwhile
    if (!c) co_return true;
  }
  // A disabled connector is enabled, which also connects it; an enabled one is reconnected to pick
  // up the token.
  if (!c->enabled) co_await enable(id);
  else co_await reconnect(id);
  co_return true;
}

void ConnectorRegistry::sync_tools() {
  // Does nothing until both a tool registry and a manager exist.
  if (!tools_ || !manager_) return;
  std::size_t n = sync_mcp_tools(*tools_, manager_->tools());
  connector_registry_log()->info("MCP tools synced: {} tools from connected servers", n);
}

std::vector<ToolPtr> ConnectorRegistry::tools() const {
  return manager_ ? manager_->tools() : std::vector<ToolPtr>{};
}

ordered_json ConnectorRegistry::status() const {
  ordered_json out = ordered_json::object();
  for (const auto& c : connectors_) {
    ordered_json s = c.to_dict();
    auto client = manager_ ? manager_->client(c.id) : nullptr;
    // Without a client, the status comes from the switch alone: "disconnected" if enabled, else
    // "disabled".
    std::string st = client ? client->status() : (c.enabled ? "disconnected" : "disabled");
    s["connected"] = st == "connected";
    s["status"] = st;
    // Null when there is no client or no recorded error.
    s["error"] = client && client->error() ? ordered_json(*client->error()) : ordered_json(nullptr);
    s["tools_count"] = client ? client->tool_count() : 0;
    out[c.id] = std::move(s);
  }
  return out;
}

}  // namespace velmora
