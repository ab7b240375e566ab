// One named logger per module; warnings and errors go to standard error.
#pragma once
#include <spdlog/spdlog.h>
#include <memory>
#include <string>

namespace velmora::log {
// Returns (creating on first use) the logger of a module, e.g. get("storage").
std::shared_ptr<spdlog::logger> get(const std::string& module);
}  // namespace velmora::log
