// Helpers of the tests that drive the real window: main-loop pumping, scripts in the page,
// and a test main that runs the program on a private Xvfb when no display is set.
#pragma once
#include "lib/gui/main_window.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <memory>
#include <set>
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

struct DrawnWindow {
  GdkPixbuf* shot = nullptr;  // owned by the caller; null if no picture came
  std::size_t shades = 0;     // distinct shades in the last picture taken
};

// A picture of the window once the web process has drawn the page: not a blank frame, but at
// least three shades (the surfaces and the text), sampled every `step` pixels.
inline DrawnWindow capture_drawn_window(MainWindow& win, int step) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(win.gtk_window()));
  int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
  GdkPixbuf* shot = nullptr;
  std::set<int> shades;
  pump_until([&] {
    if (shot) g_object_unref(shot);
    shot = gdk_pixbuf_get_from_window(w, 0, 0, width, height);
    if (!shot) return false;
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
    shades.clear();
    for (int y = 0; y < height; y += step)
      for (int x = 0; x < width; x += step) shades.insert(px[y * stride + x * n] / 32);
    return shades.size() >= 3;
  });
  return {shot, shades.size()};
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

// A private Xvfb for this program. It picks a free display number itself and reports it on a
// pipe (-displayfd), so window programs started at the same time never race for one number as
// they would when the number is guessed beforehand. The server dies with this process.
class PrivateXvfb {
 public:
  // Starts the server; display() is empty when it could not be started.
  PrivateXvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The number arrives once the server accepts connections; a loaded machine may take a while.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
      p.revents = 0;
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char c;
      ssize_t n = ::read(fds[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
      display_ = ":" + number;
  }
  ~PrivateXvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The main of a window test program: without a display the tests run on a private Xvfb;
// without either the tests are skipped (exit code kSkipExitCode).
inline int run_window_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  std::unique_ptr<PrivateXvfb> xvfb;
  if (!std::getenv("DISPLAY")) {
    if (!on_path("Xvfb")) {
      std::fprintf(stderr, "skipped: no display is set and Xvfb is not installed\n");
      return kSkipExitCode;
    }
    xvfb = std::make_unique<PrivateXvfb>();
    if (xvfb->display().empty()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    setenv("DISPLAY", xvfb->display().c_str(), 1);
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace velmora::desktop::testing
