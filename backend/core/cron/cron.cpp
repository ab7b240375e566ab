#include "core/cron/cron.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <vector>

namespace velmora::cron {
namespace {

struct FieldSpec {
  const char* name;
  int min;
  int max;
  // Names for the values min, min + 1, ... (months from 1, days from 0), or none.
  const std::array<const char*, 12>* names;
  int name_count;
};

constexpr std::array<const char*, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<const char*, 12> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const FieldSpec kFields[5] = {
    {"minute", 0, 59, nullptr, 0},
    {"hour", 0, 23, nullptr, 0},
    {"day-of-month", 1, 31, nullptr, 0},
    {"month", 1, 12, &kMonthNames, 12},
    {"day-of-week", 0, 7, &kDayNames, 7},
};

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

[[noreturn]] void fail(const FieldSpec& f, const std::string& what) {
  throw CronError(std::string(f.name) + " field: " + what);
}

int parse_value(const FieldSpec& f, std::string_view text) {
  if (text.empty()) fail(f, "empty value");
  if (std::isdigit(static_cast<unsigned char>(text.front()))) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size())
      fail(f, "'" + std::string(text) + "' is not a number");
    if (v < f.min || v > f.max)
      fail(f, "value " + std::string(text) + " is out of range " + std::to_string(f.min) + "-" +
                  std::to_string(f.max));
    return v;
  }
  if (f.names) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (int i = 0; i < f.name_count; ++i)
      if (lower == (*f.names)[i]) return f.min == 1 ? i + 1 : i;
  }
  fail(f, "'" + std::string(text) + "' is not a valid value");
}

// Sets the bits of one field; values are in the field's own numbering (0-7 for days).
std::vector<int> parse_field(const FieldSpec& f, std::string_view text) {
  std::vector<int> values;
  for (auto item : split(text, ',')) {
    if (item.empty()) fail(f, "empty list item in '" + std::string(text) + "'");
    int step = 1;
    auto slash = item.find('/');
    std::string_view base = item;
    if (slash != std::string_view::npos) {
      auto step_text = item.substr(slash + 1);
      base = item.substr(0, slash);
      int s = 0;
      auto [p, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), s);
      if (step_text.empty() || ec != std::errc() || p != step_text.data() + step_text.size() || s <= 0)
        fail(f, "step '" + std::string(step_text) + "' is not a positive number");
      if (s > f.max - f.min + 1)
        fail(f, "step " + std::string(step_text) + " is larger than the field's range " +
                    std::to_string(f.min) + "-" + std::to_string(f.max));
      step = s;
    }
    int lo = 0, hi = 0;
    if (base == "*") {
      lo = f.min;
      // "*" in the day of week covers each day once (7 is Sunday again).
      hi = f.max == 7 ? 6 : f.max;
    } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
      lo = parse_value(f, base.substr(0, dash));
      hi = parse_value(f, base.substr(dash + 1));
      if (lo > hi) fail(f, "range " + std::string(base) + " runs backwards");
    } else {
      lo = parse_value(f, base);
      // "5/15" means from 5 to the end in steps of 15.
      hi = slash != std::string_view::npos ? f.max : lo;
    }
    for (int v = lo; v <= hi; v += step) {
      values.push_back(v);
      if (hi - v < step) break;
    }
  }
  return values;
}

constexpr int kMaxDaysInMonth[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Local wall time of a UTC instant, as minutes of a clock that never changes offset.
long long wall_minutes(std::time_t t, std::tm* out = nullptr) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (out) *out = tm;
  return static_cast<long long>(timegm(&tm)) / 60;
}

std::tm civil_of_wall(long long wall) {
  std::time_t t = static_cast<std::time_t>(wall * 60);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

bool matches(const CronExpression& e, const std::tm& tm) {
  return e.minutes[tm.tm_min] && e.hours[tm.tm_hour] &&
         e.matches_day(tm.tm_mon + 1, tm.tm_mday, tm.tm_wday);
}

// Whether the wall time `wall` of instant `u` already happened earlier, because clocks went back
// less than three hours before `u` by more than the time since.
bool repeated_wall(std::time_t u, long long wall) {
  const std::time_t probe = u - 3 * 3600;
  const long long offset_now = wall - u / 60;
  const long long offset_before = wall_minutes(probe) - probe / 60;
  const long long back = offset_before - offset_now;
  return back > 0 && wall_minutes(u - static_cast<std::time_t>(back) * 60) == wall;
}

}  // namespace

