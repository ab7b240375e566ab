// What a new user of the desktop window met, in Chromium against the real backend: a system
// without a language (WebKit reports "C" under LANG=C.UTF-8), the window's image policy in
// front of the pairing code, an answer to remember, and a first start skipped without model
// access. Each test names what went wrong.
import fs from "node:fs";
import path from "node:path";
import { chatSettings, fakeShellScript, freePort, startBackend, startPageServer, waitFor } from "./harness.mjs";
import { binary, modelRequestCounter, runSuite, send, shots, textAnswer, toolCall } from "./chat-kit.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const settle = modelRequestCounter();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

// The browser as WebKit under a C locale: no language it can name. A test makes one formatter
// fail from then on (across reloads) with the session flag "break-numbers" or "break-dates", as
// every formatter did with the tag "C".
const cLocale = `
  Object.defineProperty(Navigator.prototype, "language", { get: () => "C", configurable: true });
  Object.defineProperty(Navigator.prototype, "languages", { get: () => ["C"], configurable: true });
  const broken = (what) => sessionStorage.getItem("break-" + what) === "1";
  const NumberFormat = Intl.NumberFormat;
  Intl.NumberFormat = function (...args) {
    if (broken("numbers")) throw new RangeError("invalid language tag: C");
    return new NumberFormat(...args);
  };
  const toLocaleString = Date.prototype.toLocaleString;
  Date.prototype.toLocaleString = function (...args) {
    if (broken("dates")) throw new RangeError("invalid language tag: C");
    return toLocaleString.apply(this, args);
  };`;
const breakFormat = (page, what, on) => page.evaluate(([w, v]) => (v ? sessionStorage.setItem("break-" + w, "1") : sessionStorage.removeItem("break-" + w)), [what, on]);

const splashGone = (page) => page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });

const noErrorView = async (page, when) => {
  if (await page.getByTestId("error-view").count()) throw new Error(`${when}: the window shows the error view`);
};

test("under a C locale the language is English, a tool call's details and a new automation show, and a failing view offers the way back to the chat", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [toolCall("t1", "glob", { pattern: "**/*.wombat" }), textAnswer("No wombats here."), textAnswer("Wombat title")]);
  const { context, page, errors } = await openWith(browser, server, [cLocale]);
  try {
    if ((await page.evaluate(() => navigator.language)) !== "C") throw new Error("the browser does not report C");
    const stored = await page.evaluate(() => [localStorage.getItem("velmora-language"), document.documentElement.lang]);
    if (stored.join() !== "en,en") throw new Error(`language stored and on the root: ${stored}`);
    await page.getByRole("heading", { name: "What do you want to produce today?" }).waitFor();

    // The tool call's details in the activity panel, with their numbers.
    await send(page, "Find the wombat files");
    await page.getByTestId("assistant-message").getByText("No wombats here.").waitFor({ timeout: 60_000 });
    await page.getByTestId("activity-summary").last().click();
    const panel = page.getByTestId("activity-panel");
    await panel.getByTestId("activity-tool").first().getByRole("button").first().click();
    await panel.getByTestId("activity-tool-details").getByText('"pattern": "**/*.wombat"').waitFor();
    await panel.getByTestId("activity-metrics").getByText("2,000").waitFor();
    await noErrorView(page, "the tool call's details");
    await settle(fixture, 3);

    // A panel that fails keeps the conversation and the sidebar; its way back closes it.
    await page.getByTestId("activity-summary").last().click();
    await panel.waitFor({ state: "detached" });
    await breakFormat(page, "numbers", true);
    await page.getByTestId("activity-summary").last().click();
    const failed = page.getByTestId("error-view");
    await failed.waitFor({ timeout: 10_000 });
    await page.getByTestId("assistant-message").getByText("No wombats here.").waitFor();
    await page.screenshot({ path: `${shots}/fresh-panel-error-dark.png` });
    await failed.getByRole("button", { name: "Back to chat" }).click();
    await failed.waitFor({ state: "detached" });
    await page.getByTestId("composer-input").waitFor();
    await breakFormat(page, "numbers", false);

    // An automation from a template shows its next run.
    await page.goto(`${server.url}/automations`);
    await page.getByRole("tab", { name: "Templates" }).click();
    await page.locator('[data-testid="template"][data-id="daily-briefing"]').click();
    const card = page.getByTestId("automation-card").filter({ hasText: "Daily Briefing" });
    await card.getByText(/\d\d\/\d\d, \d\d:\d\d/).waitFor({ timeout: 30_000 });
    await noErrorView(page, "a new automation");

    // A page that fails keeps the title bar and the sidebar, and leads back to the chat.
    await breakFormat(page, "dates", true);
    await page.reload();
    await page.getByTestId("error-view").waitFor({ timeout: 30_000 });
    await page.getByTestId("conversation-row").first().waitFor();
    await page.getByTestId("title-bar").waitFor();
    await splashGone(page);
    await page.screenshot({ path: `${shots}/fresh-page-error-dark.png` });
    await page.getByTestId("error-view").getByRole("button", { name: "Back to chat" }).click();
    await page.waitForURL(/\/c\/new$/);
    await page.getByTestId("composer-input").waitFor();
    await noErrorView(page, "back at the chat");
    const unexpected = errors.filter((e) => !e.includes("invalid language tag: C"));
    if (unexpected.length) throw new Error(`page errors: ${unexpected.join("; ")}`);
  } finally {
    await context.close();
  }
});

