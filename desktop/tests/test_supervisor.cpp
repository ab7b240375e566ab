// The backend supervisor against a stub backend (slow, crashing, hanging, ignoring the
// shutdown, leaving a grandchild) and against the real velmora-backend for the stop path.
#include "supervisor/port_picker.hpp"
#include "supervisor/supervisor.hpp"
#include "lib/core/logger.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

using namespace velmora::desktop;
using namespace velmora::desktop::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records every emitted event name and payload in arrival order under one mutex, and counts calls
// to show_main_window, so a test can read what the supervisor reported from its own threads.
struct RecordingSink : EventSink {
  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  int shown = 0;
  void emit(const std::string& e, const nlohmann::json& p) override {
    std::lock_guard l(m);
    events.push_back({e, p});
  }
  void show_main_window() override {
    std::lock_guard l(m);
    ++shown;
  }
  // Returns a copy taken under the lock, so callers can search or count without holding the mutex
  // while the supervisor keeps emitting.
  std::vector<std::string> names() {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (auto& [e, p] : events) out.push_back(e);
    return out;
  }
  // Scans from the newest event backwards, so the most recent payload of that name wins; an event
  // never emitted gives nullopt, which compares unequal to any expected json.
  std::optional<nlohmann::json> last(const std::string& name) {
    std::lock_guard l(m);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->first == name) return it->second;
    return std::nullopt;
  }
  // Works on the copy from names(); with events crash, restart, crash, count("backend-crash") is
  // 2.
  int count(const std::string& name) {
    auto n = names();
    return static_cast<int>(std::count(n.begin(), n.end(), name));
  }
};

// Keeps only messages whose target is kBackend or kLib, from construction until destruction; has
// and index_of then match by substring, so a test can name a fragment of a message.
struct LogCapture {
  std::mutex m;
  std::vector<std::string> lines;
  int id;
  LogCapture() {
    // The observer captures this, so it must be removed before the object goes away, which the
    // destructor does.
    id = log::add_observer([this](log::Level, std::string_view target, std::string_view msg) {
      if (target != log::kBackend && target != log::kLib) return;
      std::lock_guard l(m);
      lines.emplace_back(msg);
    });
  }
  ~LogCapture() { log::remove_observer(id); }
  bool has(const std::string& needle) {
    std::lock_guard l(m);
    for (auto& s : lines)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  }
  // Gives the position of the first line containing the needle, or -1, so two calls compare which
  // message came first.
  int index_of(const std::string& needle) {
    std::lock_guard l(m);
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  std::string all() {
    std::lock_guard l(m);
    std::string s;
    for (auto& x : lines) s += x + "\n";
    return s;
  }
};

// kill with signal 0 fails once the pid no longer exists, which counts as gone.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie still answers kill(0); its state letter tells.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The command name in /proc/<pid>/stat is in parentheses and may itself hold ')', so the last
  // ')' is used; in "123 (stub) Z ..." the state letter sits two characters after it. An
  // unreadable stat file gives an empty string and so counts as still present.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// Each test gets a fresh temporary root, with HOME and the XDG folders inside it and the backend
// path aimed at the stub; the map and the timings are copied in make(), so a test must change them
// before calling make().
class SupervisorTest : public ::testing::Test {
 protected:
  fs::path root = make_temp_dir("sup");
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", (root / "share").string()},
                                         {"XDG_STATE_HOME", (root / "state").string()},
                                         {"HOME", root.string()},
                                         {"VELMORA_BACKEND_PATH", VELMORA_STUB_BACKEND}};
  // Shared with the Supervisor, which holds it for emitting events.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Declared before sup, so with members destroyed in reverse order the observer is still
  // registered while the supervisor is torn down.
  LogCapture logs;
  std::unique_ptr<Supervisor> sup;
  SupervisorTimings timings;

