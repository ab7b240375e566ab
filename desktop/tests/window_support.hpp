// Helpers of the tests that drive the real window: main-loop pumping, scripts in the page,
// and a test main that runs the program under a private Xvfb when no display is set.
#pragma once
#include "lib/gui/main_window.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace velmora::desktop::testing {

// Exit code that ctest reports as a skipped test (SKIP_RETURN_CODE).
inline constexpr int kSkipExitCode = 77;

// Iterates the main loop until `cond` holds.
inline bool pump_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (cond()) return true;
    g_usleep(10000);
  }
  return cond();
}

// The JSON of a script's value in the page, or "error: ..." when it threw.
inline std::string eval_in_page(MainWindow& win, const std::string& js) {
  bool done = false;
  std::string out;
  win.evaluate(js, [&](bool ok, std::string v) {
    out = ok ? v : "error: " + v;
    done = true;
  });
  pump_until([&] { return done; }, std::chrono::seconds(30));
  return out;
}

// Awaits a promise-valued expression in the page: {"ok": bool, "v": value}.
inline nlohmann::json await_in_page(MainWindow& win, const std::string& expr,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  eval_in_page(win, "window.__done = undefined; Promise.resolve().then(() => (" + expr +
                        ")).then(v => { window.__done = {ok: true, v: v === undefined ? null : v}; },"
                        " e => { window.__done = {ok: false, v: String(e)}; }); 0");
  std::string r;
  pump_until(
      [&] {
        r = eval_in_page(win, "window.__done === undefined ? 'pending' : window.__done");
        return r != "\"pending\"";
      },
      limit);
  if (r == "\"pending\"") return {{"ok", false}, {"v", "timed out"}};
  auto j = nlohmann::json::parse(r, nullptr, false);
  if (j.is_discarded()) return {{"ok", false}, {"v", r}};
  return j;
}

inline bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string file = dirs.substr(start, end - start) + "/" + program;
    if (::access(file.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The main of a window test program: without a display the same program runs again under
// xvfb-run; without either the tests are skipped (exit code kSkipExitCode).
inline int run_window_tests(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strstr(argv[i], "gtest_list_tests");
  if (!listing && !std::getenv("DISPLAY") && !std::getenv("VELMORA_UNDER_XVFB")) {
    if (!on_path("xvfb-run")) {
      std::fprintf(stderr, "skipped: no display is set and xvfb-run is not installed\n");
      return kSkipExitCode;
    }
    setenv("VELMORA_UNDER_XVFB", "1", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                            const_cast<char*>("-s"), const_cast<char*>("-screen 0 1280x800x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace velmora::desktop::testing
