// Widget-free shell logic: deep links, export resolution and page policies, crash
// bookkeeping, log tails, window state, the configuration and the command bridge.
#include "supervisor/log_files.hpp"
#include "supervisor/supervisor.hpp"
#include "commands/commands.hpp"
#include "common/spawn_logged.hpp"
#include "lib/core/app_config.hpp"
#include "lib/core/deep_link.hpp"
#include "lib/core/embedded_export.hpp"
#include "lib/core/logger.hpp"
#include "lib/core/page_background.hpp"
#include "lib/core/single_instance.hpp"
#include "lib/core/window_state.hpp"
#include "test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <deque>
#include <regex>

using namespace velmora::desktop;
using namespace velmora::desktop::testing;
namespace fs = std::filesystem;

namespace {

// Builds the CSP source for a text as the export's page policy writes it: the SHA-256 digest of
// the bytes, base64-encoded and wrapped as 'sha256-…' with the single quotes included.
std::string sha256_source(const std::string& text) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  // 32 digest bytes encode to exactly 44 base64 characters: 11 groups of 4, the last padded with
  // one '='. The NUL that EVP_EncodeBlock appends falls on the string's own terminator position,
  // so the string stays 44 characters long.
  std::string b64(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), d, 32);
  return "'sha256-" + b64 + "'";
}

// Collects the bodies of attribute-less <script> tags in page order. Tags with attributes, such as
// src, do not match the literal "<script>". The lazy [\s\S]*? crosses newlines and stops at the
// first closing tag, so two scripts never merge into one match.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::regex re("<script>([\\s\\S]*?)</script>");
  for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

}  // namespace

// ---- deep links ------------------------------------------------------------------------------

TEST(DeepLink, RoutesOfLinks) {
  // A route of nullopt means the link is rejected outright.
  struct Case {
    const char* link;
    std::optional<std::string> route;
  } cases[] = {
      {"velmora://billing?checkout=success", "/billing?checkout=success"},
      {"velmora://billing?checkout=cancel", "/billing?checkout=cancel"},
      {"velmora://billing", "/billing"},
      {"velmora://billing?checkout=SUCCESS", "/billing"},
      {"velmora://billing?checkout=cancel&checkout=success", "/billing?checkout=cancel"},
      {"velmora://billing?check%6Fut=succ%65ss", "/billing?checkout=success"},
      {"velmora://billing?other=1&checkout=success", "/billing?checkout=success"},
      {"velmora://billing/some/path?checkout=success#x", "/billing?checkout=success"},
      {"VELMORA://billing", "/billing"},
      {"velmora://Billing", std::nullopt},
      {"velmora://settings", std::nullopt},
      {"velmora:billing", std::nullopt},
      {"https://billing?checkout=success", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  // From the cases: the scheme matches in any case but the host must be exactly "billing". Path
  // and fragment are dropped. The query keeps only a percent-decoded checkout value of exactly
  // success or cancel, and the first checkout wins. Any other value, or none, gives a bare
  // /billing.
  for (auto& c : cases) EXPECT_EQ(deep_link_route(c.link), c.route) << c.link;
}

TEST(DeepLink, FirstLinkWithARouteWinsAndHandOverNeedsExactlyOneArgument) {
  // first_route skips links without a route (the https one) and returns the first link that has
  // one, even when a later link has one too.
  EXPECT_EQ(first_route({"https://x", "velmora://billing?checkout=cancel", "velmora://billing"}),
            "/billing?checkout=cancel");
  EXPECT_EQ(first_route({"velmora://settings"}), std::nullopt);
  std::vector<std::string> schemes{"velmora"};
  // The arguments include the program name. Only a single argument after it, with a listed scheme,
  // is handed over. No argument, two arguments or a foreign scheme all give nullopt.
  EXPECT_EQ(
      deep_link_of_arguments({"velmora-desktop", "velmora://billing?checkout=success"}, schemes),
      "velmora://billing?checkout=success");
  EXPECT_EQ(deep_link_of_arguments({"velmora-desktop"}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_of_arguments({"velmora-desktop", "velmora://billing", "x"}, schemes),
            std::nullopt);
  EXPECT_EQ(deep_link_of_arguments({"velmora-desktop", "https://example.com"}, schemes),
            std::nullopt);
}

TEST(DeepLink, PendingRouteIsTakenOnceAndALaterLinkReplacesIt) {
  // The state holds at most one route: store replaces the earlier one, and take empties it, so a
  // second take is nullopt.
  PendingNavigationState s;
  EXPECT_EQ(s.take(), std::nullopt);
  s.store("/billing");
  s.store("/billing?checkout=success");
  EXPECT_EQ(s.take(), "/billing?checkout=success");
  EXPECT_EQ(s.take(), std::nullopt);
}

// ---- embedded export ---------------------------------------------------------------------------

class ExportTest : public ::testing::Test {
 protected:
  // The export is built with the generated window CSP. dir is the fixture export whose files the
  // served bytes and hashes are checked against.
  GeneratedContext ctx = build_generated_context();
  EmbeddedExport exp{embedded_export(), ctx.csp};
  fs::path dir = VELMORA_FIXTURE_EXPORT_DIR;
};

TEST_F(ExportTest, RequestPathsResolveToKeys) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings/", "/settings.html"},
      {"/settings", "/settings.html"},
      {"/c/_", "/c/_.html"},
      {"/c%2Fnew", "/c/new.html"},
      {"/c\\new", "/c/new.html"},
      {"/./c//new", "/c/new.html"},
      {"/settings.txt", "/settings.txt"},
      {"/Settings", "/index.html"},
      {"/no/such/route", "/index.html"},
      {"/404", "/404.html"},
      {"/m/task/_", "/m/task/_.html"},
      {"/c/../settings", "/index.html"},
      {"/%ff%fe", "/index.html"},
  };
  // From the cases: an empty path and "/" give the index, and a trailing slash is dropped before
  // .html is appended. %2F and backslashes become slashes, and "." and empty segments vanish. A
  // path with its own extension is kept as is. Case mismatches, unknown routes, ".." and
  // undecodable bytes all fall back to /index.html rather than failing.
  for (auto& c : cases) EXPECT_EQ(exp.resolve_key(c.path), c.key) << c.path;
}

TEST_F(ExportTest, AssetsComeBackAsStoredWithTheirTypes) {
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  } cases[] = {
      {"/settings.txt", "settings.txt", "text/plain"},
      {"/_next/static/chunks/app.js", "_next/static/chunks/app.js", "text/javascript"},
      // Module workers (the PDF engine's) are refused without a script type.
      {"/vendor/pdf.worker.min.mjs", "vendor/pdf.worker.min.mjs", "text/javascript"},
      {"/_next/static/css/app.css", "_next/static/css/app.css", "text/css"},
      {"/favicon.svg", "favicon.svg", "image/svg+xml"},
      {"/manifest.json", "manifest.json", "application/json"},
  };
  // Assets that are not pages come back byte for byte as the file on disk. Their type follows the
  // extension, and they carry no policy.
  for (auto& c : cases) {
    ServedAsset a = exp.serve(c.path);
    EXPECT_EQ(a.bytes, read_text(dir / c.file)) << c.path;
    EXPECT_EQ(a.content_type, c.type) << c.path;
    EXPECT_FALSE(a.policy) << "only pages carry a policy: " << c.path;
  }
}

