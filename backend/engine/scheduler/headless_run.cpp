#include "engine/scheduler/headless_run.hpp"

#include "core/log/log.hpp"
#include "domain/provider/registry.hpp"
#include "engine/conversation/store.hpp"
#include "infra/storage/database.hpp"
#include "infra/storage/repository.hpp"
#include "core/async/background_task.hpp"
#include "engine/streaming/generation_job.hpp"
#include "engine/streaming/stream_manager.hpp"
#include "core/ulid/ulid.hpp"

#include <boost/asio/this_coro.hpp>
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <ctime>

namespace velmora::scheduler {
namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> headless_run_log() { return log::get("scheduler"); }

constexpr const char* kSubscriptionProvider = "openai-subscription";
// How long a cancelled generation may take to wind down after its time limit.
constexpr auto kCancelGrace = std::chrono::seconds(30);

struct Automation {
  std::string name;
  std::string prompt;
  std::string agent;
  std::optional<std::string> model;
  std::optional<std::string> workspace;
  int timeout_seconds = kDefaultTimeoutSeconds;
  bool enabled = true;
  bool remote = false;  // created or last changed by a phone
};

std::optional<std::string> optional_text(const json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

struct Outcome {
  std::optional<std::string> error;
};

asio::awaitable<void> generate(std::shared_ptr<GenerationJob> job, generation::PromptRequest request,
                               generation::GenerationServices services, std::shared_ptr<Outcome> outcome) {
  try {
    co_await generation::run_generation(job, std::move(request), std::move(services));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    outcome->error = e.what();
  } catch (const std::exception& e) {
    outcome->error = e.what();
  }
}

// The generation's own failure report, when its stream ended with one.
std::optional<std::string> final_agent_error(const GenerationJob& job) {
  const auto& buffer = job.buffer();
  for (auto it = buffer.rbegin(); it != buffer.rend(); ++it) {
    if (!it->event) return std::nullopt;  // text deltas
    const auto& ev = it->event->event;
    if (ev.event == "heartbeat") continue;
    if (ev.event != "agent-error") return std::nullopt;
    auto msg = ev.data.find("error_message");
    if (msg != ev.data.end() && msg->is_string()) return msg->get<std::string>();
    return std::string("Generation failed");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> default_automation_model(const std::vector<ModelInfo>& models) {
  if (models.empty()) return std::nullopt;
  for (const auto& m : models)
    if (m.provider_id == kSubscriptionProvider) return m.id;
  for (const auto& m : models)
    if (m.pricing.prompt > 0 || m.pricing.completion > 0) return m.id;
  return models.front().id;
}

std::string run_title(const std::string& name, TimePoint started) {
  std::time_t t = std::chrono::system_clock::to_time_t(started);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return "[Scheduled] " + name + " \u2014 " + stamp;
}

asio::awaitable<std::optional<std::string>> execute_scheduled_task(std::string task_id,
                                                                   generation::GenerationServices services,
                                                                   std::string trigger, Clock clock,
                                                                   RunOrigin origin) {
  if (!clock) clock = system_clock();
  auto db = services.db;

  // 1. The automation.
  // Closures of co_await expressions capture by reference only (GCC 12 destroys owning
  // captures of such temporaries twice).
  auto row = co_await db->transaction(
      [&](SQLite::Database& c) { return storage::get_by_id(c, "scheduled_task", task_id); });
  if (!row) {
    headless_run_log()->warn("Scheduled task {} not found", task_id);
    co_return std::nullopt;
  }
  Automation a;
  a.name = row->value("name", "");
  a.prompt = row->value("prompt", "");
  a.agent = optional_text(*row, "agent").value_or("build");
  a.model = optional_text(*row, "model");
  a.workspace = optional_text(*row, "workspace");
  a.enabled = row->value("enabled", true);
  a.remote = row->value("remote", false);
  if (auto it = row->find("timeout_seconds"); it != row->end() && it->is_number_integer()) {
    long long v = it->get<long long>();
    // A limit of 0 (or one that cannot be meant, below 0) is the default.
    a.timeout_seconds = v > 0 && v <= 7LL * 24 * 3600 ? static_cast<int>(v)
                        : v > 0                        ? 7 * 24 * 3600
                                                       : kDefaultTimeoutSeconds;
  }
  if (!a.enabled && trigger != "manual") {
    headless_run_log()->debug("Scheduled task {} is disabled, skipping", task_id);
    co_return std::nullopt;
  }

  // 2. The model: its own, else the default for automations, else the engine's choice.
  std::optional<std::string> model = a.model;
  if (!model && services.provider_registry)
    model = default_automation_model(services.provider_registry->all_models());

  // 3. Ids and the start time.
  std::string session_id = generate_ulid(), run_id = generate_ulid();
  TimePoint started = clock();

  // 4. The run record; an automation deleted since step 1 runs no more.
  const std::string started_at = to_stored(started);
  bool recorded = co_await db->transaction([&](SQLite::Database& c) {
    if (!storage::get_by_id(c, "scheduled_task", task_id)) return false;
    storage::create(c, "task_run",
                    {{"id", run_id},
                     {"task_id", task_id},
                     {"session_id", session_id},
                     {"status", "running"},
                     {"started_at", started_at},
                     {"triggered_by", trigger}});
    storage::update_by_id(c, "scheduled_task", task_id,
                          {{"last_run_status", "running"}, {"last_session_id", session_id}});
    return true;
  });
  if (!recorded) {
    headless_run_log()->warn("Scheduled task {} not found", task_id);
    co_return std::nullopt;
  }

  // 5. The job. Unattended, a private one: not interactive, not known to the stream manager,
  // watched by nobody. A phone's run-now is its task like a prompt, which it follows and
  // answers; a scheduled run of a phone's automation has nobody to answer.
  std::string stream_id = generate_ulid();
  const bool listed = origin.by_phone && origin.streams;
  auto job = listed ? origin.streams->create_job(stream_id, session_id)
                    : std::make_shared<GenerationJob>(stream_id, session_id);
  job->remote = origin.by_phone || (trigger == "schedule" && a.remote);
  job->interactive = listed;

  // 6. The request.
  generation::PromptRequest request;
  request.session_id = session_id;
  request.text = a.prompt;
  request.model = model;
  request.agent = a.agent;
  request.workspace = a.workspace;

  // 7. The generation, within the time limit.
  auto outcome = std::make_shared<Outcome>();
  auto ex = co_await asio::this_coro::executor;
  auto task = BackgroundTask::spawn(ex, "gen-" + stream_id, generate(job, std::move(request), services, outcome));
  job->task = task;
  std::string status = "success";
  std::optional<std::string> error_message;
  bool finished = co_await task->wait(std::chrono::seconds(a.timeout_seconds));
  if (!finished) {
    job->abort();
    task->cancel();
    co_await task->wait(kCancelGrace);
    status = "timeout";
    error_message = "Execution exceeded " + std::to_string(a.timeout_seconds) + "s timeout";
    headless_run_log()->warn("Scheduled task {} ({}) timed out after {}s", task_id, a.name, a.timeout_seconds);
  } else if (outcome->error || (error_message = final_agent_error(*job))) {
    status = "error";
    if (outcome->error) error_message = outcome->error;
    headless_run_log()->error("Scheduled task {} ({}) failed: {}", task_id, a.name, *error_message);
  }

  // 8. The outcome, on the run and on the automation (when it still exists).
  std::string finished_at = to_stored(clock());
  co_await db->transaction([&](SQLite::Database& c) {
    storage::update_by_id(c, "task_run", run_id,
                          {{"status", status},
                           {"error_message", error_message ? json(*error_message) : json()},
                           {"finished_at", finished_at}});
    SQLite::Statement u(c,
                        "UPDATE scheduled_task SET last_run_at = ?, last_run_status = ?, "
                        "run_count = run_count + 1, time_updated = ? WHERE id = ?");
    u.bind(1, finished_at);
    u.bind(2, status);
    u.bind(3, storage::now_utc());
    u.bind(4, task_id);
    u.exec();
  });

  // 9. The title, over whatever the engine chose, so the run is found in the list.
  try {
    std::string title = run_title(a.name, started);
    co_await db->transaction([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT 1 FROM session WHERE id = ?");
      q.bind(1, session_id);
      if (q.executeStep()) conversation::update_session_title(c, session_id, title);
    });
  } catch (const std::exception& e) {
    headless_run_log()->debug("Could not set session title for scheduled task: {}", e.what());
  }

  headless_run_log()->info("Scheduled task {} ({}) finished: {} [triggered_by={}]", task_id, a.name, status, trigger);
  co_return session_id;
}

}  // namespace velmora::scheduler