bool CronExpression::matches_day(int month, int day_of_month, int day_of_week) const {
  if (!months[month]) return false;
  if (day_of_month_restricted && day_of_week_restricted)
    return days_of_month[day_of_month] || days_of_week[day_of_week];
  return days_of_month[day_of_month] && days_of_week[day_of_week];
}

CronExpression parse(std::string_view expression) {
  auto fields = split_blanks(expression);
  if (fields.size() != 5)
    throw CronError("expected 5 fields (minute hour day-of-month month day-of-week), got " +
                    std::to_string(fields.size()));
  CronExpression e;
  for (int v : parse_field(kFields[0], fields[0])) e.minutes.set(v);
  for (int v : parse_field(kFields[1], fields[1])) e.hours.set(v);
  for (int v : parse_field(kFields[2], fields[2])) e.days_of_month.set(v);
  for (int v : parse_field(kFields[3], fields[3])) e.months.set(v);
  for (int v : parse_field(kFields[4], fields[4])) e.days_of_week.set(v % 7);
  e.day_of_month_restricted = fields[2].front() != '*';
  e.day_of_week_restricted = fields[4].front() != '*';
  e.hours_wildcard = fields[1].front() == '*';

  // With only the day of month restricting, some listed day must exist in some listed month
  // (February counts 29 days: leap years come).
  if (e.day_of_month_restricted && !e.day_of_week_restricted) {
    bool possible = false;
    for (int m = 1; m <= 12 && !possible; ++m)
      if (e.months[m])
        for (int d = 1; d <= kMaxDaysInMonth[m] && !possible; ++d) possible = e.days_of_month[d];
    if (!possible) throw CronError("no date matches the day-of-month and month fields");
  }
  return e;
}

std::optional<std::string> validate(std::string_view expression) {
  try {
    parse(expression);
    return std::nullopt;
  } catch (const CronError& e) {
    return std::string(e.what());
  }
}

std::optional<TimePoint> next_after(const CronExpression& e, TimePoint after) {
  using namespace std::chrono;
  tzset();
  const std::time_t start =
      static_cast<std::time_t>(floor<minutes>(after).time_since_epoch().count()) * 60 + 60;
  const std::time_t limit = start + static_cast<std::time_t>(9) * 366 * 86400;

  std::time_t prev = start - 60;
  long long prev_wall = wall_minutes(prev);

  std::time_t u = start;
  while (u < limit) {
    std::tm tm{};
    long long wall = wall_minutes(u, &tm);
    long long elapsed = (u - prev) / 60;
    // Clocks went forward over these wall minutes: a fixed-hour time among them runs now.
    if (long long gap = wall - prev_wall - elapsed; gap > 0 && !e.hours_wildcard) {
      for (long long x = wall - gap; x < wall; ++x)
        if (matches(e, civil_of_wall(x))) return system_clock::from_time_t(u);
    }
    if (matches(e, tm) && (e.hours_wildcard || !repeated_wall(u, wall)))
      return system_clock::from_time_t(u);

    // Skip what cannot match: the rest of a day that does not match, the rest of an hour.
    long long step = 1;
    if (!e.matches_day(tm.tm_mon + 1, tm.tm_mday, tm.tm_wday))
      step = 1440 - (tm.tm_hour * 60 + tm.tm_min);
    else if (!e.hours[tm.tm_hour])
      step = 60 - tm.tm_min;
    prev = u;
    prev_wall = wall;
    u += static_cast<std::time_t>(step) * 60;
    if (step > 1) {
      // An offset change inside the skipped stretch moves the landing; go back to the wall time
      // that was aimed at when it exists after the last point looked at.
      long long target = wall + step;
      long long landed = wall_minutes(u);
      if (landed > target) {
        std::time_t back = u - static_cast<std::time_t>(landed - target) * 60;
        if (back > prev && wall_minutes(back) == target) u = back;
      }
    }
  }
  return std::nullopt;
}

}  // namespace velmora::cron