TEST_F(ExportTest, PreviewFramePageKeepsInlineScriptsAndIsSandboxed) {
  // The preview frame resolves to its own key and, unlike plain assets, carries a policy.
  ServedAsset frame = exp.serve("/preview/frame.html");
  ASSERT_EQ(frame.key, "/preview/frame.html");
  ASSERT_TRUE(frame.policy);
  // No hash or nonce, so the configured 'unsafe-inline' stays in force for the previewed code.
  EXPECT_EQ(frame.policy->find("sha256-"), std::string::npos) << *frame.policy;
  EXPECT_EQ(frame.policy->find("nonce-"), std::string::npos) << *frame.policy;
  // The base script-src with 'unsafe-inline' stays untouched. The sandbox directive is appended
  // last, so the frame's scripts run without the page's other rights.
  EXPECT_NE(frame.policy->find("script-src 'self' 'unsafe-inline'"), std::string::npos) << *frame.policy;
  EXPECT_TRUE(frame.policy->ends_with("; sandbox allow-scripts")) << *frame.policy;
  // Every other page still carries the hashes.
  EXPECT_NE(exp.serve("/c/new").policy->find("sha256-"), std::string::npos);
}

TEST_F(ExportTest, PagePolicyListsFileHashesThenThePagesInlineHashes) {
  ServedAsset page = exp.serve("/c/_");
  ASSERT_EQ(page.key, "/c/_.html");
  EXPECT_EQ(page.content_type, "text/html");
  ASSERT_TRUE(page.policy);
  // The expected run: the base script-src, then the hash of the external chunk file, then one hash
  // per inline script in page order, all space-separated. It is found as a substring, so further
  // sources may follow it.
  std::string expected = "script-src 'self' 'unsafe-inline' " +
                         sha256_source(read_text(dir / "_next/static/chunks/app.js"));
  for (auto& s : inline_scripts(read_text(dir / "c/_.html"))) expected += " " + sha256_source(s);
  EXPECT_NE(page.policy->find(expected), std::string::npos) << *page.policy;
  // The connect-src from the configured CSP passes through unchanged: the page may reach the
  // loopback backend on any port, and https hosts.
  EXPECT_NE(
      page.policy->find("default-src 'self'; connect-src 'self' http://127.0.0.1:* https://*"),
      std::string::npos);
  EXPECT_NE(page.policy->find("style-src 'self' 'unsafe-inline';"), std::string::npos)
      << "no style nonce on this page";
  // Pins the fixture page to three inline scripts, so the hash list above is known to cover each
  // one.
  EXPECT_EQ(inline_scripts(read_text(dir / "c/_.html")).size(), 3u);
}

