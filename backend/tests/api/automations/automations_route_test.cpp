// Automations end to end: the real backend with the scripted model service as its OpenRouter;
// automations made and changed over HTTP, run by hand and by the scheduler after a restart, and
// what the runs stored read back from the API and the SQLite file.
#include "fixtures/eventually.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/chat_road.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/model_service.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;
using fixtures::ChatScript;
using fixtures::ModelService;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace fixtures::chat_road;

namespace {

// Environment for the backend under test: the OpenRouter base URL points at the scripted model
// service, and TZ=UTC makes every stored time and every cron time read in UTC, so a daily "0 8 * *
// *" schedule shows as T08:00 in next_run_at.
std::map<std::string, std::string> backend_env(ModelService& svc) {
  return {{"VELMORA_OPENROUTER_API_KEY", "sk-or-test-key-0000"},
          {"VELMORA_OPENROUTER_BASE_URL", svc.url("/api/v1")},
          {"TZ", "UTC"}};
}

// One scripted model service and one backend serve the whole suite. They are built once in
// SetUpTestSuite and torn down in reverse order, the backend before the service it was pointed at.
// Because the backend outlives single tests, SetUp has to wipe what earlier tests left behind.
class Automations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new ModelService();
    // The model listing is in place before the backend starts, so it is there for the backend's
    // first request to the service.
    svc_->set_models(listing());
    chat_ = new Chat(*svc_, backend_env(*svc_));
  }
  static void TearDownTestSuite() {
    delete chat_;
    delete svc_;
  }
  void SetUp() override {
    // The service is reset between tests and the listing is put back after the reset. Then every
    // automation still stored is deleted, so tests that count the list or expect it empty start
    // from nothing.
    svc_->reset();
    svc_->set_models(listing());
    for (const auto& a : list()) client().del("/api/automations/" + a["id"].get<std::string>());
  }

  // Each call hands out a client of the shared backend by value.
  static fixtures::HttpClient client() { return chat_->client(); }
  static json list() { return client().get("/api/automations").json(); }
  // Creation is checked with EXPECT rather than ASSERT, since fatal assertions cannot sit in a
  // function that returns a value; on a failure the caller still gets the parsed body and fails
  // further on.
  static json create(json body) {
    auto r = client().post_json("/api/automations", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // The default schedule runs daily at 08:00; the fixed prompt is the user text that
  // RunNowRecordsTheConversation reads back from the run's conversation.
  static json body(const std::string& name, json schedule = {{"type", "cron"}, {"cron", "0 8 * * *"}}) {
    return {{"name", name}, {"prompt", "Write the briefing"}, {"schedule_config", schedule}, {"model", kModel}};
  }
  // Starts a manual run and waits until its record has a final status.
  static json run_to_end(const std::string& id) {
    // The run route only starts the run and answers {"status":"started"} at once; the outcome is
    // read from the run records.
    auto r = client().post("/api/automations/" + id + "/run");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), json({{"status", "started"}}));
    json run;
    bool ended = fixtures::eventually([&] {
      auto runs = client().get("/api/automations/" + id + "/runs").json();
      // No record yet, or a newest record still "running", means the run has not ended. runs[0] is
      // taken as the newest, the same order the restart test relies on.
      if (runs.empty() || runs[0]["status"] == "running") return false;
      run = runs[0];
      return true;
    });
    // On a timeout the failure is recorded and an empty json is returned, so the caller's checks
    // fail instead of crashing.
    if (!ended) ADD_FAILURE() << "the run did not end";
    return run;
  }

  static ModelService* svc_;
  static Chat* chat_;
};
// The shared pointers stay null until SetUpTestSuite runs.
ModelService* Automations::svc_ = nullptr;
Chat* Automations::chat_ = nullptr;

