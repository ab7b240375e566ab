/*
 * Connects one configured MCP server and offers its tools to the agent. connect releases any
 * earlier session, numbers the attempt, then opens a local stdio session or, for a remote server,
 * tries streamable HTTP and then SSE, and finally reads the tool list. close also moves the
 * attempt number on, so a connect whose number no longer matches gives up and leaves alone the
 * state that close set. challenged_ is replaced on every connect and close, and each transport's
 * 401 callback sets only the flag it captured. McpToolWrapper sends its calls through call_tool
 * and turns the answers into tool results with mcp_result_to_tool_result.
 */
#include "domain/mcp/mcp_client.hpp"

#include "core/log/log.hpp"
#include "common/text.hpp"
#include "domain/mcp/session.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>

namespace velmora {
namespace {
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Upper bound on tool ids. Longer ids are cut and given a hash suffix.
constexpr std::size_t kMaxToolIdLength = 64;

std::shared_ptr<spdlog::logger> mcp_client_log() { return log::get("mcp"); }

// Text values of a JSON map; other values are skipped.
std::vector<std::pair<std::string, std::string>> string_pairs(const json& config, const char* key) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = config.find(key);
  if (it == config.end() || !it->is_object()) return out;
  for (auto e = it->begin(); e != it->end(); ++e)
    if (e.value().is_string()) out.emplace_back(e.key(), e.value().get<std::string>());
  return out;
}

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Works byte by byte, so each byte of a multi-byte UTF-8 character becomes its own "_". For
// example, "é" becomes "__". The length never changes.
std::string sanitise_name(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

// A null config is replaced by an empty object, so config_ can always be dereferenced.
McpClient::McpClient(std::string name, McpServerConfig config, McpClientLimits limits)
    : name_(std::move(name)),
      config_(config ? std::move(config) : std::make_shared<json>(json::object())),
      limits_(limits) {}

McpClient::~McpClient() = default;

std::string McpClient::server_type() const {
  if (config_->is_object()) {
    auto it = config_->find("type");
    // A missing, non-string or empty "type" all mean "local".
    if (it != config_->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "local";
}

void McpClient::set_status(std::string status, std::optional<std::string> error) {
  status_ = std::move(status);
  error_ = std::move(error);
}

void McpClient::set_oauth_token(std::optional<std::string> token) { token_ = std::move(token); }

std::string McpClient::tool_id(const std::string& tool_name) const {
  std::string id = sanitise_name(name_) + "_" + sanitise_name(tool_name);
  // For example, server "my srv" and tool "a.b" give "my_srv_a_b", which is short enough to return
  // as it is.
  if (id.size() <= kMaxToolIdLength) return id;
  // Cut to the length model services accept; a digest of the whole keeps long names apart.
  std::uint32_t h = 2166136261u;
  // A 32-bit xor-and-multiply hash over every byte of the full id.
  for (unsigned char c : id) h = (h ^ c) * 16777619u;
  char suffix[10];
  std::snprintf(suffix, sizeof suffix, "_%08x", h);
  // 55 characters are kept, then "_" and 8 hex digits, for exactly 64. The 10-byte buffer holds
  // those 9 characters plus the terminating NUL.
  return id.substr(0, kMaxToolIdLength - 9) + suffix;
}

asio::awaitable<void> McpClient::release() {
  // session_ is emptied before the await, so a connect, close or call_tool running meanwhile finds
  // no session. Errors from closing are only logged, never thrown.
  auto session = std::move(session_);
  session_.reset();
  if (!session) co_return;
  try {
    co_await session->close();
  } catch (const std::exception& e) {
    mcp_client_log()->debug("MCP server '{}': error while closing: {}", name_, e.what());
  }
}

asio::awaitable<void> McpClient::open_local(Clock::time_point deadline) {
  mcp::StdioParams params;
  params.log_name = name_;
  if (auto it = config_->find("command"); it != config_->end() && it->is_array()) {
    // Non-string parts are skipped. So [1, "node"] runs "node", while ["", "x"] fails the check
    // below.
    for (const auto& part : *it)
      if (part.is_string()) params.argv.push_back(part.get<std::string>());
  }
  if (params.argv.empty() || params.argv.front().empty())
    throw std::runtime_error("MCP server '" + name_ + "': 'command' is required for local type");
  if (auto it = config_->find("environment"); it != config_->end() && it->is_object()) {
    // Setting a map de-duplicates the names. The environment stays unset when the key is absent or
    // not an object.
    std::map<std::string, std::string> env;
    for (auto& [k, v] : string_pairs(*config_, "environment")) env[k] = v;
    params.environment = std::move(env);
  }
  auto ex = co_await asio::this_coro::executor;
  mcp::SessionLimits limits;
  limits.max_tools = limits_.max_tools;
  session_ = std::make_shared<mcp::Session>(ex, mcp::make_stdio_transport(std::move(params)), name_, limits);
  co_await session_->initialize(deadline);
}

asio::awaitable<void> McpClient::open_remote(std::uint64_t attempt) {
  std::string url = text_of(*config_, "url");
  if (url.empty())
    throw std::runtime_error("MCP server '" + name_ + "': 'url' is required for remote type");
  mcp::HttpParams params;
  params.url = url;
  params.headers = string_pairs(*config_, "headers");
  // Captures this connect's flag, not the member, so a transport from an earlier connect cannot
  // mark the current one as challenged.
  params.on_challenge = [flag = challenged_] { *flag = true; };
  if (token_ && !token_->empty()) {
    // A token replaces any configured Authorization header, whatever its letter case.
    std::erase_if(params.headers, [](const auto& h) { return text::lower(h.first) == "authorization"; });
    params.headers.emplace_back("Authorization", "Bearer " + *token_);
  }
  auto ex = co_await asio::this_coro::executor;
  mcp::SessionLimits limits;
  limits.max_tools = limits_.max_tools;

  // Each attempt has the whole connect limit of its own.
  std::string first_failure;
  try {
    session_ = std::make_shared<mcp::Session>(ex, mcp::make_streamable_http_transport(params), name_, limits);
    co_await session_->initialize(Clock::now() + limits_.connect_timeout);
    co_return;
  } catch (const std::exception& e) {
    first_failure = e.what();
  }
  // close moves attempt_ on, so a mismatch means the connect was overtaken and must not try SSE.
  if (attempt != attempt_) throw std::runtime_error("Connection closed");
  // A cancelled attempt ends the whole connect; the SSE attempt is not made.
  if (cancelled(co_await asio::this_coro::cancellation_state)) throw std::runtime_error(first_failure);
  // Closes the failed streamable-HTTP session before the SSE attempt builds its own.
  co_await release();
  mcp_client_log()->warn("MCP server '{}': streamable HTTP failed: {}", name_, first_failure);

  std::string second_failure;
  try {
    session_ = std::make_shared<mcp::Session>(ex, mcp::make_sse_transport(params), name_, limits);
    co_await session_->initialize(Clock::now() + limits_.connect_timeout);
    co_return;
  } catch (const std::exception& e) {
    second_failure = e.what();
  }
  if (attempt != attempt_) throw std::runtime_error("Connection closed");
  co_await release();
  mcp_client_log()->warn("MCP server '{}': SSE also failed: {}", name_, second_failure);
  // Only the SSE failure is thrown; the streamable-HTTP failure was only logged.
  throw std::runtime_error(second_failure);
}

asio::awaitable<void> McpClient::connect() {
  // Null when the client is not owned by a shared_ptr; then nothing extends its life.
  auto self = weak_from_this().lock();  // kept alive across the waits when shared
  co_await release();
  tools_.clear();
  const std::uint64_t attempt = ++attempt_;
  // A fresh flag per connect, so a 401 seen in an earlier connect does not show through
  // auth_challenged.
  challenged_ = std::make_shared<bool>(false);
  std::string failure;
  try {
    auto deadline = Clock::now() + limits_.connect_timeout;
    if (server_type() == "local")
      co_await open_local(deadline);
    else
      co_await open_remote(attempt);
    // Copied before the await, so a release during the tool listing cannot destroy the session
    // while it is in use.
    auto session = session_;
    if (attempt != attempt_ || !session) throw std::runtime_error("Connection closed");
    auto tools = co_await session->list_tools(Clock::now() + limits_.connect_timeout);
    if (attempt != attempt_) throw std::runtime_error("Connection closed");
    tools_ = std::move(tools);
    status_ = "connected";
    error_.reset();
    mcp_client_log()->info("MCP server '{}' connected — {} tools available", name_, tools_.size());
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown error";
  }
  // A cancelled connect still releases what it opened, so the cancellation is cleared first
  // (otherwise every later wait of this coroutine would throw at once).
  const bool was_cancelled = cancelled(co_await asio::this_coro::cancellation_state);
  if (was_cancelled) co_await asio::this_coro::reset_cancellation_state();
  if (attempt != attempt_) co_return;  // closed meanwhile: the close decided the state
  // A cancelled remote connect reports the standard "operation aborted" text instead of whatever
  // the transport threw.
  if (was_cancelled && server_type() != "local")
    failure = "MCP transport failed: " + boost::system::error_code(asio::error::operation_aborted).message();
  status_ = "failed";
  error_ = failure;
  tools_.clear();
  mcp_client_log()->warn("Failed to connect to MCP server '{}': {}", name_, failure);
  // The failed session is released only after status and error are set.
  co_await release();
}

asio::awaitable<void> McpClient::close() {
  // Moving attempt_ on makes any connect still in flight give up without changing status, error or
  // tools.
  auto self = weak_from_this().lock();
  ++attempt_;
  challenged_ = std::make_shared<bool>(false);
  co_await release();
  status_ = "disconnected";
  error_.reset();
  tools_.clear();
}

asio::awaitable<json> McpClient::call_tool(const std::string& tool_name, const json& arguments) {
  // The local copy keeps the session alive for the whole call, even if a close or reconnect
  // releases session_ meanwhile.
  auto session = session_;
  if (!session) throw std::runtime_error("MCP server '" + name_ + "' is not connected");
  co_return co_await session->call_tool(tool_name, arguments, limits_.call_timeout);
}

// ---------------------------------------------------------------------------------------------

McpToolWrapper::McpToolWrapper(McpClientPtr client, json tool)
    : client_(std::move(client)), tool_(std::move(tool)) {
  // A tool without a string name gets an empty tool_name_, and its id is then the sanitised server
  // name followed by "_".
  tool_name_ = text_of(tool_, "name");
  id_ = client_->tool_id(tool_name_);
}

std::string McpToolWrapper::description() const {
  // Gives "[MCP: srv] text", or "[MCP: srv] MCP tool from srv" when the tool has no description.
  std::string own = text_of(tool_, "description");
  return "[MCP: " + client_->name() + "] " +
         (own.empty() ? "MCP tool from " + client_->name() : own);
}

json McpToolWrapper::parameters_schema() const {
  json schema = json::object();
  // For example, an inputSchema of {"type":"string"} becomes {"type":"object","properties":{}}. A
  // missing or non-object inputSchema gives the same result.
  if (auto it = tool_.find("inputSchema"); it != tool_.end() && it->is_object()) schema = *it;
  // Model services take only object schemas for function parameters.
  schema["type"] = "object";
  if (!schema.contains("properties") || !schema["properties"].is_object())
    schema["properties"] = json::object();
  return schema;
}

asio::awaitable<ToolResult> McpToolWrapper::execute(json args, const ToolContext&) {
  json result;
  std::string failure;
  // Failures derived from std::exception become a failed ToolResult, not an exception.
  try {
    result = co_await client_->call_tool(tool_name_, args);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return ToolResult::fail("MCP tool call failed: " + failure);
  co_return mcp_result_to_tool_result(result, client_->name(), tool_name_);
}

ToolResult mcp_result_to_tool_result(const json& result, const std::string& server,
                                     const std::string& tool_name) {
  std::vector<std::string> texts;
  std::vector<json> attachments;
  // Builds a base64 data URL with the data as given; it is not checked or decoded.
  auto attach = [&](const std::string& mime, const std::string& data) {
    attachments.push_back(
        {{"type", "file"}, {"mime_type", mime}, {"url", "data:" + mime + ";base64," + data}});
  };
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      std::string type = text_of(item, "type");
      if (type == "text") {
        if (auto t = item.find("text"); t != item.end() && t->is_string()) texts.push_back(t->get<std::string>());
      } else if (type == "image") {
        std::string data = text_of(item, "data");
        if (data.empty()) continue;
        std::string mime = text_of(item, "mimeType");
        // An image without mimeType is labelled image/png. An image without data is dropped.
        attach(mime.empty() ? "image/png" : mime, data);
      } else if (type == "resource") {
        auto res = item.find("resource");
        if (res == item.end() || !res->is_object()) continue;
        std::string text = text_of(*res, "text");
        std::string blob = text_of(*res, "blob");
        // A resource's text wins over its blob. A resource with neither adds nothing.
        if (!text.empty()) {
          texts.push_back(std::move(text));
        } else if (!blob.empty()) {
          std::string mime = text_of(*res, "mimeType");
          attach(mime.empty() ? "application/octet-stream" : mime, blob);
        }
      }
    }
  }
  // Text parts are joined with newlines. A result without a content array gives empty output.
  std::string output = text::join(texts, "\n");
  auto is_error = result.find("isError");
  // Only a boolean true counts as an error, and then the collected text becomes the failure
  // message. Attachments are not kept on this path.
  if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>())
    return ToolResult::fail(output.empty() ? "MCP tool returned an error" : output);
  // The label is "server/tool", built from the raw, unsanitised names.
  ToolResult r = ToolResult::ok(std::move(output), server + "/" + tool_name);
  r.attachments = std::move(attachments);
  return r;
}

}  // namespace velmora
