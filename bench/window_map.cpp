// Desktop start as a user sees it: how long after its spawn the shipped shell's main window is
// mapped (first start, so the window is shown once the backend is up), against a plain
// WebKitGTK browser window opening the same web export, both on a private Xvfb, both spawned
// as fresh programs and both seen by the same X client. Medians over alternating starts; each
// start begins once every process of the one before (WebKit's own among them) has ended.
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kStarts = 16;

// The reference: the smallest WebKitGTK browser, a window holding a web view that loads `uri`,
// at the shell's window size.
int plain_window(const char* uri) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The processes that a program left behind and that this one (a subreaper) inherited, `keep`
// aside.
std::vector<pid_t> inherited_children(pid_t keep) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    FILE* f = std::fopen((task.path() / "children").c_str(), "r");
    if (!f) continue;
    int pid;
    while (std::fscanf(f, "%d", &pid) == 1)
      if (pid != keep) out.push_back(pid);
    std::fclose(f);
  }
  return out;
}

// A program's WebKit processes outlive it by a few hundred milliseconds; the next start would
// share the CPU with their exit. Waits them out (reaping them), killing what is left after 10 s.
void reap_leftovers(pid_t keep) {
  auto deadline = Clock::now() + 10s;
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<pid_t> left = inherited_children(keep);
    if (left.empty()) return;
    if (Clock::now() >= deadline) {
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      for (pid_t pid : left) ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Spawns `argv` with `env` and returns the milliseconds until a top-level window of at least
// 300x300 is mapped (0 when none within 60 s); the program is then asked to quit and reaped.
double ms_to_map(Display* dpy, pid_t xvfb, std::vector<std::string> argv,
                 const std::map<std::string, std::string>& env) {
  Window root = DefaultRootWindow(dpy);
  while (XPending(dpy)) {
    XEvent skipped;
    XNextEvent(dpy, &skipped);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto t0 = Clock::now();
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 0;
  double mapped = 0;
  pollfd p{ConnectionNumber(dpy), POLLIN, 0};
  while (mapped == 0 && Clock::now() - t0 < 60s) {
    if (!XPending(dpy)) {
      ::poll(&p, 1, 100);
      continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != MapNotify || ev.xmap.event != root || ev.xmap.override_redirect) continue;
    double at = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, ev.xmap.window, &attrs) && attrs.width >= 300 && attrs.height >= 300) mapped = at;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  reap_leftovers(xvfb);
  return mapped;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--plain-window") == 0) return plain_window(argv[2]);
  // Orphans of the measured programs come here, so that the next start can wait for them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path build = self.parent_path().parent_path();
  const fs::path desktop = build / "desktop" / "velmora-desktop";
  const fs::path backend = build / "backend" / "velmora-backend";
  const fs::path page = fs::path(VELMORA_BENCH_EXPORT_DIR) / "index.html";
  if (!fs::exists(desktop) || !fs::exists(page)) {
    std::printf("window map: needs %s and %s\n", desktop.c_str(), page.c_str());
    return 1;
  }
  Xvfb x;
  Display* dpy = x.display().empty() ? nullptr : XOpenDisplay(x.display().c_str());
  if (!dpy) {
    std::printf("window map: no Xvfb\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);

  const fs::path root = fs::temp_directory_path() / ("velmora-bench-map-" + std::to_string(getpid()));
  std::vector<double> plain, shell;
  for (int i = 0; i < kStarts; ++i) {
    // A fresh home each time: a first start, no saved window state, empty web storage.
    auto env_for = [&](const std::string& name) {
      fs::path home = root / (name + std::to_string(i));
      fs::create_directories(home / "runtime");
      fs::permissions(home / "runtime", fs::perms::owner_all);
      std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                {"XDG_DATA_HOME", (home / "share").string()},
                                                {"XDG_STATE_HOME", (home / "state").string()},
                                                {"XDG_CONFIG_HOME", (home / "config").string()},
                                                {"XDG_CACHE_HOME", (home / "cache").string()},
                                                {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                                {"DISPLAY", x.display()},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"VELMORA_BACKEND_PATH", backend.string()}};
      return env;
    };
    plain.push_back(ms_to_map(dpy, x.pid(), {self.string(), "--plain-window", "file://" + page.string()},
                              env_for("plain")));
    shell.push_back(ms_to_map(dpy, x.pid(), {desktop.string()}, env_for("shell")));
  }
  XCloseDisplay(dpy);
  std::error_code ec;
  fs::remove_all(root, ec);
  bool all = std::none_of(plain.begin(), plain.end(), [](double v) { return v == 0; }) &&
             std::none_of(shell.begin(), shell.end(), [](double v) { return v == 0; });
  double p = median(plain), s = median(shell);
  std::printf("window mapped: plain WebKitGTK window %.1f ms after its spawn | velmora-desktop %.1f ms | "
              "difference %+.1f ms, ratio %.2f (reach <= 1.00)%s, medians of %d starts each\n",
              p, s, s - p, p > 0 ? s / p : 0.0, all ? "" : " (SOME STARTS NEVER MAPPED)", kStarts);
  return 0;
}