// The template list is served in the request's language. As the cases show, only a header
// beginning with lowercase "en" gets English names; "EN", "fr" and a missing header all get the
// Chinese ones, while ids and their order stay the same in every language.
TEST_F(Automations, TemplatesInTheRequestLanguage) {
  struct Case {
    std::optional<std::string> header;
    std::string first_name;
  };
  for (const Case& c : {Case{"en-US,en;q=0.9", "Daily Briefing"}, Case{"zh-CN", "每日简报"}, Case{"fr", "每日简报"},
                        Case{std::nullopt, "每日简报"}, Case{"EN", "每日简报"}}) {
    fixtures::Headers h;
    if (c.header) h["Accept-Language"] = *c.header;
    auto r = client().get("/api/automations/templates", h);
    ASSERT_EQ(r.status, 200);
    auto list = r.json();
    std::vector<std::string> ids;
    for (const auto& t : list) ids.push_back(t["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"daily-briefing", "weekly-recap", "inbox-digest", "code-review-digest",
                                             "workspace-cleanup"}));
    // Only the first template's name is compared, which is enough to tell the two languages apart;
    // the header is printed on failure, or "(none)" when it was left out.
    EXPECT_EQ(list[0]["name"], c.first_name) << c.header.value_or("(none)");
  }
  fixtures::Headers en{{"Accept-Language", "en"}};
  // Index 1 is weekly-recap, by the order checked above; the whole English record is compared,
  // schedule included.
  auto weekly = client().get("/api/automations/templates", en).json()[1];
  EXPECT_EQ(weekly, json({{"id", "weekly-recap"},
                          {"name", "Weekly Recap"},
                          {"description", "Summarize the week's work every Friday and plan for next week"},
                          {"prompt",
                           "Generate a weekly work recap:\n1. Key accomplishments this week\n2. Blockers and "
                           "unresolved issues\n3. Next week's plan and priority suggestions\nKeep it concise and "
                           "actionable."},
                          {"schedule_config", {{"type", "cron"}, {"cron", "0 17 * * 5"}}},
                          {"category", "productivity"},
                          {"icon", "CalendarCheck"}}));

  // The template id travels in the query string with an empty body; the "en" header makes the
  // created automation's name English.
  auto made = client().post("/api/automations/from-template?template_id=daily-briefing", "", en);
  ASSERT_EQ(made.status, 200) << made.body;
  auto a = made.json();
  EXPECT_EQ(a["name"], "Daily Briefing");
  EXPECT_EQ(a["template_id"], "daily-briefing");
  EXPECT_EQ(a["agent"], "build");
  EXPECT_EQ(a["enabled"], true);
  EXPECT_EQ(a["timeout_seconds"], 1800);
  EXPECT_EQ(a["model"], nullptr);
  EXPECT_EQ(a["run_count"], 0);
  std::string next = a["next_run_at"];
  // substr(10) drops the 10-character date "YYYY-MM-DD" and leaves the time: the template's
  // schedule fires at 08:00 UTC, and times carry six fractional digits.
  EXPECT_EQ(next.substr(10), "T08:00:00.000000") << next;

  // An unknown template id answers 404 with the id quoted in the detail.
  auto unknown = client().post("/api/automations/from-template?template_id=nope", "", en);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["detail"], "Template 'nope' not found");
}

