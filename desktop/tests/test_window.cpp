// The window under Xvfb: the fixture export from the app scheme with its policy, the
// command bridge, events, web storage across a restart, the second-launch hand-over of a
// deep link, close-hides-the-window, and a screenshot. Starts its own Xvfb when needed.
#include "supervisor/supervisor.hpp"
#include "lib/core/deep_link.hpp"
#include "lib/core/page_background.hpp"
#include "lib/gui/app_menu.hpp"
#include "lib/gui/desktop_app.hpp"
#include "lib/gui/main_window.hpp"
#include "test_support.hpp"
#include "window_support.hpp"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

// The environment of the test process, copied when a child process is spawned.
extern char** environ;

using namespace velmora::desktop;
using namespace velmora::desktop::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test runs a full DesktopApp whose HOME, XDG and runtime folders lie under root. When
// VELMORA_WINDOW_TEST_ROOT is set, the fixture reuses that root and leaves it in place for the
// parent process that set it.
class WindowTest : public ::testing::Test {
 protected:
  const char* given_root =
      std::getenv("VELMORA_WINDOW_TEST_ROOT");  // set for a child process of a test
  fs::path root = given_root ? fs::path(given_root) : make_temp_dir("win");
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", (root / "share").string()},
                                         {"XDG_STATE_HOME", (root / "state").string()},
                                         {"XDG_CONFIG_HOME", (root / "config").string()},
                                         {"XDG_RUNTIME_DIR", (root / "run").string()},
                                         {"HOME", root.string()},
                                         {"VELMORA_BACKEND_PATH", VELMORA_STUB_BACKEND}};
  SupervisorTimings timings;
  std::unique_ptr<DesktopApp> app;

  // Every test starts with an app already loaded; tests that need other options reset app and call
  // start_app again.
  void SetUp() override {
    setenv("STUB_MODE", "ok", 1);
    start_app();
  }
  void TearDown() override {
    app.reset();
    if (!given_root) fs::remove_all(root);
  }

  // visible_at_creation and at_creation capture the state right after setup, before the page has
  // loaded. The call then pumps the loop until the fixture page is complete and its script has
  // run.
  void start_app(std::vector<std::string> argv = {"velmora-desktop"},
                 bool* visible_at_creation = nullptr,
                 const std::function<void()>& at_creation = {}) {
    DesktopOptions o;
    auto e = env;
    o.env = [e](const std::string& k) -> std::optional<std::string> {
      auto it = e.find(k);
      if (it == e.end()) return std::nullopt;
      return it->second;
    };
    o.argv = std::move(argv);
    o.timings = timings;
    app = std::make_unique<DesktopApp>(build_generated_context(), o);
    // The test expects to become the primary instance; a failed setup returns an error text that
    // is printed.
    ASSERT_TRUE(app->become_primary_instance());
    auto err = app->setup();
    ASSERT_FALSE(err) << *err;
    if (visible_at_creation) *visible_at_creation = win().is_visible();
    if (at_creation) at_creation();
    ASSERT_TRUE(pump_until([&] {
      return eval("document.readyState === 'complete' && !!window.__appScriptRan") == "true";
    })) << "the fixture page did not load";
  }

  MainWindow& win() { return *app->main_window(); }

  std::string eval(const std::string& js) { return eval_in_page(win(), js); }
  nlohmann::json await_js(const std::string& expr) { return await_in_page(win(), expr); }

  // The listener pushes each event as an [event, payload] pair into window.__got and stores its
  // unlisten function in window.__unlisten under the event name; the registration promise must
  // resolve.
  void listen_in_page(const std::string& event) {
    auto r = await_js("window.__VELMORA_INTERNALS__.listen('" + event +
                      "', e => { (window.__got = window.__got || []).push([e.event, e.payload]); })"
                      ".then(u => { (window.__unlisten = window.__unlisten || {})['" +
                      event + "'] = u; return true; })");
    ASSERT_TRUE(r["ok"]) << r.dump();
  }
  // eval returns JSON text, so the array is parsed back; before any event it is the empty array.
  nlohmann::json received() { return nlohmann::json::parse(eval("window.__got || []")); }
};

}  // namespace