TEST_F(ExportTest, NotFoundPageGetsAFreshStyleNonceMatchingItsHeader) {
  std::set<std::string> seen;
  // Serving /404 twice: each policy names a numeric nonce, and the body's <style> tag carries the
  // same one in place of the placeholder.
  for (int i = 0; i < 2; ++i) {
    ServedAsset p = exp.serve("/404");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*p.policy, m,
                                  std::regex("style-src 'self' 'unsafe-inline' 'nonce-([0-9]+)'")))
        << *p.policy;
    std::string nonce = m[1];
    EXPECT_NE(p.bytes.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_EQ(p.bytes.find(kStyleNoncePlaceholder), std::string::npos);
    seen.insert(nonce);
  }
  // Two serves give two different nonces, so the nonce is made per response and not once per
  // export.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Policy, MissingScriptDirectiveIsCreatedAndSelfAddedOnce) {
  // Arguments: base policy, nonces, hashes, and a fourth list left empty here. A missing
  // script-src is appended after the existing directives with 'self' first. In an existing one,
  // extra spaces and the "; " separators are normalised, and nonces go before hashes. With nothing
  // to add, the base comes back unchanged.
  EXPECT_EQ(assemble_policy("default-src 'self'", {}, {"'sha256-a'"}, {}),
            "default-src 'self'; script-src 'self' 'sha256-a'");
  EXPECT_EQ(assemble_policy("script-src 'self'  'unsafe-inline' ;img-src data:", {"7"},
                            {"'sha256-b'"}, {}),
            "script-src 'self' 'unsafe-inline' 'nonce-7' 'sha256-b'; img-src data:");
  EXPECT_EQ(assemble_policy("img-src data:", {}, {}, {}), "img-src data:");
}

// ---- configuration ------------------------------------------------------------------------------

TEST(Config, GeneratedContextCarriesTheWindowPolicyAndCapability) {
  // The fixed counts pin the generated CSP's length and the capability's command list, so any
  // change to the generated configuration shows here first.
  GeneratedContext c = build_generated_context();
  EXPECT_EQ(c.product_name, "Velmora");
  EXPECT_EQ(c.version, "0.0.1");
  EXPECT_EQ(c.description, "Velmora \u2014 Your local AI assistant");
  EXPECT_EQ(c.csp.size(), 187u);
  // The scheme the pages are served from is distinct from the deep-link scheme, which is the only
  // one listed for links.
  EXPECT_NE(c.scheme, "velmora");
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"velmora"});
  const WindowConfig* w = c.window("main");
  ASSERT_NE(w, nullptr);
  // The main window starts hidden, undecorated and centred, with its size and minimum size from
  // the generated configuration.
  EXPECT_EQ(std::tie(w->width, w->height, w->min_width, w->min_height),
            std::make_tuple(1000, 700, 800, 600));
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->decorations);
  EXPECT_TRUE(w->center);
  EXPECT_EQ(c.capability.commands.size(), 105u);
  for (auto cmd : {"plugin:dialog|open", "plugin:event|listen", "plugin:window|start_dragging",
                   "plugin:window|internal_toggle_maximize", "plugin:opener|open_url"})
    EXPECT_TRUE(c.capability.allows("main", cmd)) << cmd;
  for (auto cmd : {"plugin:dialog|confirm", "plugin:opener|reveal_item_in_dir",
                   "plugin:deep-link|get_current", "plugin:window-state|filename"})
    EXPECT_FALSE(c.capability.allows("main", cmd)) << cmd;
  // Permissions are per window label: an unknown label is refused even a command that "main" may
  // use.
  EXPECT_FALSE(c.capability.allows("other", "plugin:dialog|open"));
}

// ---- crash bookkeeping and logs -----------------------------------------------------------------

TEST(CrashBookkeeping, CountsWithinTheWindowOnTheMonotonicClock) {
  using ms = std::chrono::milliseconds;
  // last and count are the caller-held state that count_crash reads and updates on every call.
  std::optional<ms> last;
  std::uint32_t count = 0;
  struct Step {
    long long at;
    std::uint32_t expected;
  } steps[] = {{5, 1}, {1000, 2}, {61000, 3}, {121001, 1}, {121001 + 60000, 2}, {100, 1}};
  for (auto& s : steps)
    EXPECT_EQ(count_crash(last, count, ms(s.at), ms(60000)), s.expected) << s.at;
  std::vector<long long> delays;
  // The delay doubles from the 1000 ms base with each crash and is capped at 4000: n=1 gives 1000,
  // 2 gives 2000, 3 gives 4000, and 4 stays 4000.
  for (std::uint32_t n = 1; n <= 4; ++n)
    delays.push_back(restart_delay(n, ms(1000), ms(4000)).count());
  EXPECT_EQ(delays, (std::vector<long long>{1000, 2000, 4000, 4000}));
}

