// Automations: list, create (by hand or from a template), change, delete, run now and the run
// history (/api/automations...). The store operations each run in one transaction.
#include "api/automation_templates.hpp"
#include "api/ordered_answer.hpp"
#include "api/remote_caller.hpp"
#include "core/http/query.hpp"
#include "api/router.hpp"
#include "core/log/log.hpp"
#include "infra/storage/database.hpp"
#include "core/async/background_task.hpp"
#include "engine/scheduler/automation_store.hpp"
#include "engine/scheduler/schedule.hpp"
#include "engine/scheduler/task_scheduler.hpp"

namespace velmora::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// This is the message of the 503 answered when the create, change or run routes have no scheduler.
constexpr const char* kNoScheduler = "Task scheduler not available";

// Writes that need the scheduler are refused (and nothing is written) without one.
void require_scheduler(const std::shared_ptr<TaskScheduler>& scheduler) {
  if (!scheduler) throw http::HttpError(503, kNoScheduler);
}

// The schedule object of a body, checked, without its null members.
json read_schedule(const json& body) {
  // Error locations are paths into the request, such as body, schedule_config, type, built by
  // appending to this base.
  const std::vector<std::string> loc = {"body", "schedule_config"};
  auto it = body.find("schedule_config");
  // A missing or null schedule_config is rejected here, so creating an automation always needs a
  // schedule; the PATCH route does not call this for null.
  if (it == body.end() || it->is_null()) http::throw_validation({{loc, "Field required", "missing"}});
  if (!it->is_object())
    http::throw_validation({{loc, "Input should be a valid dictionary or object", "model_type"}});
  const json& in = *it;
  auto at = [&](const char* field) {
    auto l = loc;
    l.push_back(field);
    return l;
  };
  auto type = in.find("type");
  if (type == in.end() || type->is_null()) http::throw_validation({{at("type"), "Field required", "missing"}});
  // Only the strings cron and interval pass; any other value, or a non-string, fails as a
  // literal_error.
  if (!type->is_string() || (*type != "cron" && *type != "interval"))
    http::throw_validation({{at("type"), "Input should be 'cron' or 'interval'", "literal_error"}});
  // The output is rebuilt from known members only, so unknown keys in the input are dropped and
  // null members are left out.
  json out = {{"type", *type}};
  if (auto c = in.find("cron"); c != in.end() && !c->is_null()) {
    if (!c->is_string()) http::throw_validation({{at("cron"), "Input should be a valid string", "string_type"}});
    out["cron"] = *c;
  }
  for (const char* field : {"hours", "minutes"}) {
    auto v = in.find(field);
    if (v == in.end() || v->is_null()) continue;
    // is_number_integer rejects strings and floats, including 2.0 written with a decimal point.
    if (!v->is_number_integer())
      http::throw_validation({{at(field), "Input should be a valid integer", "int_type"}});
    out[field] = *v;
  }
  // After the type checks, scheduler::schedule_problem judges the assembled schedule, and any
  // message it returns is reported as a value_error against schedule_config itself.
  if (auto problem = scheduler::schedule_problem(out))
    http::throw_validation({{loc, *problem, "value_error"}});
  return out;
}

// A string timestamp is normalised with storage::to_iso; a value that is not a string answers
// null.
json iso_or_null(const json& v) { return v.is_string() ? json(storage::to_iso(v.get<std::string>())) : json(); }

// A stored schedule in the order of its fields; members it does not know follow.
ordered_json schedule_json(const json& stored) {
  // The known members come first in a fixed order, then the rest in the sorted key order of
  // nlohmann::json; a stored value that is not an object answers {}.
  ordered_json out = ordered_json::object();
  if (!stored.is_object()) return out;
  for (const char* field : {"type", "cron", "hours", "minutes"})
    if (auto it = stored.find(field); it != stored.end()) out[field] = *it;
  for (const auto& [k, v] : stored.items())
    if (!out.contains(k)) out[k] = v;
  return out;
}

ordered_json automation_json(const json& row) {
  // ordered_json fixes the key order of the answer, and the four timestamps are normalised to ISO
  // strings or null.
  return ordered_json{{"id", row["id"]},
                      {"name", row["name"]},
                      {"description", row["description"]},
                      {"prompt", row["prompt"]},
                      {"schedule_config", schedule_json(row["schedule_config"])},
                      {"agent", row["agent"]},
                      {"model", row["model"]},
                      {"workspace", row["workspace"]},
                      {"enabled", row["enabled"]},
                      {"template_id", row["template_id"]},
                      {"last_run_at", iso_or_null(row["last_run_at"])},
                      {"last_run_status", row["last_run_status"]},
                      {"last_session_id", row["last_session_id"]},
                      {"next_run_at", iso_or_null(row["next_run_at"])},
                      {"run_count", row["run_count"]},
                      {"timeout_seconds", row["timeout_seconds"]},
                      {"time_created", iso_or_null(row["time_created"])},
                      {"time_updated", iso_or_null(row["time_updated"])}};
}

