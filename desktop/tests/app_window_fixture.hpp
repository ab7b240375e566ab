// The shipped window with the embedded web interface, the real backend the shell starts and
// supervises, and the scripted model service behind it: the fixture of the window tests that
// drive the whole program.
#pragma once
#include "lib/gui/desktop_app.hpp"
#include "lib/gui/main_window.hpp"
#include "test_support.hpp"
#include "window_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

extern char** environ;

namespace velmora::desktop::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The scripted model service as its own process; the port is read from its first line.
class ModelFixture {
 public:
  explicit ModelFixture(const fs::path& script) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string bin = VELMORA_FIXTURE_MODEL, flag = "--script", file = script.string();
    char* argv[] = {bin.data(), flag.data(), file.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string line;
    char c;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (auto at = line.find("listening on port "); at != std::string::npos)
      port_ = std::atoi(line.c_str() + at + 18);
  }
  ~ModelFixture() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

inline json model_entry(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"description", "Fixture model"},
          {"context_length", 32768},
          {"architecture", {{"modality", "text->text"}}},
          {"pricing", {{"prompt", "0.000001"}, {"completion", "0.000002"}}},
          {"top_provider", {{"max_completion_tokens", 4096}}},
          {"supported_parameters", {"tools", "tool_choice", "temperature"}}};
}

// Page settings the interface keeps in its local storage: onboarding done, the fixture's
// model chosen, dark theme. The page already running keeps its own settings in memory and
// stores them again on its next change (a model list arriving late, say), which would put back
// its defaults before the reload; so this page may no longer write those keys.
inline constexpr const char* kPageSettings = R"JS(
  localStorage.setItem("velmora-settings", JSON.stringify({ version: 0, state: {
    hasCompletedOnboarding: true, activeProvider: "byok", selectedModel: "acme/one", hasSeenHints: true,
    workMode: "ask", selectedAgent: "build" } }));
  localStorage.setItem("theme", "dark");
  const kept = ["velmora-settings", "theme"], set = Storage.prototype.setItem, remove = Storage.prototype.removeItem;
  Storage.prototype.setItem = function (k, v) { if (!kept.includes(k)) set.call(this, k, v); };
  Storage.prototype.removeItem = function (k) { if (!kept.includes(k)) remove.call(this, k); }; 0)JS";

class AppWindowTest : public ::testing::Test {
 protected:
  fs::path root = make_temp_dir("chat");
  std::unique_ptr<ModelFixture> fixture;
  std::unique_ptr<DesktopApp> app;

  // The scripted model's answers, in order.
  virtual json chats() = 0;

  void SetUp() override {
    json script = {{"models", {model_entry("acme/one", "One")}}, {"chats", chats()}};
    std::ofstream(root / "model-script.json") << script.dump();
    fixture = std::make_unique<ModelFixture>(root / "model-script.json");
    ASSERT_GT(fixture->port(), 0) << "the model fixture did not start";

    // Everything the shell and the backend it starts keep lives in the temporary folder;
    // the backend inherits this process's environment and reads its model service from it.
    for (auto [k, sub] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "share"},
                          {"XDG_STATE_HOME", "state"}, {"XDG_CONFIG_HOME", "config"},
                          {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
      fs::create_directories(root / sub);
      setenv(k, (root / sub).c_str(), 1);
    }
    setenv("VELMORA_BACKEND_PATH", VELMORA_REAL_BACKEND, 1);
    setenv("VELMORA_OPENROUTER_API_KEY", "sk-or-test-key-0000", 1);
    setenv("VELMORA_OPENROUTER_BASE_URL",
           ("http://127.0.0.1:" + std::to_string(fixture->port()) + "/api/v1").c_str(), 1);

    DesktopOptions o;  // the process environment, as the program itself reads it
    o.argv = {"velmora-desktop"};
    app = std::make_unique<DesktopApp>(build_generated_context(), o);
    ASSERT_TRUE(app->become_primary_instance());
    auto err = app->setup();
    ASSERT_FALSE(err) << *err;
  }
  void TearDown() override {
    app.reset();  // stops the backend
    fixture.reset();
    fs::remove_all(root);
  }

  MainWindow& win() { return *app->main_window(); }
  std::string eval(const std::string& js) { return eval_in_page(win(), js); }
  bool page_shows(const std::string& selector, const std::string& text,
                  std::chrono::milliseconds limit = 90s) {
    std::string js = "[...document.querySelectorAll(" + json(selector).dump() +
                     ")].some(e => e.textContent.includes(" + json(text).dump() + "))";
    return pump_until([&] { return eval(js) == "true"; }, limit);
  }
  // Stores the page settings and reloads the page with them. The page's writes reach the web
  // storage in the background, and a reload that comes first starts from the old record (and
  // writes its defaults back), so the settings are written again until the new page has them.
  bool use_page_settings() {
    return pump_until(
        [&] {
          // The old document answers until the reload replaces it: wait for a new one.
          eval(kPageSettings + std::string("; window.__beforeReload = true; 0"));
          win().reload();
          if (!pump_until([&] {
                return eval("!window.__beforeReload && document.readyState === 'complete' && "
                            "location.pathname") == "\"/c/new\"";
              }, 30s))
            return false;
          return eval("JSON.parse(localStorage.getItem('velmora-settings') || '{}')"
                      ".state?.selectedModel ?? null") == "\"acme/one\"";
        },
        180s);
  }
  std::string backend_url() {
    return "http://127.0.0.1:" + std::to_string(app->supervisor().snapshot().port);
  }

  void save_screenshot(const fs::path& out) {
    // After a navigation the drawn page can take a moment under load.
    auto [shot, shade_count] = capture_drawn_window(win(), 5);
    ASSERT_NE(shot, nullptr);
    ASSERT_TRUE(gdk_pixbuf_save(shot, out.c_str(), "png", nullptr, nullptr));
    EXPECT_GE(shade_count, 3u) << "blank window: " << out;
    g_object_unref(shot);
    std::printf("window screenshot: %s\n", out.c_str());
  }
};

}  // namespace velmora::desktop::testing