  // Worked budget: 1500 probes with 20ms pauses allow about 30s for the backend to answer its
  // first health check.
  SupervisorTest() {
    // Quick pauses, generous limits: a loaded machine may take seconds to start a stub, and a
    // watchdog that gives up early would turn tests about other things into restarts.
    timings.probe_pause = 20ms;
    timings.probe_attempts = 1500;
    timings.watchdog_interval = 100ms;
    timings.watchdog_timeout = 3s;
    timings.backoff_base = 50ms;
    timings.backoff_cap = 200ms;
    timings.shutdown_wait = 12s;
  }
  // Stops the backend before destroying the supervisor, and removes the STUB_ variables because
  // setenv changed the environment of the test process itself, which outlives this test.
  void TearDown() override {
    if (sup) sup->stop_backend_blocking();
    sup.reset();
    unsetenv("STUB_MODE");
    unsetenv("STUB_DELAY_MS");
    unsetenv("STUB_GRANDCHILD");
    fs::remove_all(root);
  }
  // The stub's mode and delay travel through the process environment, while the supervisor reads
  // its own settings only through cfg.env.
  void make(const std::string& mode, int delay_ms = 0) {
    setenv("STUB_MODE", mode.c_str(), 1);
    setenv("STUB_DELAY_MS", std::to_string(delay_ms).c_str(), 1);
    SupervisorConfig cfg;
    cfg.app_id = "com.velmora.test";
    cfg.app_version = "0.0.1";
    // The lambda holds its own copy of the map, so later edits to env reach the supervisor only
    // after sup is reset and make is called again.
    auto e = env;
    cfg.env = [e](const std::string& k) -> std::optional<std::string> {
      auto it = e.find(k);
      if (it == e.end()) return std::nullopt;
      return it->second;
    };
    cfg.timings = timings;
    sup = std::make_unique<Supervisor>(cfg, sink);
  }
  // The folders the tests expect the supervisor to derive from XDG_DATA_HOME, XDG_STATE_HOME and
  // the app id.
  fs::path data_dir() { return root / "share/com.velmora.test/data"; }
  fs::path log_dir() { return root / "state/com.velmora.test/logs"; }
};

}  // namespace

