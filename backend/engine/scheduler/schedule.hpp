// Schedule objects of automations ({"type": "cron", "cron": ...} or {"type": "interval",
// "hours": h, "minutes": m}) and the stored time form of their run times.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velmora::scheduler {

using TimePoint = std::chrono::system_clock::time_point;
// Where the scheduler and the runs take the current time from (tests set it).
using Clock = std::function<TimePoint()>;
Clock system_clock();

// The next run time after `now`, or none: a cron schedule without an expression or with one that
// cannot be evaluated (logged as a warning), an interval of 0 minutes or less, another type.
std::optional<TimePoint> next_run_time(const nlohmann::json& schedule, TimePoint now);

// Why the routes refuse a schedule object (its `type` already checked), or none.
std::optional<std::string> schedule_problem(const nlohmann::json& schedule);

// "YYYY-MM-DD HH:MM:SS.ffffff" in UTC, the form the database keeps and compares.
std::string to_stored(TimePoint t);
// A stored time (a "T" in place of the blank and a missing fraction are accepted).
std::optional<TimePoint> from_stored(const std::string& text);

}  // namespace velmora::scheduler