test("a language stored by an earlier start as C or zh-CN is repaired to one the interface offers", async ({ browser, server }) => {
  for (const [stored, expected, heading] of [
    ["C", "en", "What do you want to produce today?"],
    ["zh-CN", "zh", "今天想完成什么？"],
  ]) {
    const { context, page } = await openWith(browser, server, [cLocale, `if (!sessionStorage.getItem("seeded")) { sessionStorage.setItem("seeded", "1"); localStorage.setItem("velmora-language", ${JSON.stringify(stored)}); }`]);
    try {
      await page.getByRole("heading", { name: heading }).waitFor({ timeout: 30_000 });
      const now = await page.evaluate(() => localStorage.getItem("velmora-language"));
      if (now !== expected) throw new Error(`stored ${stored} became ${now}`);
    } finally {
      await context.close();
    }
  }
});

// The window's image policy, as its configuration writes it.
const imagePolicy = (() => {
  const config = fs.readFileSync(path.resolve(here, "../../desktop/config/app.json"), "utf8");
  const csp = /"csp":\s*"([^"]+)"/.exec(config)[1];
  return csp.split(";").map((d) => d.trim()).find((d) => d.startsWith("img-src"));
})();

test("the pairing QR code shows in the window under its image policy, and its address is released when hidden", async ({ browser, server, backend }) => {
  // In the window the backend has an origin of its own, which the image policy does not name.
  // (The document then comes from the test's route, which the browser places outside the
  // loopback address space: the page is allowed to reach the loopback backend as the window is.)
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 860 }, permissions: ["local-network-access"] });
  await context.addInitScript(`localStorage.setItem("velmora-settings", JSON.stringify({ version: 0, state: { hasCompletedOnboarding: true, activeProvider: "byok", selectedModel: "acme/one", hasSeenHints: true } }));`);
  await context.addInitScript(fakeShellScript(backend.url));
  await context.route(`${server.url}/**`, async (route) => {
    if (route.request().resourceType() !== "document") return route.continue();
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), "content-security-policy": imagePolicy } });
  });
  const page = await context.newPage();
  const refused = [];
  page.on("console", (m) => /Content Security Policy/i.test(m.text()) && refused.push(m.text()));
  try {
    await page.goto(`${server.url}/settings`);
    const section = page.getByTestId("remote-section");
    await section.getByRole("switch").click();
    await section.getByTestId("remote-token").waitFor({ timeout: 60_000 });
    const qr = section.locator("img");
    await waitFor(() => qr.evaluate((img) => img.complete && img.naturalWidth > 0 && img.naturalHeight > 0), { what: "the QR image", timeoutMs: 30_000 });
    const src = await qr.getAttribute("src");
    if (!src.startsWith("blob:")) throw new Error(`the QR image comes from ${src}`);
    await page.screenshot({ path: `${shots}/fresh-settings-qr-dark.png` });
    // Hidden, its blob address no longer answers.
    await section.getByRole("button", { name: /Hide QR/ }).click();
    await qr.waitFor({ state: "detached" });
    const stillThere = await page.evaluate((a) => fetch(a).then(() => true, () => false), src);
    if (stillThere) throw new Error("the hidden QR's blob address was kept");
    if (refused.length) throw new Error(`refused by the policy: ${refused.join("; ")}`);
  } finally {
    await fetch(`${backend.url}/api/remote/disable`, { method: "POST" });
    await context.close();
  }
});

