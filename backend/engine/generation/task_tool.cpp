/*
 * Runs a sub-agent as a tool call. execute checks the nesting depth and the services, then reuses
 * the child session named by task_id when it belongs to the calling session, or else creates a new
 * one. It runs run_generation on a private GenerationJob in the background. An observer on that
 * job gathers every text delta and agent error, because the job's buffer keeps only recent events.
 * The caller's abort signal is linked to the child for the length of the call, and the wait is
 * bounded by the constructor's timeout plus a grace period. The gathered text becomes the tool's
 * output, with the child session id as task_id.
 */
#include "engine/generation/task_tool.hpp"

#include "common/text.hpp"
#include "core/async/abort_signal.hpp"
#include "core/async/background_task.hpp"
#include "core/log/log.hpp"
#include "core/ulid/ulid.hpp"
#include "domain/agent/agent.hpp"
#include "engine/conversation/store.hpp"
#include "engine/generation/turn.hpp"
#include "engine/streaming/generation_job.hpp"
#include "infra/storage/database.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <vector>

namespace velmora::generation {
namespace {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Looks the logger up once, on first use, and returns the same handle after that.
auto task_tool_log() {
  static auto l = log::get("tool.task");
  return l;
}

// Gives the string at key, or the fallback when the key is absent or holds a non-string value, so
// a numeric prompt turns into an empty one rather than throwing.
std::string text_arg(const json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Once an abandoned child has been told to stop, how long its wrap-up may take.
constexpr std::chrono::seconds kStopGrace{30};

// The whole text and the failures of a child, as they are published (its buffer keeps only the
// last events).
struct Collected {
  std::string text;
  std::vector<std::string> errors;
};

}  // namespace

// Both pointers are cleared so the copy kept in services_ carries neither; execute fills in the
// registry on each call from tools_.
TaskTool::TaskTool(GenerationServices services, std::weak_ptr<ToolRegistry> tools,
                   std::chrono::steady_clock::duration timeout)
    : services_(std::move(services)), tools_(std::move(tools)), timeout_(timeout) {
  services_.tool_registry = nullptr;
  services_.index_manager = nullptr;
}

std::string TaskTool::description() const {
  return "Launch a specialised sub-agent for a complex subtask. The sub-agent runs its own agent loop "
         "with its own tools and returns its result as text.\n\n"
         "Sub-agents:\n"
         "- explore: fast codebase search and exploration (read-only tools)\n"
         "- general: full access, for multi-step work (everything except the to-do list)\n\n"
         "Give a short description (three to five words) and a detailed prompt with everything the "
         "sub-agent needs to know. Each result carries a task_id; pass it back as `task_id` to resume "
         "that subtask's session with a follow-up prompt.";
}

// Only description and prompt are required; a missing agent falls back to explore in text_arg as
// well as in the schema default.
json TaskTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"description",
             {{"type", "string"}, {"description", "Short description of the subtask (three to five words)"}}},
            {"prompt", {{"type", "string"}, {"description", "Detailed instructions for the sub-agent"}}},
            {"agent",
             {{"type", "string"},
              {"enum", {"explore", "general"}},
              {"default", "explore"},
              {"description", "The sub-agent to run"}}},
            {"task_id",
             {{"type", "string"}, {"description", "The task_id of an earlier subtask, to resume its session"}}}}},
          {"required", {"description", "prompt"}}};
}

