/*
 * Keeps one process-wide filter, colour switch and observer table behind a single mutex. configure
 * parses a filter string into a default level and target prefixes and swaps it in. enabled picks
 * the threshold of the longest matching prefix. write formats a UTC line, colours its level field
 * if asked, prints it to standard error, then hands the uncoloured message to the observers. The
 * header's level templates call enabled first, since write filters nothing itself.
 */
#include "lib/core/logger.hpp"
#include "common/spawn_logged.hpp"
#include "common/text.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace velmora::desktop::log {
namespace {

// Targets keep input order; when two prefixes have the same length, the later one wins, because
// enabled compares with >=.
struct Filter {
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> targets;  // longest prefix wins
};

std::mutex g_mutex;
Filter g_filter;
bool g_colour = false;
std::map<int, Observer> g_observers;
int g_next_observer = 1;

void report_spawn_failure_to_log(std::string_view name, std::string_view what) {
  if (what.empty())
    error(kLib, "Task {} failed", name);
  else
    error(kLib, "Task {} failed: {}", name, what);
}
// Coroutines the shell spawns report the failures that end them here.
[[maybe_unused]] const bool g_spawn_reports_logged =
    (set_spawn_failure_reporter(&report_spawn_failure_to_log), true);

// Case-insensitive, so "WARN" parses too; on failure out is left untouched.
bool parse_level(std::string_view s, Level& out) {
  const std::string l = text::lower(s);
  static const std::map<std::string, Level> kLevels = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off}};
  auto it = kLevels.find(l);
  if (it == kLevels.end()) return false;
  out = it->second;
  return true;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    default:
      return "OFF";
  }
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

}  // namespace

void configure(std::string_view filter, std::string_view style) {
  Filter f;
  std::size_t start = 0;
  // The <= lets a trailing comma yield one more, empty item, which is skipped. Example:
  // "warn,foo=debug,bar" gives default Warn, foo at Debug and bar at Trace, while "foo=loud" is
  // dropped because its level does not parse.
  while (start <= filter.size()) {
    std::size_t comma = filter.find(',', start);
    const std::string item = text::trim(filter.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) {
      Level lvl;
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (parse_level(item, lvl))
          f.default_level = lvl;
        else
          f.targets.push_back({item, Level::Trace});  // a bare target enables it fully
      } else if (parse_level(text::trim(item.substr(eq + 1)), lvl)) {
        f.targets.push_back({text::trim(item.substr(0, eq)), lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The filter is built without the lock and only swapped in under it, so enabled sees either the
  // old filter or the new one whole.
  std::lock_guard lock(g_mutex);
  g_filter = std::move(f);
  if (style == "always")
    g_colour = true;
  else if (style == "never")
    g_colour = false;
  else
    g_colour = isatty(STDERR_FILENO) == 1;
}

void init_from_env() {
  const char* filter = std::getenv("VELMORA_LOG");
  const char* style = std::getenv("VELMORA_LOG_STYLE");
  configure(filter ? filter : "info", style ? style : "auto");
}

bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(g_mutex);
  Level threshold = g_filter.default_level;
  std::size_t best = 0;
  for (auto& [prefix, lvl] : g_filter.targets) {
    // A prefix matches the whole target or a leading part ending at "::". So "velmora_desktop_lib"
    // matches "velmora_desktop_lib::backend" but not "velmora_desktop_libx".
    bool match = target == prefix ||
                 (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix &&
                  target.substr(prefix.size(), 2) == "::");
    if (match && prefix.size() >= best) {
      best = prefix.size();
      threshold = lvl;
    }
  }
  // Off as threshold silences the target. Otherwise levels compare in enum order, Trace lowest and
  // Error highest.
  return threshold != Level::Off && level >= threshold;
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string body;
  for (char c : message) {
    body.push_back(c);
    // Continuation lines get four spaces so a multi-line message stays visibly one record.
    if (c == '\n') body += "    ";
  }
  return fmt::format("[{} {:<5} {}] {}\n", when, level_name(level), target, body);
}

void write(Level level, std::string_view target, std::string_view message) {
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string line = format_record(level, target, message, now);
  std::vector<Observer> observers;
  {
    std::lock_guard lock(g_mutex);
    if (g_colour) {
      // The padded level field is exactly five characters ("INFO "), so at + 5 skips it and the
      // escape codes wrap the same padded text.
      std::size_t at = line.find(level_name(level));
      line = line.substr(0, at) + level_colour(level) + fmt::format("{:<5}", level_name(level)) +
             "\x1b[0m" + line.substr(at + 5);
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Observers are copied under the lock and called after it is released. An observer may then
    // log or remove itself without deadlocking on this non-recursive mutex.
    for (auto& [id, o] : g_observers) observers.push_back(o);
  }
  for (auto& o : observers) o(level, target, message);
}

int add_observer(Observer observer) {
  std::lock_guard lock(g_mutex);
  g_observers[g_next_observer] = std::move(observer);
  return g_next_observer++;
}

void remove_observer(int id) {
  std::lock_guard lock(g_mutex);
  g_observers.erase(id);
}

}  // namespace velmora::desktop::log