// Each refused schedule answers 422, and its reason is the msg of the first entry of the detail
// list. Some cases are well formed yet refused: "0 0 30 2 *" and the later "0 0 31 4 *" name days
// that never occur. The interval cap applies to hours and minutes together: 876000 hours is
// already 100 × 365 × 24, and 60000000 minutes adds another 1000000 hours.
TEST_F(Automations, RefusedSchedulesStoreNothing) {
  struct Case {
    json schedule;
    std::string message;
  };
  const Case cases[] = {
      {{{"type", "interval"}, {"hours", 0}, {"minutes", 0}}, "Interval must have at least hours or minutes > 0"},
      {{{"type", "interval"}}, "Interval must have at least hours or minutes > 0"},
      {{{"type", "interval"}, {"hours", -1}, {"minutes", 30}}, "Interval hours and minutes must be non-negative"},
      {{{"type", "cron"}, {"cron", "61 * * * *"}}, "Invalid cron expression: 61 * * * *"},
      {{{"type", "cron"}, {"cron", "0 0 30 2 *"}}, "Invalid cron expression: 0 0 30 2 *"},
      {{{"type", "cron"}, {"cron", "0 8 * *"}}, "Invalid cron expression: 0 8 * *"},
      {{{"type", "cron"}, {"cron", ""}}, "cron expression is required for cron schedule type"},
      {{{"type", "cron"}, {"cron", nullptr}}, "cron expression is required for cron schedule type"},
      {{{"type", "weekly"}}, "Input should be 'cron' or 'interval'"},
      {{{"type", "interval"}, {"hours", "two"}}, "Input should be a valid integer"},
      {{{"type", "cron"}, {"cron", "1/2147483647 * * * *"}}, "Invalid cron expression: 1/2147483647 * * * *"},
      {{{"type", "cron"}, {"cron", "0 */2147483647 * * *"}}, "Invalid cron expression: 0 */2147483647 * * *"},
      {{{"type", "interval"}, {"hours", 1000000000}}, "Interval must not be longer than 100 years"},
      {{{"type", "interval"}, {"minutes", 9223372036854775807LL}}, "Interval must not be longer than 100 years"},
      {{{"type", "interval"}, {"hours", 18446744073709551615ULL}}, "Interval must not be longer than 100 years"},
      {{{"type", "interval"}, {"hours", 876000}, {"minutes", 60000000}}, "Interval must not be longer than 100 years"},
  };
  for (const auto& c : cases) {
    auto r = client().post_json("/api/automations", body("Bad", c.schedule));
    // The schedule is printed with each failure so the failing case can be told apart.
    EXPECT_EQ(r.status, 422) << c.schedule.dump();
    EXPECT_EQ(r.json()["detail"][0]["msg"], c.message) << c.schedule.dump() << " " << r.body;
  }
  // A body without a prompt or model is refused by validation alone, so only the status is
  // checked.
  auto missing = client().post_json("/api/automations", {{"name", "x"}, {"schedule_config", {{"type", "cron"}, {"cron", "* * * * *"}}}});
  EXPECT_EQ(missing.status, 422);
  json nul = body("Nul");
  // The std::string is built with an explicit length of 7 so that the embedded NUL stays in it;
  // built from the bare literal, it would end at "/tmp".
  nul["workspace"] = std::string("/tmp\0/x", 7);
  auto with_nul = client().post_json("/api/automations", nul);
  // A NUL in a path is refused with 400 and its own message, not with the 422 of the schedule
  // checks.
  EXPECT_EQ(with_nul.status, 400);
  EXPECT_EQ(with_nul.json()["detail"], "Invalid path: contains a NUL byte");
  // None of the refused requests left an automation behind.
  EXPECT_EQ(list(), json::array());

  // An existing automation keeps its schedule when a change is refused.
  auto a = create(body("Keep"));
  // April has no 31st, so this cron is refused as an update just as it would be on creation.
  auto refused = client().patch_json("/api/automations/" + a["id"].get<std::string>(),
                                     {{"schedule_config", {{"type", "cron"}, {"cron", "0 0 31 4 *"}}}});
  EXPECT_EQ(refused.status, 422);
  auto refused_nul = client().patch_json("/api/automations/" + a["id"].get<std::string>(),
                                         {{"workspace", std::string("/tmp\0/x", 7)}});
  EXPECT_EQ(refused_nul.status, 400);
  EXPECT_EQ(refused_nul.json()["detail"], "Invalid path: contains a NUL byte");
  // The whole record read back equals the one creation returned, so neither refused change touched
  // any field.
  EXPECT_EQ(client().get("/api/automations/" + a["id"].get<std::string>()).json(), a);
}