asio::awaitable<ToolResult> TaskTool::execute(json args, const ToolContext& ctx) {
  const int depth = ctx.depth;
  // Each child runs at the caller's depth plus one. With a limit of 3, a call from a job at depth
  // 2 still succeeds and starts a child at depth 3, while any call made at depth 3 fails here.
  if (depth >= MAX_SUBTASK_DEPTH)
    co_return ToolResult::fail("Maximum subtask nesting depth (" + std::to_string(MAX_SUBTASK_DEPTH) +
                               ") exceeded. Complete the current task directly instead of delegating further.");
  GenerationServices services = services_;
  // The registry is locked anew on each call; once it is gone, the lock gives null and the check
  // below fails the call.
  services.tool_registry = tools_.lock();
  if (!services.db || !services.provider_registry || !services.agent_registry || !services.tool_registry)
    co_return ToolResult::fail("SubAgent not available: missing app state");
  auto db = services.db;

  const std::string description = text_arg(args, "description");
  const std::string prompt = text_arg(args, "prompt");
  const std::string agent = text_arg(args, "agent", "explore");
  const std::string task_id = text_arg(args, "task_id");
  const std::string parent_id = ctx.session_id;
  // The caller's job, when the call runs inside a generation: its user is asked for the child.
  auto caller = std::dynamic_pointer_cast<GenerationJob>(ctx.user_channel);

  try {
    // The child session: an earlier one of this conversation, or a new one.
    bool resumed = false;
    std::string child_id;
    if (!task_id.empty()) {
      // A task_id is reused only when its session exists and its parent is this caller's session;
      // any other id falls through to a new session, so a child of another session cannot be
      // resumed from here.
      auto row = co_await db->transaction([&](SQLite::Database& c) { return conversation::get_session(c, task_id); });
      if (row && row->parent_id == parent_id) {
        resumed = true;
        child_id = task_id;
        task_tool_log()->info("Resuming subtask session {}", task_id);
      } else {
        task_tool_log()->warn("task_id {} not found or parent mismatch, creating new session", task_id);
      }
    }
    if (!resumed) {
      conversation::NewSession ns;
      ns.id = generate_ulid();
      ns.parent_id = parent_id;
      ns.directory = ".";
      // The title is the short description, which is empty when the argument was missing or not a
      // string.
      ns.title = description;
      child_id = co_await db->transaction([&](SQLite::Database& c) { return conversation::create_session(c, ns).id; });
    }

    // A private job that no client subscribes to; its questions and consent go to the caller's.
    auto child = std::make_shared<GenerationJob>(generate_ulid(), child_id);
    // The depth is set before run_generation starts, so the child's own tool calls already see it.
    child->depth = depth + 1;
    // The route for the child's questions is set only when the caller is a GenerationJob.
    if (caller) child->ask_via(caller);
    auto collected = std::make_shared<Collected>();
    // The observer sees each published event. Text deltas are appended in order, and each
    // agent-error adds one entry, which is empty when the event has no string message.
    child->set_observer([collected](const SSEEvent& ev) {
      if (ev.event == "text-delta") {
        if (auto it = ev.data.find("text"); it != ev.data.end() && it->is_string())
          collected->text += it->get<std::string>();
      } else if (ev.event == "agent-error") {
        auto it = ev.data.find("error_message");
        collected->errors.push_back(it != ev.data.end() && it->is_string() ? it->get<std::string>() : "");
      }
    });

    PromptRequest request;
    request.session_id = child_id;
    request.text = prompt;
    request.model = ctx.model_id;
    request.agent = agent;
    request.workspace = ctx.workspace;
    if (caller) request.inherited_rules = caller->subtask_rules;

    // The child is announced before it starts, with the same depth and resumed flag that the
    // result's metadata carries.
    if (ctx.publish_fn)
      ctx.publish_fn("subtask_start", ojson{{"session_id", child_id},
                                            {"parent_id", parent_id},
                                            {"title", description},
                                            {"agent", agent},
                                            {"depth", depth + 1},
                                            {"resumed", resumed}});

    auto ex = co_await asio::this_coro::executor;
    // The background task is named after the first 12 characters of the child's stream id.
    auto task = BackgroundTask::spawn(ex, "subtask-" + child->stream_id().substr(0, 12),
                                      run_generation(child, std::move(request), std::move(services)));

    // Stopping the caller, or its call limit, stops the child and through it the child's own.
    std::size_t hook = 0;
    // hook stays 0 when there is no abort signal, and the guard below reads 0 as nothing to
    // remove. The weak pointer keeps the signal from holding the child alive.
    if (ctx.abort_event)
      hook = ctx.abort_event->on_set([weak = std::weak_ptr(child)] {
        if (auto c = weak.lock()) c->abort();
      });
    // Removes the hook on every exit from the try block, exceptions included, so a later stop of
    // the caller does not reach a finished child.
    struct Unhook {
      std::shared_ptr<AbortSignal> signal;
      std::size_t handle;
      ~Unhook() {
        if (signal && handle) signal->remove(handle);
      }
    } unhook{ctx.abort_event, hook};

    // On timeout, both the task and the child are stopped, and up to kStopGrace more is waited so
    // the child can wrap up; whatever it published by then is still returned.
    if (!co_await task->wait(timeout_)) {
      task->cancel();
      child->abort();
      task_tool_log()->warn("Subtask timed out after {:.0f}s: {}", std::chrono::duration<double>(timeout_).count(),
                     description);
      co_await task->wait(kStopGrace);
    }

    // Errors go in brackets after the text: text "done" with errors a and b gives "done\n[Errors:
    // a; b]". Output that is only white space becomes the placeholder.
    std::string output = collected->text;
    if (!collected->errors.empty()) output += "\n[Errors: " + text::join(collected->errors, "; ") + "]";
    if (text::trim(output).empty()) output = "(subagent produced no text output)";
    // task_id and session_id carry the same child id; events is the count kept in the child's
    // buffer, not the total that was published.
    json meta = {{"task_id", child_id}, {"session_id", child_id}, {"parent_id", parent_id}, {"agent", agent},
                 {"depth", depth + 1},  {"resumed", resumed},     {"events", child->buffered_count()}};
    co_return ToolResult::ok(std::move(output), "SubAgent (" + agent + "): " + description, std::move(meta));
  } catch (const boost::system::system_error& e) {
    // Cancellation of this coroutine is rethrown rather than turned into a failed result.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    task_tool_log()->error("SubAgent error: {}", e.what());
    co_return ToolResult::fail(std::string("SubAgent failed: ") + e.what());
  } catch (const std::exception& e) {
    task_tool_log()->error("SubAgent error: {}", e.what());
    co_return ToolResult::fail(std::string("SubAgent failed: ") + e.what());
  }
}

}  // namespace velmora::generation
