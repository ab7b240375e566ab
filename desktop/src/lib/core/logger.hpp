// The shell's levelled logger: one line per record on standard error,
// "[<UTC time>Z <LEVEL> <target>] message", filtered by VELMORA_LOG ("info" when unset;
// a bare level or "target=level" pairs), coloured per VELMORA_LOG_STYLE (always|never|auto).
#pragma once
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace velmora::desktop::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

inline constexpr std::string_view kLib = "velmora_desktop_lib";
inline constexpr std::string_view kBackend = "velmora_desktop_lib::backend";

void init_from_env();
void configure(std::string_view filter, std::string_view style);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
// Formats one record as it goes to standard error (without colour).
std::string format_record(Level level, std::string_view target, std::string_view message,
                          long long unix_seconds);

// Receives every record that passes the filter (tests watch the supervisor through it).
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_observer(Observer observer);
void remove_observer(int id);

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target))
    write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target))
    write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target))
    write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target))
    write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace velmora::desktop::log