test("Remember this choice answers the next bash call in another conversation without a card, until Settings forget it", async ({ browser, server, fixture }) => {
  const bash = (id, word) => toolCall(id, "bash", { command: `echo ${word}`, description: "Print" });
  const cardWatch = `window.__cards = 0; new MutationObserver(() => { const c = document.querySelector('[data-testid="permission-card"]');
    if (c && !c.dataset.counted) { c.dataset.counted = "1"; window.__cards++; } }).observe(document, { subtree: true, childList: true });`;
  const { context, page } = await openWith(browser, server, [cardWatch]);
  try {
    await fixture.control("chat", [bash("b1", "wombat-one"), textAnswer("Printed one."), textAnswer("One title")]);
    await send(page, "print one");
    const card = page.getByTestId("permission-card");
    await card.waitFor({ timeout: 60_000 });
    await card.getByRole("switch").click();
    await card.getByRole("button", { name: "Allow" }).click();
    await page.getByTestId("assistant-message").getByText("Printed one.").waitFor({ timeout: 60_000 });
    await settle(fixture, 3);

    // Another conversation: the same tool runs at once.
    await fixture.control("chat", [bash("b2", "wombat-two"), textAnswer("Printed two."), textAnswer("Two title")]);
    await page.goto(`${server.url}/c/new`);
    await send(page, "print two");
    await page.getByTestId("assistant-message").getByText("Printed two.").waitFor({ timeout: 60_000 });
    await settle(fixture, 3);
    if ((await page.evaluate(() => window.__cards)) !== 0) throw new Error("a card asked again for bash");
    const ran = (await fixture.requests()).filter((r) => r.path.endsWith("/chat/completions")).some((r) => r.body.includes("wombat-two\\n"));
    if (!ran) throw new Error("the remembered answer did not let the command run");

    // Settings list it; forgotten, the next call asks again.
    await page.goto(`${server.url}/settings`);
    const list = page.getByTestId("settings-permissions");
    const row = list.getByTestId("remembered-permission");
    await row.getByText("bash").waitFor({ timeout: 30_000 });
    await row.getByText("Always allowed").waitFor();
    await splashGone(page);
    await page.screenshot({ path: `${shots}/fresh-settings-permissions-dark.png` });
    await row.getByRole("button", { name: "Forget the choice for bash" }).click();
    await list.getByText("No remembered choices.").waitFor();
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem("velmora-settings")).state.savedPermissions);
    if (kept.length !== 0) throw new Error(`still stored: ${JSON.stringify(kept)}`);

    await fixture.control("chat", [bash("b3", "wombat-three"), textAnswer("Not printed."), textAnswer("Three title")]);
    await page.goto(`${server.url}/c/new`);
    await send(page, "print three");
    await card.waitFor({ timeout: 60_000 });
    await card.getByRole("button", { name: "Deny" }).click();
    await page.getByTestId("assistant-message").getByText("Not printed.").waitFor({ timeout: 60_000 });
    await settle(fixture, 3);
  } finally {
    await context.close();
  }
});

test("a first start skipped without model access keeps the typed text and leads to Settings' model access", async ({ browser, fixture }) => {
  const pagePort = await freePort();
  const backend = await startBackend(binary, {
    VELMORA_OPENROUTER_BASE_URL: fixture.url + "/api/v1",
    VELMORA_ALLOWED_ORIGINS: `http://127.0.0.1:${pagePort}`,
  });
  const server = await startPageServer(backend.url, pagePort);
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 800 } });
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  try {
    await page.goto(`${server.url}/c/new`);
    await page.getByRole("button", { name: "Skip, I'll use my own API key" }).click({ timeout: 30_000 });
    await page.getByTestId("model-picker").getByText("No model access").waitFor({ timeout: 30_000 });
    await send(page, "Plan my week");
    const toast = page.locator("[data-sonner-toast]", { hasText: "No model is available yet." });
    await toast.waitFor({ timeout: 30_000 });
    const typed = await page.getByTestId("composer-input").inputValue();
    if (typed !== "Plan my week") throw new Error(`the composer holds ${JSON.stringify(typed)}`);
    if (!page.url().endsWith("/c/new")) throw new Error(`moved to ${page.url()}`);
    const sessions = await (await fetch(`${backend.url}/api/sessions`)).json();
    if (sessions.length) throw new Error(`a conversation was made: ${JSON.stringify(sessions)}`);
    await page.screenshot({ path: `${shots}/fresh-no-model-access-dark.png` });
    await toast.getByRole("button", { name: "Set up model access" }).click();
    await page.waitForURL(/\/settings#model-access$/);
    await page.getByTestId("settings-model-access").waitFor();
    await waitFor(() => page.getByTestId("settings-model-access").evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.top < window.innerHeight;
    }), { what: "the model access section in view" });
    // The picker leads there too.
    await page.goto(`${server.url}/c/new`);
    await page.getByTestId("model-picker").click();
    await page.getByTestId("no-model-access").getByRole("link", { name: "Set up model access" }).click();
    await page.waitForURL(/\/settings#model-access$/);
  } finally {
    await context.close();
    await server.stop();
    await backend.stop();
  }
});

/** A chat page in the scripted shell with the suite's settings and `scripts` run first. */
async function openWith(browser, server, scripts) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  for (const s of scripts) await context.addInitScript(s);
  await context.addInitScript(chatSettings("dark"));
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${server.url}/c/new`);
  await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
  await splashGone(page);
  return { context, page, errors };
}

await runSuite("fresh profile", tests, {
  env: { VELMORA_REMOTE_TUNNEL_MODE: "manual", VELMORA_REMOTE_TUNNEL_URL: "http://127.0.0.1:9" },
});