TEST(LogFiles, TailOfBackendLog) {
  fs::path d = make_temp_dir("tail");
  // Two distinct placeholders tell a missing file from an empty one.
  EXPECT_EQ(tail_backend_log(d / "missing.log", 20), "<backend log unavailable>");
  std::ofstream(d / "empty.log");
  EXPECT_EQ(tail_backend_log(d / "empty.log", 20), "<backend log empty>");
  std::ofstream(d / "three.log") << "a\r\nb\nc\n";
  // CRLF becomes LF and the trailing newline is dropped from the tail.
  EXPECT_EQ(tail_backend_log(d / "three.log", 20), "a\nb\nc");
  {
    std::ofstream f(d / "hundred.log");
    for (int i = 1; i <= 100; ++i) f << "line " << i << "\n";
  }
  std::string tail = tail_backend_log(d / "hundred.log", 50);
  EXPECT_EQ(tail.substr(0, 8), "line 51\n");
  EXPECT_EQ(tail.substr(tail.size() - 8), "line 100");
  std::ofstream(d / "bad.log") << "ok\n\xff\xfe\n";
  // Bytes that are not valid UTF-8 make the whole tail unavailable, rather than giving the good
  // first line.
  EXPECT_EQ(tail_backend_log(d / "bad.log", 5), "<backend log unavailable>");
  // Missing parent directories are created. Each call appends its message plus one newline, and a
  // newline inside the message is kept as is.
  append_log_line(d / "sub/dir/desktop.log", "one\ntwo");
  append_log_line(d / "sub/dir/desktop.log", "three");
  EXPECT_EQ(read_text(d / "sub/dir/desktop.log"), "one\ntwo\nthree\n");
  fs::remove_all(d);
}

// ---- window state -------------------------------------------------------------------------------

TEST(PageBackground, ColoursThePageReportsAndTheKeptFile) {
  struct Case {
    const char* text;
    std::optional<Rgb> want;
  };
  // Accepted: rgb(), rgba() only with alpha exactly 1, and hex in either case. Rejected: zero or
  // partial alpha, components above 255, the wrong number of components, colour names, empty text
  // and trailing text.
  for (const Case& c : std::vector<Case>{
           {"rgb(14, 13, 10)", Rgb{14, 13, 10}},
           {"rgba(255, 255, 255, 1)", Rgb{255, 255, 255}},
           {"#0E0d0a", Rgb{14, 13, 10}},
           {"rgba(0, 0, 0, 0)", std::nullopt},  // transparent: no colour of the page
           {"rgba(10, 10, 10, 0.5)", std::nullopt},
           {"rgb(256, 0, 0)", std::nullopt},
           {"rgb(1, 2)", std::nullopt},
           {"red", std::nullopt},
           {"", std::nullopt},
           {"rgb(1, 2, 3); body{}", std::nullopt},
       })
    EXPECT_EQ(parse_css_color(c.text), c.want) << c.text;

  fs::path dir = make_temp_dir("background");
  fs::path file = dir / "config" / kPageBackgroundFile;
  // A missing file gives the built-in default rather than an error.
  EXPECT_EQ(load_page_background(file), kDefaultPageBackground) << "missing file";
  // Saving creates the missing config directory and writes lowercase hex with a trailing newline.
  ASSERT_TRUE(save_page_background(file, Rgb{255, 255, 255}));
  EXPECT_EQ(read_text(file), "#ffffff\n");
  EXPECT_EQ(load_page_background(file), (Rgb{255, 255, 255}));
  std::ofstream(file) << "rgb(1, 2, 3)\n";
  // Only the hex form the shell writes is read back; any other valid CSS colour falls back to the
  // default.
  EXPECT_EQ(load_page_background(file), kDefaultPageBackground) << "only the shell's own form";
  fs::remove_all(dir);
}

