// Five-field cron expressions (minute hour day-of-month month day-of-week) evaluated in the
// machine's local time zone: lists, ranges, steps, month and day names, 0 and 7 for Sunday.
// Pure: no state beyond the process's time-zone setting (TZ).
#pragma once
#include <bitset>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::cron {

// Why an expression cannot be evaluated (the text names the field and the fault).
struct CronError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct CronExpression {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // bits 1-31
  std::bitset<13> months;         // bits 1-12
  std::bitset<7> days_of_week;    // 0 = Sunday
  // A day field that does not begin with "*" restricts; when both do, either one may match.
  bool day_of_month_restricted = false;
  bool day_of_week_restricted = false;
  // An hour field of "*" or "*/n": across clock changes such an expression follows the wall
  // clock minute by minute (a repeated hour runs again, a skipped one is simply missed).
  bool hours_wildcard = false;

  // Whether a local calendar day matches the day fields and the month.
  bool matches_day(int month, int day_of_month, int day_of_week) const;
};

// Parses and checks an expression; throws CronError for a malformed or out-of-range field and
// for an expression that no date can ever match (such as February 30).
CronExpression parse(std::string_view expression);

// The error text when the expression cannot be evaluated, none when it can.
std::optional<std::string> validate(std::string_view expression);

using TimePoint = std::chrono::system_clock::time_point;

// The first whole minute strictly after `after` whose local wall time the expression matches.
// Across daylight-saving changes it acts as cron daemons do. With a fixed hour field, a matching
// wall time that the change skips fires at the first minute after it, and a wall time that
// happens twice fires only the first time; with an hour field of "*" or "*/n", skipped minutes
// are missed and repeated ones fire again. None only when nothing matches
// within the next nine years (never for an expression that parse accepted).
std::optional<TimePoint> next_after(const CronExpression& expression, TimePoint after);

}  // namespace velmora::cron