TEST_F(WindowTest, PageLoadsFromTheAppSchemeWithItsPolicyEnforced) {
  EXPECT_EQ(eval("location.href"), "\"velmora-app://localhost/index.html\"");
  EXPECT_EQ(eval("!!window.__themeScriptRan"), "true") << "the build's inline script runs";
  EXPECT_EQ(eval("typeof window.__VELMORA_INTERNALS__.invoke"), "\"function\"");
  // Exactly one global whose name starts with __VELMORA may be visible to the page.
  EXPECT_EQ(
      eval("Object.getOwnPropertyNames(window).filter(k => k.startsWith('__VELMORA')).length"),
      "1");
  // A script inserted at run time with other text is blocked; the build's exact text runs.
  EXPECT_EQ(
      eval("var s = document.createElement('script'); s.textContent = 'window.__tampered = 1';"
           "document.head.appendChild(s); typeof window.__tampered"),
      "\"undefined\"");
  // The same text as the build's inline theme script runs when inserted again, while the other
  // text above was blocked.
  EXPECT_EQ(eval("window.__themeScriptRan = false; var t = document.createElement('script');"
                 "t.textContent = "
                 "'document.documentElement.dataset.theme=\"dark\";window.__themeScriptRan=true;';"
                 "document.head.appendChild(t); window.__themeScriptRan"),
            "true");
  // Connections: the loopback address over plain HTTP is allowed, other plain-HTTP hosts are not.
  ScriptedHttpServer api(200, "{\"status\":\"ok\"}", "Access-Control-Allow-Origin: *\r\n");
  std::string port = std::to_string(api.port());
  EXPECT_EQ(await_js("fetch('http://127.0.0.1:" + port +
                     "/livez').then(r => r.json()).then(j => j.status)")["v"],
            "ok");
  auto blocked = await_js("fetch('http://localhost:" + port + "/livez').then(r => 'loaded')");
  EXPECT_FALSE(blocked["ok"]) << blocked.dump();
  // A frame of the page does not get the bridge.
  EXPECT_EQ(eval("var f = document.createElement('iframe'); f.srcdoc = '<p>x</p>'; "
                 "document.body.appendChild(f); 0"),
            "0");
  ASSERT_TRUE(pump_until([&] {
    return eval("document.querySelector('iframe').contentDocument?.readyState") == "\"complete\"";
  }));
  EXPECT_EQ(eval("typeof document.querySelector('iframe').contentWindow.__VELMORA_INTERNALS__"),
            "\"undefined\"");
}

TEST_F(WindowTest, CommandsRoundTripThroughTheBridge) {
  EXPECT_EQ(await_js("window.__VELMORA_INTERNALS__.invoke('get_platform')")["v"], "linux");
  // Generation 1 is awaited as the sign that the first backend start completed.
  ASSERT_TRUE(pump_until([&] { return app->supervisor().snapshot().generation == 1; }))
      << "backend ready";
  std::string url = "http://127.0.0.1:" + std::to_string(app->supervisor().snapshot().port);
  EXPECT_EQ(await_js("window.__VELMORA_INTERNALS__.invoke('get_backend_url')")["v"], url);
  ASSERT_TRUE(pump_until([&] {
    return eval("document.getElementById('backend').textContent").find("127.0.0.1") !=
           std::string::npos;
  }));
  // A plugin command outside the allowed list is rejected with the ACL message, and a file: URL
  // given to open_external is refused.
  auto denied =
      await_js("window.__VELMORA_INTERNALS__.invoke('plugin:dialog|confirm', {message: 'x'})");
  EXPECT_FALSE(denied["ok"]);
  EXPECT_EQ(denied["v"], "Command plugin:dialog|confirm not allowed by ACL");
  EXPECT_EQ(await_js("window.__VELMORA_INTERNALS__.invoke('is_maximized')")["v"], false);
  auto bad =
      await_js("window.__VELMORA_INTERNALS__.invoke('open_external', {url: 'file:///etc/passwd'})");
  EXPECT_FALSE(bad["ok"]);
}