TEST(WindowState, SavedStateRoundTripsAndRestoresWhatTheFlagsKeep) {
  fs::path d = make_temp_dir("wstate");
  fs::path f = d / kWindowStateFile;
  // A missing state file loads as an empty map.
  EXPECT_TRUE(load_window_states(f).empty());
  // By the checks below, the first four fields are width, height and position (40, 50), and the
  // fifth is visibility.
  WindowState s{1200, 820, 40, 50, true, true, false, false};
  ASSERT_TRUE(save_window_states(f, {{"main", s}}));
  auto loaded = load_window_states(f);
  ASSERT_EQ(loaded.count("main"), 1u);
  EXPECT_EQ(loaded["main"].width, 1200);
  EXPECT_TRUE(loaded["main"].visible);

  // Default size 1000x700 and minimum size 800x600, then two flags; the second makes a window
  // without saved state invisible.
  WindowDefaults defaults{1000, 700, 800, 600, false, false};
  // Without saved state, the placement takes the default size, no position and the defaults'
  // visibility.
  WindowPlacement fresh = restore_placement(defaults, std::nullopt, kShellStateFlags);
  EXPECT_EQ(std::tie(fresh.width, fresh.height), std::make_tuple(1000, 700));
  EXPECT_FALSE(fresh.position);
  EXPECT_FALSE(fresh.visible);
  WindowPlacement restored = restore_placement(defaults, loaded["main"], kShellStateFlags);
  EXPECT_EQ(std::tie(restored.width, restored.height), std::make_tuple(1200, 820));
  EXPECT_EQ(restored.position, std::make_pair(40, 50));
  EXPECT_TRUE(restored.visible);
  WindowState tiny{300, 200, 0, 0, false, false, false, false};
  // A saved size below the minimum is raised to the minimum, 800x600, rather than used as stored.
  WindowPlacement clamped = restore_placement(defaults, tiny, kShellStateFlags);
  EXPECT_EQ(std::tie(clamped.width, clamped.height), std::make_tuple(800, 600));

  // Malformed JSON loads as an empty map, so a damaged file never blocks start-up.
  std::ofstream(f) << "{not json";
  EXPECT_TRUE(load_window_states(f).empty());
  fs::remove_all(d);
}

// ---- command bridge -----------------------------------------------------------------------------

namespace {

// Records each call in plain fields, so a test reads what the bridge asked the window to do.
struct FakeWindow : WindowOps {
  bool maximized = false, minimized = false, visible = true, close_requested = false;
  std::string label() const override { return "main"; }
  void minimize() override { minimized = true; }
  void maximize() override { maximized = true; }
  void unmaximize() override { maximized = false; }
  bool is_maximized() override { return maximized; }
  bool is_minimized() override { return minimized; }
  bool is_visible() override { return visible; }
  void request_close() override { close_requested = true; }
  void hide() override { visible = false; }
  void show() override { visible = true; }
  void set_focus() override {}
  void start_dragging() override {}
  std::vector<std::pair<int, int>> menus;
  std::vector<std::string> menu_languages;
  // The bridge passes the already-converted point and language; both are kept so the tests can see
  // rounding and defaulting.
  void show_app_menu(int x, int y, const std::string& language) override {
    menus.emplace_back(x, y);
    menu_languages.push_back(language);
  }
};

struct FakeServices : DesktopServices {
  std::vector<std::string> opened;
  SaveChoice next_save;
  int dialogs = 0;
  std::mutex m;
  std::deque<std::function<void()>> main_queue;
  // Records the address and returns nullopt, which the bridge answers as success (the https and
  // mailto calls below are ok).
  std::optional<std::string> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return std::nullopt;
  }
  // Checks the PDF filter and extension the bridge asks for, counts the dialogs, and answers at
  // once with next_save.
  void save_dialog(const std::string&, const std::string& filter, const std::string& ext,
                   std::function<void(SaveChoice)> done) override {
    ++dialogs;
    EXPECT_EQ(filter, "PDF");
    EXPECT_EQ(ext, "pdf");
    done(next_save);
  }
  void open_dialog(bool, bool, const std::string&,
                   std::function<void(nlohmann::json)> done) override {
    done(nullptr);
  }
  // The bridge may post from other threads, so the queue is locked. Nothing posted runs until
  // pump_until drains it.
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard l(m);
    main_queue.push_back(std::move(fn));
  }
  void exit_app(int) override {}
  // Runs what was posted to the "main thread" until `done` holds.
  bool pump_until(const std::function<bool()>& done) {
    // The queue is swapped out under the lock and run outside it, so a posted function can post
    // again without deadlocking; its work runs on the next round.
    return wait_until([&] {
      std::deque<std::function<void()>> q;
      {
        std::lock_guard l(m);
        q.swap(main_queue);
      }
      for (auto& f : q) f();
      return done();
    });
  }
};

struct Answer {
  bool called = false, ok = false;
  nlohmann::json value;
};

class BridgeTest : public ::testing::Test {
 protected:
  GeneratedContext ctx = build_generated_context();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<PendingNavigationState> pending = std::make_shared<PendingNavigationState>();
  std::shared_ptr<Supervisor> supervisor;
  std::unique_ptr<CommandBridge> bridge;
  FakeWindow window;
  fs::path dir = make_temp_dir("bridge");

  // The supervisor gets only an app id and is not started, so get_backend_url reports port 0.
  void SetUp() override {
    SupervisorConfig cfg;
    cfg.app_id = "com.velmora.test";
    supervisor = std::make_shared<Supervisor>(cfg, nullptr);
    bridge = std::make_unique<CommandBridge>(ctx, supervisor, pending, services,
                                             std::make_shared<EventListeners>());
  }
  void TearDown() override { fs::remove_all(dir); }