TEST_F(Automations, ChangesKeepWhatTheyDoNotName) {
  // A 10000-character name is stored and returned whole.
  std::string long_name(10000, 'n');
  auto a = create(body(long_name, {{"type", "interval"}, {"minutes", 30}, {"hours", nullptr}}));
  std::string id = a["id"];
  EXPECT_EQ(a["name"], long_name);
  // An explicit null for hours is dropped from the stored schedule rather than kept as null.
  EXPECT_EQ(a["schedule_config"], json({{"type", "interval"}, {"minutes", 30}}));
  EXPECT_EQ(a["description"], "");
  EXPECT_TRUE(a["next_run_at"].is_string());

  // Disabling clears next_run_at; the loop below checks that every field the change did not name
  // kept its value.
  auto off = client().patch_json("/api/automations/" + id, {{"enabled", false}}).json();
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["next_run_at"], nullptr);
  for (const char* field : {"name", "prompt", "schedule_config", "agent", "model", "timeout_seconds"})
    EXPECT_EQ(off[field], a[field]) << field;

  // Null for a field that must have a value changes nothing; null model and workspace clear them.
  auto same = client().patch_json("/api/automations/" + id,
                                  {{"name", nullptr}, {"schedule_config", nullptr}, {"enabled", nullptr},
                                   {"workspace", "/tmp/ws"}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json()["name"], long_name);
  EXPECT_EQ(same.json()["workspace"], "/tmp/ws");
  // Enabling again computes a fresh next_run_at, while the null model and null workspace clear
  // both fields.
  auto on = client().patch_json("/api/automations/" + id, {{"enabled", true}, {"model", nullptr}, {"workspace", nullptr}}).json();
  EXPECT_EQ(on["model"], nullptr);
  EXPECT_EQ(on["workspace"], nullptr);
  EXPECT_TRUE(on["next_run_at"].is_string());

  auto second = create(body("Second"));
  auto all = list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], second["id"]);  // newest first

  // For an unknown id, change, read and run answer "Automation not found" or 404. Its run list is
  // an empty array, though, and deleting it still reports success, so deletion can be repeated. A
  // negative run limit is refused with 422.
  EXPECT_EQ(client().patch_json("/api/automations/missing", {{"name", "x"}}).json()["detail"], "Automation not found");
  EXPECT_EQ(client().get("/api/automations/missing").status, 404);
  EXPECT_EQ(client().post("/api/automations/missing/run").json()["detail"], "Automation not found");
  EXPECT_EQ(client().get("/api/automations/missing/runs").json(), json::array());
  EXPECT_EQ(client().del("/api/automations/missing").json(), json({{"success", true}}));
  EXPECT_EQ(client().get("/api/automations/" + id + "/runs?limit=-1").status, 422);
}

TEST_F(Automations, RunNowRecordsTheConversation) {
  // Two text pieces are scripted; the stored assistant text is their join, "Briefing done.".
  svc_->push_chat(ChatScript().model(kModel).text("Briefing ").text("done.").finish("stop").usage(10, 3));
  auto a = create(body("Daily Briefing"));
  std::string id = a["id"];
  auto run = run_to_end(id);
  EXPECT_EQ(run["status"], "success");
  EXPECT_EQ(run["triggered_by"], "manual");
  EXPECT_EQ(run["error_message"], nullptr);
  // The run's task_id is the automation's id, and session_id names the new conversation the run
  // wrote to.
  EXPECT_EQ(run["task_id"], id);
  std::string session = run["session_id"];

  auto msgs = chat_->messages(session);
  EXPECT_EQ(stored_text(msgs, "user"), "Write the briefing");
  EXPECT_EQ(stored_text(msgs, "assistant"), "Briefing done.");
  std::string started = run["started_at"];  // 2026-03-14T08:00:01.123456
  // The title stamp is "MM/DD HH:MM", cut from started_at. For 2026-03-14T08:00:01.123456,
  // characters 5-6 give "03", 8-9 give "14" and 11-15 give "08:00", so the stamp reads "03/14
  // 08:00"; name and stamp are joined by an em dash (U+2014).
  std::string stamp = started.substr(5, 2) + "/" + started.substr(8, 2) + " " + started.substr(11, 5);
  EXPECT_EQ(chat_->title(session), "[Scheduled] Daily Briefing \u2014 " + stamp);

  auto after = client().get("/api/automations/" + id).json();
  EXPECT_EQ(after["last_run_status"], "success");
  EXPECT_EQ(after["last_session_id"], session);
  EXPECT_EQ(after["run_count"], 1);
  // The automation's last_run_at is the run's finish time, not its start.
  EXPECT_EQ(after["last_run_at"], run["finished_at"]);
  EXPECT_EQ(after["next_run_at"], a["next_run_at"]);  // a manual run leaves the schedule alone
  // The run's conversation is an ordinary one.
  EXPECT_EQ(client().get("/api/sessions/" + session).status, 200);
}