TEST_F(WindowTest, EventsReachListenersUntilTheyUnlisten) {
  listen_in_page("navigate");
  listen_in_page("toggle-sidebar");
  // Two menu ids and one tray id must reach the page as these three events, in order.
  app->handle_menu_event("menu_new_chat");
  app->handle_menu_event("menu_toggle_sidebar");
  app->handle_tray_menu_event("settings");
  ASSERT_TRUE(pump_until([&] { return received().size() == 3; })) << received().dump();
  EXPECT_EQ(received(),
            nlohmann::json::parse(
                R"([["navigate","/c/new"],["toggle-sidebar",null],["navigate","/settings"]])"));
  eval("window.__unlisten['navigate'](); 0");
  // An always-false condition just runs the loop for 300ms, so the unlisten takes effect before
  // more events are sent.
  pump_until([&] { return false; }, 300ms);
  app->handle_menu_event("menu_new_chat");
  app->handle_menu_event("menu_toggle_sidebar");
  ASSERT_TRUE(pump_until([&] { return received().size() == 4; }));
  EXPECT_EQ(received()[3], nlohmann::json::parse(R"(["toggle-sidebar",null])"));
}

TEST_F(WindowTest, CloseHidesTheWindowAndThePageKeepsRunning) {
  ASSERT_TRUE(pump_until([&] { return win().is_visible(); }))
      << "shown once the first start attempt ended";
  listen_in_page("navigate");
  // The page's own close command hides the window; the synthetic delete event after it stands for
  // a close from the window manager.
  EXPECT_TRUE(await_js("window.__VELMORA_INTERNALS__.invoke('window_close')")["ok"]);
  ASSERT_TRUE(pump_until([&] { return !win().is_visible(); }));
  GdkEvent* del = gdk_event_new(GDK_DELETE);
  // The window is referenced because gdk_event_free releases the window held by the event.
  del->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(win().gtk_window()))));
  gtk_main_do_event(del);
  gdk_event_free(del);
  EXPECT_FALSE(win().is_visible());
  EXPECT_TRUE(app->supervisor().snapshot().has_child) << "the backend keeps running";
  // The tray's new-chat item must show the window again and navigate, while the backend kept
  // running throughout.
  app->handle_tray_menu_event("new_chat");
  ASSERT_TRUE(pump_until([&] { return win().is_visible() && received().size() == 1; }));
  EXPECT_EQ(received()[0][1], "/c/new");
  app->handle_tray_menu_event("show_hide");
  EXPECT_FALSE(win().is_visible());
}

namespace {

// Processes that have a file under `dir` open.
int processes_holding_files_in(const fs::path& dir) {
  const std::string prefix = dir.string() + "/";
  int n = 0;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).string().rfind(prefix, 0) == 0) {
        ++n;
        break;
      }
    }
  }
  return n;
}

}  // namespace

// Runs in a child process of the test below: stores settings, then quits like the tray's Quit.
TEST_F(WindowTest, StorageWriterChild) {
  if (!given_root)
    GTEST_SKIP() << "runs only as the child of WebStorageAndWindowStateAreKeptAcrossARestart";
  ASSERT_TRUE(pump_until([&] { return win().is_visible(); }));
  gtk_window_resize(win().gtk_window(), 1100, 760);
  ASSERT_TRUE(pump_until([&] { return win().current_state().width == 1100; }));
  eval("localStorage.setItem('velmora-settings', JSON.stringify({theme: 'dark'})); 0");
  app->handle_tray_menu_event("quit");
  EXPECT_EQ(app->run(), 0);
}

TEST_F(WindowTest, WebStorageAndWindowStateAreKeptAcrossARestart) {
  // The app from SetUp is destroyed, so it cannot share the root's files with the child run.
  app.reset();
  // The first run is a process of its own that ends through the normal exit path.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=WindowTest.StorageWriterChild";
  std::string root_env = "VELMORA_WINDOW_TEST_ROOT=" + root.string();
  std::vector<std::string> env_s;
  // The child gets the full environment plus the root variable, which makes its fixture reuse this
  // test's folder.
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.push_back(root_env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child must exit cleanly, and no process may still hold files under share once it has
  // ended.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer run failed";
  // Its web engine helpers had written and closed the page's storage before it ended.
  EXPECT_EQ(processes_holding_files_in(root / "share"), 0);

  // The saved window state must record the width of 1100 and that the window was visible.
  auto saved = nlohmann::json::parse(read_text(root / "config/com.velmora.app/.window-state.json"));
  EXPECT_EQ(saved["main"]["width"], 1100);
  EXPECT_EQ(saved["main"]["visible"], true);
  bool visible_at_creation = false;
  start_app({"velmora-desktop"}, &visible_at_creation);
  // The window must be shown at creation, before the page or the backend is ready, and both the
  // stored setting and the width must come back.
  EXPECT_TRUE(visible_at_creation)
      << "visible at the last exit: shown when created, before the backend is ready";
  EXPECT_EQ(eval("localStorage.getItem('velmora-settings')"), "\"{\\\"theme\\\":\\\"dark\\\"}\"");
  EXPECT_EQ(win().current_state().width, 1100);
}

TEST_F(WindowTest, TheWindowsClassHintNamesTheProgramAndTheProduct) {
  ASSERT_TRUE(pump_until([&] { return win().is_visible(); }));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win().gtk_window()));
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk)),
                            gdk_x11_window_get_xid(gdk), &hint));
  EXPECT_STREQ(hint.res_name, "velmora-desktop");
  EXPECT_STREQ(hint.res_class, "Velmora");
  XFree(hint.res_name);
  XFree(hint.res_class);
}

