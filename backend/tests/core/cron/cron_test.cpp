// The cron evaluator: which expressions it accepts, and the next run time in named time zones
// (set through TZ) across month ends, leap years, both day fields and daylight-saving changes.
#include "core/cron/cron.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

using velmora::cron::next_after;
using velmora::cron::parse;
using velmora::cron::TimePoint;
using velmora::cron::validate;

namespace {

// "YYYY-MM-DD HH:MM[:SS]" read as UTC.
TimePoint utc(const std::string& text) {
  // The seconds go into a separate int, so text without ":SS" leaves them at 0.
  std::tm tm{};
  int sec = 0;
  std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &sec);
  // std::tm counts years from 1900 and months from 0. For example, "2026-03-14" becomes tm_year
  // 126 and tm_mon 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the result does not depend on the TZ that ZoneGuard has
  // set.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The output is printed in UTC through gmtime_r, so expected strings are UTC whatever the zone.
// "none" lets a missing result be compared as text too.
std::string show(std::optional<TimePoint> t) {
  if (!t) return "none";
  std::time_t s = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class ZoneGuard {
 public:
  // tzset must follow setenv so that the C library rereads TZ before the next local-time
  // conversion.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    // The destructor restores the previous TZ, or removes it if there was none, so each case
    // leaves the environment as it found it.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was unset before the guard.
  std::optional<std::string> old_;
};

struct NextCase {
  const char* zone;
  const char* expression;
  const char* after;     // UTC
  const char* expected;  // UTC
  const char* why;
};

// Times are given in UTC while matching uses the zone's wall clock. For example, 09:00 in Kolkata
// (+05:30) is 03:30 UTC, and 08:00 EDT (-04:00) is 12:00 UTC.
TEST(CronNext, InNamedZones) {
  const NextCase cases[] = {
      {"UTC", "0 8 * * *", "2026-03-14 07:59:30", "2026-03-14 08:00:00", "later the same day"},
      {"UTC", "0 8 * * *", "2026-03-14 08:00:00", "2026-03-15 08:00:00", "strictly after"},
      {"UTC", "*/15 * * * *", "2026-03-14 10:07:00", "2026-03-14 10:15:00", "step over the hour"},
      {"UTC", "5/15 * * * *", "2026-03-14 10:36:00", "2026-03-14 10:50:00", "start with a step"},
      {"UTC", "0 9 * * 1-5", "2026-03-13 10:00:00", "2026-03-16 09:00:00", "Friday to Monday"},
      {"UTC", "0 9 * * MON-fri", "2026-03-13 10:00:00", "2026-03-16 09:00:00", "day names"},
      {"UTC", "0 8 * * 7", "2026-03-14 09:00:00", "2026-03-15 08:00:00", "7 is Sunday"},
      {"UTC", "0 17 * * 5", "2026-03-13 17:00:00", "2026-03-20 17:00:00", "weekly"},
      {"UTC", "30 6 1 jul,Jan *", "2026-03-14 00:00:00", "2026-07-01 06:30:00", "month names"},
      {"UTC", "0 0 31 * *", "2026-04-01 00:00:00", "2026-05-31 00:00:00", "April has no 31st"},
      {"UTC", "59 23 28-31 2 *", "2026-02-28 23:59:00", "2027-02-28 23:59:00", "no Feb 29 in 2026"},
      {"UTC", "0 0 29 2 *", "2026-03-01 00:00:00", "2028-02-29 00:00:00", "leap day"},
      {"UTC", "0 0 29 2 *", "2096-03-01 00:00:00", "2104-02-29 00:00:00", "2100 is no leap year"},
      {"UTC", "0 12 13 * 5", "2026-03-01 00:00:00", "2026-03-06 12:00:00", "13th or Friday"},
      {"UTC", "0 12 13 * 0", "2026-03-09 00:00:00", "2026-03-13 12:00:00", "either day field"},
      {"UTC", "0 0 */2 * 1", "2026-03-01 00:00:00", "2026-03-09 00:00:00", "a starred field ands"},
      {"UTC", "0 0 1 1 *", "2026-12-31 23:59:59", "2027-01-01 00:00:00", "year end"},
      {"Asia/Kolkata", "0 9 * * *", "2026-03-14 00:00:00", "2026-03-14 03:30:00", "half-hour offset"},
      // New York springs forward at 02:00 EST on 8 March 2026 (07:00 UTC).
      {"America/New_York", "0 8 * * *", "2026-03-07 14:00:00", "2026-03-08 12:00:00", "EDT after"},
      {"America/New_York", "30 2 * * *", "2026-03-08 06:00:00", "2026-03-08 07:00:00",
       "skipped time runs at the change"},
      {"America/New_York", "30 2 * * *", "2026-03-08 07:00:00", "2026-03-09 06:30:00",
       "and once only"},
      {"America/New_York", "0 2 8 3 *", "2026-03-01 00:00:00", "2026-03-08 07:00:00",
       "skipped time on a day found by skipping days"},
      // It falls back at 02:00 EDT on 1 November 2026 (06:00 UTC); 01:xx happens twice.
      {"America/New_York", "30 1 * * *", "2026-11-01 05:00:00", "2026-11-01 05:30:00", "first 01:30"},
      {"America/New_York", "30 1 * * *", "2026-11-01 05:30:00", "2026-11-02 06:30:00",
       "the repeated 01:30 does not run again"},
      {"America/New_York", "30 1 * * *", "2026-11-01 06:10:00", "2026-11-02 06:30:00",
       "started inside the repeated hour"},
      {"America/New_York", "0 12 * * *", "2026-11-01 04:00:00", "2026-11-01 17:00:00", "EST after"},
      // Berlin: 02:00 CET becomes 03:00 CEST on 29 March 2026 (01:00 UTC).
      {"Europe/Berlin", "15 2 * * *", "2026-03-29 00:30:00", "2026-03-29 01:00:00", "Berlin gap"},
      {"Europe/Berlin", "0 0 * * *", "2026-03-28 12:00:00", "2026-03-28 23:00:00", "local midnight"},
      {"Europe/Berlin", "30 * * * *", "2026-03-29 00:40:00", "2026-03-29 01:30:00",
       "an hourly time in the skipped hour is missed"},
      {"Europe/Berlin", "*/15 * * * *", "2026-03-29 00:50:00", "2026-03-29 01:00:00",
       "a stepped time after the gap"},
      {"Europe/Berlin", "45 */2 * * *", "2026-03-29 00:50:00", "2026-03-29 02:45:00",
       "a stepped hour skips the missing 02:45"},
      {"Europe/Berlin", "0,30 2 * * *", "2026-03-29 00:50:00", "2026-03-29 01:00:00",
       "two skipped times run once at the change"},
      {"Europe/Berlin", "0,30 2 * * *", "2026-03-29 01:00:00", "2026-03-30 00:00:00",
       "then the next day"},
      // Berlin falls back on 25 October 2026: 03:00 CEST (01:00 UTC) becomes 02:00 CET.
      {"Europe/Berlin", "*/15 * * * *", "2026-10-25 01:20:00", "2026-10-25 01:30:00",
       "a stepped time in the repeated hour"},
      {"Europe/Berlin", "0 * * * *", "2026-10-25 00:40:00", "2026-10-25 01:00:00",
       "the repeated 02:00 of an hourly time"},
      {"Europe/Berlin", "30 * * * *", "2026-10-25 00:40:00", "2026-10-25 01:30:00",
       "the repeated 02:30 of an hourly time"},
      {"Europe/Berlin", "*/30 */2 * * *", "2026-10-25 00:50:00", "2026-10-25 01:00:00",
       "a stepped hour runs in the repeated hour"},
      {"Europe/Berlin", "30 2 * * *", "2026-10-24 23:00:00", "2026-10-25 00:30:00",
       "a fixed hour runs at the first 02:30"},
      {"Europe/Berlin", "30 2 * * *", "2026-10-25 00:40:00", "2026-10-26 01:30:00",
       "and not at the second"},
      {"Europe/Berlin", "15 1-3 * * *", "2026-10-25 00:20:00", "2026-10-25 02:15:00",
       "a range of hours is fixed: the repeated 02:15 is left out"},
      {"America/New_York", "*/20 * * * *", "2026-11-01 05:50:00", "2026-11-01 06:00:00",
       "the repeated 01:00"},
      {"America/New_York", "30 * * * *", "2026-03-08 06:40:00", "2026-03-08 07:30:00",
       "03:30 after the gap"},
  };
  for (const auto& c : cases) {
    // The guard is scoped to one iteration, so every case runs in its own zone and restores the
    // old one before the next case.
    ZoneGuard zone(c.zone);
    auto e = parse(c.expression);
    EXPECT_EQ(show(next_after(e, utc(c.after))), c.expected)
        << c.zone << " '" << c.expression << "' after " << c.after << ": " << c.why;
  }
}

// The rule, minute by minute with no skipping: a match runs unless its wall time already happened
// within the last three hours and the hour field is fixed; a fixed-hour match inside a skipped
// stretch of wall time runs at the first minute after it.
std::optional<TimePoint> next_by_rule(const std::string& expression, TimePoint after) {
  auto e = parse(expression);
  // Local fields reread by timegm as if they were UTC count wall-clock minutes. A spring-forward
  // then shows as a gap between consecutive UTC minutes, and a fall-back as repeats. In Berlin,
  // 00:59 UTC maps to wall 01:59 and 01:00 UTC to wall 03:00 on 29 March.
  auto wall_of = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return static_cast<long long>(timegm(&tm)) / 60;
  };
  // gmtime_r turns a wall-minute count back into fields without applying any zone.
  auto civil = [](long long wall) {
    std::time_t t = static_cast<std::time_t>(wall * 60);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
  };
  // tm_mon counts from 0 but the day test takes months from 1, hence the +1.
  auto match = [&](const std::tm& tm) {
    return e.minutes[tm.tm_min] && e.hours[tm.tm_hour] &&
           e.matches_day(tm.tm_mon + 1, tm.tm_mday, tm.tm_wday);
  };
  // The time is rounded down to a whole minute and one minute is added, so the search starts
  // strictly after `after`: 10:07:00 starts at 10:08:00 and 07:59:30 at 08:00:00.
  std::time_t u = std::chrono::system_clock::to_time_t(after) / 60 * 60 + 60;
  // Three days of minutes; past that the result is std::nullopt.
  for (int i = 0; i < 3 * 1440; ++i, u += 60) {
    long long wall = wall_of(u);
    long long before = wall_of(u - 60);
    // With a fixed hour field, any match among the skipped wall minutes runs at u, the first real
    // minute after the gap. For "30 2 * * *" in Berlin, u = 01:00 UTC walks wall 02:00 to 02:59,
    // finds 02:30 and returns 01:00 UTC.
    if (!e.hours_wildcard)
      for (long long x = before + 1; x < wall; ++x)
        if (match(civil(x))) return std::chrono::system_clock::from_time_t(u);
    if (!match(civil(wall))) continue;
    // This looks back up to three hours for an earlier UTC minute with the same wall minute, which
    // marks a repeat after a fall-back. In New York, wall 01:30 occurs at 05:30 and at 06:30 UTC;
    // at 06:30, k = 60 finds the first one.
    bool seen = false;
    for (int k = 1; k <= 180 && !seen; ++k) seen = wall_of(u - 60 * k) == wall;
    // A fixed-hour match is skipped on its repeat, while a wildcard hour runs on both occurrences.
    if (e.hours_wildcard || !seen) return std::chrono::system_clock::from_time_t(u);
  }
  return std::nullopt;
}

// Every start minute across both clock changes of two zones gives the rule's next run.
TEST(CronNext, FollowsTheRuleAroundEveryClockChange) {
  // These mix wildcard, stepped, ranged, listed and fixed hours so that both branches of the rule
  // are exercised in gaps and in repeats.
  const char* expressions[] = {"*/15 * * * *", "0 * * * *", "30 * * * *", "*/7 */2 * * *",
                               "30 2 * * *",   "0 2 * * *", "* 2 * * *",  "15 1-3 * * *",
                               "0,30 1,2 * * *", "59 1 * * *", "0 3 * * *"};
  struct Window {
    const char* zone;
    const char* from;  // UTC; five hours are swept minute by minute
  };
  // Each window starts hours before its change and spans it. Berlin changes at 01:00 UTC in both
  // windows, and New York at 07:00 UTC in spring and 06:00 UTC in autumn.
  const Window windows[] = {{"Europe/Berlin", "2026-03-28 22:30:00"},
                            {"Europe/Berlin", "2026-10-24 22:30:00"},
                            {"America/New_York", "2026-03-08 04:30:00"},
                            {"America/New_York", "2026-11-01 03:30:00"}};
  for (const auto& w : windows) {
    ZoneGuard zone(w.zone);
    for (const char* expression : expressions) {
      auto e = parse(expression);
      TimePoint t = utc(w.from);
      // Three hundred one-minute starts cover five hours. ASSERT stops the test at the first
      // mismatch instead of reporting every later minute.
      for (int m = 0; m < 300; ++m, t += std::chrono::minutes(1)) {
        ASSERT_EQ(show(next_after(e, t)), show(next_by_rule(expression, t)))
            << w.zone << " '" << expression << "' after " << show(t);
      }
    }
  }
}

TEST(CronParse, RefusesWhatCannotBeEvaluated) {
  // Besides syntax and range errors, the list refuses day and month pairs that no date matches (30
  // February, the 31st of a 30-day month) and steps larger than their field.
  const char* refused[] = {
      "",           "* * * *",       "* * * * * *",   "61 * * * *",    "* 24 * * *",
      "* * 0 * *",  "* * 32 * *",    "* * * 0 *",     "* * * 13 *",    "* * * * 8",
      "5-1 * * * *", "*/0 * * * *",  "*/ * * * *",    "a * * * *",     "1,,2 * * * *",
      "-1 * * * *", "* * * foo *",   "1-2-3 * * * *", "* * * * monday", "0 0 30 2 *",
      "0 0 31 4,6,9,11 *", "99999999999 * * * *", "@daily", "1/2147483647 * * * *",
      "* 1/2147483647 * * *", "* * * * 1/2147483647", "*/61 * * * *", "0 */25 * * *",
  };
  for (const char* text : refused) EXPECT_TRUE(validate(text).has_value()) << "'" << text << "'";
  // The exact message texts are part of what validate promises.
  EXPECT_EQ(validate("61 * * * *"), "minute field: value 61 is out of range 0-59");
  EXPECT_EQ(validate("0 0 30 2 *"), "no date matches the day-of-month and month fields");
  EXPECT_EQ(validate("1/2147483647 * * * *"),
            "minute field: step 2147483647 is larger than the field's range 0-59");

  const char* accepted[] = {"0 8 * * *",  "  0   8 * * *  ", "*/5 1-3,7 1,15 jan-MAR sun,sat",
                            "0 0 30 2 1", "0 0 29 2 *",      "0-59/20 */6 * * 0-7",
                            "*/60 * * * *", "58/2 * * * *"};
  for (const char* text : accepted) EXPECT_EQ(validate(text), std::nullopt) << "'" << text << "'";
}

}  // namespace
