/*
 * Implements the automation store's operations on the scheduled_task and task_run tables, each as
 * a coroutine that passes a closure to the database's transaction() or read(). Writes that change
 * an automation call the scheduler's sync_task inside the same transaction, so the next run time
 * is recomputed before the commit. The row is then read back, so callers get it as stored.
 */
#include "engine/scheduler/automation_store.hpp"

#include "core/ulid/ulid.hpp"
#include "engine/scheduler/task_scheduler.hpp"
#include "infra/storage/database.hpp"
#include "infra/storage/repository.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace velmora::scheduler {

using nlohmann::json;

// The closures handed to transaction() and read() capture by reference (GCC 12 destroys owning
// captures of awaited temporaries twice).

boost::asio::awaitable<json> create_automation(storage::Database& db, const TaskScheduler& scheduler, json row) {
  // The id is put into the row so storage::create writes it; a string copy serves the sync and the
  // read-back.
  row["id"] = generate_ulid();
  const std::string id = row["id"].get<std::string>();
  co_return co_await db.transaction([&](SQLite::Database& c) {
    storage::create(c, "scheduled_task", row);
    scheduler.sync_task(c, id);
    // Dereferenced without a check, since the row was created just above in this same transaction.
    return *storage::get_by_id(c, "scheduled_task", id);
  });
}

boost::asio::awaitable<std::vector<json>> list_automations(storage::Database& db) {
  co_return co_await db.read([](SQLite::Database& c) {
    storage::GetAllOptions o;
    o.limit = -1;
    // Ties on time_created fall back to id, so the order stays stable; a limit of -1 returns every
    // row.
    o.order = {{"time_created", true}, {"id", true}};
    return storage::get_all(c, "scheduled_task", o);
  });
}

boost::asio::awaitable<std::optional<json>> find_automation(storage::Database& db, std::string id) {
  co_return co_await db.read(
      [&](SQLite::Database& c) { return storage::get_by_id(c, "scheduled_task", id); });
}

boost::asio::awaitable<std::optional<json>> update_automation(storage::Database& db, const TaskScheduler& scheduler,
                                                             std::string id, json changes) {
  co_return co_await db.transaction([&](SQLite::Database& c) -> std::optional<json> {
    // The check comes first, so an unknown id causes no update and no sync_task call.
    if (!storage::get_by_id(c, "scheduled_task", id)) return std::nullopt;
    storage::update_by_id(c, "scheduled_task", id, changes);
    scheduler.sync_task(c, id);
    return storage::get_by_id(c, "scheduled_task", id);
  });
}

boost::asio::awaitable<void> delete_automation(storage::Database& db, std::string id) {
  co_await db.transaction([&](SQLite::Database& c) {
    // The runs go before the automation, both in one transaction, so no task_run row is left for a
    // deleted task.
    SQLite::Statement runs(c, "DELETE FROM task_run WHERE task_id = ?");
    runs.bind(1, id);
    runs.exec();
    storage::delete_by_id(c, "scheduled_task", id);
  });
}

boost::asio::awaitable<void> mark_automation_running(storage::Database& db, std::string id) {
  // Only last_run_status is written; run_count and last_run_at are left unchanged.
  co_await db.transaction(
      [&](SQLite::Database& c) { storage::update_by_id(c, "scheduled_task", id, {{"last_run_status", "running"}}); });
}

boost::asio::awaitable<std::vector<json>> list_automation_runs(storage::Database& db, std::string id,
                                                              long long limit, long long offset) {
  co_return co_await db.read([&](SQLite::Database& c) {
    storage::GetAllOptions o;
    o.limit = limit;
    o.offset = offset;
    o.order = {{"time_created", true}, {"id", true}};
    // The filter is on task_id alone, so an unknown id yields an empty list.
    o.conditions = {{"task_id", "=", id}};
    return storage::get_all(c, "task_run", o);
  });
}

}  // namespace velmora::scheduler