namespace {

// Depth-first search through containers for the first web view, or nullptr if there is none.
WebKitWebView* web_view_in(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* c = children; c && !found; c = c->next) found = web_view_in(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

struct MapsSeen {
  int window_maps = 0;
  bool page_requested_at_a_map = false;
};

// Emission hook of "map": for each top-level window, whether its web view had a page to load.
gboolean record_window_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  auto* seen = static_cast<MapsSeen*>(data);
  GtkWidget* w = GTK_WIDGET(g_value_get_object(&params[0]));
  if (!GTK_IS_WINDOW(w)) return TRUE;
  ++seen->window_maps;
  WebKitWebView* view = web_view_in(w);
  if (view && webkit_web_view_get_uri(view)) seen->page_requested_at_a_map = true;
  return TRUE;
}

}  // namespace

// Starting the page takes the main thread for a while, so a window shown during the start is
// mapped first and its page loaded right after.
TEST_F(WindowTest, AWindowShownAtTheStartIsMappedBeforeItsPageLoads) {
  struct Case {
    const char* name;
    bool saved_visible;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"visible at the last exit", true, {"velmora-desktop"}},
      {"launched with a deep link", false, {"velmora-desktop", "velmora://billing?checkout=cancel"}},
  };
  // Each case starts from a known saved state: the file is removed, and it is rewritten only for
  // the visible case.
  const fs::path state_file = root / "config/com.velmora.app" / kWindowStateFile;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.reset();
    fs::remove(state_file);
    if (c.saved_visible) {
      WindowState s;
      s.width = 1000;
      s.height = 700;
      s.visible = true;
      ASSERT_TRUE(save_window_states(state_file, {{"main", s}}));
    }
    MapsSeen seen;
    guint map_signal = g_signal_lookup("map", GTK_TYPE_WIDGET);
    // The hook is added before the start and removed right after it, while seen is still in scope.
    gulong hook = g_signal_add_emission_hook(map_signal, 0, record_window_map, &seen, nullptr);
    bool visible_at_creation = false;
    start_app(c.argv, &visible_at_creation);  // returns once the page has loaded
    g_signal_remove_emission_hook(map_signal, hook);
    EXPECT_TRUE(visible_at_creation);
    EXPECT_GE(seen.window_maps, 1);
    // The window must be mapped at least once, and no map may find a web view that had already
    // been given its page.
    EXPECT_FALSE(seen.page_requested_at_a_map);
    EXPECT_EQ(eval("location.href"), "\"velmora-app://localhost/index.html\"");
  }
}

TEST_F(WindowTest, ResizesAreReportedAndDeveloperToolsToggle) {
  ASSERT_TRUE(pump_until([&] { return win().is_visible(); }));
  listen_in_page("maximize-change");
  // A plain resize must be reported to the page as maximize-change with false; the developer tools
  // menu item toggles them open and shut.
  gtk_window_resize(win().gtk_window(), 1200, 800);
  ASSERT_TRUE(pump_until([&] { return !received().empty(); })) << received().dump();
  EXPECT_EQ(received()[0], nlohmann::json::parse(R"(["maximize-change",false])"));
  app->handle_menu_event("menu_dev_tools");
  EXPECT_TRUE(win().devtools_open());
  app->handle_menu_event("menu_dev_tools");
  EXPECT_FALSE(win().devtools_open());
}