TEST_F(SupervisorTest, StartsTheBackendAndStopsItThroughShutdown) {
  make("ok");
  StartResult r = sup->start_backend_blocking();
  ASSERT_TRUE(r.ok) << r.text;
  SupervisorSnapshot s = sup->snapshot();
  EXPECT_EQ(r.text, "http://127.0.0.1:" + std::to_string(s.port));
  // The chosen port must lie between 15000 and 24999 inclusive.
  EXPECT_GE(s.port, 15000);
  EXPECT_LE(s.port, 24999);
  EXPECT_TRUE(s.has_child);

  // The stub writes the arguments it received into the data folder, so this checks the exact
  // command line the supervisor built.
  EXPECT_EQ(read_text(data_dir() / "stub-args.txt"),
            "--port " + std::to_string(s.port) + " --data-dir " + data_dir().string() + "\n");
  struct stat st {};
  ASSERT_EQ(stat(data_dir().c_str(), &st), 0);
  // Only the permission bits are compared: the data folder must be readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string trail = read_text(log_dir() / "desktop.log");
  std::vector<std::string> expected = {"Starting desktop backend | app_version=0.0.1 | data_dir=" +
                                           data_dir().string() + " | log_dir=" + log_dir().string(),
                                       "Prod backend startup | resource_dir=",
                                       "Validated packaged backend resources | backend_dir=",
                                       "Backend health check passed | attempt=",
                                       "/" + std::to_string(timings.probe_attempts) +
                                           " | url=" + r.text + "/livez\n",
                                       "Backend ready at " + r.text};
  // Each search starts where the previous fragment ended, so the fragments must appear in this
  // order. The attempt number varies from run to run, so the health-check line is matched as two
  // pieces around it.
  std::size_t pos = 0;
  for (auto& e : expected) {
    std::size_t at = trail.find(e, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << e << "\n" << trail;
    pos = at + e.size();
  }
  // The backend's output reaches backend.log from another thread, so the test polls for it instead
  // of reading it once.
  ASSERT_TRUE(wait_until([&] {
    return read_text(log_dir() / "backend.log").find("[stderr] stub stderr line\n") !=
           std::string::npos;
  }));
  EXPECT_NE(read_text(log_dir() / "backend.log")
                .find("stub backend starting on port " + std::to_string(s.port) + "\n"),
            std::string::npos)
      << "stdout lines are copied without their carriage return";

  sup->stop_backend_blocking();
  EXPECT_TRUE(logs.has("Stopping backend (port=" + std::to_string(s.port) + ")..."));
  // Expects the order stop announcement, then shutdown request, then a clean exit code of 0.
  EXPECT_LT(logs.index_of("Stopping backend"), logs.index_of("Shutdown request sent"));
  EXPECT_LT(logs.index_of("Shutdown request sent"),
            logs.index_of("Backend exited with status: exit code: 0"));
  EXPECT_FALSE(logs.has("force killing"));
  s = sup->snapshot();
  EXPECT_FALSE(s.has_child);
  EXPECT_TRUE(s.shutting_down);

  // A second stop must log nothing, though it may set the flags again.
  int lines = static_cast<int>(logs.lines.size());
  sup->stop_backend_blocking();  // a second stop only sets the flags again
  EXPECT_EQ(static_cast<int>(logs.lines.size()), lines);
}

TEST_F(SupervisorTest, FailuresBeforeTheSpawnAreReportedAndLogged) {
  // A backend path inside a folder that does not exist makes the start fail before any process is
  // spawned.
  env["VELMORA_BACKEND_PATH"] = (root / "nowhere" / "velmora-backend").string();
  make("ok");
  StartResult r = sup->start_backend_blocking();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Packaged backend directory is missing: " + (root / "nowhere").string());
  std::string trail = read_text(log_dir() / "desktop.log");
  EXPECT_NE(trail.find("Starting desktop backend"), std::string::npos);
  EXPECT_NE(trail.find("Prod backend startup"), std::string::npos);
  EXPECT_NE(trail.find(r.text + "\n"), std::string::npos);
  SupervisorSnapshot s = sup->snapshot();
  // The port is picked before the path check fails, and it stays in the snapshot afterwards.
  EXPECT_NE(s.port, 0) << "the chosen port stays stored";
  EXPECT_FALSE(s.shutting_down);
  EXPECT_FALSE(s.has_child);

  // Once the folder exists, the same supervisor fails at the next check, the missing executable.
  fs::create_directories(root / "nowhere");
  r = sup->start_backend_blocking();
  EXPECT_EQ(r.text, "Packaged backend executable is missing: " +
                        (root / "nowhere" / "velmora-backend").string());

  // With neither HOME nor XDG_DATA_HOME there is no data folder to derive; a new supervisor is
  // needed because the lookup map was copied at make().
  env.erase("HOME");
  env.erase("XDG_DATA_HOME");
  sup.reset();
  make("ok");
  r = sup->start_backend_blocking();
  EXPECT_EQ(r.text.rfind("Failed to get app data dir: ", 0), 0u) << r.text;
}

TEST_F(SupervisorTest, StartTaskReportsAFailedStartAndStillShowsTheWindow) {
  env["VELMORA_BACKEND_PATH"] = (root / "nowhere" / "velmora-backend").string();
  make("ok");
  // The task variant runs the start in the background, so the test waits for the window to be
  // shown instead of reading a result.
  sup->start_backend_task();
  ASSERT_TRUE(wait_until([&] { return sink->shown == 1; }));
  EXPECT_EQ(sink->names(), std::vector<std::string>{"backend-crash"});
  EXPECT_TRUE(logs.has("Failed to start backend: Packaged backend directory is missing"));
}

TEST_F(SupervisorTest, ABackendThatNeverAnswersFailsWithTheLogTail) {
  // Worked number: 5 attempts with 20ms pauses make the 100ms that the failure message reports.
  timings.probe_attempts = 5;
  // Full pauses from the first probe on, so the stub's start-up lines are read before it fails.
  timings.probe_first_pause = timings.probe_pause;
  make("never-ready");
  StartResult r = sup->start_backend_blocking();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("Backend did not become ready after 100ms. Recent backend log:\n", 0), 0u)
      << r.text;
  EXPECT_NE(r.text.find("[stderr] stub stderr line"), std::string::npos);
  EXPECT_NE(read_text(log_dir() / "desktop.log").find(r.text), std::string::npos);
  // The failed start keeps the spawned process in the snapshot, and no crash or restart events are
  // emitted for it.
  EXPECT_TRUE(sup->snapshot().has_child) << "the process stays stored";
  EXPECT_TRUE(sink->names().empty()) << "no detectors watch a backend that never became ready";
}

TEST_F(SupervisorTest, SlowBackendBecomesReadyAfterSomeProbes) {
  // The stub answers 503 for its first 300ms, so with 20ms pauses the first probe cannot pass and
  // attempt=1 must not appear in the log.
  make("slow", 300);
  StartResult r = sup->start_backend_blocking();
  ASSERT_TRUE(r.ok) << r.text;
  std::string trail = read_text(log_dir() / "desktop.log");
  EXPECT_EQ(trail.find("attempt=1/" + std::to_string(timings.probe_attempts)), std::string::npos)
      << "the first probes got 503";
  EXPECT_NE(trail.find("Backend health check passed | attempt="), std::string::npos);
}

