// Chat routes under /api/chat.
#include "api/remote_caller.hpp"
#include "api/router.hpp"
#include "core/log/log.hpp"
#include "engine/generation/turn.hpp"
#include "engine/conversation/store.hpp"
#include "infra/storage/database.hpp"
#include "core/async/background_task.hpp"
#include "engine/streaming/sse_response.hpp"
#include "engine/streaming/stream_manager.hpp"
#include "infra/config/settings.hpp"
#include "core/ulid/ulid.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velmora::api {
namespace {

// Accepts one leading +, which from_chars alone would reject, and then requires the whole rest to
// parse as a long long. Empty text, trailing characters or overflow give nullopt: +42 gives 42,
// while 42x and a lone + give nothing.
std::optional<long long> parse_integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

using json = nlohmann::json;

json body_object(const http::Request& req) {
  return http::object_body(req);
}

// An absent or null field gives an empty list. Otherwise every element must be an object, and the
// first one that is not is reported with its index in the error location.
json optional_list(const json& body, const std::string& field) {
  auto it = body.find(field);
  if (it == body.end() || it->is_null()) return json::array();
  if (!it->is_array()) http::throw_validation({{{"body", field}, "Input should be a valid list", "list_type"}});
  for (std::size_t i = 0; i < it->size(); ++i)
    if (!(*it)[i].is_object())
      http::throw_validation({{{"body", field, std::to_string(i)},
                               "Input should be a valid dictionary",
                               "dict_type"}});
  return *it;
}

json optional_map(const json& body, const std::string& field) {
  auto it = body.find(field);
  // Absent or null gives a null json rather than {}, so callers can tell a field that was not sent
  // from an empty object.
  if (it == body.end() || it->is_null()) return json();
  if (!it->is_object())
    http::throw_validation({{{"body", field}, "Input should be a valid dictionary", "dict_type"}});
  return *it;
}

// The fields shared by a prompt and an edit, after `text`.
void read_prompt_fields(const json& body, generation::PromptRequest& p) {
  p.text = http::require_string(body, "text");
  p.model = http::optional_string(body, "model");
  p.agent = http::optional_string(body, "agent").value_or("build");
  p.attachments = optional_list(body, "attachments");
  p.permission_presets = optional_map(body, "permission_presets");
  // The results of these calls are discarded; they only run optional_bool's checks on the two
  // flags, and the map is kept as sent.
  if (p.permission_presets.is_object())
    for (const char* flag : {"file_changes", "run_commands"})
      http::optional_bool(p.permission_presets, flag);
  p.reasoning = http::optional_bool(body, "reasoning");
  p.workspace = http::checked_path(http::optional_string(body, "workspace"));
  p.format = optional_map(body, "format");
}

// What the chat routes use: the generation's services, the jobs and the loop they run on.
struct ChatServices {
  generation::GenerationServices generation;
  std::shared_ptr<StreamManager> streams;
  // This is the executor that the generation tasks are spawned on.
  boost::asio::any_io_executor executor;
};
using ChatServicesPtr = std::shared_ptr<const ChatServices>;

// Starts the generation task: it waits for one of the manager's permits, then runs the
// generation. A failure escaping it is published on the job as an internal error.
void start_generation(const ChatServices& chat, const std::shared_ptr<StreamManager>& manager,
                      GenerationJobPtr job, generation::PromptRequest request, bool skip_user_message,
                      std::string task_name) {
  // The coroutine takes every argument by value, so its frame owns copies and does not depend on
  // the route handler's locals, which are gone once the handler has answered.
  auto body = [](std::shared_ptr<StreamManager> manager, GenerationJobPtr job,
                 generation::PromptRequest request, generation::GenerationServices services,
                 bool skip, std::string name) -> asio::awaitable<void> {
    try {
      // The permit is held until the generation finishes, so the manager's semaphore limits how
      // many generations run at once.
      auto permit = co_await manager->semaphore().acquire();
      co_await generation::run_generation(job, std::move(request), std::move(services), skip);
    } catch (const boost::system::system_error& e) {
      // Cancellation is rethrown, so an aborted task is not reported to the client as an internal
      // error.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      log::get("api.chat")->error("Unhandled exception in generation task {}: {}", name, e.what());
      // Publishing can fail as well; that failure is only logged, so it does not escape the task.
      try {
        job->publish("agent-error", nlohmann::ordered_json{{"error_message", std::string("Internal error: ") + e.what()}});
      } catch (const std::exception& pe) {
        log::get("api.chat")->warn("Could not publish the failure of {}: {}", name, pe.what());
      }
    } catch (const std::exception& e) {
      log::get("api.chat")->error("Unhandled exception in generation task {}: {}", name, e.what());
      try {
        job->publish("agent-error", nlohmann::ordered_json{{"error_message", std::string("Internal error: ") + e.what()}});
      } catch (const std::exception& pe) {
        log::get("api.chat")->warn("Could not publish the failure of {}: {}", name, pe.what());
      }
    }
  };
  // The spawned task is stored on the job, so the job holds the handle to its own generation task.
  job->task = BackgroundTask::spawn(chat.executor, task_name,
                                    body(manager, job, std::move(request), chat.generation,
                                         skip_user_message, task_name));
}

json prompt_response(const GenerationJobPtr& job) {
  // The client uses stream_id with the abort, respond and stream routes, and session_id tells it
  // which session was used or created.
  return {{"stream_id", job->stream_id()}, {"session_id", job->session_id()}};
}

}  // namespace

