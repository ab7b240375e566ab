/*
 * Reads automation schedule objects and turns them into run times, and converts times to and from
 * the fixed-width UTC text the database stores. next_run_time and schedule_problem read members
 * through the same lenient helpers, so a missing, null or non-numeric member counts as 0 or empty
 * in both. Intervals are bounded by kMaxIntervalMinutes, so a computed time stays writable by
 * to_stored. from_stored reads back what to_stored writes, microseconds included.
 */
#include "engine/scheduler/schedule.hpp"

#include "core/log/log.hpp"
#include "core/cron/cron.hpp"

#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>

namespace velmora::scheduler {
namespace {

using json = nlohmann::json;

// Whole minutes of an interval beyond which no run time is representable in the stored form.
constexpr long long kMaxIntervalMinutes = 100LL * 366 * 24 * 60;

// Integers come back as they are, and a fractional number is truncated toward zero (2.9 gives 2).
// Anything else, a string such as "5" included, counts as 0.
long long member_int(const json& schedule, const char* name) {
  auto it = schedule.find(name);
  if (it == schedule.end() || it->is_null()) return 0;
  // An unsigned value beyond the signed range counts as the largest one, never as negative.
  if (it->is_number_unsigned() && it->get<unsigned long long>() > LLONG_MAX) return LLONG_MAX;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  return 0;
}

// A missing or non-string member yields an empty string, which neither caller accepts as a type or
// an expression.
std::string member_text(const json& schedule, const char* name) {
  auto it = schedule.find(name);
  return it != schedule.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::optional<TimePoint> next_run_time(const json& schedule, TimePoint now) {
  if (!schedule.is_object()) return std::nullopt;
  std::string type = member_text(schedule, "type");
  if (type == "cron") {
    std::string expression = member_text(schedule, "cron");
    if (expression.empty()) return std::nullopt;
    try {
      // Only CronError is caught here; any other exception reaches the caller.
      return cron::next_after(cron::parse(expression), now);
    } catch (const cron::CronError& e) {
      log::get("scheduler")->warn("Invalid cron expression '{}': {}", expression, e.what());
      return std::nullopt;
    }
  }
  if (type == "interval") {
    long long hours = member_int(schedule, "hours"), minutes = member_int(schedule, "minutes");
    // Each part is bounded on its own before hours * 60 is taken, which keeps the product within
    // long long, and then the sum is bounded. Example: hours 1 and minutes 30 give 90, so the next
    // run is now plus 90 minutes; hours 0 and minutes 0 give none.
    if (hours < 0 || minutes < 0 || hours > kMaxIntervalMinutes || minutes > kMaxIntervalMinutes)
      return std::nullopt;
    long long total = hours * 60 + minutes;
    if (total <= 0 || total > kMaxIntervalMinutes) return std::nullopt;
    return now + std::chrono::minutes(total);
  }
  return std::nullopt;
}

std::optional<std::string> schedule_problem(const json& schedule) {
  std::string type = member_text(schedule, "type");
  if (type == "cron") {
    std::string expression = member_text(schedule, "cron");
    if (expression.empty()) return "cron expression is required for cron schedule type";
    // Any truthy result of cron::validate is taken as a reason to refuse.
    if (cron::validate(expression)) return "Invalid cron expression: " + expression;
  } else if (type == "interval") {
    long long hours = member_int(schedule, "hours"), minutes = member_int(schedule, "minutes");
    if (hours < 0 || minutes < 0) return "Interval hours and minutes must be non-negative";
    if (hours == 0 && minutes == 0) return "Interval must have at least hours or minutes > 0";
    // The 100-year limit is kMaxIntervalMinutes (100 × 366 days). Hours are compared in hours
    // first, so the multiplication that follows stays in range.
    if (hours > kMaxIntervalMinutes / 60 || minutes > kMaxIntervalMinutes ||
        hours * 60 + minutes > kMaxIntervalMinutes)
      return "Interval must not be longer than 100 years";
  }
  // Types other than cron and interval pass without objection.
  return std::nullopt;
}

std::string to_stored(TimePoint t) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps the fraction non-negative, also for times before the
  // epoch.
  auto secs = floor<seconds>(t);
  long long micros = duration_cast<microseconds>(t - secs).count();
  std::time_t s = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[40];
  // The output is fixed width with zero padding, so text order matches time order for four-digit
  // years; the scheduler's SQL compares next_run_at as text. Example: 2.5 seconds past a minute
  // prints as ":02.500000".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return buf;
}

std::optional<TimePoint> from_stored(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %*1[ T] accepts one blank or one T between date and time without storing it. %n records how
  // far the parse got, so the fraction can be read after that point.
  if (text.size() < 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[ T]%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    return std::nullopt;
  long long micros = 0;
  // The fraction is read digit by digit as tenths, hundredths and so on down to microseconds. ".5"
  // gives 500000, and ".1234567" gives 123456 with the seventh digit ignored. Anything after the
  // digits, such as a zone suffix, is ignored.
  if (static_cast<std::size_t>(consumed) < text.size() && text[consumed] == '.') {
    long long scale = 100000;
    for (std::size_t i = consumed + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && scale > 0; ++i) {
      micros += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  // timegm reads the fields as UTC, the zone to_stored writes in.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

}  // namespace velmora::scheduler
