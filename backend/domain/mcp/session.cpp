/*
 * Runs one JSON-RPC 2.0 conversation with an MCP server over a Transport. request gives each call
 * a rising integer id, registers a Pending slot in pending_, posts the message in the background
 * and sleeps on the slot's timer until settle marks it done or the deadline passes. on_message
 * routes answers to settle by id, answers the server's own requests and logs its log
 * notifications. on_closed settles every waiting request with the close reason and makes later
 * requests throw. Messages reach on_message and on_closed only after initialize has installed the
 * sink, opened the transport and negotiated the protocol version.
 */
#include "domain/mcp/session.hpp"

#include "common/spawn_logged.hpp"
#include "core/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>

namespace velmora::mcp {
namespace {
using json = nlohmann::json;

std::shared_ptr<spdlog::logger> session_log() { return log::get("mcp"); }

// "30 s", "1.5 s": tenths of a second, without a trailing ".0".
std::string seconds_text(Clock::duration d) {
  // Rounds to the nearest tenth: 1549 ms gives (1549 + 50) / 100 = 15 tenths, shown as "1.5 s";
  // 30000 ms gives 300 tenths, shown as "30 s".
  long long tenths = (std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 50) / 100;
  std::string out = std::to_string(tenths / 10);
  if (tenths % 10) out += "." + std::to_string(tenths % 10);
  return out + " s";
}

}  // namespace

const std::vector<std::string>& supported_protocol_versions() {
  // initialize asks for the first entry and accepts any entry the server answers with.
  static const std::vector<std::string> versions = {"2025-06-18", "2025-03-26", "2024-11-05",
                                                    "2025-11-25"};
  return versions;
}

// The wait slot of one request: settle cancels the timer to wake the waiting coroutine, done stops
// a second settle, and result or error holds the outcome.
struct Session::Pending {
  explicit Pending(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
  std::optional<json> result;
  std::optional<std::string> error;
};

Session::Session(asio::any_io_executor ex, std::shared_ptr<Transport> transport,
                 std::string server_name, SessionLimits limits)
    : ex_(std::move(ex)), transport_(std::move(transport)), server_name_(std::move(server_name)),
      limits_(limits) {}

Session::~Session() = default;

void Session::settle(long long id, std::optional<json> result, std::optional<std::string> error) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // late answers of abandoned requests are dropped
  auto p = it->second;
  // A second answer for the same id, or a close after the answer, keeps the first outcome.
  if (p->done) return;
  p->done = true;
  p->result = std::move(result);
  p->error = std::move(error);
  // Cancelling wakes the request's async_wait early, so it sees done without waiting for the
  // deadline.
  p->timer.cancel();
}

namespace {
asio::awaitable<void> send_in_background(std::shared_ptr<Transport> transport, json message,
                                         std::weak_ptr<Session> weak,
                                         std::function<void(std::optional<std::string>)> finished) {
  std::optional<std::string> failure;
  try {
    co_await transport->send(message);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The callback runs only while the session still exists; for a destroyed session a failure is
  // dropped.
  if (weak.lock() && finished) finished(failure);
}
}  // namespace

// Sends in the background: a request waits for its answer (or its limit), not for the write.
void Session::post(json message, std::optional<long long> request_id) {
  // A weak pointer, so a queued send does not keep the session alive.
  std::weak_ptr<Session> weak = weak_from_this();
  bool inline_answers = transport_->answers_inline();
  std::function<void(std::optional<std::string>)> finished;
  if (request_id) {
    long long id = *request_id;
    finished = [weak, id, inline_answers](std::optional<std::string> failure) {
      auto self = weak.lock();
      if (!self) return;
      // A failed write fails the request at once with the transport's message instead of letting
      // it wait out its deadline.
      if (failure) self->settle(id, std::nullopt, std::move(failure));
      // An HTTP answer has been read whole: a request it did not answer never will be.
      else if (inline_answers) self->settle(id, std::nullopt, "The MCP server sent no answer");
    };
  }
  spawn_logged(ex_, "mcp-send", send_in_background(transport_, std::move(message), weak, std::move(finished)));
}

void Session::notify(const std::string& method, json params) {
  json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  // Null params leave the key out, as for notifications/initialized.
  if (!params.is_null()) msg["params"] = std::move(params);
  post(std::move(msg), std::nullopt);
}

asio::awaitable<json> Session::request(const std::string& method, json params,
                                       Clock::time_point deadline) {
  auto self = shared_from_this();  // closing may drop the owner's reference meanwhile
  // A closed session refuses new requests with the reason it closed.
  if (closed_) throw std::runtime_error(*closed_);
  // Ids start at 1 and are not reused within a session, so a late answer to an abandoned id finds
  // no slot and settle drops it.
  long long id = next_id_++;
  auto p = std::make_shared<Pending>(ex_);
  // The slot is registered before post, so an answer that arrives during the send finds it.
  pending_.emplace(id, p);
  json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  auto started = Clock::now();
  post(std::move(msg), id);
  p->timer.expires_at(deadline);
  bool cancelled = false;
  // done is checked before each wait, so an answer settled before the timer was armed is not
  // missed; the loop repeats because a wake-up may come from settle, from expiry or from outside
  // cancellation.
  while (!p->done && Clock::now() < deadline) {
    co_await p->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Tells an outside cancellation of this coroutine apart from the timer cancel done by settle.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      cancelled = true;
      break;
    }
  }
  // Removing the slot first makes settle drop any answer that arrives later.
  pending_.erase(id);
  if (!p->done) {
    // Asks the server to stop working on the abandoned request, unless the session is already
    // closed.
    if (!closed_)
      notify("notifications/cancelled", {{"requestId", id}, {"reason", cancelled ? "cancelled" : "timed out"}});
    if (cancelled) throw std::runtime_error(boost::system::error_code(asio::error::operation_aborted).message());
    // With a 30 s deadline the message reads "No answer to 'tools/list' within 30 s".
    throw std::runtime_error("No answer to '" + method + "' within " +
                             seconds_text(deadline - started));
  }
  if (p->error) throw std::runtime_error(*p->error);
  co_return std::move(*p->result);
}

void Session::on_message(const json& message) {
  if (message.is_array()) {
    for (const auto& m : message) on_message(m);
    return;
  }
  if (!message.is_object()) return;
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end()) {
    // An answer: numeric ids are ours.
    if (id == message.end() || !id->is_number_integer()) return;
    long long key = id->get<long long>();
    if (auto err = message.find("error"); err != message.end()) {
      // An error {"code": -32602, "message": "bad"} becomes "MCP error -32602: bad"; parts that
      // are missing or of the wrong type are left out.
      std::string text = "MCP error";
      if (err->is_object()) {
        if (auto c = err->find("code"); c != err->end() && c->is_number_integer())
          text += " " + std::to_string(c->get<long long>());
        if (auto m = err->find("message"); m != err->end() && m->is_string())
          text += ": " + m->get<std::string>();
      }
      settle(key, std::nullopt, text);
    } else if (auto res = message.find("result"); res != message.end()) {
      settle(key, *res, std::nullopt);
    } else {
      // Neither result nor error: the request still fails rather than waiting for its deadline.
      settle(key, std::nullopt, "Malformed answer from the MCP server");
    }
    return;
  }
  if (!method->is_string()) return;
  const auto& name = method->get_ref<const std::string&>();
  // A method together with an id is a request from the server that expects an answer.
  if (id != message.end()) {
    // A request of the server's own: only ping is served; this client offers no capabilities.
    json answer = {{"jsonrpc", "2.0"}, {"id", *id}};
    if (name == "ping")
      answer["result"] = json::object();
    else
      answer["error"] = {{"code", -32601}, {"message", "Method not found: " + name}};
    if (!closed_) post(std::move(answer), std::nullopt);
    return;
  }
  // Other notifications are ignored; log messages go to the debug log with their data as JSON
  // text.
  if (name == "notifications/message") {
    auto params = message.value("params", json::object());
    session_log()->debug("[{}] {}", server_name_, params.contains("data") ? params["data"].dump() : std::string());
  }
}

