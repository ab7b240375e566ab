// TaskScheduler: decides when automations are due and launches their runs in the background,
// at most three at a time from the poll, catches up runs missed within the last 24 hours at
// start, and keeps each automation's next_run_at current.
#pragma once
#include "engine/scheduler/schedule.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace SQLite {
class Database;
}

namespace velmora {
class BackgroundTask;
namespace storage {
class Database;
}
}  // namespace velmora

namespace velmora {
namespace scheduler {

// Performs one run of an automation ("schedule" or "manual"); its session id, or none when
// nothing was run. Database failures escape it. `by_phone`: started by hand from a phone
// through the remote-access guard.
using RunFn = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::string task_id, std::string trigger, bool by_phone)>;
}  // namespace scheduler

class TaskScheduler : public std::enable_shared_from_this<TaskScheduler> {
 public:
  static constexpr std::chrono::seconds kPollInterval{30};
  static constexpr std::chrono::hours kCatchUpWindow{24};
  static constexpr int kMaxConcurrent = 3;
  static constexpr const char* kInterruptedText = "Interrupted by restart";

  using TimePoint = scheduler::TimePoint;
  TaskScheduler(boost::asio::any_io_executor ex, std::shared_ptr<storage::Database> db,
                scheduler::RunFn run, scheduler::Clock clock = scheduler::system_clock());
  ~TaskScheduler();

  // Marks runs cut off by the previous process, launches the catch-up runs, recomputes missed
  // next run times, then starts the poll task (whose first check follows at once).
  boost::asio::awaitable<void> start();
  // Ends the poll task and waits for it; runs in progress go on.
  boost::asio::awaitable<void> stop();

  // Recomputes one automation's next_run_at inside the caller's transaction (any thread).
  void sync_task(SQLite::Database& connection, const std::string& task_id) const;
  // Runs the automation at once unless it is running already (then none); ignores the limit.
  boost::asio::awaitable<std::optional<std::string>> run_now(std::string task_id, bool by_phone = false);

  // The steps of start and of each poll, one by one.
  boost::asio::awaitable<int> mark_interrupted_runs();
  boost::asio::awaitable<int> catch_up();
  boost::asio::awaitable<void> recompute_next_runs();
  boost::asio::awaitable<void> check_due();

  const std::set<std::string>& running() const { return running_; }
  bool polling() const;

 private:
  void launch(const std::string& task_id, const std::string& name, const std::string& task_name,
              std::optional<TimePoint> due);
  static boost::asio::awaitable<void> scheduled_run(std::shared_ptr<TaskScheduler> self,
                                                    std::string task_id, std::string name,
                                                    std::optional<TimePoint> due);
  static boost::asio::awaitable<void> poll_loop(std::shared_ptr<TaskScheduler> self);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<storage::Database> db_;
  scheduler::RunFn run_;
  scheduler::Clock clock_;
  std::set<std::string> running_;
  std::shared_ptr<BackgroundTask> poll_task_;
  struct StopSignal;
  std::shared_ptr<StopSignal> stop_;
  std::optional<TimePoint> last_check_;
};

}  // namespace velmora
