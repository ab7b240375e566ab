// The scheduler on a real SQLite file with an injected clock and scripted runs that end when
// the test lets them: due and not due, the limit of three, catch-up after a restart, runs cut
// off by a restart, manual runs beside scheduled ones, a clock set back.
#include "core/log/log.hpp"
#include "infra/storage/database.hpp"
#include "infra/storage/repository.hpp"
#include "engine/scheduler/schedule.hpp"
#include "engine/scheduler/task_scheduler.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/run_awaitable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <functional>
#include <map>

using namespace velmora;
using nlohmann::json;
namespace asio = boost::asio;
using scheduler::from_stored;
using scheduler::TimePoint;
using scheduler::to_stored;

namespace {

// Parses a stored timestamp and dereferences the optional without a check, so the text must be
// valid.
TimePoint at(const std::string& text) { return *from_stored(text); }

// Runs that record their trigger and wait until the test releases them.
struct FakeRuns {
  struct Call {
    std::string task_id;
    std::string trigger;
  };
  std::vector<Call> calls;
  // Keyed by task id, so a second run of the same task would replace the first entry.
  std::map<std::string, std::shared_ptr<asio::steady_timer>> gates;
  std::function<void(const std::string&)> on_end;

  // Does nothing if the task has no gate yet, for example before its run has started.
  void release(const std::string& task_id) {
    if (auto it = gates.find(task_id); it != gates.end()) it->second->cancel();
  }
};

asio::awaitable<std::optional<std::string>> fake_run(FakeRuns* runs, std::string task_id, std::string trigger) {
  runs->calls.push_back({task_id, trigger});
  // The timer expires at the maximum time point, so only cancel wakes the run.
  auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                   asio::steady_timer::time_point::max());
  runs->gates[task_id] = gate;
  // as_tuple turns the cancellation into a returned error code instead of an exception.
  co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  // The gate is erased after waking, so gates.size() counts the runs that are still blocked.
  runs->gates.erase(task_id);
  if (runs->on_end) runs->on_end(task_id);
  // The session id "session-of-<id>" lets ManualRunBesideAScheduledOne check what run_now returns.
  co_return "session-of-" + task_id;
}

// Waits (on the loop) until the condition holds; false after 10 s. (A closure by value: a
// std::function temporary in a co_await expression is destroyed twice by GCC 12.)
template <class F>
asio::awaitable<bool> until(F condition) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Checks up to 10000 times with a 1 ms wait each time, then once more, and gives the final
  // answer.
  for (int i = 0; i < 10000; ++i) {
    if (condition()) co_return true;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return condition();
}

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The TZ setting and tzset make the scheduler read stored times and cron hours as UTC whatever
    // the host zone is.
    setenv("TZ", "UTC", 1);
    tzset();
    db_ = storage::Database::open_path(tmp_.path() / "velmora.db");
    db_->create_all();
    // The ring buffer keeps the last 200 formatted scheduler log lines for logged(). The sink is
    // appended here and removed again by pop_back in TearDown.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
    log::get("scheduler")->sinks().push_back(sink_);
    make_scheduler();
  }
  void TearDown() override {
    log::get("scheduler")->sinks().pop_back();
    db_->dispose();
  }

  void make_scheduler() {
    // The launcher ignores its bool argument, and the clock lambda reads now_, so tests move time
    // by assigning now_.
    scheduler_ = std::make_shared<TaskScheduler>(
        io_.get_executor(), db_,
        [this](std::string id, std::string trigger, bool) {
          return fake_run(&runs_, std::move(id), std::move(trigger));
        },
        [this] { return now_; });
  }

  // Stores a null next_run_at when none is given. The extra fields overwrite row fields of the
  // same name, and the new row's id is returned.
  std::string add(const std::string& name, json schedule, std::optional<std::string> next_run_at,
                  bool enabled = true, json extra = json::object()) {
    json row = {{"name", name}, {"prompt", "p"}, {"schedule_config", schedule}, {"enabled", enabled},
                {"next_run_at", next_run_at ? json(*next_run_at) : json()}};
    row.update(extra);
    return db_->transaction_sync([&](SQLite::Database& c) { return storage::create(c, "scheduled_task", row); })["id"];
  }
  json task(const std::string& id) {
    return *db_->transaction_sync([&](SQLite::Database& c) { return storage::get_by_id(c, "scheduled_task", id); });
  }
  // Rewrites the stored time through from_stored and to_stored so comparisons use one format. A
  // missing time returns the text "null".
  std::string next_of(const std::string& id) {
    auto v = task(id)["next_run_at"];
    return v.is_string() ? to_stored(*from_stored(v.get<std::string>())) : "null";
  }
  bool logged(const std::string& needle) {
    for (const auto& line : sink_->last_formatted())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> launched() {
    std::vector<std::string> out;
    for (const auto& c : runs_.calls) out.push_back(c.task_id);
    return out;
  }
  // Runs the coroutine body on io_ through fixtures::run.
  void run(std::function<asio::awaitable<void>()> body) { fixtures::run(io_, body()); }

  static json cron(const std::string& e) { return {{"type", "cron"}, {"cron", e}}; }
  static json interval(int h, int m) { return {{"type", "interval"}, {"hours", h}, {"minutes", m}}; }

  fixtures::TempDir tmp_;
  asio::io_context io_;
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  FakeRuns runs_;
  TimePoint now_ = at("2026-03-14 12:00:00");
  std::shared_ptr<TaskScheduler> scheduler_;
};