// Each case makes its own automation and runs it once; the reason is stored on the run, its status
// is copied to the automation, and the failed run still counts in run_count. The unknown model
// fails before any model request, so no script is queued for it; the slow one pauses 60 s against
// a 1 s timeout.
TEST_F(Automations, FailuresAreRecordedOnTheRun) {
  struct Case {
    std::string name;
    json extra;
    std::optional<ChatScript> script;
    std::string status;
    std::string error;
  };
  const Case cases[] = {
      {"Unknown model", {{"model", "nope/missing"}}, std::nullopt, "error", "Model not found: nope/missing"},
      {"Slow", {{"timeout_seconds", 1}}, ChatScript().model(kModel).pause(60s).text("late"), "timeout",
       "Execution exceeded 1s timeout"},
  };
  for (const auto& c : cases) {
    if (c.script) svc_->push_chat(*c.script);
    json b = body(c.name);
    // update() merges the case's fields over the default body, replacing the model or adding
    // timeout_seconds.
    b.update(c.extra);
    std::string id = create(b)["id"];
    auto run = run_to_end(id);
    EXPECT_EQ(run["status"], c.status) << c.name;
    EXPECT_EQ(run["error_message"], c.error) << c.name;
    auto after = client().get("/api/automations/" + id).json();
    EXPECT_EQ(after["last_run_status"], c.status) << c.name;
    EXPECT_EQ(after["run_count"], 1) << c.name;
  }
}

// Nobody is there to ask: a tool that asks is granted, and the log names it with its arguments.
TEST_F(Automations, UnattendedRunGrantsAndLogsAsks) {
  fixtures::TempDir tmp;
  // The first script asks for a write into the temporary directory and the second answers once the
  // tool result is back; the automation's workspace is that directory.
  fs::path target = tmp.path() / "report.md";
  svc_->push_chat(tool_step("c1", "write", {{"file_path", target.string()}, {"content", "# Report\n"}}).model(kModel));
  svc_->push_chat(ChatScript().model(kModel).text("Wrote the report.").finish("stop"));
  json b = body("Report");
  b["workspace"] = tmp.path().string();
  auto run = run_to_end(create(b)["id"]);
  EXPECT_EQ(run["status"], "success");
  EXPECT_TRUE(fs::exists(target));
  // The log shows the arguments as JSON, so the content's newline appears escaped as \n.
  EXPECT_TRUE(chat_->process().wait_for_log("Granted 'write' without a user to ask, arguments: {\"content\":\"# Report\\n\""));
}