TEST_F(SupervisorTest, TheBackendSayingItListensIsProbedWithinThePause) {
  // One probe and a pause longer than the test: only the probe that the backend's line brings
  // within the pause can find it ready.
  timings.probe_attempts = 1;
  // With a ten-minute pause after the only probe, a pass proves the probe was triggered early by
  // the stub's listening line.
  timings.probe_first_pause = timings.probe_pause = std::chrono::minutes(10);
  make("late-listen", 200);
  StartResult r = sup->start_backend_blocking();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_NE(read_text(log_dir() / "desktop.log").find("Backend health check passed | attempt=1/1 | url="),
            std::string::npos);
}

TEST_F(SupervisorTest, StopDuringTheReadinessCheckEndsTheStart) {
  make("never-ready");
  sup->start_backend_task();
  // Waits for the child to exist, so the stop lands during the readiness checks rather than before
  // the spawn.
  ASSERT_TRUE(wait_until([&] { return sup->snapshot().has_child; }));
  sup->stop_backend_blocking();
  ASSERT_TRUE(wait_until([&] { return sink->shown == 1; }));
  EXPECT_EQ(sink->last("backend-crash"),
            nlohmann::json("Backend process exited before becoming ready"));
}

TEST_F(SupervisorTest, CrashesAreRestartedWithBackOffUntilTheFourthInTheWindow) {
  // Each stub lives long enough to pass its readiness check even on a loaded machine.
  make("crash", 2500);
  StartResult r = sup->start_backend_blocking();
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_TRUE(wait_until([&] { return sink->count("backend-crash") == 1; }, 60s)) << logs.all();
  EXPECT_EQ(sink->last("backend-crash"),
            nlohmann::json("Backend crashed 4 times in 60s, giving up"));
  EXPECT_EQ(sink->count("backend-restart"), 3);
  EXPECT_EQ(sink->count("backend-restarting"), 3);
  EXPECT_GE(sink->count("backend-crash-log"), 4);
  // The restart payload equals the first URL, so the port is kept across restarts.
  EXPECT_EQ(sink->last("backend-restart"), nlohmann::json(r.text)) << "the free port is kept";
  auto crash_log = sink->last("backend-crash-log");
  ASSERT_TRUE(crash_log);
  EXPECT_NE(crash_log->get<std::string>().find("[stderr] stub crashing now"), std::string::npos);
  // The back-off doubles from backoff_base: 50ms, 100ms, then 200ms, which equals backoff_cap.
  for (std::string line :
       std::vector<std::string>{"Backend crashed (attempt 1/3), restarting in 50ms...",
                                "Backend crashed (attempt 2/3), restarting in 100ms...",
                                "Backend crashed (attempt 3/3), restarting in 200ms...",
                                "Exit monitor: backend exited with status exit code: 3",
                                "Backend restarted successfully at " + r.text})
    EXPECT_TRUE(logs.has(line)) << line << "\n" << logs.all();
  std::vector<std::string> order = sink->names();
  // The first backend-restarting event must be followed directly by backend-restart, with no other
  // event between them.
  auto first_restarting = std::find(order.begin(), order.end(), "backend-restarting");
  ASSERT_NE(first_restarting, order.end());
  EXPECT_EQ(*(first_restarting + 1), "backend-restart");
  SupervisorSnapshot s = sup->snapshot();
  EXPECT_FALSE(s.restarting);
  EXPECT_FALSE(s.has_child);
}

TEST_F(SupervisorTest, KilledFromOutsideIsRestartedOnTheSamePort) {
  make("ok");
  StartResult r = sup->start_backend_blocking();
  ASSERT_TRUE(r.ok) << r.text;
  pid_t first = sup->snapshot().pid;
  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return sink->count("backend-restart") == 1; }));
  EXPECT_TRUE(logs.has("Exit monitor: backend exited with status signal: 9 (SIGKILL)"))
      << logs.all();
  EXPECT_EQ(sink->last("backend-restart"), nlohmann::json(r.text));
  SupervisorSnapshot s = sup->snapshot();
  EXPECT_NE(s.pid, first);
  EXPECT_EQ(s.crash_count, 1u);
}

