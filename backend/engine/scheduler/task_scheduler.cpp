/*
 * Decides from the scheduled_task table which automations are due, launches each run as a
 * background task through the run_ callback, and writes next_run_at back after the run. running_
 * is the single set of automations in progress, shared by the poll, the catch-up and run_now, so
 * this scheduler never has two runs of one automation at once. start runs its steps in a fixed
 * order: it closes runs left "running" by a dead process, launches runs missed within
 * kCatchUpWindow, moves the remaining past next_run_at values forward, and then polls every
 * kPollInterval. next_run_at is compared as text in SQL, which works because to_stored writes a
 * fixed-width form.
 */
#include "engine/scheduler/task_scheduler.hpp"

#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"
#include "infra/storage/database.hpp"
#include "core/async/background_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace velmora {
namespace asio = boost::asio;
using json = nlohmann::json;
using namespace scheduler;

namespace {

std::shared_ptr<spdlog::logger> task_scheduler_log() { return log::get("scheduler"); }

struct DueTask {
  std::string id;
  std::string name;
  std::optional<TimePoint> due;
};

// Expects the columns id, name and next_run_at. A null or unreadable next_run_at leaves due empty,
// and scheduled_run then bases the next time on the clock alone.
std::vector<DueTask> read_tasks(SQLite::Statement& q) {
  std::vector<DueTask> out;
  while (q.executeStep()) {
    DueTask t{q.getColumn(0).getString(), q.getColumn(1).getString(), std::nullopt};
    if (!q.getColumn(2).isNull()) t.due = from_stored(q.getColumn(2).getString());
    out.push_back(std::move(t));
  }
  return out;
}

// A null or unparsable schedule becomes JSON null, for which next_run_time gives none, so such an
// automation ends up with next_run_at cleared.
json schedule_of(const SQLite::Column& column) {
  if (column.isNull()) return json();
  json parsed = json_text::parse_or_discard(column.getString());
  return parsed.is_discarded() ? json() : parsed;
}

// Storing none writes NULL, which keeps the automation out of the due and catch-up queries.
void store_next_run(SQLite::Database& c, const std::string& id, const std::optional<TimePoint>& next) {
  SQLite::Statement u(c, "UPDATE scheduled_task SET next_run_at = ?, time_updated = ? WHERE id = ?");
  if (next) u.bind(1, to_stored(*next));
  else u.bind(1);
  u.bind(2, storage::now_utc());
  u.bind(3, id);
  u.exec();
}

// Ids shorter than 12 characters are used whole.
std::string short_id(const std::string& id) { return id.substr(0, 12); }

}  // namespace

// Shared by the scheduler and the poll coroutine, so that stop can end the loop and cancel the
// timer that lives on the coroutine's frame. timer is null whenever no loop is waiting on it.
struct TaskScheduler::StopSignal {
  bool stopped = false;
  asio::steady_timer* timer = nullptr;
};

// An empty clock falls back to the system clock, so clock_ is always callable.
TaskScheduler::TaskScheduler(asio::any_io_executor ex, std::shared_ptr<storage::Database> db,
                             scheduler::RunFn run, scheduler::Clock clock)
    : ex_(std::move(ex)),
      db_(std::move(db)),
      run_(std::move(run)),
      clock_(clock ? std::move(clock) : system_clock()),
      stop_(std::make_shared<StopSignal>()) {}

TaskScheduler::~TaskScheduler() = default;

bool TaskScheduler::polling() const { return poll_task_ && !poll_task_->done(); }

asio::awaitable<void> TaskScheduler::start() {
  // catch_up must come before recompute_next_runs, because recomputing moves every past
  // next_run_at beyond now. After that, the missed automations would no longer match the catch-up
  // query.
  co_await mark_interrupted_runs();
  co_await catch_up();
  co_await recompute_next_runs();
  // Cleared here so that the scheduler can be started again after a stop.
  stop_->stopped = false;
  poll_task_ = BackgroundTask::spawn(ex_, "task-scheduler", poll_loop(shared_from_this()));
  task_scheduler_log()->info("Task scheduler started (poll interval {}s)", kPollInterval.count());
}

asio::awaitable<void> TaskScheduler::stop() {
  // The flag is set first, so that the loop, woken by the cancelled timer, leaves instead of
  // polling again.
  stop_->stopped = true;
  if (stop_->timer) stop_->timer->cancel();
  if (poll_task_) {
    poll_task_->cancel();
    // Waits at most 10 seconds; launched runs are separate tasks and are not awaited.
    co_await poll_task_->wait(std::chrono::seconds(10));
  }
  task_scheduler_log()->info("Task scheduler stopped");
}