TEST_F(Scheduler, LaunchesDueTasksThreeAtATime) {
  // A, B and C are due and are launched in order of next_run_at. D is due but over the limit.
  // Later is one second ahead of now. Off is overdue but disabled.
  auto a = add("A", cron("0 * * * *"), "2026-03-14 11:00:00.000000");
  auto b = add("B", cron("0 * * * *"), "2026-03-14 11:10:00.000000");
  auto c = add("C", interval(1, 0), "2026-03-14 11:20:00.000000");
  auto d = add("D", interval(0, 30), "2026-03-14 11:30:00.000000");
  auto later = add("Later", cron("0 * * * *"), "2026-03-14 12:00:01.000000");
  auto off = add("Off", cron("0 * * * *"), "2026-03-14 10:00:00.000000", false);
  run([&]() -> asio::awaitable<void> {
    co_await scheduler_->check_due();
    EXPECT_TRUE(co_await until([&] { return runs_.gates.size() == 3; }));
    EXPECT_EQ(launched(), (std::vector<std::string>{a, b, c}));
    EXPECT_TRUE(logged("Concurrency limit (3) reached, deferring task D"));

    // Still running or still over the limit: a second poll launches nothing.
    co_await scheduler_->check_due();
    EXPECT_EQ(runs_.calls.size(), 3u);

    // C ends at 12:05; its interval counts from then, and D gets the free slot.
    now_ = at("2026-03-14 12:05:00");
    runs_.release(c);
    EXPECT_TRUE(co_await until([&] { return !scheduler_->running().count(c); }));
    EXPECT_TRUE(co_await until([&] { return next_of(c) == "2026-03-14 13:05:00.000000"; })) << next_of(c);
    co_await scheduler_->check_due();
    EXPECT_TRUE(co_await until([&] { return runs_.gates.count(d) == 1; }));
    EXPECT_EQ(launched(), (std::vector<std::string>{a, b, c, d}));

    // An automation deleted during its run is not brought back by its rescheduling.
    db_->transaction_sync([&](SQLite::Database& conn) { storage::delete_by_id(conn, "scheduled_task", a); });
    for (const auto& id : {a, b, d}) runs_.release(id);
    EXPECT_TRUE(co_await until([&] { return scheduler_->running().empty(); }));
  });
  // B is hourly cron, so it moves to 13:00. D's 30 minutes count from 12:05, giving 12:35. Later
  // and Off were never launched and keep their times.
  EXPECT_EQ(next_of(b), "2026-03-14 13:00:00.000000");
  EXPECT_EQ(next_of(d), "2026-03-14 12:35:00.000000");
  EXPECT_EQ(next_of(later), "2026-03-14 12:00:01.000000");
  EXPECT_EQ(next_of(off), "2026-03-14 10:00:00.000000");
  EXPECT_FALSE(db_->transaction_sync([&](SQLite::Database& conn) { return storage::get_by_id(conn, "scheduled_task", a); }));
}

