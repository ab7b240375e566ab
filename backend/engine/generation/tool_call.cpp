// The tool-call path of a step: repair, repeat guard, lookup, permission and consent, then the
// call itself under its time limit, and what its result changes.
#include "engine/generation/processor.hpp"

#include "common/spawn_logged.hpp"
#include "common/text.hpp"
#include "core/log/log.hpp"
#include "core/ulid/ulid.hpp"
#include "domain/agent/agent.hpp"
#include "domain/agent/permission.hpp"
#include "domain/provider/registry.hpp"
#include "domain/tool/support/text_util.hpp"
#include "domain/tool/support/user_wait.hpp"
#include "domain/tool/tool_registry.hpp"
#include "engine/conversation/store.hpp"
#include "engine/generation/prompt.hpp"
#include "engine/generation/search_quota.hpp"
#include "engine/generation/tool_call_rules.hpp"
#include "engine/streaming/generation_job.hpp"
#include "infra/config/settings.hpp"
#include "infra/storage/database.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velmora::session {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

auto logger() {
  static auto l = log::get("session.processor");
  return l;
}

std::string answer_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

asio::awaitable<void> SessionProcessor::store_error_tool_part(const std::string& tool,
                                                              const std::string& call_id,
                                                              const ojson& input,
                                                              const std::string& output) {
  { ojson part_doc_1 = {{"type", "tool"},
                       {"tool", tool},
                       {"call_id", call_id},
                       {"state", {{"status", "error"}, {"input", input}, {"output", output}}}}; co_await store_part(std::move(part_doc_1)); }
}

asio::awaitable<bool> SessionProcessor::ask_user(const std::string& tool_call_id,
                                                 const std::string& permission,
                                                 const std::string& message) {
  // A sub-agent asks the user of the generation that started it.
  auto asker = p_.job->interaction_job();
  std::string call_id = generate_ulid();
  asker->publish("permission-request", ojson{{"call_id", call_id},
                                             {"tool_call_id", tool_call_id},
                                             {"permission", permission},
                                             {"message", message}});
  // A stop of the generation ends the wait at once and counts as refused.
  UserAnswer got = co_await wait_for_user(asker, call_id, kPermissionWait, p_.job->abort_event);
  if (got.outcome == UserAnswer::Outcome::timed_out) {
    logger()->warn("Permission request timed out for {}", permission);
    co_return false;
  }
  if (got.outcome != UserAnswer::Outcome::answered) co_return false;
  auto t = text::lower(answer_text(got.answer));
  co_return t == "allow" || t == "yes" || t == "true" || t == "1";
}

