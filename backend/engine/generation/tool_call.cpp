/*
 * Runs one tool call of a generation step through fixed stages: repair the raw call, apply the
 * repeat guard, find the tool, decide permission, store a running part, run the tool under a time
 * limit, then store the result or the failure. ToolCall holds references to the step, to the
 * per-step ToolMemory and to the optional switched Acting. The memory holds recent call signatures
 * and the to-do list. store_result can set the switched Acting, and acting() prefers it over the
 * step's. Each stage publishes events to the job and writes the message part to the database: the
 * running part first, then its final state under the same part id. run returns false only when the
 * repeat guard ends the step.
 */
#include "engine/generation/tool_call.hpp"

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

namespace velmora::generation {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Looks the logger up once and shares it after that.
auto tool_call_log() {
  static auto l = log::get("session.processor");
  return l;
}

// Keeps string answers as they are, turns null into empty and anything else into its JSON text, so
// a boolean true becomes "true" and the number 1 becomes "1".
std::string answer_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// True when any entry is an object whose status is pending or in_progress; entries that are not
// objects count as closed.
bool has_open_todos(const std::vector<json>& todos) {
  return std::any_of(todos.begin(), todos.end(), [](const json& t) {
    auto s = t.is_object() ? t.value("status", "") : "";
    return s == "pending" || s == "in_progress";
  });
}

// The text of a call's failure as the model and the user see it.
std::string failure_text(const std::exception_ptr& error, const std::string& id) {
  // Rethrows to sort the failure by type: a refused permission is named, any other standard
  // exception is logged and gives its message, and anything else gives a fixed text.
  try {
    std::rethrow_exception(error);
  } catch (const RejectedError& e) {
    return "Permission denied: " + e.permission();
  } catch (const std::exception& e) {
    tool_call_log()->error("Tool {} failed: {}", id, e.what());
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

// A call running detached, so that the time limit holds even for a tool that does not notice
// cancellation; its context stays alive with it.
struct DetachedCall {
  // Shared by the waiter and the detached coroutine. The coroutine sets result or error, then
  // done, then cancels the timer to wake the waiter early.
  explicit DetachedCall(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
  std::optional<ToolResult> result;
  std::exception_ptr error;
};

// One ToolCall serves one call; its members are filled stage by stage, so the stages depend on
// running in the order run calls them.
class ToolCall {
 public:
  ToolCall(const StepInput& step, ToolMemory& memory, std::optional<Acting>& switched)
      : step_(step), memory_(memory), switched_(switched), session_id_(step.job->session_id()) {}

  asio::awaitable<bool> run(const ojson& call);

 private:
  // After a switch_agent in this step, later permission checks and contexts use the switched
  // agent.
  const Acting& acting() const { return switched_ ? *switched_ : step_.acting; }
  void publish(const std::string& event, ojson data) { step_.job->publish(event, std::move(data)); }

  // The stages of a call, in order.
  void repair(const ojson& call);
  // False when the repeat guard ends the step.
  asio::awaitable<bool> passes_repeat_guard();
  // False when no tool answers to the name (not even the invalid tool).
  bool find_tool();
  // False when the call is refused (its error part is stored then).
  asio::awaitable<bool> permitted();
  asio::awaitable<void> store_running_part();
  std::shared_ptr<ToolContext> make_context(std::shared_ptr<AbortSignal> call_abort) const;
  asio::awaitable<std::shared_ptr<DetachedCall>> call_within_limit(std::shared_ptr<ToolContext> ctx);
  asio::awaitable<void> fail(const std::string& message);
  asio::awaitable<void> store_result(const ToolResult& result);
  void switch_agent(const std::string& name);

  asio::awaitable<bool> ask_user(const std::string& permission, const std::string& message);
  asio::awaitable<void> store_error_part(const std::string& tool, const std::string& output);
  asio::awaitable<void> update_part(ojson state);

  const StepInput& step_;
  ToolMemory& memory_;
  std::optional<Acting>& switched_;
  const std::string session_id_;

  std::string name_;
  // The arguments keep the order the model wrote them in: events, the stored input and the
  // history sent back all show them that way.
  ojson args_;
  std::string call_id_;
  ToolPtr tool_;
  std::string id_;  // the tool's own id
  // Set by store_running_part and rewritten through update_part; the error parts of refusals get
  // ids of their own.
  std::string part_id_;
};

asio::awaitable<bool> ToolCall::run(const ojson& call) {
  repair(call);
  // Only the repeat guard ends the step; an unknown tool, a refusal or a failure lets it go on to
  // further calls.
  if (!co_await passes_repeat_guard()) co_return false;
  if (!find_tool()) {
    // A missing tool gets only the event, no stored part.
    publish("tool-error", {{"call_id", call_id_}, {"error", "Tool not found: " + name_}});
    co_return true;
  }
  if (!co_await permitted()) co_return true;
  co_await store_running_part();

  // The call's own stop: the generation's, or the time limit.
  auto call_abort = std::make_shared<AbortSignal>();
  // The generation's stop sets the call's own signal. Unlink removes the link when run returns, so
  // the job's signal stops holding the per-call signal.
  auto link = step_.job->abort_event->on_set([call_abort] { call_abort->set(); });
  struct Unlink {
    AbortSignal& signal;
    std::size_t handle;
    ~Unlink() { signal.remove(handle); }
  } unlink{*step_.job->abort_event, link};
  std::shared_ptr<ToolContext> ctx = make_context(call_abort);
  std::shared_ptr<DetachedCall> ran = co_await call_within_limit(std::move(ctx));

  // Not done means the timer ran out first. The detached call may still be running with its
  // context, and setting call_abort asks it to stop.
  if (!ran->done) {
    std::string msg = "Tool timed out after " + std::to_string(kToolTimeLimit.count()) + "s: " + id_;
    tool_call_log()->warn("{}", msg);
    call_abort->set();  // a sub-agent stops with the call
    co_await fail(msg);
    co_return true;
  }
  if (ran->error) {
    const std::string msg = failure_text(ran->error, id_);
    co_await fail(msg);
    co_return true;
  }
  co_await store_result(*ran->result);
  co_return true;
}

void ToolCall::repair(const ojson& call) {
  RepairedCall repaired = repair_tool_call(call);
  name_ = std::move(repaired.name);
  args_ = std::move(repaired.args);
  // An empty call id from the model is replaced by a fresh ULID, so the part and the events can
  // still be matched.
  call_id_ = repaired.call_id.empty() ? generate_ulid() : repaired.call_id;
}

asio::awaitable<bool> ToolCall::passes_repeat_guard() {
  // The signature is recorded before the check, so the current call counts toward the repeat.
  memory_.calls.push_back(call_signature(name_, args_));
  if (!is_doom_loop(memory_.calls)) co_return true;
  const std::string repeats = std::to_string(kDoomLoopRepeats) + " times with identical arguments";
  // With a user to ask, allowing the call clears the history so the count starts over, while a
  // refusal stores an error part and ends the step. Without one, the loop is reported and the step
  // ends.
  if (step_.job->interaction_job()->interactive) {
    const std::string question = "Tool '" + name_ + "' called " + repeats + ". Continue?";
    const std::string permission = "doom_loop";
    bool go_on = co_await ask_user(permission, question);
    if (!go_on) {
      co_await store_error_part(name_, "Doom loop blocked by user");
      co_return false;
    }
    memory_.calls.clear();
    co_return true;
  }
  publish("agent-error", {{"error_type", "doom_loop"},
                          {"error_message", "Detected doom loop: " + name_ + " called " + repeats},
                          {"tool", name_}});
  co_await store_error_part(name_, "Doom loop detected");
  co_return false;
}

bool ToolCall::find_tool() {
  // Exact, lower case, then the invalid tool.
  const auto& registry = step_.services.tool_registry;
  tool_ = registry ? registry->get(name_) : nullptr;
  if (!tool_ && registry) tool_ = registry->get(text::lower(name_));
  if (!tool_ && registry) {
    tool_ = registry->get("invalid");
    // The invalid tool gets only the name that was asked for, in place of the model's arguments.
    if (tool_) args_ = ojson{{"name", name_}};
  }
  if (tool_) id_ = tool_->id();
  return tool_ != nullptr;
}

asio::awaitable<bool> ToolCall::permitted() {
  // deny refuses the call and ask leads to the checks below; any other action lets the call run.
  const PermissionAnswer permission =
      permission_decision(id_, args_, acting().permissions, step_.workspace);
  const std::string& action = permission.action;
  if (action == "deny") {
    publish("tool-error", {{"call_id", call_id_}, {"error", "Permission denied for tool: " + id_}});
    co_await store_error_part(id_, "Permission denied");
    co_return false;
  }
  if (action != "ask") co_return true;

  auto asker = step_.job->interaction_job();
  // A phone's task, and every sub-agent under it, follows the remote approval mode as it
  // stands when the tool is called.
  const auto& settings = step_.services.settings;
  if (asker->remote && settings) {
    const std::string& mode = settings->remote_permission_mode;
    // In auto mode only the tools that remote_auto_grants accepts skip the question. Any other
    // tool goes through the deny and interactive checks and then on to asking.
    if (mode == "auto" && remote_auto_grants(id_)) {
      tool_call_log()->warn("Granted '{}' for a remote task (approval mode auto), arguments: {}", id_,
                     text::prefix(args_.dump(), 200));
      co_return true;
    }
    // What would wait for the phone is refused where nobody can answer (a scheduled run).
    if (mode == "deny" || !asker->interactive) {
      publish("tool-error", {{"call_id", call_id_}, {"error", "Remote approval mode denies the tool: " + id_}});
      co_await store_error_part(id_, "Permission denied by the remote approval mode");
      co_return false;
    }
  }
  // A job with nobody to ask grants the call and logs it with the first 200 characters of its
  // arguments.
  if (!asker->interactive) {
    tool_call_log()->warn("Granted '{}' without a user to ask, arguments: {}", id_, text::prefix(args_.dump(), 200));
    co_return true;
  }
  std::string message = "Allow tool '" + id_ + "' with arguments: " + text::prefix(args_.dump(), 200) + "?";
  // The arguments are cut short; the files a patch changes are all named.
  if (!permission.patch_paths.empty()) message += "\nFiles: " + text::join(permission.patch_paths, ", ");
  // The tool's id is the permission named in the request.
  bool granted = co_await ask_user(id_, message);
  if (!granted) {
    publish("tool-error", {{"call_id", call_id_}, {"error", "User denied permission for: " + id_}});
    co_await store_error_part(id_, "Permission denied by user");
    co_return false;
  }
  co_return true;
}

// Writes the running part under a new id before the tool-call event; fail and store_result later
// rewrite that same part.
asio::awaitable<void> ToolCall::store_running_part() {
  part_id_ = generate_ulid();
  const std::string& sid = session_id_;
  const std::string& mid = step_.message_id;
  const std::string& pid = part_id_;
  ojson doc = {{"type", "tool"}, {"tool", id_}, {"call_id", call_id_}, {"state", {{"status", "running"}, {"input", args_}}}};
  co_await step_.services.db->transaction(
      [&](SQLite::Database& c) { conversation::create_part(c, mid, sid, doc, pid); });
  publish("tool-call", {{"tool", id_}, {"call_id", call_id_}, {"arguments", args_}, {"session_id", session_id_}});
}

// The publish function holds the job weakly, so a detached call that outlives the step does not
// keep the job alive, and it publishes nothing once the job is gone.
std::shared_ptr<ToolContext> ToolCall::make_context(std::shared_ptr<AbortSignal> call_abort) const {
  const auto& job = step_.job;
  auto ctx = std::make_shared<ToolContext>();
  ctx->session_id = session_id_;
  ctx->message_id = step_.message_id;
  ctx->agent = acting().agent;
  ctx->call_id = call_id_;
  ctx->abort_event = std::move(call_abort);
  ctx->workspace = step_.workspace;
  ctx->index_manager = step_.services.index_manager;
  ctx->messages = conversation::shared_messages(step_.history);
  std::weak_ptr<GenerationJob> weak_job = job;
  ctx->publish_fn = [weak_job](const std::string& event, ojson data) {
    if (auto j = weak_job.lock()) j->publish(event, std::move(data));
  };
  ctx->todos = step_.services.todos;
  ctx->model_id = acting().model_id;
  ctx->user_channel = job;
  // question_channel is set only when the job routes its questions to another job.
  if (auto asker = job->interaction_job(); asker != job) ctx->question_channel = asker;
  ctx->artifacts = job->artifact_cache;
  // The job's depth, which TaskTool checks and raises by one for its children.
  ctx->depth = job->depth;
  return ctx;
}

// Starts the tool on its own coroutine and waits on the timer, which ends either at kToolTimeLimit
// or when the tool cancels it. The done check skips the wait for a tool that already finished, and
// the error code is dropped because cancellation is the normal way to wake up.
asio::awaitable<std::shared_ptr<DetachedCall>> ToolCall::call_within_limit(std::shared_ptr<ToolContext> ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<DetachedCall>(ex);
  spawn_logged(
      ex, "tool-call " + id_,
      [tool = tool_, args = json(args_), ctx, run]() -> asio::awaitable<void> {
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
  co_return run;
}

// Publishes the error and rewrites the running part with the input and the message as output.
asio::awaitable<void> ToolCall::fail(const std::string& message) {
  publish("tool-error", {{"call_id", call_id_}, {"error", message}});
  ojson state = {{"status", "error"}, {"input", args_}, {"output", message}};
  co_await update_part(std::move(state));
}

asio::awaitable<void> ToolCall::store_result(const ToolResult& result) {
  // The title is JSON null when the tool gave none.
  ojson title = result.title ? ojson(*result.title) : ojson();
  if (result.error)
    publish("tool-error", {{"call_id", call_id_}, {"error", *result.error}, {"tool", id_}});
  else
    publish("tool-result", {{"call_id", call_id_},
                            {"tool", id_},
                            {"output", text::prefix(result.output, 500)},
                            {"title", title},
                            {"metadata", result.metadata}});
  const json& meta = result.metadata;
  if (id_ == "web_search" && !result.error)
    step_.services.search_quota->count(meta.is_object() && meta.value("charged", false) == true);
  if (id_ == "todo" && meta.is_object() && meta.contains("todos") && meta["todos"].is_array()) {
    memory_.todos.clear();
    for (const auto& t : meta["todos"]) memory_.todos.push_back(t);
  }

  // The stored output falls back to the error text. The reminder is added only after bash, edit,
  // write or code_execute, and only while some item is pending or in progress.
  std::string stored = !result.output.empty() ? result.output : result.error.value_or("");
  if ((id_ == "bash" || id_ == "edit" || id_ == "write" || id_ == "code_execute") &&
      has_open_todos(memory_.todos))
    stored += "\n\n<reminder>You have an active todo list. Call the todo tool NOW to mark this task "
              "completed and start the next one.</reminder>";
  ojson state = {{"status", result.error ? "error" : "completed"},
                 {"input", args_},
                 {"output", stored},
                 {"title", title},
                 {"metadata", meta}};
  co_await update_part(std::move(state));

  if (!result.attachments.empty()) {
    const std::string& sid = session_id_;
    const std::string& mid = step_.message_id;
    const auto& attachments = result.attachments;
    // Each attachment becomes a file part, all in one transaction. An object's fields are copied
    // but type is forced back to file; a non-object gives a bare file part.
    co_await step_.services.db->transaction([&](SQLite::Database& c) {
      for (const auto& a : attachments) {
        json doc = {{"type", "file"}};
        if (a.is_object()) doc.update(a);
        doc["type"] = "file";
        conversation::create_part(c, mid, sid, doc);
      }
    });
  }

  // A string switch_agent in the metadata changes the agent for the rest of this step's calls.
  if (meta.is_object() && meta.contains("switch_agent") && meta["switch_agent"].is_string())
    switch_agent(meta["switch_agent"].get<std::string>());
}

// Leaves the agent as it is when there is no registry or the name is unknown. The model changes
// only when the new agent names one that resolves, and the permissions are always rebuilt from the
// new agent's rules.
void ToolCall::switch_agent(const std::string& name) {
  const auto& agents = step_.services.agent_registry;
  if (!agents) return;
  auto next = agents->get(name);
  if (!next) return;
  Acting to = acting();
  to.agent = next;
  const auto& providers = step_.services.provider_registry;
  if (next->model && providers) {
    if (auto r = providers->resolve_model(next->model->model_id)) {
      to.provider = r->provider;
      to.model_info = r->model;
      to.model_id = next->model->model_id;
    }
  }
  to.permissions = rules_for(*next, step_.presets, step_.session_rules);
  switched_ = std::move(to);
  tool_call_log()->info("Agent switched to: {}", name);
}

asio::awaitable<bool> ToolCall::ask_user(const std::string& permission, const std::string& message) {
  // A sub-agent asks the user of the generation that started it.
  auto asker = step_.job->interaction_job();
  // The request gets a fresh id, apart from the tool call's, and wait_for_user matches the answer
  // by it.
  std::string call_id = generate_ulid();
  asker->publish("permission-request", ojson{{"call_id", call_id},
                                             {"tool_call_id", call_id_},
                                             {"permission", permission},
                                             {"message", message}});
  // A stop of the generation ends the wait at once and counts as refused.
  UserAnswer got = co_await wait_for_user(asker, call_id, kPermissionWait, step_.job->abort_event);
  if (got.outcome == UserAnswer::Outcome::timed_out) {
    tool_call_log()->warn("Permission request timed out for {}", permission);
    co_return false;
  }
  // Any other outcome, such as a stop, counts as refused.
  if (got.outcome != UserAnswer::Outcome::answered) co_return false;
  auto t = text::lower(answer_text(got.answer));
  // Case is ignored: allow, yes, true or 1 grants, and any other answer refuses.
  co_return t == "allow" || t == "yes" || t == "true" || t == "1";
}

// Refusals and loop stops happen before store_running_part, so they create a new part rather than
// update one.
asio::awaitable<void> ToolCall::store_error_part(const std::string& tool, const std::string& output) {
  const std::string& sid = session_id_;
  const std::string& mid = step_.message_id;
  ojson doc = {{"type", "tool"},
               {"tool", tool},
               {"call_id", call_id_},
               {"state", {{"status", "error"}, {"input", args_}, {"output", output}}}};
  co_await step_.services.db->transaction(
      [&](SQLite::Database& c) { conversation::create_part(c, mid, sid, doc); });
}

// Replaces the stored data of the part at part_id_, keeping the tool and call id beside the new
// state.
asio::awaitable<void> ToolCall::update_part(ojson state) {
  const std::string& pid = part_id_;
  ojson doc = {{"type", "tool"}, {"tool", id_}, {"call_id", call_id_}, {"state", std::move(state)}};
  co_await step_.services.db->transaction(
      [&](SQLite::Database& c) { conversation::write_part_data(c, pid, doc); });
}

}  // namespace

// True lets the step go on to further calls; false, from the repeat guard, ends it.
asio::awaitable<bool> run_tool_call(const StepInput& step, ToolMemory& memory,
                                    std::optional<Acting>& switched, const ojson& call) {
  ToolCall tool_call(step, memory, switched);
  co_return co_await tool_call.run(call);
}

}  // namespace velmora::generation
