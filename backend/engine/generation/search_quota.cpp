/*
 * Counts web searches per UTC day; each call first resets the count when the date has changed.
 * Once any search is charged, withheld returns false, because roll does not clear that flag.
 */
#include "engine/generation/search_quota.hpp"

#include <ctime>

namespace velmora::generation {
namespace {
std::string utc_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}
}  // namespace

void SearchQuota::roll() {
  auto today = utc_date();
  if (today != date_) {
    date_ = today;
    count_ = 0;
  }
}

bool SearchQuota::withheld(int daily_limit) {
  roll();
  return !credits_mode_ && count_ >= daily_limit;
}

void SearchQuota::count(bool charged) {
  roll();
  ++count_;
  if (charged) credits_mode_ = true;
}

}  // namespace velmora::generation
