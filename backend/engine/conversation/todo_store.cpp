#include "engine/conversation/todo_store.hpp"

#include "core/ulid/ulid.hpp"
#include "infra/storage/database.hpp"
#include "infra/storage/repository.hpp"

namespace velmora {

asio::awaitable<void> DatabaseTodoStore::replace(std::string session_id, std::vector<TodoItem> items) {
  co_await db_->transaction([&](SQLite::Database& c) {
    SQLite::Statement del(c, "DELETE FROM todo WHERE session_id = ?");
    del.bind(1, session_id);
    del.exec();
    // Position keeps the caller's order, so three items get 0, 1 and 2; an empty list just clears
    // the session's rows.
    int position = 0;
    for (const auto& item : items) {
      storage::create(c, "todo",
                      {{"id", generate_ulid()},
                       {"session_id", session_id},
                       {"content", item.content},
                       {"status", item.status},
                       {"active_form", item.active_form},
                       {"position", position++}});
    }
  });
}

}  // namespace velmora
