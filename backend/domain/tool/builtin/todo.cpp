#include "domain/tool/builtin/todo.hpp"

#include "core/log/log.hpp"

#include <stdexcept>

namespace velmora {
namespace {
using json = nlohmann::json;

// Absent or null members give `fallback`; non-string values are kept as their JSON text, e.g. 3
// becomes "3".
std::string text_member(const json& item, const char* key, const char* fallback) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}
}  // namespace

std::string TodoTool::description() const {
  return "Track the progress of tasks of three or more steps; the user sees the list live.\n\n"
         "States: pending, in_progress (only one task at a time) and completed.\n"
         "Create the list with the first task in_progress and the others pending. Update it right "
         "after finishing each task (mark it completed and set the next one in_progress); never "
         "batch several updates. Every call gives the complete list, which replaces the earlier one.\n"
         "Each item has `content` (what to do), `activeForm` (the wording shown while it is being "
         "done, e.g. \"Running the tests\") and `status`.";
}

json TodoTool::parameters_schema() const {
  json item = {{"type", "object"},
               {"properties",
                {{"content", {{"type", "string"}, {"description", "What to do"}}},
                 {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed"}}}},
                 {"activeForm", {{"type", "string"}, {"description", "Wording shown while the task is being done"}}}}},
               {"required", {"content", "status"}}};
  return {{"type", "object"},
          {"properties",
           {{"todos", {{"type", "array"}, {"items", item}, {"description", "The complete list, replacing the earlier one"}}}}},
          {"required", {"todos"}}};
}

asio::awaitable<ToolResult> TodoTool::execute(json args, const ToolContext& ctx) {
  const json todos = args.at("todos");
  for (const auto& item : todos)
    if (!item.is_object()) throw std::runtime_error("Each todo item must be an object, got: " + item.dump());

  // Without a store, the call still succeeds and reports the counts; only persistence is skipped.
  if (!ctx.todos) {
    log::get("tool")->warn("TodoTool: no to-do store available, todos not persisted");
  } else {
    std::vector<TodoItem> items;
    for (const auto& item : todos)
      items.push_back({text_member(item, "content", ""), text_member(item, "status", "pending"),
                       text_member(item, "activeForm", "")});
    const std::string session_id = ctx.session_id;
    co_await ctx.todos->replace(session_id, std::move(items));
  }

  std::size_t done = 0, in_progress = 0;
  for (const auto& item : todos) {
    // A missing status counts as pending, as it does when stored.
    std::string status = text_member(item, "status", "pending");
    if (status == "completed") ++done;
    else if (status == "in_progress") ++in_progress;
  }
  std::size_t pending = todos.size() - done - in_progress;
  std::string output = "Todo list updated: " + std::to_string(done) + "/" + std::to_string(todos.size()) + " done";
  if (in_progress) output += ", " + std::to_string(in_progress) + " in progress";
  if (pending) output += ", " + std::to_string(pending) + " pending";
  co_return ToolResult::ok(std::move(output), "Todo list", {{"todos", todos}});
}

}  // namespace velmora