namespace {

// Channels from 0 to 1 are rounded to bytes: 0.0863 becomes 0.0863*255+0.5 = 22.5, truncated to 22
// (0x16).
Rgb webview_background(MainWindow& w) {
  GdkRGBA c;
  webkit_web_view_get_background_color(w.webview(), &c);
  auto byte = [](double v) { return static_cast<std::uint8_t>(v * 255 + 0.5); };
  return {byte(c.red), byte(c.green), byte(c.blue)};
}

// Counts root and every descendant whose type matches T::type(), walking containers recursively.
template <typename T>
int count_widgets(GtkWidget* root) {
  int n = G_TYPE_CHECK_INSTANCE_TYPE(root, T::type()) ? 1 : 0;
  if (GTK_IS_CONTAINER(root)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* k = kids; k; k = k->next) n += count_widgets<T>(GTK_WIDGET(k->data));
    g_list_free(kids);
  }
  return n;
}
struct MenuBarType {
  static GType type() { return GTK_TYPE_MENU_BAR; }
};

// The item of `menu` whose label (mnemonic marks left out) is `text`.
GtkMenuItem* menu_item(GtkMenu* menu, const std::string& text) {
  GtkMenuItem* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* k = kids; k && !found; k = k->next) {
    if (!GTK_IS_MENU_ITEM(k->data)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(k->data));
    std::string plain;
    for (const char* c = label ? label : ""; *c; ++c)
      if (*c != '_') plain += *c;
    if (plain == text) found = GTK_MENU_ITEM(k->data);
  }
  g_list_free(kids);
  return found;
}

}  // namespace

TEST_F(WindowTest, TheTitleBarOpensTheMenuAndItsAcceleratorsWorkWithoutAMenuBar) {
  ASSERT_TRUE(pump_until([&] { return win().is_visible() && app->app_menu(); }));
  EXPECT_EQ(count_widgets<MenuBarType>(GTK_WIDGET(win().gtk_window())), 0)
      << "the page's title bar is the only chrome";
  listen_in_page("navigate");
  listen_in_page("toggle-sidebar");

  // The accelerators of the menu's items, with no menu on screen.
  GObject* window = G_OBJECT(win().gtk_window());
  struct Key {
    guint key;
    GdkModifierType mods;
  };
  // Ctrl+N, Ctrl+comma and Ctrl+Shift+S must each be handled by the window's accelerator groups
  // with no menu shown.
  for (Key k : {Key{GDK_KEY_n, GDK_CONTROL_MASK}, Key{GDK_KEY_comma, GDK_CONTROL_MASK},
                Key{GDK_KEY_s, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)}})
    EXPECT_TRUE(gtk_accel_groups_activate(window, k.key, k.mods)) << k.key;
  ASSERT_TRUE(pump_until([&] { return received().size() == 3; })) << received().dump();
  EXPECT_EQ(received(), nlohmann::json::parse(
                            R"([["navigate","/c/new"],["navigate","/settings"],["toggle-sidebar",null]])"));

  // The page opens the menu at a point of its title bar; its items act as the menu bar's did.
  GtkMenu* menu = app->app_menu()->menu();
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(menu)));
  // The menu opens at a point the page names, and all five top-level items must be in it.
  EXPECT_TRUE(await_js("window.__VELMORA_INTERNALS__.invoke('show_app_menu', {x: 40, y: 32})")["ok"]);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(menu)); }));
  std::vector<std::string> tops;
  for (auto name : {"File", "Edit", "View", "Window", "Help"})
    if (menu_item(menu, name)) tops.push_back(name);
  EXPECT_EQ(tops.size(), 5u);
  GtkMenuItem* file = menu_item(menu, "File");
  ASSERT_NE(file, nullptr);
  GtkMenuItem* settings = menu_item(GTK_MENU(gtk_menu_item_get_submenu(file)), "Settings");
  ASSERT_NE(settings, nullptr);
  // Activating File > Settings must send the same navigate event that Ctrl+comma sent.
  gtk_menu_item_activate(settings);
  gtk_menu_popdown(menu);
  ASSERT_TRUE(pump_until([&] { return received().size() == 4; })) << received().dump();
  EXPECT_EQ(received()[3], nlohmann::json::parse(R"(["navigate","/settings"])"));
}

