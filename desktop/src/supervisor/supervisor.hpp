// The backend supervisor: port choice, folders, spawn, output capture into backend.log,
// readiness polling, watchdog, exit monitor, crash restart with back-off, stop sequence.
// Its work runs on an io_context of its own thread; events reach the window through the
// EventSink, which hands them to the main loop.
#pragma once
#include "lib/core/app_paths.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::desktop {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Both may be called from any thread.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  virtual void show_main_window() = 0;
};

struct SupervisorTimings {
  using ms = std::chrono::milliseconds;
  ms probe_timeout{2000};
  // Pauses after failed probes start short and double up to `probe_pause`, so a backend
  // that is ready within milliseconds is seen within milliseconds.
  ms probe_first_pause{2};
  ms probe_pause{500};
  int probe_attempts = 60;
  ms watchdog_interval{10000};
  ms watchdog_timeout{5000};
  int watchdog_failures = 3;
  ms crash_window{60000};
  ms backoff_base{1000};
  ms backoff_cap{4000};
  int give_up_count = 4;
  ms shutdown_request_timeout{2000};
  ms shutdown_wait{12000};
};

struct SupervisorConfig {
  std::string app_id;
  std::string app_version;
  Env env = process_env();
  std::optional<std::filesystem::path> resource_dir;  // none: the folder of the program file
  std::filesystem::path build_default_backend;
  SupervisorTimings timings;
  std::uint16_t port_low = 15000;
  std::uint16_t port_high = 24999;
};

struct StartResult {
  bool ok = false;
  std::string text;  // the base address, or the error text
};

struct SupervisorSnapshot {
  bool has_child = false;
  int pid = -1;
  std::uint16_t port = 0;
  std::uint32_t crash_count = 0;
  bool shutting_down = false;
  bool restarting = false;
  std::uint64_t generation = 0;
};

// Crash bookkeeping, on the monotonic clock: the new count of a crash at `now`.
std::uint32_t count_crash(std::optional<std::chrono::milliseconds>& last_crash,
                          std::uint32_t& crash_count, std::chrono::milliseconds now,
                          std::chrono::milliseconds window);
std::chrono::milliseconds restart_delay(std::uint32_t count, std::chrono::milliseconds base,
                                        std::chrono::milliseconds cap);

class Supervisor {
 public:
  Supervisor(SupervisorConfig config, std::shared_ptr<EventSink> sink);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The start task of set-up: starts the backend, reports the outcome, shows the window.
  void start_backend_task();
  // Answers "http://127.0.0.1:<port>" once the state lock is free (on the supervisor thread).
  void get_backend_url(std::function<void(std::string)> done);
  // Runs the stop sequence to completion; blocks the calling thread meanwhile.
  void stop_backend_blocking();

  // Direct use (tests, tools): one start, awaited by the calling thread.
  StartResult start_backend_blocking();
  SupervisorSnapshot snapshot();
  // The log folder the supervisor writes desktop.log and backend.log into.
  PathResult log_dir() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::desktop
