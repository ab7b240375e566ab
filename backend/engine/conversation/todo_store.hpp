// The to-do lists in the conversation database (table `todo`, one row per item).
#pragma once
#include "domain/tool/builtin/todo.hpp"

#include <memory>

namespace velmora {
namespace storage {
class Database;
}

class DatabaseTodoStore : public TodoStore {
 public:
  explicit DatabaseTodoStore(std::shared_ptr<storage::Database> db) : db_(std::move(db)) {}
  asio::awaitable<void> replace(std::string session_id, std::vector<TodoItem> items) override;

 private:
  std::shared_ptr<storage::Database> db_;
};

}  // namespace velmora