TEST_F(WindowTest, TheWindowPaintsThePageBackgroundFromTheFirstFrame) {
  app.reset();
  fs::path kept = root / "config/com.velmora.app" / kPageBackgroundFile;
  // The start in SetUp already stored a colour, so it is removed to test a fresh profile.
  fs::remove(kept);  // kept by the start of SetUp
  Rgb first{};
  start_app({"velmora-desktop"}, nullptr, [&] { first = webview_background(win()); });
  // The colour is read in at_creation, before the page loads, and must be the default.
  EXPECT_EQ(first, kDefaultPageBackground) << "a fresh profile starts dark, before the page loads";
  // The page's own background (the fixture page is #16161a) is kept.
  ASSERT_TRUE(pump_until([&] { return fs::exists(kept) && read_text(kept) == "#16161a\n"; }));
  // A theme change of the page is kept too, and the next document starts on it.
  eval("document.body.style.background = '#ffffff'; document.documentElement.className = 'light'; 0");
  Rgb white{0xff, 0xff, 0xff};
  ASSERT_TRUE(pump_until([&] { return fs::exists(kept) && read_text(kept) == "#ffffff\n"; }));
  EXPECT_EQ(win().background(), white);
  // After a reload the new document must start on the kept white before the page reports its own
  // colour.
  win().reload();
  ASSERT_TRUE(pump_until([&] { return webview_background(win()) == white; }));
  // The reloaded fixture page keeps no theme and reports its own colour again; the theme is set
  // once more after that report, so that nothing changes the kept colour before the restart.
  ASSERT_TRUE(pump_until([&] { return read_text(kept) == "#16161a\n"; }));
  eval("document.body.style.background = '#ffffff'; document.documentElement.className = 'light'; 0");
  ASSERT_TRUE(pump_until([&] { return read_text(kept) == "#ffffff\n"; }));

  // The next start paints the kept colour before its page has loaded.
  app.reset();
  start_app({"velmora-desktop"}, nullptr, [&] { first = webview_background(win()); });
  EXPECT_EQ(first, white);
}

TEST_F(WindowTest, TheMenuAndTheTrayAreBuiltOnlyOnceTheWindowIsMapped) {
  app.reset();
  struct Seen {
    DesktopApp* app = nullptr;
    bool built_at_setup = true;
    bool mapped = false;
    bool built_at_map = true;
  } seen;
  gulong handler = 0;
  start_app({"velmora-desktop"}, nullptr, [&] {
    seen.app = app.get();
    seen.built_at_setup = app->app_menu() || app->tray();
    // The + turns the capture-free lambda into a plain function pointer for G_CALLBACK; only the
    // first map is recorded.
    handler = g_signal_connect(win().gtk_window(), "map-event",
                               G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                                 auto* s = static_cast<Seen*>(data);
                                 if (!s->mapped) s->built_at_map = s->app->app_menu() || s->app->tray();
                                 s->mapped = true;
                                 return FALSE;
                               })),
                               &seen);
  });
  ASSERT_TRUE(pump_until([&] { return app->app_menu() && app->tray(); }));
  g_signal_handler_disconnect(win().gtk_window(), handler);
  EXPECT_FALSE(seen.built_at_setup);
  EXPECT_TRUE(seen.mapped);
  EXPECT_FALSE(seen.built_at_map);
  // The window held the accelerator group from the start; the menu's items now answer in it.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win().gtk_window()), GDK_KEY_n, GDK_CONTROL_MASK));
}

TEST_F(WindowTest, AWindowWaitingForTheBackendHasTheMenuAndTheTrayMeanwhile) {
  app.reset();
  // Without a saved state the window stays hidden until the backend is up, which never happens
  // here.
  fs::remove(root / "config/com.velmora.app" / kWindowStateFile);  // hidden until the backend is up
  setenv("STUB_MODE", "never-ready", 1);
  // One probe, then a pause longer than the test: the first start attempt does not end meanwhile.
  timings.probe_attempts = 1;
  timings.probe_first_pause = timings.probe_pause = std::chrono::minutes(10);
  start_app();
  ASSERT_TRUE(pump_until([&] { return app->app_menu() && app->tray(); }));
  // Menu and tray exist while the window is still hidden, and show_hide can show it.
  EXPECT_FALSE(win().is_visible());
  app->handle_tray_menu_event("show_hide");
  EXPECT_TRUE(win().is_visible());
}

