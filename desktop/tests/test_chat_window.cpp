// The shipped window end to end under Xvfb: the embedded web interface, the real backend the
// shell starts and supervises, and the scripted model service behind it. The new-chat page
// shows, a prompt typed into the composer is sent, and the reply streams into the window.
#include "app_window_fixture.hpp"
#include "lib/gui/app_menu.hpp"

#include <set>

using namespace velmora::desktop;
using namespace velmora::desktop::testing;

namespace {

// A reply of 30 words with pauses between them (7.5 s in all), so the window shows it while it
// is written even on a loaded machine.
std::vector<std::string> reply_words() {
  std::vector<std::string> w;
  for (int i = 1; i <= 30; ++i) w.push_back("word" + std::to_string(i));
  return w;
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Records every text the live reply shows while it is written.
constexpr const char* kRecordLiveReply = R"JS(
  window.__liveTexts = [];
  new MutationObserver(() => {
    const parts = document.querySelectorAll('[data-testid="live-reply"] [data-testid="markdown"]');
    if (!parts.length) return;
    const t = parts[parts.length - 1].textContent;
    if (window.__liveTexts[window.__liveTexts.length - 1] !== t) window.__liveTexts.push(t);
  }).observe(document, { subtree: true, childList: true, characterData: true }); 0)JS";

class ChatWindowTest : public AppWindowTest {
 protected:
  json chats() override {
    json events = json::array();
    for (const auto& w : reply_words()) {
      events.push_back({{"text", (events.empty() ? "" : " ") + w}});
      events.push_back({{"pause_ms", 250}});
    }
    events.push_back({{"finish", "stop"}});
    events.push_back({{"usage", {{"prompt_tokens", 12}, {"completion_tokens", 30}}}});
    return {{{"model", "acme/one"}, {"events", events}}};
  }
};

}  // namespace

TEST_F(ChatWindowTest, NewChatSendsAPromptAndTheReplyStreamsIn) {
  ASSERT_TRUE(pump_until([&] { return app->supervisor().snapshot().generation == 1; }, 120s))
      << "the backend did not become ready";
  ASSERT_TRUE(pump_until([&] { return eval("document.readyState") == "\"complete\""; }));
  ASSERT_TRUE(use_page_settings()) << eval("localStorage.getItem('velmora-settings')");
  ASSERT_TRUE(page_shows("h1, h2", "What do you want to produce today?"));
  ASSERT_TRUE(page_shows("[data-testid=model-picker]", "One"))
      << "the fixture's model is offered; the picker shows "
      << eval("document.querySelector('[data-testid=model-picker]')?.textContent ?? null")
      << ", the stored settings are " << eval("localStorage.getItem('velmora-settings')")
      << ", the backend lists "
      << json::parse(await_in_page(win(), "fetch('" + backend_url() + "/api/models').then(r => r.text())")
                         .value("v", "\"\""), nullptr, false)
             .dump()
             .substr(0, 600);
  ASSERT_TRUE(pump_until([&] { return eval("!document.querySelector('[data-testid=splash]')") == "true"; }));
  ASSERT_TRUE(pump_until([&] { return win().is_visible(); }));
  fs::path shots = fs::path(VELMORA_DESKTOP_FIXTURE_BIN).parent_path();
  save_screenshot(shots / "chat-window-new.png");

  eval(kRecordLiveReply);
  // Typed as the user types: the composer's own input and its Enter key.
  EXPECT_EQ(eval(R"JS(
    (() => {
      const el = document.querySelector('[data-testid="composer-input"]');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, "Count to thirty");
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.focus();
      return el.value;
    })())JS"),
            "\"Count to thirty\"");

  eval(R"JS(document.querySelector('[data-testid="composer-input"]').dispatchEvent(
    new KeyboardEvent("keydown", { key: "Enter", code: "Enter", keyCode: 13, bubbles: true, cancelable: true })); 0)JS");

  const auto words = reply_words();
  ASSERT_TRUE(pump_until([&] { return eval("location.pathname") == "\"/c/_\""; }, 60s))
      << eval("location.href");
  std::string session_id =
      json::parse(eval("new URLSearchParams(location.search).get('sessionId') || ''"));
  ASSERT_FALSE(session_id.empty());
  // The reply shows while it is being written, then as the stored message.
  ASSERT_TRUE(page_shows("[data-testid=live-reply]", words[0]));
  ASSERT_TRUE(page_shows("[data-testid=assistant-message]", joined(words)))
      << eval("document.body.innerText");
  ASSERT_TRUE(pump_until([&] { return eval("!document.querySelector('[data-testid=stop-button]')") == "true"; }));
  EXPECT_TRUE(page_shows("[data-testid=user-message]", "Count to thirty", 5s));

  auto live = json::parse(eval("window.__liveTexts"));
  bool partial = false;
  for (const auto& t : live) {
    std::string s = t.get<std::string>();
    partial = partial || (s.find(words[0]) != std::string::npos &&
                          s.find(words.back()) == std::string::npos);
  }
  EXPECT_TRUE(partial) << "the reply appeared only whole: " << live.dump();

  // The backend the shell supervises stored the exchange.
  auto stored = await_in_page(
      win(), "fetch(" + json(backend_url() + "/api/messages/" + session_id).dump() +
                 " + '?limit=50&offset=-1').then(r => r.json()).then(b => b.messages.map(m => "
                 "[m.data.role, m.parts.map(p => p.data).filter(d => d.type === 'text')"
                 ".map(d => d.text).join('')]))");
  ASSERT_TRUE(stored["ok"]) << stored.dump();
  EXPECT_EQ(stored["v"], json::parse(R"([["user","Count to thirty"],["assistant",")" +
                                     joined(words) + R"("]])"));
  save_screenshot(shots / "chat-window-reply.png");
}