// A run row still "running" belongs to a process that ended during the run.
asio::awaitable<int> TaskScheduler::mark_interrupted_runs() {
  std::string now = to_stored(clock_());
  // Closures of co_await expressions capture by reference only (GCC 12 destroys owning
  // captures of such temporaries twice).
  int marked = co_await db_->transaction([&](SQLite::Database& c) {
    // Counted per automation before the UPDATE, because afterwards these rows no longer read
    // "running".
    std::vector<std::pair<std::string, int>> per_task;
    {
      SQLite::Statement q(c, "SELECT task_id, COUNT(*) FROM task_run WHERE status = 'running' GROUP BY task_id");
      while (q.executeStep()) per_task.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getInt());
    }
    std::string stamp = storage::now_utc();
    SQLite::Statement runs(c,
                           "UPDATE task_run SET status = 'error', error_message = ?, finished_at = ?, "
                           "time_updated = ? WHERE status = 'running'");
    runs.bind(1, kInterruptedText);
    runs.bind(2, now);
    runs.bind(3, stamp);
    int total = runs.exec();
    // Each cut-off run adds to run_count and sets last_run_at to now, as a finished run does.
    for (const auto& [task_id, count] : per_task) {
      SQLite::Statement t(c,
                          "UPDATE scheduled_task SET last_run_at = ?, run_count = run_count + ?, "
                          "time_updated = ? WHERE id = ?");
      t.bind(1, now);
      t.bind(2, count);
      t.bind(3, stamp);
      t.bind(4, task_id);
      t.exec();
    }
    // The automation shows what its latest run came to (a manual start that never got to make
    // its run row leaves the status before it).
    SQLite::Statement status(c,
                             "UPDATE scheduled_task SET last_run_status = (SELECT status FROM task_run "
                             "WHERE task_run.task_id = scheduled_task.id ORDER BY time_created DESC, id DESC "
                             "LIMIT 1) WHERE last_run_status = 'running'");
    // An automation without any run rows gets a NULL status from the subquery.
    status.exec();
    return total;
  });
  if (marked > 0) task_scheduler_log()->warn("Marked {} run(s) cut off by the previous process as failed", marked);
  co_return marked;
}

asio::awaitable<int> TaskScheduler::catch_up() {
  TimePoint now = clock_();
  // The catch-up window is [now − 24h, now). Times exactly at now are left to check_due, and runs
  // missed longer ago are only moved forward by recompute_next_runs.
  std::string upper = to_stored(now), lower = to_stored(now - kCatchUpWindow);
  auto missed = co_await db_->transaction([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT id, name, next_run_at FROM scheduled_task WHERE enabled = 1 AND "
                        "next_run_at IS NOT NULL AND next_run_at < ? AND next_run_at >= ? "
                        "ORDER BY next_run_at, id");
    q.bind(1, upper);
    q.bind(2, lower);
    return read_tasks(q);
  });
  if (!missed.empty())
    task_scheduler_log()->info("Catching up {} missed scheduled task(s) (within {}h grace)", missed.size(),
                   kCatchUpWindow.count());
  int launched = 0;
  // Catch-up launches skip automations already running, but they are not held to kMaxConcurrent.
  for (const auto& t : missed) {
    if (running_.count(t.id)) continue;
    // due is passed on so that rescheduling after the run starts from the missed time or from now,
    // whichever is later.
    launch(t.id, t.name, "sched-catchup-" + short_id(t.id), t.due);
    ++launched;
  }
  co_return launched;
}

asio::awaitable<void> TaskScheduler::recompute_next_runs() {
  TimePoint now = clock_();
  co_await db_->transaction([&](SQLite::Database& c) {
    std::vector<std::pair<std::string, json>> stale;
    {
      // Enabled automations without any next_run_at are computed here as well.
      SQLite::Statement q(c,
                          "SELECT id, schedule_config FROM scheduled_task WHERE enabled = 1 AND "
                          "(next_run_at IS NULL OR next_run_at < ?)");
      q.bind(1, to_stored(now));
      while (q.executeStep()) stale.emplace_back(q.getColumn(0).getString(), schedule_of(q.getColumn(1)));
    }
    // The new time is the next one after now, so a schedule missed several times yields one future
    // time, not one run per miss.
    for (const auto& [id, schedule] : stale) store_next_run(c, id, next_run_time(schedule, now));
  });
}

asio::awaitable<void> TaskScheduler::check_due() {
  TimePoint now = clock_();
  // Stored times stay as they are when the clock is set back: nothing runs twice, and what
  // is due runs once the clock reaches it again.
  if (last_check_ && now + std::chrono::minutes(1) < *last_check_)
    task_scheduler_log()->warn("System clock moved back by {}s since the last check",
                   std::chrono::duration_cast<std::chrono::seconds>(*last_check_ - now).count());
  // last_check_ keeps only the latest reading. A step back of more than one minute is reported;
  // smaller steps pass silently.
  last_check_ = now;
  std::string upper = to_stored(now);
  auto due = co_await db_->transaction([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT id, name, next_run_at FROM scheduled_task WHERE enabled = 1 AND "
                        "next_run_at IS NOT NULL AND next_run_at <= ? ORDER BY next_run_at, id");
    q.bind(1, upper);
    return read_tasks(q);
  });
  // Due automations are taken oldest first. running_ also holds runs started with run_now, so
  // manual runs use up slots too. When the limit is hit, the loop stops and the rest stay due,
  // with next_run_at unchanged, for a later poll.
  for (const auto& t : due) {
    if (running_.count(t.id)) continue;
    if (static_cast<int>(running_.size()) >= kMaxConcurrent) {
      task_scheduler_log()->info("Concurrency limit ({}) reached, deferring task {}", kMaxConcurrent, t.name);
      break;
    }
    launch(t.id, t.name, "sched-exec-" + short_id(t.id), t.due);
  }
}