// The application was closed at 08:00 and starts at 15:00: the morning run happens once, now;
// one missed two days ago does not; both wait for the next 08:00.
TEST_F(Scheduler, CatchesUpWithinADayAndRecomputesTheRest) {
  now_ = at("2026-03-14 15:00:00");
  // Today missed by 7 hours is caught up. Old is 55 hours late and is not run. Never has no time
  // yet. Future is not due. Broken has an invalid minute of 61.
  auto today = add("Today", cron("0 8 * * *"), "2026-03-14 08:00:00.000000");
  auto old = add("Old", cron("0 8 * * *"), "2026-03-12 08:00:00.000000");
  auto never = add("Never", cron("0 8 * * *"), std::nullopt);
  auto future = add("Future", interval(1, 30), "2026-03-14 16:00:00.000000");
  auto broken = add("Broken", cron("61 * * * *"), std::nullopt);
  run([&]() -> asio::awaitable<void> {
    co_await scheduler_->start();
    EXPECT_TRUE(co_await until([&] { return runs_.gates.count(today) == 1; }));
    EXPECT_EQ(launched(), std::vector<std::string>{today});
    EXPECT_EQ(runs_.calls[0].trigger, "schedule");
    EXPECT_TRUE(logged("Catching up 1 missed scheduled task(s) (within 24h grace)"));
    EXPECT_TRUE(logged("Task scheduler started (poll interval 30s)"));
    // Today's next run has already moved to the next 08:00 while its run is still blocked.
    EXPECT_EQ(next_of(today), "2026-03-15 08:00:00.000000");
    EXPECT_EQ(next_of(old), "2026-03-15 08:00:00.000000");
    EXPECT_EQ(next_of(never), "2026-03-15 08:00:00.000000");
    EXPECT_EQ(next_of(future), "2026-03-14 16:00:00.000000");
    // An invalid cron expression leaves next_run_at null.
    EXPECT_EQ(next_of(broken), "null");
    EXPECT_TRUE(logged("Invalid cron expression '61 * * * *'"));

    now_ = at("2026-03-14 15:05:00");
    runs_.release(today);
    EXPECT_TRUE(co_await until([&] { return scheduler_->running().empty(); }));
    // stop ends polling; it is awaited only after the run has finished.
    co_await scheduler_->stop();
    EXPECT_FALSE(scheduler_->polling());
    EXPECT_TRUE(logged("Task scheduler stopped"));
  });
  EXPECT_EQ(runs_.calls.size(), 1u);
  EXPECT_EQ(next_of(today), "2026-03-15 08:00:00.000000");
}

// A run cut off by the end of the process is marked failed at the next start, and its
// automation, due again since its next run never moved, is caught up.
TEST_F(Scheduler, RunLeftRunningIsInterruptedByRestart) {
  // Cut is still marked running and has an open task_run row. Its 11:00 next run is due at 12:00,
  // so it is caught up after being marked interrupted.
  auto id = add("Cut", cron("0 11 * * *"), "2026-03-14 11:00:00.000000", true,
                {{"last_run_status", "running"}, {"run_count", 4}});
  auto idle = add("Idle", cron("0 13 * * *"), "2026-03-14 13:00:00.000000", true,
                  {{"last_run_status", "running"}});  // a manual start that never made its run
  db_->transaction_sync([&](SQLite::Database& c) {
    storage::create(c, "task_run", {{"task_id", id}, {"session_id", "s1"}, {"status", "running"},
                                    {"started_at", "2026-03-14 11:00:01.000000"}});
    storage::create(c, "task_run", {{"task_id", idle}, {"session_id", "s0"}, {"status", "success"},
                                    {"started_at", "2026-03-13 13:00:00.000000"}});
  });
  run([&]() -> asio::awaitable<void> {
    co_await scheduler_->start();
    EXPECT_TRUE(co_await until([&] { return runs_.gates.count(id) == 1; }));
    // Stopping does not end the blocked catch-up run: it is released afterwards and running()
    // still empties.
    co_await scheduler_->stop();
    runs_.release(id);
    EXPECT_TRUE(co_await until([&] { return scheduler_->running().empty(); }));
  });
  auto runs = db_->transaction_sync([&](SQLite::Database& c) {
    storage::GetAllOptions o;
    o.conditions = {{"task_id", "=", id}};
    return storage::get_all(c, "task_run", o);
  });
  ASSERT_EQ(runs.size(), 1u);  // the fake run of the catch-up writes no row
  EXPECT_EQ(runs[0]["status"], "error");
  EXPECT_EQ(runs[0]["error_message"], "Interrupted by restart");
  EXPECT_TRUE(runs[0]["finished_at"].is_string());
  EXPECT_EQ(task(id)["last_run_status"], "error");
  // Closing the interrupted run adds one to the run count, taking it from 4 to 5.
  EXPECT_EQ(task(id)["run_count"], 5);
  // Idle's running status is replaced by success, the status of its only task_run row. Its 13:00
  // time is not due, so it is not launched.
  EXPECT_EQ(task(idle)["last_run_status"], "success");
  EXPECT_EQ(launched(), std::vector<std::string>{id});
}