// The backend ends during a run and misses a run meanwhile: at the next start the cut run is
// marked, the missed one is caught up, and the next regular time is set.
TEST(AutomationsRestart, CatchUpAndInterruptedRun) {
  // This test builds its own service and backend instead of the suite's, because it stops the
  // process, edits its SQLite file and starts it again.
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc, backend_env(svc));
  // The cron fires only at 00:00 on 1 January, so no regular run falls within the test and the
  // only new run comes from the catch-up.
  auto a = chat.post("/api/automations", {{"name", "Morning"}, {"prompt", "Go"}, {"model", kModel},
                                          {"schedule_config", {{"type", "cron"}, {"cron", "0 0 1 1 *"}}}});
  std::string id = a["id"];
  // The process is stopped before its database is edited, so the edits do not race its own writes.
  chat.process().stop();
  {
    SQLite::Database db(chat.db_path().string(), SQLite::OPEN_READWRITE);
    // The automation is made to look cut off: its due time lies an hour in the past, inside the
    // 24-hour grace named by the log line below, and its last status is "running".
    db.exec("UPDATE scheduled_task SET next_run_at = datetime('now', '-1 hour'), last_run_status = 'running' WHERE id = '" + id + "'");
    // A run record still "running" from two hours ago, with a fixed id to find it again. The
    // enclosing block closes the database before the restart.
    db.exec("INSERT INTO task_run (id, task_id, session_id, status, started_at, triggered_by, time_created, time_updated) "
            "VALUES ('01JRUNCUTOFF0000000000000', '" + id + "', 'gone', 'running', datetime('now', '-2 hour'), 'schedule', "
            "datetime('now', '-2 hour'), datetime('now', '-2 hour'))");
  }
  svc.push_chat(ChatScript().model(kModel).text("Caught up.").finish("stop"));
  chat.process().restart();
  json runs;
  fixtures::eventually([&] {
    runs = chat.client().get("/api/automations/" + id + "/runs").json();
    // Both records must be present, and the newest must have ended, before reading on.
    return runs.size() == 2 && runs[0]["status"] != "running";
  });
  ASSERT_EQ(runs.size(), 2u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "success");
  EXPECT_EQ(runs[0]["triggered_by"], "schedule");
  EXPECT_EQ(stored_text(chat.messages(runs[0]["session_id"]), "assistant"), "Caught up.");
  // The interrupted record sorts after the caught-up one because the list is newest first. It is
  // now an error, with the restart as its reason.
  EXPECT_EQ(runs[1]["id"], "01JRUNCUTOFF0000000000000");
  EXPECT_EQ(runs[1]["status"], "error");
  EXPECT_EQ(runs[1]["error_message"], "Interrupted by restart");
  auto after = chat.client().get("/api/automations/" + id).json();
  // run_count is 2 although only the caught-up run executed after the restart; the interrupted
  // record counts too.
  EXPECT_EQ(after["run_count"], 2);
  EXPECT_EQ(after["last_run_status"], "success");
  std::string next = after["next_run_at"];
  // substr(4) drops the year: the next regular time is again 1 January at 00:00 UTC.
  EXPECT_EQ(next.substr(4), "-01-01T00:00:00.000000") << next;
  EXPECT_TRUE(chat.process().wait_for_log("Catching up 1 missed scheduled task(s) (within 24h grace)"));
}

}  // namespace

// The backend in Berlin with its clock set just before a clock change: the next run time it
// stores follows the wall clock as cron daemons do.
TEST(AutomationsClockChange, NextRunTimesInBerlin) {
  // The backend runs under libfaketime with TZ=Europe/Berlin; the test is skipped where the
  // library is not at this path.
  const char* preload = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!fs::exists(preload)) GTEST_SKIP() << "libfaketime is not installed";
  struct Case {
    const char* now;  // UTC epoch seconds
    const char* cron;
    const char* next;  // UTC
  };
  const Case cases[] = {
      // 25 Oct 2026, 01:20 UTC is 02:20 CET, inside the repeated hour.
      {"1792891200", "*/15 * * * *", "2026-10-25T01:30:00"},
      {"1792891200", "30 2 * * *", "2026-10-26T01:30:00"},
      {"1792891200", "0 * * * *", "2026-10-25T02:00:00"},
      // 29 Mar 2026, 00:40 UTC is 01:40 CET, twenty minutes before the skipped hour.
      {"1774744800", "30 * * * *", "2026-03-29T01:30:00"},
      {"1774744800", "15 2 * * *", "2026-03-29T01:00:00"},
  };
  std::string now;
  std::unique_ptr<fixtures::BackendProcess> backend;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.now) + " " + c.cron);
    // A new backend is started only when a case's time differs from the previous case's; cases
    // sharing a time reuse it.
    if (now != c.now) {
      now = c.now;
      fixtures::BackendOptions options;
      // FAKETIME with "@" and FMT "%s" sets the start of the fake clock in epoch seconds;
      // DONT_FAKE_MONOTONIC leaves the monotonic clock real.
      options.env = {{"TZ", "Europe/Berlin"},
                     {"LD_PRELOAD", preload},
                     {"FAKETIME_FMT", "%s"},
                     {"FAKETIME", std::string("@") + c.now},
                     {"DONT_FAKE_MONOTONIC", "1"}};
      // The old backend is destroyed before the new one is built, so two never run at once.
      backend.reset();
      backend = std::make_unique<fixtures::BackendProcess>(options);
    }
    auto r = backend->client().post_json(
        "/api/automations", {{"name", "Clock"}, {"prompt", "Go"}, {"schedule_config", {{"type", "cron"}, {"cron", c.cron}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Only the first 19 characters are compared, which drops the fractional seconds.
    EXPECT_EQ(r.json()["next_run_at"].get<std::string>().substr(0, 19), c.next);
  }
}