asio::awaitable<bool> SessionProcessor::run_tool_call(const ojson& call) {
  const std::string session_id = p_.session_id();
  RepairedCall repaired = repair_tool_call(call);
  std::string name = std::move(repaired.name);
  // The arguments keep the order the model wrote them in: events, the stored input and the
  // history sent back all show them that way.
  ojson args = std::move(repaired.args);
  const std::string call_id = repaired.call_id.empty() ? generate_ulid() : repaired.call_id;

  // The repeat guard.
  p_.doom_history.push_back(call_signature(name, args));
  if (is_doom_loop(p_.doom_history)) {
    const std::string repeats = std::to_string(kDoomLoopRepeats) + " times with identical arguments";
    if (p_.job->interaction_job()->interactive) {
      bool go_on = co_await ask_user(call_id, "doom_loop", "Tool '" + name + "' called " + repeats + ". Continue?");
      if (!go_on) {
        co_await store_error_tool_part(name, call_id, args, "Doom loop blocked by user");
        co_return false;
      }
      p_.doom_history.clear();
    } else {
      publish("agent-error", {{"error_type", "doom_loop"},
                              {"error_message", "Detected doom loop: " + name + " called " + repeats},
                              {"tool", name}});
      co_await store_error_tool_part(name, call_id, args, "Doom loop detected");
      co_return false;
    }
  }

  // Lookup: exact, lower case, then the invalid tool.
  const auto& registry = p_.services.tool_registry;
  ToolPtr tool = registry ? registry->get(name) : nullptr;
  if (!tool && registry) tool = registry->get(text::lower(name));
  if (!tool && registry) {
    tool = registry->get("invalid");
    if (tool) args = ojson{{"name", name}};
  }
  if (!tool) {
    publish("tool-error", {{"call_id", call_id}, {"error", "Tool not found: " + name}});
    co_return true;
  }
  const std::string id = tool->id();

  // Permission.
  const PermissionAnswer permission = permission_decision(id, args, p_.merged_permissions, p_.workspace);
  const std::string& action = permission.action;
  if (action == "deny") {
    publish("tool-error", {{"call_id", call_id}, {"error", "Permission denied for tool: " + id}});
    co_await store_error_tool_part(id, call_id, args, "Permission denied");
    co_return true;
  }
  if (action == "ask") {
    auto asker = p_.job->interaction_job();
    // A phone's task, and every sub-agent under it, follows the remote approval mode as it
    // stands when the tool is called.
    const std::string remote_mode =
        asker->remote && p_.services.settings ? p_.services.settings->remote_permission_mode : std::string();
    if (remote_mode == "deny") {
      publish("tool-error", {{"call_id", call_id}, {"error", "Remote approval mode denies the tool: " + id}});
      co_await store_error_tool_part(id, call_id, args, "Permission denied by the remote approval mode");
      co_return true;
    }
    if (remote_mode == "auto") {
      logger()->warn("Granted '{}' for a remote task (approval mode auto), arguments: {}", id,
                     text::prefix(args.dump(), 200));
    } else if (asker->interactive) {
      std::string message = "Allow tool '" + id + "' with arguments: " + text::prefix(args.dump(), 200) + "?";
      // The arguments are cut short; the files a patch changes are all named.
      if (!permission.patch_paths.empty()) message += "\nFiles: " + text::join(permission.patch_paths, ", ");
      bool granted = co_await ask_user(call_id, id, message);
      if (!granted) {
        publish("tool-error", {{"call_id", call_id}, {"error", "User denied permission for: " + id}});
        co_await store_error_tool_part(id, call_id, args, "Permission denied by user");
        co_return true;
      }
    } else {
      logger()->warn("Granted '{}' without a user to ask, arguments: {}", id, text::prefix(args.dump(), 200));
    }
  }

  // The running part.
  std::string part_id = generate_ulid();
  {
    std::string sid = session_id, mid = msg_id_;
    ojson doc = {{"type", "tool"}, {"tool", id}, {"call_id", call_id}, {"state", {{"status", "running"}, {"input", args}}}};
    co_await p_.services.db->transaction([&](SQLite::Database& c) { create_part(c, mid, sid, doc, part_id); });
  }
  publish("tool-call", {{"tool", id}, {"call_id", call_id}, {"arguments", args}, {"session_id", session_id}});

  auto ctx = std::make_shared<ToolContext>();
  ctx->session_id = session_id;
  ctx->message_id = msg_id_;
  ctx->agent = p_.agent;
  ctx->call_id = call_id;
  // The call's own stop: the generation's, or the call limit below.
  auto call_abort = std::make_shared<AbortSignal>();
  auto link = p_.job->abort_event->on_set([call_abort] { call_abort->set(); });
  struct Unlink {
    AbortSignal& signal;
    std::size_t handle;
    ~Unlink() { signal.remove(handle); }
  } unlink{*p_.job->abort_event, link};
  ctx->abort_event = call_abort;
  ctx->workspace = p_.workspace;
  ctx->index_manager = p_.services.index_manager;
  ctx->messages = shared_messages(history_);
  std::weak_ptr<GenerationJob> weak_job = p_.job;
  ctx->publish_fn = [weak_job](const std::string& event, ojson data) {
    if (auto j = weak_job.lock()) j->publish(event, std::move(data));
  };
  ctx->todos = p_.services.todos;
  ctx->model_id = p_.model_id;
  ctx->user_channel = p_.job;
  if (auto asker = p_.job->interaction_job(); asker != p_.job) ctx->question_channel = asker;
  ctx->artifacts = p_.job->artifact_cache;
  ctx->depth = p_.job->depth;

  auto update_part = [&](ojson state) -> asio::awaitable<void> {
    ojson doc = {{"type", "tool"}, {"tool", id}, {"call_id", call_id}, {"state", std::move(state)}};
    co_await p_.services.db->transaction([&](SQLite::Database& c) { write_part_data(c, part_id, doc); });
  };

  // The call runs detached so that the limit holds even for a tool that does not notice
  // cancellation; its context stays alive with it.
  struct Run {
    explicit Run(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false;
    std::optional<ToolResult> result;
    std::exception_ptr error;
  };
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(ex);
  spawn_logged(
      ex, "tool-call " + id,
      [tool, args = json(args), ctx, run]() -> asio::awaitable<void> {
        try {
          run->result = co_await (*tool)(args, *ctx);
        } catch (...) {
          run->error = std::current_exception();
        }
        run->done = true;
        run->timer.cancel();
      });
  run->timer.expires_after(kToolTimeLimit);
  if (!run->done) {
    boost::system::error_code ec;
    co_await run->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  if (!run->done) {
    std::string msg = "Tool timed out after " + std::to_string(kToolTimeLimit.count()) + "s: " + id;
    logger()->warn("{}", msg);
    call_abort->set();  // a sub-agent stops with the call
    publish("tool-error", {{"call_id", call_id}, {"error", msg}});
    { ojson state_doc_1 = {{"status", "error"}, {"input", args}, {"output", msg}}; co_await update_part(std::move(state_doc_1)); }
    co_return true;
  }
  if (run->error) {
    std::string msg;
    try {
      std::rethrow_exception(run->error);
    } catch (const RejectedError& e) {
      msg = "Permission denied: " + e.permission();
    } catch (const std::exception& e) {
      logger()->error("Tool {} failed: {}", id, e.what());
      msg = e.what();
    } catch (...) {
      msg = "Unknown failure";
    }
    publish("tool-error", {{"call_id", call_id}, {"error", msg}});
    { ojson state_doc_2 = {{"status", "error"}, {"input", args}, {"output", msg}}; co_await update_part(std::move(state_doc_2)); }
    co_return true;
  }

  ToolResult& result = *run->result;
  ojson title = result.title ? ojson(*result.title) : ojson();
  if (result.error)
    publish("tool-error", {{"call_id", call_id}, {"error", *result.error}, {"tool", id}});
  else
    publish("tool-result", {{"call_id", call_id},
                            {"tool", id},
                            {"output", text::prefix(result.output, 500)},
                            {"title", title},
                            {"metadata", result.metadata}});
  if (id == "web_search" && !result.error)
    p_.services.search_quota->count(result.metadata.is_object() &&
                                    result.metadata.value("charged", false) == true);
  if (id == "todo" && result.metadata.is_object() && result.metadata.contains("todos") &&
      result.metadata["todos"].is_array()) {
    p_.current_todos.clear();
    for (const auto& t : result.metadata["todos"]) p_.current_todos.push_back(t);
  }
  std::string stored = !result.output.empty() ? result.output : result.error.value_or("");
  if (id == "bash" || id == "edit" || id == "write" || id == "code_execute") {
    bool open = std::any_of(p_.current_todos.begin(), p_.current_todos.end(), [](const json& t) {
      auto s = t.is_object() ? t.value("status", "") : "";
      return s == "pending" || s == "in_progress";
    });
    if (open)
      stored += "\n\n<reminder>You have an active todo list. Call the todo tool NOW to mark this task "
                "completed and start the next one.</reminder>";
  }
  { ojson state_doc_3 = {{"status", result.error ? "error" : "completed"},
                        {"input", args},
                        {"output", stored},
                        {"title", title},
                        {"metadata", result.metadata}}; co_await update_part(std::move(state_doc_3)); }
  if (!result.attachments.empty()) {
    std::string sid = session_id, mid = msg_id_;
    auto attachments = result.attachments;
    co_await p_.services.db->transaction([&](SQLite::Database& c) {
      for (const auto& a : attachments) {
        json doc = {{"type", "file"}};
        if (a.is_object()) doc.update(a);
        doc["type"] = "file";
        create_part(c, mid, sid, doc);
      }
    });
  }

  if (result.metadata.is_object() && result.metadata.contains("switch_agent") &&
      result.metadata["switch_agent"].is_string() && p_.services.agent_registry) {
    auto name_to = result.metadata["switch_agent"].get<std::string>();
    if (auto next = p_.services.agent_registry->get(name_to)) {
      p_.agent = next;
      if (next->model && p_.services.provider_registry) {
        if (auto r = p_.services.provider_registry->resolve_model(next->model->model_id)) {
          p_.provider = r->provider;
          p_.model_info = r->model;
          p_.model_id = next->model->model_id;
        }
      }
      p_.rebuild_permissions_and_prompt();
      logger()->info("Agent switched to: {}", name_to);
    }
  }
  co_return true;
}

}  // namespace velmora::session