ordered_json run_json(const json& row) {
  // One entry of the run history is built the same way: started_at, finished_at and time_created
  // become ISO strings or null.
  return ordered_json{{"id", row["id"]},
                      {"task_id", row["task_id"]},
                      {"session_id", row["session_id"]},
                      {"status", row["status"]},
                      {"error_message", row["error_message"]},
                      {"started_at", iso_or_null(row["started_at"])},
                      {"finished_at", iso_or_null(row["finished_at"])},
                      {"triggered_by", row["triggered_by"]},
                      {"time_created", iso_or_null(row["time_created"])}};
}

std::string language_of(const http::Request& req) {
  // A missing header becomes a null pointer, which template_language answers with zh.
  auto header = req.header("Accept-Language");
  return template_language(header ? &*header : nullptr);
}

// Writes a new automation and its next run time, and answers it as stored.
asio::awaitable<http::Response> create_and_answer(std::shared_ptr<storage::Database> db,
                                                  std::shared_ptr<TaskScheduler> scheduler, json row) {
  require_scheduler(scheduler);
  // The answer is built from the row the store returns, not from the request.
  json stored = co_await scheduler::create_automation(*db, *scheduler, std::move(row));
  co_return ordered_answer(automation_json(stored));
}

asio::awaitable<void> run_now_task(std::shared_ptr<TaskScheduler> scheduler, std::string task_id, bool remote) {
  // The route has already answered started without waiting, so a failed manual run is only logged
  // under api.automations.
  try {
    // Both the call and the await sit inside the try, so an exception from either one is caught.
    auto work = scheduler->run_now(task_id, remote);
    co_await std::move(work);
  } catch (const std::exception& e) {
    log::get("api.automations")->error("Manual run of task {} failed: {}", task_id, e.what());
  }
}

// [[noreturn]] lets callers use this after a null check without a return after it.
[[noreturn]] void automation_not_found() { throw http::HttpError(404, "Automation not found"); }

}  // namespace