void TaskScheduler::launch(const std::string& task_id, const std::string& name,
                           const std::string& task_name, std::optional<TimePoint> due) {
  // Counted as running from here, before any waiting point, so no second launch can slip in.
  running_.insert(task_id);
  // The coroutine holds a shared pointer to the scheduler, which keeps the scheduler alive until
  // the run ends.
  BackgroundTask::spawn(ex_, task_name, scheduled_run(shared_from_this(), task_id, name, due));
}

asio::awaitable<void> TaskScheduler::scheduled_run(std::shared_ptr<TaskScheduler> self, std::string task_id,
                                                   std::string name, std::optional<TimePoint> due) {
  // A failing run is logged, and the automation is still rescheduled below, so one bad run does
  // not stop later ones.
  try {
    std::string trigger = "schedule";
    auto work = self->run_(task_id, trigger, false);
    co_await std::move(work);
  } catch (const std::exception& e) {
    task_scheduler_log()->error("Failed to execute scheduled task {}: {}", name, e.what());
  }
  // Removed before rescheduling, so check_due may launch the automation again as soon as its new
  // next_run_at is due.
  self->running_.erase(task_id);
  // From the due time at the latest, so a clock set back during the run cannot repeat it.
  TimePoint base = self->clock_();
  // Example: the run was due at 10:00 and the clock, set back, reads 09:55 afterwards. The base is
  // then 10:00, and an hourly interval gives 11:00 rather than 10:55.
  if (due && *due > base) base = *due;
  try {
    co_await self->db_->transaction([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT enabled, schedule_config FROM scheduled_task WHERE id = ?");
      q.bind(1, task_id);
      // A deleted or disabled automation gets no new time here.
      if (!q.executeStep() || q.getColumn(0).getInt() == 0) return;
      json schedule = schedule_of(q.getColumn(1));
      store_next_run(c, task_id, next_run_time(schedule, base));
    });
  } catch (const std::exception& e) {
    task_scheduler_log()->error("Could not reschedule task {}: {}", name, e.what());
  }
}

asio::awaitable<void> TaskScheduler::poll_loop(std::shared_ptr<TaskScheduler> self) {
  // The signal is held by its own pointer, so it stays valid for as long as this loop runs.
  auto stop = self->stop_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  stop->timer = &timer;
  // Reset clears the timer pointer on every exit from the frame, cancellation included, so stop
  // never cancels a destroyed timer.
  struct Reset {
    std::shared_ptr<StopSignal> s;
    ~Reset() { s->timer = nullptr; }
  } reset{stop};
  while (!stop->stopped) {
    try {
      co_await self->check_due();
    } catch (const boost::system::system_error& e) {
      // Cancellation ends the loop; other errors are logged and polling goes on.
      if (e.code() == asio::error::operation_aborted) throw;
      task_scheduler_log()->error("Scheduler poll error: {}", e.what());
    } catch (const std::exception& e) {
      task_scheduler_log()->error("Scheduler poll error: {}", e.what());
    }
    if (stop->stopped) break;
    timer.expires_after(kPollInterval);
    // as_tuple keeps an aborted wait from throwing, and the loop condition then decides whether to
    // poll again.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Runs on the caller's connection, so its write commits or rolls back with the caller's
// transaction. A missing automation is left alone, and a disabled one gets NULL.
void TaskScheduler::sync_task(SQLite::Database& c, const std::string& task_id) const {
  SQLite::Statement q(c, "SELECT enabled, schedule_config FROM scheduled_task WHERE id = ?");
  q.bind(1, task_id);
  if (!q.executeStep()) return;
  bool enabled = q.getColumn(0).getInt() != 0;
  json schedule = schedule_of(q.getColumn(1));
  // Finishes the SELECT on this connection before the UPDATE of the same table runs.
  q.reset();
  store_next_run(c, task_id, enabled ? next_run_time(schedule, clock_()) : std::nullopt);
}

asio::awaitable<std::optional<std::string>> TaskScheduler::run_now(std::string task_id, bool by_phone) {
  // Ignores kMaxConcurrent, but refuses a second run of an automation already in running_.
  if (running_.count(task_id)) {
    task_scheduler_log()->warn("Task {} is already running, skipping manual trigger", task_id);
    co_return std::nullopt;
  }
  running_.insert(task_id);
  std::optional<std::string> session_id;
  std::exception_ptr failure;
  // The error is held until the id is out of running_ and then rethrown, so a failed manual run
  // never blocks later ones.
  try {
    std::string trigger = "manual";
    auto work = run_(task_id, trigger, by_phone);
    session_id = co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  running_.erase(task_id);
  if (failure) std::rethrow_exception(failure);
  co_return session_id;
}

}  // namespace velmora