void Session::on_closed(const std::string& reason) {
  // The first close reason wins; later closes change nothing.
  if (closed_) return;
  closed_ = reason;
  std::vector<long long> ids;
  for (const auto& [id, p] : pending_) ids.push_back(id);
  // Each waiting request is settled with the reason, so its coroutine wakes and throws it.
  for (long long id : ids) settle(id, std::nullopt, reason);
}

asio::awaitable<void> Session::initialize(Clock::time_point deadline) {
  auto self = shared_from_this();
  std::weak_ptr<Session> weak = weak_from_this();
  Transport::Sink sink;
  // The sink holds weak pointers, so the transport does not keep the session alive.
  sink.message = [weak](json m) {
    if (auto s = weak.lock()) s->on_message(m);
  };
  sink.closed = [weak](const std::string& reason) {
    if (auto s = weak.lock()) s->on_closed(reason);
  };
  // The sink is installed before open, so the transport has somewhere to deliver from its first
  // message.
  transport_->set_sink(std::move(sink));
  co_await transport_->open(deadline);

  const auto& versions = supported_protocol_versions();
  json params = {{"protocolVersion", versions.front()},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "velmora"}, {"version", "0.1.0"}}}};
  json result = co_await request("initialize", std::move(params), deadline);
  if (!result.is_object()) throw std::runtime_error("Malformed answer to 'initialize'");
  std::string version = result.value("protocolVersion", "");
  // The server's chosen version must be one of the listed ones; a long unknown version is cut to
  // 40 characters in the error.
  if (std::find(versions.begin(), versions.end(), version) == versions.end())
    throw std::runtime_error("Unsupported MCP protocol version: " +
                             (version.empty() ? std::string("none") : version.substr(0, 40)));
  protocol_version_ = version;
  transport_->set_protocol_version(version);
  // Sent only after a valid answer to initialize.
  notify("notifications/initialized", nullptr);
}

