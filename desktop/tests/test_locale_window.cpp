// The shipped window on a system without a language (LANG=C.UTF-8, where WebKit reports the
// browser language "C"): the interface takes English, a tool call's details and a new
// automation show instead of the crash page, and the pairing QR code shows as an image under
// the window's content policy.
#include "app_window_fixture.hpp"

#include <cstdlib>

using namespace velmora::desktop;
using namespace velmora::desktop::testing;

namespace {

class LocaleWindowTest : public AppWindowTest {
 protected:
  json chats() override {
    return {
        {{"model", "acme/one"},
         {"events",
          {{{"tool_call",
             {{"index", 0}, {"id", "t1"}, {"name", "glob"}, {"arguments", R"({"pattern":"**/*.wombat"})"}}}},
           {{"finish", "tool_calls"}},
           {{"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 10}}}}}}},
        {{"model", "acme/one"},
         {"events",
          {{{"text", "No wombats here."}},
           {{"finish", "stop"}},
           {{"usage", {{"prompt_tokens", 800}, {"completion_tokens", 5}}}}}}},
    };
  }

  void SetUp() override {
    // Remote access with an address of its own, so the backend can draw the pairing code.
    setenv("VELMORA_REMOTE_TUNNEL_MODE", "manual", 1);
    setenv("VELMORA_REMOTE_TUNNEL_URL", "http://127.0.0.1:9", 1);
    AppWindowTest::SetUp();
  }

  // Clicks the first element that matches `selector` and holds `text`.
  bool click(const std::string& selector, const std::string& text = "") {
    return pump_until([&] {
      return eval("(() => { const e = [...document.querySelectorAll(" + json(selector).dump() +
                  ")].find(e => e.textContent.includes(" + json(text).dump() +
                  ")); e?.click(); return !!e; })()") == "true";
    });
  }

  // The application's error view or the browser engine's own crash page.
  std::string crash_page() {
    return eval("document.querySelector('[data-testid=error-view]') ? 'error view' : "
                "document.body.innerText.includes('This page couldn') ? 'crash page' : ''");
  }

  // A picture of the page once the splash of a fresh load has gone.
  void shot(const std::string& name) {
    EXPECT_TRUE(pump_until([&] { return eval("!document.querySelector('[data-testid=splash]')") == "true"; }));
    await_in_page(win(), "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
    save_screenshot(fs::path(VELMORA_DESKTOP_FIXTURE_BIN).parent_path() / name);
  }

  void ready() {
    ASSERT_TRUE(pump_until([&] { return app->supervisor().snapshot().generation == 1; }, 120s))
        << "the backend did not become ready";
    ASSERT_TRUE(pump_until([&] { return eval("document.readyState") == "\"complete\""; }));
    ASSERT_TRUE(use_page_settings()) << eval("localStorage.getItem('velmora-settings')");
    ASSERT_TRUE(page_shows("h1, h2", "What do you want to produce today?"))
        << eval("document.body.innerText.slice(0, 400)");
    ASSERT_TRUE(page_shows("[data-testid=model-picker]", "One"));
  }
};

}  // namespace

TEST_F(LocaleWindowTest, TheLanguageIsEnglishAndToolDetailsAndANewAutomationShow) {
  ready();
  EXPECT_EQ(eval("navigator.language"), "\"C\"") << "the window does not run under a C locale";
  EXPECT_EQ(eval("[localStorage.getItem('velmora-language'), document.documentElement.lang]"),
            R"(["en","en"])");

  // A tool call's details, with their numbers, in the activity panel.
  EXPECT_EQ(eval(R"JS(
    (() => {
      const el = document.querySelector('[data-testid="composer-input"]');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, "Find the wombat files");
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
      return true;
    })())JS"),
            "true");
  ASSERT_TRUE(page_shows("[data-testid=assistant-message]", "No wombats here."))
      << eval("document.body.innerText.slice(0, 600)");
  ASSERT_TRUE(click("[data-testid=activity-summary]"));
  ASSERT_TRUE(click("[data-testid=activity-tool] button"));
  EXPECT_TRUE(page_shows("[data-testid=activity-tool-details]", "**/*.wombat", 30s))
      << crash_page() << ": " << eval("document.body.innerText.slice(0, 600)");
  EXPECT_TRUE(page_shows("[data-testid=activity-metrics]", "2,000", 30s));
  EXPECT_EQ(crash_page(), "\"\"");
  shot("window-c-locale-activity.png");

  // An automation made from a template, with its next run.
  eval("location.assign('/automations'); 0");
  ASSERT_TRUE(click("[role=tab]", "Templates"));
  ASSERT_TRUE(click("[data-testid=template][data-id=daily-briefing]"));
  EXPECT_TRUE(pump_until([&] {
    return eval("[...document.querySelectorAll('[data-testid=automation-card]')].some(c => "
                "/\\d\\d\\/\\d\\d, \\d\\d:\\d\\d/.test(c.textContent))") == "true";
  }, 60s)) << crash_page() << ": " << eval("document.body.innerText.slice(0, 600)");
  EXPECT_EQ(crash_page(), "\"\"");
  shot("window-c-locale-automation.png");
}

TEST_F(LocaleWindowTest, ThePairingCodeShowsAsAnImage) {
  ready();
  eval("location.assign('/settings'); 0");
  ASSERT_TRUE(click("[data-testid=remote-section] [role=switch]"));
  ASSERT_TRUE(page_shows("[data-testid=remote-token]", "velmora_rt_", 60s))
      << eval("document.querySelector('[data-testid=remote-section]')?.innerText ?? null");
  // Drawn from a blob address the policy allows, at the code's own size.
  constexpr const char* kImage = R"JS(
    (() => {
      const img = document.querySelector('[data-testid="remote-section"] img');
      if (!img || !img.complete) return null;
      return { blob: img.src.startsWith("blob:"), width: img.naturalWidth, height: img.naturalHeight };
    })())JS";
  json image;
  EXPECT_TRUE(pump_until([&] {
    image = json::parse(eval(kImage), nullptr, false);
    return image.is_object() && image["width"].get<int>() > 0;
  }, 30s)) << image.dump();
  EXPECT_EQ(image.value("blob", false), true) << image.dump();
  EXPECT_GT(image.value("height", 0), 0) << image.dump();
  eval("document.querySelector('[data-testid=remote-section] img').scrollIntoView({ block: 'center' }); 0");
  shot("window-settings-qr.png");
}

int main(int argc, char** argv) {
  // A system without a language: the locale is C and nothing names another.
  setenv("LANG", "C.UTF-8", 1);
  for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(v);
  return run_window_tests(argc, argv);
}