TEST_F(WindowTest, AFailedTrayEndsTheRunAsAFailedSetUpAfterTheBackendStopped) {
  app.reset();
  // The runtime folder is a file: the tray icon cannot be stored for the indicator.
  fs::remove_all(root / "run");
  std::ofstream(root / "run") << "not a folder";
  ::testing::internal::CaptureStderr();
  start_app();
  ASSERT_TRUE(pump_until([&] { return app->supervisor().snapshot().has_child; }));
  // run() must end with code 101, report the tray failure on stderr, and leave the backend
  // stopped.
  int code = app->run();
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(said.find("Failed to setup app: cannot store the tray icon: "), std::string::npos) << said;
  EXPECT_EQ(app->tray(), nullptr);
  SupervisorSnapshot s = app->supervisor().snapshot();
  EXPECT_TRUE(s.shutting_down);
  EXPECT_FALSE(s.has_child);
}

TEST_F(WindowTest, TrayQuitEndsTheRunAfterTheBackendStopped) {
  ASSERT_TRUE(pump_until([&] { return app->supervisor().snapshot().generation == 1; }));
  // Only the tray's quit ends the run; run() then returns 0 once the backend has stopped.
  app->handle_menu_event("quit");  // not an application-menu id: ignored there
  app->handle_tray_menu_event("quit");
  EXPECT_EQ(app->run(), 0);
  SupervisorSnapshot s = app->supervisor().snapshot();
  EXPECT_TRUE(s.shutting_down);
  EXPECT_FALSE(s.has_child);
}

TEST_F(WindowTest, SecondLaunchHandsOverABillingLink) {
  listen_in_page("navigate");
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = VELMORA_DESKTOP_FIXTURE_BIN, link = "velmora://billing?checkout=success";
  char* argv[] = {bin.data(), link.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  // Polling waitpid inside pump_until keeps this app's loop running, so it can take the hand-over
  // while the second process waits to exit.
  ASSERT_TRUE(pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(pump_until([&] { return received().size() == 1; }));
  EXPECT_EQ(received()[0], nlohmann::json::parse(R"(["navigate","/billing?checkout=success"])"));
  EXPECT_TRUE(win().is_visible());
  // The handed-over path can be read once as pending navigation; the second read gives null.
  EXPECT_EQ(await_js("window.__VELMORA_INTERNALS__.invoke('get_pending_navigation')")["v"],
            "/billing?checkout=success");
  EXPECT_EQ(await_js("window.__VELMORA_INTERNALS__.invoke('get_pending_navigation')")["v"],
            nullptr);
}

TEST_F(WindowTest, LaunchLinkWaitsAsPendingNavigation) {
  app.reset();
  // A link given at launch is kept as pending navigation until the page asks for it.
  start_app({"velmora-desktop", "velmora://billing?checkout=cancel"});
  EXPECT_EQ(await_js("window.__VELMORA_INTERNALS__.invoke('get_pending_navigation')")["v"],
            "/billing?checkout=cancel");
}

TEST_F(WindowTest, Screenshot) {
  ASSERT_TRUE(pump_until([&] { return win().is_visible(); }));
  ASSERT_TRUE(pump_until([&] {
    return eval("document.getElementById('backend').textContent").find("127.0.0.1") !=
           std::string::npos;
  }));
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(win().gtk_window()));
  int width = gdk_window_get_width(w), height = gdk_window_get_height(w);
  // The window must keep its 1000 by 700 size; the capture must show at least three shades, and
  // the image is saved beside the fixture binary.
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(1000, 700));
  auto [shot, shade_count] = capture_drawn_window(win(), 7);
  ASSERT_NE(shot, nullptr);
  fs::path out = fs::path(VELMORA_DESKTOP_FIXTURE_BIN).parent_path() / "window-screenshot.png";
  ASSERT_TRUE(gdk_pixbuf_save(shot, out.c_str(), "png", nullptr, nullptr));
  EXPECT_GE(shade_count, 3u);
  g_object_unref(shot);
}

int main(int argc, char** argv) { return run_window_tests(argc, argv); }
