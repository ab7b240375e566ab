#include "core/log/log.hpp"

#include "common/spawn_logged.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <mutex>

namespace velmora::log {
namespace {

void report_spawn_failure_to_log(std::string_view name, std::string_view what) {
  if (what.empty())
    get("task")->error("Task {} failed", name);
  else
    get("task")->error("Task {} failed: {}", name, what);
}
// Coroutines spawned anywhere in the backend report the failures that end them here.
[[maybe_unused]] const bool kSpawnReportsLogged =
    (set_spawn_failure_reporter(&report_spawn_failure_to_log), true);

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& module) {
  static std::mutex mu;
  // Everything goes to standard error: the desktop shell copies it into backend.log.
  static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(module)) return existing;
  auto logger = std::make_shared<spdlog::logger>(module, sink);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-7l%$ [%n] %v");
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace velmora::log