// The empty composer is one line in WebKit as in Chromium, and a typed line keeps it so.
TEST_F(ChatWindowTest, TheComposerIsOneLineTallEmptyAndWithALine) {
  ASSERT_TRUE(pump_until([&] { return app->supervisor().snapshot().generation == 1; }, 120s))
      << "the backend did not become ready";
  ASSERT_TRUE(pump_until([&] { return eval("document.readyState") == "\"complete\""; }));
  ASSERT_TRUE(use_page_settings()) << eval("localStorage.getItem('velmora-settings')");
  ASSERT_TRUE(page_shows("h1, h2", "What do you want to produce today?"));
  constexpr const char* kComposerLines = R"JS(
    (() => {
      const el = document.querySelector('[data-testid="composer-input"]');
      if (!el) return null;
      const line = parseFloat(getComputedStyle(el).lineHeight);
      return Math.round(el.getBoundingClientRect().height / line * 10) / 10;
    })())JS";
  // The composer's height in lines, once the page shows a composer to measure.
  auto lines = [&] {
    double n = -1;
    pump_until([&] {
      auto v = json::parse(eval(kComposerLines), nullptr, false);
      if (!v.is_number()) return false;
      n = v.get<double>();
      return true;
    });
    return n;
  };
  double empty_lines = lines();
  ASSERT_GT(empty_lines, 0) << "no composer to measure";
  EXPECT_LT(empty_lines, 1.5) << "the empty composer is " << empty_lines << " lines tall";
  // Typed as the user types: the field's own input event (into the composer the page shows
  // by then; the new-chat page may still be replacing it while its data arrives).
  EXPECT_TRUE(pump_until([&] {
    return eval(R"JS(
    (() => {
      const el = document.querySelector('[data-testid="composer-input"]');
      if (!el) return null;
      if (el.value !== "One line") {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, "One line");
        el.dispatchEvent(new Event("input", { bubbles: true }));
      }
      return el.value;
    })())JS") == "\"One line\"";
  }));
  double typed_lines = lines();
  EXPECT_LT(typed_lines, 1.5) << "one typed line grew the composer to " << typed_lines << " lines";
}