  // Invokes the command and pumps the fake main thread until the reply arrives. The Answer is
  // shared, so the callback keeps it alive even when it fires late. with_window=false passes no
  // window, as a call from a plain webview would.
  Answer call(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
              bool with_window = true) {
    auto a = std::make_shared<Answer>();
    bridge->invoke(cmd, args, with_window ? &window : nullptr, [a](bool ok, nlohmann::json v) {
      a->called = true;
      a->ok = ok;
      a->value = std::move(v);
    });
    EXPECT_TRUE(services->pump_until([&] { return a->called; })) << cmd;
    return *a;
  }
};

}  // namespace

TEST_F(BridgeTest, WindowCommandsActOnTheCallingWindow) {
  EXPECT_EQ(call("is_maximized").value, false);
  // window_maximize toggles: the second call unmaximizes the window.
  call("window_maximize");
  EXPECT_EQ(call("is_maximized").value, true);
  call("window_maximize");
  EXPECT_EQ(call("is_maximized").value, false);
  call("window_minimize");
  EXPECT_TRUE(window.minimized);
  call("window_close");
  EXPECT_TRUE(window.close_requested);
  // The fractional x 12.6 becomes 12, truncated and not rounded.
  EXPECT_TRUE(call("show_app_menu", {{"x", 12.6}, {"y", 36}}).ok);
  EXPECT_EQ(window.menus, (std::vector<std::pair<int, int>>{{12, 36}}));
  // The page's language goes with the point; a missing or non-text one is none.
  EXPECT_TRUE(call("show_app_menu", {{"x", 1}, {"y", 2}, {"language", "zh"}}).ok);
  EXPECT_TRUE(call("show_app_menu", {{"x", 1}, {"y", 2}, {"language", 7}}).ok);
  // A call without a language, and one with the number 7, both record an empty language.
  EXPECT_EQ(window.menu_languages, (std::vector<std::string>{"", "zh", ""}));
  // The menus are trimmed back to the first entry, so the loop below shows that bad calls add
  // none.
  window.menus.resize(1);
  // A missing point, a missing y and a text x are all refused before the window is touched.
  for (auto bad : {nlohmann::json::object(), nlohmann::json{{"x", 1}}, nlohmann::json{{"x", "1"}, {"y", 2}}}) {
    Answer a = call("show_app_menu", bad);
    EXPECT_FALSE(a.ok) << bad.dump();
  }
  EXPECT_EQ(window.menus.size(), 1u) << "a call without its point opens nothing";
  // Without a calling window, each window command fails with the same message.
  for (auto cmd : {"window_minimize", "window_maximize", "window_close", "is_maximized"}) {
    Answer a = call(cmd, nlohmann::json::object(), false);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "current webview is not a WebviewWindow");
  }
  EXPECT_FALSE(call("show_app_menu", {{"x", 1}, {"y", 2}}, false).ok);
}

TEST_F(BridgeTest, PlainCommandsAndArgumentErrors) {
  EXPECT_EQ(call("get_platform").value, "linux");
  // The unstarted supervisor has port 0, which goes into the address as is.
  EXPECT_EQ(call("get_backend_url").value, "http://127.0.0.1:0");
  pending->store("/billing?checkout=cancel");
  EXPECT_EQ(call("get_pending_navigation").value, "/billing?checkout=cancel");
  // The pending route is taken once; the second call answers null.
  EXPECT_EQ(call("get_pending_navigation").value, nullptr);

  // https and mailto go out. file, javascript, the app's own scheme and smb are refused before
  // open_uri, as the recorded list shows.
  EXPECT_TRUE(call("open_external", {{"url", "https://example.com/a?b=1"}}).ok);
  EXPECT_TRUE(call("open_external", {{"url", "mailto:help@example.com"}}).ok);
  for (auto bad :
       {"file:///etc/passwd", "javascript:alert(1)", "velmora://billing", "smb://host/share"}) {
    Answer a = call("open_external", {{"url", bad}});
    EXPECT_FALSE(a.ok) << bad;
  }
  EXPECT_EQ(services->opened,
            (std::vector<std::string>{"https://example.com/a?b=1", "mailto:help@example.com"}));

  Answer missing = call("open_external");
  EXPECT_FALSE(missing.ok);
  // A missing argument names the key in the error text.
  EXPECT_NE(missing.value.get<std::string>().find("missing required key url"), std::string::npos);
  // A non-text defaultName fails argument checking before any dialog opens.
  Answer wrong = call("download_and_save", {{"url", "http://127.0.0.1:1/x"}, {"defaultName", 3}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(services->dialogs, 0) << "argument errors come before any dialog";
}

TEST_F(BridgeTest, FrameworkCommandsAreCheckedAgainstTheCapability) {
  Answer denied = call("plugin:dialog|confirm", {{"message", "x"}});
  EXPECT_FALSE(denied.ok);
  // A framework command the capability lacks is refused with a fixed ACL message naming the
  // command.
  EXPECT_EQ(denied.value, "Command plugin:dialog|confirm not allowed by ACL");
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir").value,
            "Command plugin:opener|reveal_item_in_dir not allowed by ACL");
  EXPECT_TRUE(call("plugin:dialog|open", {{"options", {{"multiple", true}}}}).ok);
  // listen answers ok, and the handler number then serves as eventId to unlisten.
  Answer id = call("plugin:event|listen", {{"event", "navigate"}, {"handler", 7}});
  EXPECT_TRUE(id.ok);
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "navigate"}, {"eventId", 7}}).ok);
  // The app version comes from the generated context, the same value the Config test pins.
  EXPECT_EQ(call("plugin:app|version").value, "0.0.1");
  EXPECT_FALSE(call("no_such_command").ok);
}