void register_automations_routes(http::Router& r, std::shared_ptr<storage::Database> db,
                                 std::shared_ptr<TaskScheduler> scheduler, asio::any_io_executor executor,
                                 std::shared_ptr<Settings> settings) {
  r.get("/api/automations/templates", [](http::Request& req) -> asio::awaitable<http::Response> {
    std::string language = language_of(req);
    ordered_json out = ordered_json::array();
    for (const auto& t : automation_templates()) out.push_back(template_json(t, language));
    co_return ordered_answer(out);
  });

  r.post("/api/automations/from-template", [db, scheduler, settings](http::Request& req) -> asio::awaitable<http::Response> {
    // template_id is a required query parameter, not a body field.
    std::string id = http::query_required(req, "template_id");
    const AutomationTemplate* t = find_automation_template(id);
    if (!t) throw http::HttpError(404, "Template '" + id + "' not found");
    // The template is rendered as the template list shows it and its fields are copied, so the
    // name, description and prompt are stored in the caller's language.
    json text = json(template_json(*t, language_of(req)));
    json row = {{"name", text["name"]},
                {"description", text["description"]},
                {"prompt", text["prompt"]},
                {"schedule_config", text["schedule_config"]},
                {"template_id", t->id},
                {"remote", started_remotely(req, settings.get())}};
    co_return co_await create_and_answer(db, scheduler, std::move(row));
  });

  r.get("/api/automations", [db](http::Request&) -> asio::awaitable<http::Response> {
    auto rows = co_await scheduler::list_automations(*db);
    ordered_json out = ordered_json::array();
    for (const auto& row : rows) out.push_back(automation_json(row));
    co_return ordered_answer(out);
  });

  r.post("/api/automations", [db, scheduler, settings](http::Request& req) -> asio::awaitable<http::Response> {
    json body = http::object_body(req);
    // Name and prompt are required strings, schedule_config goes through read_schedule, and the
    // defaults are an empty description, agent build and a 1800-second timeout.
    json row = {{"name", http::require_string(body, "name")},
                {"description", http::optional_string(body, "description").value_or("")},
                {"prompt", http::require_string(body, "prompt")},
                {"schedule_config", read_schedule(body)},
                {"agent", http::optional_string(body, "agent").value_or("build")},
                {"timeout_seconds", http::optional_int(body, "timeout_seconds").value_or(1800)},
                {"remote", started_remotely(req, settings.get())}};
    // model and template_id enter the row only when optional_string yields a value.
    for (const char* field : {"model", "template_id"})
      if (auto v = http::optional_string(body, field)) row[field] = *v;
    // workspace passes through checked_path and is stored only when that yields a value.
    if (auto v = http::checked_path(http::optional_string(body, "workspace"))) row["workspace"] = *v;
    co_return co_await create_and_answer(db, scheduler, std::move(row));
  });

  r.get("/api/automations/{task_id}", [db](http::Request& req) -> asio::awaitable<http::Response> {
    std::string id = req.param("task_id");
    auto row = co_await scheduler::find_automation(*db, id);
    if (!row) automation_not_found();
    co_return ordered_answer(automation_json(*row));
  });

  r.patch("/api/automations/{task_id}", [db, scheduler, settings](http::Request& req) -> asio::awaitable<http::Response> {
    std::string id = req.param("task_id");
    json body = http::object_body(req);
    // Fields that may not be null keep their value when the body sends null.
    json changes = json::object();
    for (const char* field : {"name", "description", "prompt", "agent"})
      if (auto v = http::optional_string(body, field)) changes[field] = *v;
    // An absent or null schedule_config leaves the schedule unchanged; only a non-null value is
    // validated and replaced.
    if (body.contains("schedule_config") && !body["schedule_config"].is_null())
      changes["schedule_config"] = read_schedule(body);
    if (auto v = http::optional_bool(body, "enabled")) changes["enabled"] = *v;
    if (auto v = http::optional_int(body, "timeout_seconds")) changes["timeout_seconds"] = *v;
    // These two are cleared by null.
    for (const char* field : {"model", "workspace"})
      if (body.contains(field)) {
        // Once the key is present, a string sets the field, and anything optional_string yields no
        // value for stores null, which clears it.
        auto v = http::optional_string(body, field);
        // Only workspace is run through checked_path here; the value stored is v as sent.
        if (std::string_view(field) == "workspace") http::checked_path(v);
        changes[field] = v ? json(*v) : json();
      }
    // Whoever changed it last decides whose approval its scheduled runs follow.
    changes["remote"] = started_remotely(req, settings.get());
    // The scheduler is checked after the body has been read, so body validation errors are
    // reported ahead of a 503.
    require_scheduler(scheduler);
    // update_automation yields nothing for an unknown id, and that becomes a 404.
    auto stored = co_await scheduler::update_automation(*db, *scheduler, id, std::move(changes));
    if (!stored) automation_not_found();
    co_return ordered_answer(automation_json(*stored));
  });

  r.del("/api/automations/{task_id}", [db](http::Request& req) -> asio::awaitable<http::Response> {
    std::string id = req.param("task_id");
    // The result of delete_automation is not inspected, so the reply is the same whether or not
    // the id existed.
    co_await scheduler::delete_automation(*db, id);
    co_return http::Response::json_body({{"success", true}});
  });

  r.post("/api/automations/{task_id}/run", [db, scheduler, executor, settings](http::Request& req) -> asio::awaitable<http::Response> {
    std::string id = req.param("task_id");
    // The lookup and the scheduler check come before anything is written, so an unknown id or a
    // missing scheduler changes nothing.
    auto found = co_await scheduler::find_automation(*db, id);
    if (!found) automation_not_found();
    require_scheduler(scheduler);
    // The automation is marked running in the store before the task is spawned, so a read made
    // right after this reply already sees that mark.
    co_await scheduler::mark_automation_running(*db, id);
    // The task name uses at most the first 12 characters of the id; substr also accepts shorter
    // ids.
    BackgroundTask::spawn(executor, "automation-run-" + id.substr(0, 12),
                          run_now_task(scheduler, id, started_remotely(req, settings.get())));
    co_return http::Response::json_body({{"status", "started"}});
  });

  r.get("/api/automations/{task_id}/runs", [db](http::Request& req) -> asio::awaitable<http::Response> {
    std::string id = req.param("task_id");
    // limit defaults to 20 and offset to 0.
    long long limit = http::query_int(req, "limit", 20, 0);
    long long offset = http::query_int(req, "offset", 0, 0);
    auto rows = co_await scheduler::list_automation_runs(*db, id, limit, offset);
    ordered_json out = ordered_json::array();
    for (const auto& row : rows) out.push_back(run_json(row));
    co_return ordered_answer(out);
  });
}

}  // namespace velmora::api