// A second launch of the program with the checkout's return link: the running window shows the
// billing page with the outcome's notification, and leaves the plain address behind.
TEST_F(ChatWindowTest, TheCheckoutReturnLinkOpensTheBillingPage) {
  ASSERT_TRUE(pump_until([&] { return app->supervisor().snapshot().generation == 1; }, 120s))
      << "the backend did not become ready";
  ASSERT_TRUE(pump_until([&] { return eval("document.readyState") == "\"complete\""; }));
  ASSERT_TRUE(use_page_settings()) << eval("localStorage.getItem('velmora-settings')");
  ASSERT_TRUE(page_shows("h1, h2", "What do you want to produce today?"));

  auto second_launch = [&](const std::string& link) {
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = VELMORA_DESKTOP_FIXTURE_BIN, arg = link;
    char* argv[] = {bin.data(), arg.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = -1;
    ASSERT_TRUE(pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second launch hands over";
  };
  struct Case {
    const char* link;
    const char* notice;
  };
  for (const Case& c : {Case{"velmora://billing?checkout=success",
                             "Payment completed. Refreshing your balance..."},
                        Case{"velmora://billing?checkout=cancel", "Checkout cancelled."}}) {
    second_launch(c.link);
    EXPECT_TRUE(page_shows("[data-sonner-toast]", c.notice)) << c.link << ": "
                                                              << eval("document.body.innerText");
    EXPECT_TRUE(pump_until([&] {
      return eval("location.pathname + location.search") == "\"/billing\"";
    })) << c.link << " left " << eval("location.href");
    EXPECT_TRUE(page_shows("[data-testid=billing-page]", "")) << c.link;
  }
  EXPECT_TRUE(win().is_visible());
  save_screenshot(fs::path(VELMORA_DESKTOP_FIXTURE_BIN).parent_path() /
                  "chat-window-billing-return.png");
}

// The title bar's menu button opens the shell's menu labelled in the interface language, here
// after the user picks Chinese and the light theme on the settings page, and back in English.
TEST_F(ChatWindowTest, TheApplicationMenuFollowsTheInterfaceLanguage) {
  ASSERT_TRUE(pump_until([&] { return app->supervisor().snapshot().generation == 1; }, 120s))
      << "the backend did not become ready";
  ASSERT_TRUE(pump_until([&] { return eval("document.readyState") == "\"complete\""; }));
  ASSERT_TRUE(use_page_settings()) << eval("localStorage.getItem('velmora-settings')");
  ASSERT_TRUE(page_shows("h1, h2", "What do you want to produce today?"));
  // The window is narrow enough for the sidebar to be a sheet: the address goes there directly.
  eval("location.assign('/settings'); 0");
  ASSERT_TRUE(page_shows("h1", "Settings"));
  auto click_button = [&](const std::string& text) {
    return eval("(() => { const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === " +
                json(text).dump() + "); b?.click(); return !!b; })()") == "true";
  };
  ASSERT_TRUE(click_button("中文"));
  ASSERT_TRUE(page_shows("h1", "设置"));
  ASSERT_TRUE(click_button("浅色"));
  ASSERT_TRUE(pump_until([&] { return eval("document.documentElement.classList.contains('light')") == "true"; }));
  ASSERT_TRUE(pump_until([&] { return eval("!document.querySelector('[data-testid=splash]')") == "true"; }));

  GtkMenu* menu = app->app_menu()->menu();
  // The top items' labels without their mnemonic marks.
  auto tops = [&] {
    std::vector<std::string> names;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* k = kids; k; k = k->next) {
      if (!GTK_IS_MENU_ITEM(k->data)) continue;
      std::string plain;
      for (const char* c = gtk_menu_item_get_label(GTK_MENU_ITEM(k->data)); c && *c; ++c)
        if (*c != '_') plain += *c;
      names.push_back(plain);
    }
    g_list_free(kids);
    return names;
  };
  auto open_menu = [&] {
    eval("document.querySelector('[data-testid=app-menu-button]').click(); 0");
    return pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(menu)); });
  };
  // The light page as drawn (several shades: the web process has painted it), before the menu
  // takes the pointer.
  GdkWindow* main = gtk_widget_get_window(GTK_WIDGET(win().gtk_window()));
  GdkPixbuf* shot = nullptr;
  pump_until([&] {
    if (shot) g_object_unref(shot);
    shot = gdk_pixbuf_get_from_window(main, 0, 0, gdk_window_get_width(main), gdk_window_get_height(main));
    if (!shot) return false;
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
    std::set<int> shades;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 5)
      for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 5) shades.insert(px[y * stride + x * n] / 32);
    return shades.size() >= 3 && px[(gdk_pixbuf_get_height(shot) / 2) * stride] > 200;
  });
  ASSERT_NE(shot, nullptr);
  ASSERT_TRUE(open_menu());
  EXPECT_EQ(tops(), (std::vector<std::string>{"文件(F)", "编辑(E)", "视图(V)", "窗口(W)", "帮助(H)"}));
  // The popup is a window of its own: its picture is laid over the window's at its place.
  {
    GdkWindow* popup = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(menu)));
    ASSERT_NE(popup, nullptr);
    int mx, my, px, py;
    gdk_window_get_origin(main, &mx, &my);
    gdk_window_get_origin(popup, &px, &py);
    GdkPixbuf* over = gdk_pixbuf_get_from_window(popup, 0, 0, gdk_window_get_width(popup), gdk_window_get_height(popup));
    ASSERT_NE(over, nullptr);
    int w = std::min(gdk_pixbuf_get_width(over), gdk_pixbuf_get_width(shot) - (px - mx));
    int h = std::min(gdk_pixbuf_get_height(over), gdk_pixbuf_get_height(shot) - (py - my));
    if (w > 0 && h > 0 && px >= mx && py >= my) gdk_pixbuf_copy_area(over, 0, 0, w, h, shot, px - mx, py - my);
    fs::path out = fs::path(VELMORA_DESKTOP_FIXTURE_BIN).parent_path() / "window-app-menu-light-zh.png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, out.c_str(), "png", nullptr, nullptr));
    g_object_unref(over);
    g_object_unref(shot);
    std::printf("window screenshot: %s\n", out.c_str());
  }
  gtk_menu_popdown(menu);
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(menu)); }));

  ASSERT_TRUE(click_button("English"));
  ASSERT_TRUE(page_shows("h1", "Settings"));
  ASSERT_TRUE(open_menu());
  EXPECT_EQ(tops(), (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  gtk_menu_popdown(menu);
}

// Documents from the workspace in WebKit: the same viewers the browser suite checks in Chromium
// (PDF engine worker, word-processing, workbook and presentation renderers, SVG as an image).
class DocumentsWindowTest : public ChatWindowTest {
 protected:
  fs::path docs = root / "docs";
  json chats() override {
    fs::create_directories(docs);
    std::string cmd = std::string("/usr/bin/python3 '") + VELMORA_DOCUMENT_MAKER + "' '" + docs.string() + "' >/dev/null";
    made = std::system(cmd.c_str()) == 0;
    std::ofstream(docs / "pic.svg") << R"(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60">)"
                                       R"(<rect width="120" height="60" fill="#3366cc"/></svg>)";
    std::string text = "Here are the files:\n";
    for (const char* f : {"one.pdf", "letter.docx", "book.xlsx", "deck.pptx", "pic.svg"})
      text += "\n- `" + (docs / f).string() + "`";
    return {{{"model", "acme/one"},
             {"events",
              {{{"text", text}},
               {{"finish", "stop"}},
               {{"usage", {{"prompt_tokens", 12}, {"completion_tokens", 30}}}}}}}};
  }
  bool made = false;
};