TEST_F(BridgeTest, DownloadAndSave) {
  ScriptedHttpServer ok(200, "%PDF-1.7 body");
  ScriptedHttpServer missing(404, "not here");

  // A cancelled dialog answers false without an error and never contacts the server.
  services->next_save = {SaveChoice::Cancelled, {}, {}};
  EXPECT_EQ(call("download_and_save", {{"url", ok.url()}, {"defaultName", "chat.pdf"}}).value,
            false);
  EXPECT_EQ(ok.requests(), 0) << "a cancelled dialog downloads nothing";

  services->next_save = {SaveChoice::Chosen, dir / "chat.pdf", {}};
  Answer saved = call("download_and_save", {{"url", ok.url()}, {"defaultName", "chat.pdf"}});
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.value, true);
  EXPECT_EQ(read_text(dir / "chat.pdf"), "%PDF-1.7 body");

  // Redirects are followed, up to ten of them.
  ScriptedHttpServer moved(302, "", "Location: " + ok.url() + "\r\n");
  // The redirect's Location is the absolute address of the ok server, so the body saved comes from
  // there.
  services->next_save = {SaveChoice::Chosen, dir / "moved.pdf", {}};
  EXPECT_EQ(call("download_and_save", {{"url", moved.url()}, {"defaultName", "x.pdf"}}).value, true);
  EXPECT_EQ(read_text(dir / "moved.pdf"), "%PDF-1.7 body");
  // The relative Location resolves on the same server, so it redirects forever. The first request
  // plus ten redirects makes 11, then the download fails and no file is written.
  ScriptedHttpServer loop(302, "", "Location: /again\r\n");
  services->next_save = {SaveChoice::Chosen, dir / "loop.pdf", {}};
  Answer looped = call("download_and_save", {{"url", loop.url()}, {"defaultName", "x.pdf"}});
  EXPECT_EQ(looped.value, "Download failed: Too many redirects");
  EXPECT_EQ(loop.requests(), 11);
  EXPECT_FALSE(fs::exists(dir / "loop.pdf"));

  services->next_save = {SaveChoice::Chosen, dir / "error.pdf", {}};
  // An HTTP error fails with its status code and saves nothing.
  Answer notfound = call("download_and_save", {{"url", missing.url()}, {"defaultName", "x.pdf"}});
  EXPECT_FALSE(notfound.ok);
  EXPECT_EQ(notfound.value, "Download failed: HTTP 404");
  EXPECT_FALSE(fs::exists(dir / "error.pdf")) << "an error page is not saved";

  std::ofstream(dir / "plain-file") << "x";
  // The chosen path's parent is a regular file, so writing fails with the "Failed to write file: "
  // prefix.
  services->next_save = {SaveChoice::Chosen, dir / "plain-file" / "x.pdf", {}};
  Answer unwritable = call("download_and_save", {{"url", ok.url()}, {"defaultName", "x.pdf"}});
  EXPECT_FALSE(unwritable.ok);
  EXPECT_EQ(unwritable.value.get<std::string>().rfind("Failed to write file: ", 0), 0u)
      << unwritable.value;

  // A dialog answer that is not a path, and a failed dialog, each give their own error text.
  services->next_save = {SaveChoice::NotAPath, {}, {}};
  EXPECT_EQ(call("download_and_save", {{"url", ok.url()}, {"defaultName", "x.pdf"}}).value,
            "Invalid save path");
  services->next_save = {SaveChoice::Failed, {}, "channel closed"};
  EXPECT_EQ(call("download_and_save", {{"url", ok.url()}, {"defaultName", "x.pdf"}}).value,
            "Dialog error: channel closed");

  int dialogs = services->dialogs;
  // A file URL is refused before the dialog, so the dialog count stays the same.
  Answer refused =
      call("download_and_save", {{"url", "file:///etc/passwd"}, {"defaultName", "x.pdf"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(services->dialogs, dialogs);

  services->next_save = {SaveChoice::Chosen, dir / "never.pdf", {}};
  // Port 1 on loopback refuses the connection; the error keeps the "Download failed: " prefix.
  Answer refusedconn =
      call("download_and_save", {{"url", "http://127.0.0.1:1/x"}, {"defaultName", "x.pdf"}});
  EXPECT_EQ(refusedconn.value.get<std::string>().rfind("Download failed: ", 0), 0u)
      << refusedconn.value;
}

// ---- logger and single instance ----------------------------------------------------------------

TEST(Logger, RecordFormatAndTargetFilter) {
  // The record format: a bracketed UTC timestamp, the level padded to five characters, the target,
  // then the message. Continuation lines are indented four spaces, and each record ends with a
  // newline.
  EXPECT_EQ(log::format_record(log::Level::Info, log::kLib, "Backend started", 1797364800),
            "[2026-12-15T20:00:00Z INFO  velmora_desktop_lib] Backend started\n");
  EXPECT_EQ(log::format_record(log::Level::Warn, log::kBackend, "a\nb", 0),
            "[1970-01-01T00:00:00Z WARN  velmora_desktop_lib::backend] a\n    b\n");
  // The filter is a default level plus per-target overrides: the backend target logs debug, while
  // the library target stays at warn.
  log::configure("warn,velmora_desktop_lib::backend=debug", "never");
  EXPECT_FALSE(log::enabled(log::Level::Info, log::kLib));
  EXPECT_TRUE(log::enabled(log::Level::Debug, log::kBackend));
  EXPECT_TRUE(log::enabled(log::Level::Warn, log::kLib));
  // Configuring again replaces the earlier override instead of adding to it.
  log::configure("info", "never");
  EXPECT_TRUE(log::enabled(log::Level::Info, log::kBackend));
  EXPECT_FALSE(log::enabled(log::Level::Debug, log::kBackend));
}

TEST(Logger, AFailureEndingASpawnedCoroutineGoesToTheShellLog) {
  std::vector<std::string> lines;
  // The observer keeps only error records of the library target.
  int id = log::add_observer([&](log::Level level, std::string_view target, std::string_view message) {
    if (level == log::Level::Error && target == log::kLib) lines.emplace_back(message);
  });
  boost::asio::io_context io;
  // The co_await on post makes the throw happen after a suspension, inside io.run. spawn_logged
  // then logs it as "Task <name> failed: <what>".
  velmora::spawn_logged(io, "pump", []() -> boost::asio::awaitable<void> {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    throw std::runtime_error("the pipe broke");
  });
  io.run();
  // The observer is removed before lines, which it captures, goes out of scope.
  log::remove_observer(id);
  EXPECT_EQ(lines, (std::vector<std::string>{"Task pump failed: the pipe broke"}));
}

TEST(SingleInstanceTest, HandsOverToTheRunningInstanceAndRefusesOtherUsers) {
  fs::path dir = make_temp_dir("single");
  SingleInstance first(dir / "run" / "s.sock");
  // With no listener yet, hand_over fails.
  EXPECT_FALSE(first.hand_over({{"velmora-desktop"}, "/"})) << "nobody runs yet";
  ASSERT_TRUE(first.listen());
  // The second instance runs on its own thread while this one polls accept_one, which returns
  // nothing until a peer has sent. The hand-over carries the arguments and the working directory.
  std::thread second([&] {
    SingleInstance s(dir / "run" / "s.sock");
    EXPECT_TRUE(s.hand_over({{"velmora-desktop", "velmora://billing?checkout=success"}, "/tmp"}));
  });
  std::optional<HandOver> got;
  ASSERT_TRUE(wait_until([&] { return (got = first.accept_one()).has_value(); }));
  second.join();
  EXPECT_EQ(got->args,
            (std::vector<std::string>{"velmora-desktop", "velmora://billing?checkout=success"}));
  EXPECT_EQ(got->cwd, "/tmp");

  // Switching users needs root, so the rest runs only as root.
  if (getuid() != 0) GTEST_SKIP() << "the foreign-user case needs root to switch users";
  // Open the folder and socket to everyone, so only the peer check can refuse.
  chmod((dir / "run").c_str(), 0755);
  chmod((dir / "run" / "s.sock").c_str(), 0777);
  chmod(dir.c_str(), 0755);
  // The child switches to another user id. It exits 2 if it cannot, 1 if its hand-over is
  // accepted, and 0 if it is refused.
  pid_t pid = fork();
  if (pid == 0) {
    if (setuid(65534) != 0) _exit(2);
    SingleInstance s(dir / "run" / "s.sock");
    _exit(s.hand_over({{"velmora-desktop", "velmora://billing"}, "/"}) ? 1 : 0);
  }
  std::optional<HandOver> foreign;
  // The wait ends as soon as either a foreign hand-over arrives or the child exits.
  bool seen = wait_until([&] {
    foreign = first.accept_one();
    int st;
    return foreign.has_value() || waitpid(pid, &st, WNOHANG) == pid;
  });
  EXPECT_TRUE(seen);
  EXPECT_FALSE(foreign) << "a peer of another user is not accepted";
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit code 0 means the child's hand_over returned false, so the foreign launch was answered as
  // refused.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the foreign launch got no acknowledgement";
  fs::remove_all(dir);
}