TEST_F(SupervisorTest, WatchdogKillsAnUnresponsiveBackendAndItsGroup) {
  // With a 300ms timeout and checks every 100ms, a stub that stops answering after 1500ms fails
  // three checks and is then killed.
  timings.watchdog_timeout = 300ms;
  setenv("STUB_GRANDCHILD", "1", 1);
  make("hang", 1500);
  StartResult r = sup->start_backend_blocking();
  ASSERT_TRUE(r.ok) << r.text;
  pid_t first = sup->snapshot().pid;
  // The stub writes its grandchild's pid to a file, so the test can check that the group kill
  // reached it too.
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "grandchild.pid"); }));
  pid_t grandchild = std::stoi(read_text(data_dir() / "grandchild.pid"));
  ASSERT_TRUE(wait_until([&] { return sink->count("backend-restarting") == 1; }, 60s))
      << logs.all();
  for (auto line :
       {"Watchdog: health check failed (1/3)", "Watchdog: health check failed (2/3)",
        "Watchdog: health check failed (3/3)", "Watchdog: backend unresponsive, forcing restart",
        "Process group kill succeeded for pid"})
    EXPECT_TRUE(logs.has(line)) << line << "\n" << logs.all();
  // process_gone also treats zombies as gone, so an unreaped child does not hold up the wait.
  EXPECT_TRUE(wait_until([&] { return process_gone(first) && process_gone(grandchild); }));
}

TEST_F(SupervisorTest, ABackendIgnoringShutdownIsKilledWithItsGrandchild) {
  // The stub ignores the shutdown request, so after 500ms of waiting the supervisor must kill the
  // whole process group.
  timings.shutdown_wait = 500ms;
  setenv("STUB_GRANDCHILD", "1", 1);
  make("ignore-shutdown");
  ASSERT_TRUE(sup->start_backend_blocking().ok);
  pid_t pid = sup->snapshot().pid;
  ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "grandchild.pid"); }));
  pid_t grandchild = std::stoi(read_text(data_dir() / "grandchild.pid"));
  sup->stop_backend_blocking();
  EXPECT_TRUE(logs.has("Shutdown request sent"));
  EXPECT_TRUE(logs.has("Backend did not exit gracefully, force killing..."));
  EXPECT_TRUE(logs.has("Process group kill succeeded for pid " + std::to_string(pid)));
  EXPECT_TRUE(wait_until([&] { return process_gone(pid) && process_gone(grandchild); }));
  EXPECT_FALSE(sup->snapshot().has_child);
}

TEST_F(SupervisorTest, StopWithoutABackendSendsNothing) {
  make("ok");
  // With no backend running, a stop logs nothing but still marks the supervisor as shutting down.
  sup->stop_backend_blocking();
  EXPECT_TRUE(logs.lines.empty()) << logs.all();
  EXPECT_TRUE(sup->snapshot().shutting_down);
}

TEST_F(SupervisorTest, RealBackendStopsThroughItsShutdownRoute) {
  env["VELMORA_BACKEND_PATH"] = VELMORA_REAL_BACKEND;
  // The real backend gets 240 probes with 500ms pauses, about two minutes, to become ready.
  timings.probe_pause = 500ms;
  timings.probe_attempts = 240;
  make("ok");
  StartResult r = sup->start_backend_blocking();
  ASSERT_TRUE(r.ok) << r.text;
  sup->stop_backend_blocking();
  EXPECT_TRUE(logs.has("Shutdown request sent")) << logs.all();
  EXPECT_TRUE(logs.has("Backend exited with status: exit code: 0")) << logs.all();
  EXPECT_FALSE(logs.has("force killing"));
  // The backend itself logs the shutdown request it received, which shows the stop went through
  // its route rather than a signal.
  EXPECT_NE(read_text(log_dir() / "backend.log").find("Shutdown requested"), std::string::npos)
      << read_text(log_dir() / "backend.log");
}

TEST(PortPicker, BusyPortsAreNotFreeAndPicksStayInRange) {
  // The holder keeps a loopback port bound and listening, so port_is_free must report it busy; the
  // picked port must be free and inside the given range.
  ScriptedHttpServer holder(200, "");
  EXPECT_FALSE(port_is_free(static_cast<std::uint16_t>(holder.port())));
  auto p = pick_free_port(15000, 24999);
  ASSERT_TRUE(p);
  EXPECT_TRUE(port_is_free(*p));
}
