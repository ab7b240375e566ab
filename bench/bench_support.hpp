#pragma once
// What the benchmark programs share: a quiet backend that reaches the scripted model service
// through the OpenRouter settings, and a figure of a process's /proc status.
#include "fixtures/backend_process.hpp"
#include "fixtures/model_service.hpp"
#include "fixtures/processes.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace velmora::bench {

inline fixtures::BackendOptions scripted_backend(const fixtures::ModelService& svc) {
  fixtures::BackendOptions o;
  o.env["VELMORA_OPENROUTER_API_KEY"] = "sk-or-bench-0000";
  o.env["VELMORA_OPENROUTER_BASE_URL"] = svc.url("/api/v1");
  o.env["VELMORA_LOG_LEVEL"] = "warning";
  return o;
}

// A "VmRSS:" or "VmHWM:" line of /proc/<pid>/status in KiB; -1 when it is not there.
inline long long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  return -1;
}

// The summed "VmRSS:" of the outbound HTTP helpers that `pid` runs, in KiB (0 when none runs).
inline long long helpers_rss_kib(pid_t pid) {
  long long sum = 0;
  for (pid_t helper : fixtures::outbound_helpers(pid))
    if (long long kib = status_kib(helper, "VmRSS:"); kib > 0) sum += kib;
  return sum;
}

}  // namespace velmora::bench