TEST_F(DocumentsWindowTest, PdfWordSpreadsheetSlidesAndImageShowInThePanel) {
  ASSERT_TRUE(made) << "the sample documents were not made";
  ASSERT_TRUE(pump_until([&] { return app->supervisor().snapshot().generation == 1; }, 120s))
      << "the backend did not become ready";
  ASSERT_TRUE(pump_until([&] { return eval("document.readyState") == "\"complete\""; }));
  ASSERT_TRUE(use_page_settings()) << eval("localStorage.getItem('velmora-settings')");
  ASSERT_TRUE(page_shows("h1, h2", "What do you want to produce today?"));
  ASSERT_TRUE(page_shows("[data-testid=model-picker]", "One"));
  EXPECT_EQ(eval(R"JS(
    (() => {
      const el = document.querySelector('[data-testid="composer-input"]');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, "Show me the files");
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      return true;
    })())JS"),
            "true");
  ASSERT_TRUE(page_shows("[data-testid=file-chip]", "pic.svg")) << eval("document.body.innerText");

  struct Case {
    const char* file;
    // The viewer's part, and a text it shows once the document is drawn (none: an image).
    const char* part;
    const char* text;
    const char* shot;
  };
  const fs::path shots = fs::path(VELMORA_DESKTOP_FIXTURE_BIN).parent_path();
  for (const Case& c : {
           Case{"one.pdf", "pdf-viewer", "Solo page 1", "window-viewer-pdf.png"},
           Case{"letter.docx", "docx-content", "Wombat field report", "window-viewer-docx.png"},
           Case{"book.xlsx", "xlsx-content", "North", "window-viewer-xlsx.png"},
           Case{"deck.pptx", "pptx-content", "Wombat census 2026", "window-viewer-pptx.png"},
           Case{"pic.svg", "artifact-body", "", "window-viewer-svg.png"},
       }) {
    eval(std::string("[...document.querySelectorAll('[data-testid=file-chip]')].find(b => "
                     "b.textContent.endsWith('/") + c.file + "'))?.click(); 0");
    std::string drawn_js =
        std::string("(() => { const e = document.querySelector('[data-testid=") + c.part + "]'); if (!e) return false; " +
        (*c.text ? std::string("return e.innerText.includes(") + json(c.text).dump() + "); })()"
                 : std::string("const i = e.querySelector('img'); return !!i && i.complete && i.naturalWidth > 0; })()"));
    EXPECT_TRUE(pump_until([&] { return eval(drawn_js) == "true"; }, 60s))
        << c.file << " is not drawn; the panel shows: "
        << eval("document.querySelector('[data-testid=artifact-body]')?.innerText?.slice(0, 400) ?? null");
    if (std::string(c.file) == "letter.docx")
      EXPECT_EQ(eval("(() => { const e = document.querySelector('[data-testid=docx-content]'); "
                     "return e.querySelector('section').getBoundingClientRect().left >= "
                     "e.parentElement.getBoundingClientRect().left; })()"),
                "true")
          << "the word-processing page is cut off on the left";
    // The drawn frame, not the one before it, goes into the screenshot.
    await_in_page(win(), "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
    save_screenshot(shots / c.shot);
  }
}

int main(int argc, char** argv) { return run_window_tests(argc, argv); }
