// One unattended run of an automation: its prompt starts a new conversation that the agent
// engine works on without a user, recorded in task_run and on the automation.
#pragma once
#include "domain/provider/provider.hpp"
#include "engine/generation/turn.hpp"
#include "engine/scheduler/schedule.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
class StreamManager;
}

namespace velmora::scheduler {

inline constexpr int kDefaultTimeoutSeconds = 1800;

// The model an automation without one runs with: the first subscription model, else the
// first paid model, else the first model; none without models.
std::optional<std::string> default_automation_model(const std::vector<ModelInfo>& models);

// "[Scheduled] {name} — MM/DD HH:MM" with the start time in UTC.
std::string run_title(const std::string& name, TimePoint started);

// Who a run answers to. Unattended, it grants what asks for consent (and logs it); a run a
// phone started by hand is listed in `streams` so that the phone can follow and answer it; a
// scheduled run of an automation a phone created or last changed follows the remote approval
// mode with nobody to answer.
struct RunOrigin {
  bool by_phone = false;
  std::shared_ptr<StreamManager> streams;
};

// Runs the automation with the trigger "schedule" or "manual"; the run's session id, or none
// when nothing was run (unknown automation, or a disabled one on schedule). Failures of the
// generation are recorded on the run; failures of the run's own database work escape.
boost::asio::awaitable<std::optional<std::string>> execute_scheduled_task(
    std::string task_id, generation::GenerationServices services, std::string trigger = "schedule",
    Clock clock = system_clock(), RunOrigin origin = {});

}  // namespace velmora::scheduler