void register_chat_routes(http::Router& r, const generation::GenerationServices& generation,
                          std::shared_ptr<StreamManager> streams, boost::asio::any_io_executor executor) {
  // The services are built once and shared by every handler, each of which captures the pointer.
  auto chat = std::make_shared<const ChatServices>(ChatServices{generation, std::move(streams), std::move(executor)});
  r.post("/api/chat/prompt", [chat](http::Request& req) -> asio::awaitable<http::Response> {
    json body = body_object(req);
    generation::PromptRequest p;
    read_prompt_fields(body, p);
    p.session_id = http::optional_string(body, "session_id");
    // An absent or empty session_id starts a new session under a fresh ULID, and the request
    // carries the final id either way.
    std::string session_id = p.session_id && !p.session_id->empty() ? *p.session_id : generate_ulid();
    p.session_id = session_id;
    std::string stream_id = generate_ulid();
    auto manager = chat->streams;
    // The job is registered before the generation starts, so the stream route can find it as soon
    // as this reply arrives.
    auto job = manager->create_job(stream_id, session_id);
    // A chat job asks its user from the start, before any client has subscribed.
    job->interactive = true;
    job->remote = started_remotely(req, chat->generation.settings.get());
    // The route answers at once and does not wait for the generation.
    start_generation(*chat, manager, job, std::move(p), false, "gen-" + stream_id);
    co_return http::Response::json_body(prompt_response(job));
  });

  r.post("/api/chat/edit", [chat](http::Request& req) -> asio::awaitable<http::Response> {
    json body = body_object(req);
    generation::PromptRequest p;
    // Both ids are read before the prompt fields, so a missing id is reported ahead of a missing
    // text.
    std::string session_id = http::require_string(body, "session_id");
    std::string message_id = http::require_string(body, "message_id");
    read_prompt_fields(body, p);
    p.session_id = session_id;
    std::string stream_id = generate_ulid();
    std::vector<conversation::UploadFile> orphaned;
    try {
      // Rewriting the message and deleting every later message happen in one transaction, so a
      // failure leaves the history as it was; the uploads of the removed messages are returned.
      orphaned = co_await chat->generation.db->transaction([&](SQLite::Database& c) {
        conversation::update_message_text(c, message_id, p.text);
        conversation::update_message_file_parts(c, message_id, session_id, p.attachments);
        return conversation::delete_messages_after(c, session_id, message_id).uploads;
      });
    } catch (const std::exception& e) {
      // Any storage failure becomes a 500 that carries the exception text.
      throw http::HttpError(500, e.what());
    }
    if (!orphaned.empty()) {
      // Upload cleanup runs in its own transaction after the edit has committed; if it fails, the
      // failure is logged and the edit goes on.
      try {
        co_await chat->generation.db->transaction(
            [&](SQLite::Database& c) { conversation::delete_unreferenced_uploads(c, orphaned); });
      } catch (const std::exception& e) {
        log::get("api.chat")->warn("Failed to delete the uploads of removed messages: {}", e.what());
      }
    }
    auto manager = chat->streams;
    auto job = manager->create_job(stream_id, session_id);
    job->interactive = true;
    job->remote = started_remotely(req, chat->generation.settings.get());
    // skip_user_message is true because the edited message is already stored.
    start_generation(*chat, manager, job, std::move(p), true, "gen-edit-" + stream_id);
    co_return http::Response::json_body(prompt_response(job));
  });

  r.post("/api/chat/abort", [chat](http::Request& req) -> asio::awaitable<http::Response> {
    json body = body_object(req);
    auto stream_id = http::require_string(body, "stream_id");
    auto job = chat->streams->get_job(stream_id);
    // An unknown stream id answers 200 with status not_found rather than an HTTP error.
    if (!job) co_return http::Response::json_body({{"status", "not_found"}});
    job->abort();
    co_return http::Response::json_body({{"status", "aborted"}});
  });

  r.get("/api/chat/active", [chat](http::Request&) -> asio::awaitable<http::Response> {
    json out = json::array();
    for (const auto& a : chat->streams->active_jobs())
      out.push_back({{"stream_id", a.stream_id}, {"session_id", a.session_id}});
    co_return http::Response::json_body(out);
  });

  r.post("/api/chat/respond", [chat](http::Request& req) -> asio::awaitable<http::Response> {
    json body = body_object(req);
    auto stream_id = http::require_string(body, "stream_id");
    auto call_id = http::require_string(body, "call_id");
    // Presence is tested with contains, so an explicit null response is accepted and passed on.
    if (!body.contains("response"))
      http::throw_validation({{{"body", "response"}, "Field required", "missing"}});
    auto job = chat->streams->get_job(stream_id);
    if (!job) co_return http::Response::json_body({{"status", "not_found"}});
    job->submit_response(call_id, body["response"]);
    co_return http::Response::json_body({{"status", "submitted"}});
  });

  // The event stream of one generation; resumes after the larger of the query value
  // `last_event_id` and the Last-Event-ID header that browsers send on reconnect.
  r.get("/api/chat/stream/{stream_id}", [chat](http::Request& req) -> asio::awaitable<http::Response> {
    long long last_event_id = 0;
    if (auto q = req.query_param("last_event_id")) {
      auto v = parse_integer(*q);
      // A query value that does not parse is a validation error, while a header that does not
      // parse is ignored below.
      if (!v)
        http::throw_validation({{{"query", "last_event_id"},
                                 "Input should be a valid integer, unable to parse string as an integer",
                                 "int_parsing"}});
      last_event_id = *v;
    }
    if (auto h = req.header("Last-Event-ID")) {
      // For example, a query value of 5 and a header of 9 resume after 9.
      if (auto v = parse_integer(*h)) last_event_id = std::max(last_event_id, *v);
    }
    // A Connection header that contains close, in any letter case, sets peer_closes, which is
    // passed to both SSE builders.
    bool peer_closes = false;
    if (auto c = req.header("Connection")) {
      std::string v = *c;
      std::transform(v.begin(), v.end(), v.begin(), [](unsigned char ch) { return std::tolower(ch); });
      peer_closes = v.find("close") != std::string::npos;
    }
    auto manager = chat->streams;
    auto job = manager->get_job(req.param("stream_id"));
    // An unknown stream id goes to sse_job_not_found, which also receives peer_closes.
    if (!job) co_return sse_job_not_found(peer_closes);
    // The job, the resume point, kHeartbeatInterval and peer_closes are handed to
    // sse_job_response, which builds the streamed answer.
    co_return sse_job_response(std::move(job), last_event_id, kHeartbeatInterval, peer_closes);
  });
}

}  // namespace velmora::api