TEST_F(Scheduler, ManualRunBesideAScheduledOne) {
  auto id = add("Busy", cron("0 * * * *"), "2026-03-14 11:00:00.000000");
  auto other = add("Other", interval(2, 0), "2026-03-14 18:00:00.000000", false);
  run([&]() -> asio::awaitable<void> {
    co_await scheduler_->check_due();
    EXPECT_TRUE(co_await until([&] { return runs_.gates.count(id) == 1; }));
    // Already running: skipped with a warning, nothing started.
    auto skipped = co_await scheduler_->run_now(id);
    // run_now on a task that is already running returns no session.
    EXPECT_EQ(skipped, std::nullopt);
    EXPECT_TRUE(logged("Task " + id + " is already running, skipping manual trigger"));
    EXPECT_EQ(runs_.calls.size(), 1u);

    // A disabled automation runs by hand; its next run time stays as it is.
    std::optional<std::string> session;
    bool ended = false;
    auto ex = co_await asio::this_coro::executor;
    // run_now is spawned instead of awaited, so the test can look at running() while the run is
    // blocked.
    auto manual = scheduler_->run_now(other);
    asio::co_spawn(ex, std::move(manual),
                   [&](std::exception_ptr, std::optional<std::string> s) {
                     session = s;
                     ended = true;
                   });
    EXPECT_TRUE(co_await until([&] { return runs_.gates.count(other) == 1; }));
    EXPECT_TRUE(scheduler_->running().count(other));
    runs_.release(other);
    EXPECT_TRUE(co_await until([&] { return ended; }));
    EXPECT_EQ(session, "session-of-" + other);
    runs_.release(id);
    EXPECT_TRUE(co_await until([&] { return scheduler_->running().empty(); }));
  });
  EXPECT_EQ(runs_.calls.back().trigger, "manual");
  // A manual run of a disabled task leaves its next_run_at alone.
  EXPECT_EQ(next_of(other), "2026-03-14 18:00:00.000000");
}

// The clock goes back an hour after the 08:00 run: 08:00 does not come round a second time
// that day, and the poll says what happened.
TEST_F(Scheduler, ClockSetBackRepeatsNothing) {
  // The run starts ten seconds after its 08:00 time.
  now_ = at("2026-03-14 08:00:10");
  auto id = add("Morning", cron("0 8 * * *"), "2026-03-14 08:00:00.000000");
  run([&]() -> asio::awaitable<void> {
    co_await scheduler_->check_due();
    EXPECT_TRUE(co_await until([&] { return runs_.gates.count(id) == 1; }));
    now_ = at("2026-03-14 07:01:00");
    runs_.release(id);
    EXPECT_TRUE(co_await until([&] { return scheduler_->running().empty(); }));
    // The clock now reads 07:01, yet the next run is the following day's 08:00, not 08:00 of the
    // same day.
    EXPECT_TRUE(co_await until([&] { return next_of(id) == "2026-03-15 08:00:00.000000"; })) << next_of(id);
    co_await scheduler_->check_due();
    // 3550 s is 08:00:10 minus 07:01:00, measured from the previous check.
    EXPECT_TRUE(logged("System clock moved back by 3550s since the last check"));
    now_ = at("2026-03-14 08:00:30");
    co_await scheduler_->check_due();
  });
  // Reaching 08:00:30 again launches nothing, so the 08:00 run happened only once.
  EXPECT_EQ(runs_.calls.size(), 1u);
}

TEST_F(Scheduler, SyncTaskFollowsEnabledAndSchedule) {
  struct Case {
    json schedule;
    bool enabled;
    std::string expected;
  };
  // Now is 12:00. Cron gives the next match, which is tomorrow for 08:00 and today for 12:30. An
  // interval counts from now, and missing hours count as zero. A zero interval, a missing cron
  // expression, an impossible 30 February, an unknown type and a disabled task all give null. The
  // old stored value is overwritten in every case.
  const Case cases[] = {
      {cron("0 8 * * *"), true, "2026-03-15 08:00:00.000000"},
      {cron("30 12 * * *"), true, "2026-03-14 12:30:00.000000"},
      {interval(1, 30), true, "2026-03-14 13:30:00.000000"},
      {{{"type", "interval"}, {"minutes", 45}}, true, "2026-03-14 12:45:00.000000"},
      {interval(0, 0), true, "null"},
      {{{"type", "cron"}}, true, "null"},
      {cron("0 0 30 2 *"), true, "null"},
      {{{"type", "weekly"}}, true, "null"},
      {cron("0 8 * * *"), false, "null"},
  };
  for (const auto& c : cases) {
    auto id = add("S", c.schedule, "2026-01-01 00:00:00.000000", c.enabled);
    db_->transaction_sync([&](SQLite::Database& conn) { scheduler_->sync_task(conn, id); });
    EXPECT_EQ(next_of(id), c.expected) << c.schedule.dump() << " enabled=" << c.enabled;
  }
  // Unknown ids change nothing.
  db_->transaction_sync([&](SQLite::Database& conn) { scheduler_->sync_task(conn, "missing"); });
}

}  // namespace
