// todo: the session's to-do list, replaced whole by each call.
#pragma once
#include "domain/tool/tool.hpp"

#include <string>
#include <vector>

namespace velmora {

struct TodoItem {
  std::string content;
  std::string status;  // pending, in_progress or completed
  std::string active_form;
};

// Where the to-do lists are kept (engine/conversation/todo_store.hpp keeps them in the database).
class TodoStore {
 public:
  virtual ~TodoStore() = default;
  // Replaces the session's list with `items`, in their order.
  virtual asio::awaitable<void> replace(std::string session_id, std::vector<TodoItem> items) = 0;
};

class TodoTool : public ToolDefinition {
 public:
  std::string id() const override { return "todo"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

}  // namespace velmora
