#include "core/log/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <mutex>

namespace velmora::log {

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
