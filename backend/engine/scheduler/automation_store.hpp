// The stored automations (table scheduled_task) and their runs (task_run), as the automation
// routes read and change them. Each operation is one transaction of its own.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
class TaskScheduler;
namespace storage {
class Database;
}
}  // namespace velmora

namespace velmora::scheduler {

// Stores `row` as a new automation under a fresh id with its next run time; the row as stored.
boost::asio::awaitable<nlohmann::json> create_automation(storage::Database& db, const TaskScheduler& scheduler,
                                                         nlohmann::json row);
// Every automation, oldest first.
boost::asio::awaitable<std::vector<nlohmann::json>> list_automations(storage::Database& db);
boost::asio::awaitable<std::optional<nlohmann::json>> find_automation(storage::Database& db, std::string id);
// Applies `changes` and recomputes the next run time; the row as stored, or none (and nothing
// written) when there is no such automation.
boost::asio::awaitable<std::optional<nlohmann::json>> update_automation(storage::Database& db,
                                                                       const TaskScheduler& scheduler,
                                                                       std::string id, nlohmann::json changes);
// Deletes the automation and its run history; an unknown id changes nothing.
boost::asio::awaitable<void> delete_automation(storage::Database& db, std::string id);
// Marks a run asked for by hand as started ("running").
boost::asio::awaitable<void> mark_automation_running(storage::Database& db, std::string id);
// The automation's runs, oldest first, `limit` of them (-1: all) after the first `offset`.
boost::asio::awaitable<std::vector<nlohmann::json>> list_automation_runs(storage::Database& db, std::string id,
                                                                        long long limit, long long offset);

}  // namespace velmora::scheduler