asio::awaitable<std::vector<json>> Session::list_tools(Clock::time_point deadline) {
  auto self = shared_from_this();
  std::vector<json> tools;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    // Checked before each request: with max_pages 100, the 101st page request throws.
    if (page >= limits_.max_pages)
      throw std::runtime_error("The tool list has more than " + std::to_string(limits_.max_pages) +
                               " pages");
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    json result = co_await request("tools/list", std::move(params), deadline);
    if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array())
      throw std::runtime_error("Malformed answer to 'tools/list'");
    for (auto& tool : result["tools"]) {
      // Entries skipped here do not count towards max_tools.
      if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string() ||
          tool["name"].get_ref<const std::string&>().empty())
        continue;  // an entry without a name cannot be called
      if (tools.size() >= limits_.max_tools)
        throw std::runtime_error("The server lists more than " + std::to_string(limits_.max_tools) +
                                 " tools");
      tools.push_back(std::move(tool));
    }
    auto next = result.find("nextCursor");
    // A missing, non-string or empty cursor ends the list.
    if (next == result.end() || !next->is_string() || next->get_ref<const std::string&>().empty())
      break;
    // Only a cursor repeated on consecutive pages is caught here; longer cycles end at max_pages.
    if (cursor && *cursor == next->get<std::string>())
      throw std::runtime_error("The tool list repeats its page cursor");
    cursor = next->get<std::string>();
  }
  co_return tools;
}

asio::awaitable<json> Session::call_tool(const std::string& name, const json& arguments,
                                         std::chrono::milliseconds limit) {
  // Arguments that are not an object are sent as an empty object.
  json params = {{"name", name}, {"arguments", arguments.is_object() ? arguments : json::object()}};
  json result = co_await request("tools/call", std::move(params), Clock::now() + limit);
  if (!result.is_object()) throw std::runtime_error("Malformed tool result: not an object");
  // content may be absent, but when present it must be a list.
  if (result.contains("content") && !result["content"].is_array())
    throw std::runtime_error("Malformed tool result: 'content' is not a list");
  co_return result;
}

asio::awaitable<void> Session::close() {
  auto self = shared_from_this();
  // Marking the session closed first fails every waiting request with "Connection closed" before
  // the transport is shut.
  on_closed("Connection closed");
  co_await transport_->close();
}

}  // namespace velmora::mcp
