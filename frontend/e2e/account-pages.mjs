// First start, settings, usage and billing end to end: the real backend, the scripted model and
// account service, Debian's Chromium. The page calls the account service at its built-in
// address; the browser context routes that address to the fixture, and the hand-over to the
// backend carries the fixture's address in its place.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fakeShellScript, fixtureModel, freePort, waitFor } from "./harness.mjs";
import { runSuite, shots } from "./chat-kit.mjs";

const ACCOUNT = "https://account.velmora.app";
const GOOD_KEY = "sk-or-v1-good-0123456789abcdef";
const ACCESS = "acc-token-1";
const profile = {
  email: "ann@example.com",
  billing_mode: "credits",
  credit_balance: 1250,
  daily_free_tokens_used: 120_000,
  daily_free_token_limit: 1_000_000,
};

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

// The hosted service answers the page's cross-origin requests.
const CORS = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers": "Content-Type, Authorization",
  "access-control-allow-methods": "GET, POST, OPTIONS",
};

async function routeAccountService(context, fixtureUrl) {
  await context.route(`${ACCOUNT}/**`, async (route) => {
    if (route.request().method() === "OPTIONS") return route.fulfill({ status: 204, headers: CORS });
    const response = await route.fetch({ url: fixtureUrl + route.request().url().slice(ACCOUNT.length) });
    await route.fulfill({ response, headers: { ...response.headers(), ...CORS } });
  });
  await context.route("**/api/config/velmora-account", async (route) => {
    const sent = route.request().postData();
    const response = await route.fetch(sent ? { postData: sent.replaceAll(ACCOUNT, fixtureUrl) } : {});
    await route.fulfill({ response, body: (await response.text()).replaceAll(fixtureUrl, ACCOUNT) });
  });
}

const answer = (fixture, p, body, extra = {}) => fixture.control("answer", { path: p, status: 200, body, ...extra });

// Inside the (scripted) desktop shell, as the window runs the pages: every request, the event
// stream included, goes to the page server.
async function newContext(browser, fixture, { server, desktop = {}, theme = "dark", language = "en", stored = "" } = {}) {
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 860 } });
  await context.addInitScript(`
    if (!localStorage.getItem("theme")) localStorage.setItem("theme", "${theme}");
    if (!localStorage.getItem("velmora-language")) localStorage.setItem("velmora-language", "${language}");
    ${stored}`);
  await context.addInitScript(fakeShellScript(server.url, { accepted: ["open_external"], ...desktop }));
  await routeAccountService(context, fixture.url);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const open = async (route) => {
    await page.goto(server.url + route);
    await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
  };
  return { context, page, errors, open };
}

/** Screenshots of the page in both themes and both languages; `ready` waits for its content. */
async function shootAll(page, name, ready) {
  for (const theme of ["dark", "light"]) {
    for (const language of ["en", "zh"]) {
      await page.evaluate(([t, l]) => {
        localStorage.setItem("theme", t);
        localStorage.setItem("velmora-language", l);
      }, [theme, language]);
      await page.reload();
      await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
      await waitFor(async () => (await page.evaluate(() => document.documentElement.className)).includes(theme), { what: theme });
      await ready(language);
      await page.screenshot({ path: `${shots}/${name}-${theme}-${language}.png`, fullPage: true });
    }
  }
  await page.evaluate(() => {
    localStorage.setItem("theme", "dark");
    localStorage.setItem("velmora-language", "en");
  });
  await page.reload();
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
}

async function sendChat(page, fixture, text, reply) {
  await fixture.control("chat", { events: [{ text: reply }, { finish: "stop" }, { usage: { prompt_tokens: 1500, completion_tokens: 40 } }] });
  await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
  await page.getByTestId("composer-input").fill(text);
  await page.keyboard.press("Enter");
  await page.getByTestId("assistant-message").getByText(reply).waitFor({ timeout: 60_000 });
  await page.waitForURL(/sessionId=/);
  return new URL(page.url()).searchParams.get("sessionId");
}

const sessions = [];

test("a first start skips to an own key, which the backend checks: refused, then accepted and used for a chat", async ({ browser, server, fixture }) => {
  const { context, page, errors, open } = await newContext(browser, fixture, { server });
  await open(`/c/new`);
  const overlay = page.getByTestId("onboarding");
  await shootAll(page, "onboarding-welcome", (l) => overlay.getByText(l === "zh" ? "欢迎使用 Velmora" : "Welcome to Velmora").waitFor());
  const before = (await fixture.requests()).length;
  await overlay.getByRole("button", { name: "Skip, I'll use my own API key" }).click();
  await overlay.waitFor({ state: "detached" });
  if ((await fixture.requests()).length !== before) throw new Error("the skip called a service");

  await open(`/settings`);
  await page.getByTestId("mode-byok").click();
  await page.getByTestId("key-input").fill("sk-or-v1-refused");
  await page.getByTestId("key-save").click();
  await page.getByTestId("key-error").getByText("API key validation failed", { exact: false }).waitFor({ timeout: 30_000 });
  if ((await page.getByTestId("key-input").inputValue()) !== "sk-or-v1-refused") throw new Error("the refused key was not kept");
  if (await page.getByTestId("key-configured").count()) throw new Error("a refused key shows as configured");

  // Keyboard only: the field, then Enter submits.
  await page.getByTestId("key-input").fill(`  ${GOOD_KEY}  `);
  await page.getByTestId("key-input").press("Enter");
  await page.getByTestId("masked-key").waitFor({ timeout: 30_000 });
  await page.getByTestId("mode-byok-active").waitFor();
  await page.getByTestId("mode-byok-dot").waitFor();
  const check = (await fixture.requests()).filter((r) => r.path.endsWith("/key")).map((r) => r.headers.authorization);
  if (!check.includes(`Bearer ${GOOD_KEY}`)) throw new Error(`the backend did not check the trimmed key: ${check}`);
  const settings = await page.evaluate(() => JSON.parse(localStorage.getItem("velmora-settings")).state);
  if (settings.activeProvider !== "byok" || !settings.hasCompletedOnboarding) throw new Error(JSON.stringify(settings));

  // Theme and language switch at once and persist.
  await page.getByTestId("theme-light").click();
  await waitFor(async () => (await page.evaluate(() => document.documentElement.className)).includes("light"), { what: "light theme" });
  await page.getByTestId("language-zh").click();
  await page.getByRole("heading", { name: "设置" }).waitFor();
  if ((await page.evaluate(() => document.documentElement.lang)) !== "zh") throw new Error("root language not zh");
  await page.getByTestId("language-en").focus();
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Settings" }).waitFor();
  await page.getByTestId("theme-dark").click();

  await open(`/c/new`);
  sessions.push(await sendChat(page, fixture, "Hello with my key", "Answer through the own key."));
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

test("a first start registers with an e-mailed code (a wrong one first), hands the account to the backend and chats through it", async ({ browser, server, fixture }) => {
  await fixture.control("accepted-tokens", [GOOD_KEY, ACCESS]);
  await answer(fixture, "/api/auth/register", { ok: true });
  await fixture.control("answer", { path: "/api/auth/verify", status: 400, body: { detail: "Invalid verification code" } });
  await answer(fixture, "/api/auth/verify", { access_token: ACCESS, refresh_token: "ref-1" });
  await answer(fixture, "/api/auth/me", profile, { repeat: true });
  const { context, page, errors, open } = await newContext(browser, fixture, { server });
  await open(`/c/new`);
  const overlay = page.getByTestId("onboarding");
  await overlay.getByRole("button", { name: "Create Account" }).click();
  await overlay.getByTestId("onboarding-email").fill("ann@example.com");
  await overlay.getByTestId("onboarding-password").fill("long-enough-pw");
  await overlay.getByTestId("onboarding-password").press("Enter");
  const code = overlay.getByTestId("onboarding-code");
  await code.waitFor();
  await code.pressSequentially("12-34 5x");
  if ((await code.inputValue()) !== "12345") throw new Error(`code field kept ${await code.inputValue()}`);
  if (await overlay.getByTestId("onboarding-verify").isEnabled()) throw new Error("Verify enabled at five digits");
  await code.fill("000000");
  await overlay.getByTestId("onboarding-verify").click();
  await overlay.getByTestId("onboarding-error").getByText("Invalid verification code").waitFor();
  await page.screenshot({ path: `${shots}/onboarding-code-error-dark.png` });
  await code.fill("123456");
  await overlay.getByTestId("onboarding-verify").click();
  await overlay.getByText("You're all set!").waitFor({ timeout: 30_000 });
  await overlay.getByTestId("onboarding-signed-in").getByText("ann@example.com").waitFor();
  await page.screenshot({ path: `${shots}/onboarding-done-dark.png` });

  const backendAccount = await (await fetch(`${server.url}/api/config/velmora-account`)).json();
  if (!backendAccount.is_connected || backendAccount.proxy_url !== fixture.url) throw new Error(JSON.stringify(backendAccount));
  const verify = (await fixture.requests()).filter((r) => r.path === "/api/auth/verify").map((r) => JSON.parse(r.body));
  if (verify.length !== 2 || verify[1].code !== "123456" || verify[1].email !== "ann@example.com") throw new Error(JSON.stringify(verify));

  await overlay.getByRole("button", { name: "Start chatting" }).click();
  await overlay.waitFor({ state: "detached" });
  sessions.push(await sendChat(page, fixture, "Hello through the account", "Answer through the account."));
  const chat = (await fixture.requests()).filter((r) => r.path === "/v1/chat/completions").pop();
  if (chat?.headers.authorization !== `Bearer ${ACCESS}`) throw new Error(`chat went out with ${chat?.headers.authorization}`);

  await open(`/settings`);
  await page.getByTestId("account-connected").getByText("ann@example.com").waitFor();
  await page.getByTestId("account-balance").getByText("$12.50").waitFor();
  await page.getByTestId("mode-velmora-active").waitFor();
  await shootAll(page, "settings", (l) => page.getByRole("heading", { name: l === "zh" ? "设置" : "Settings" }).waitFor());
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

test("the usage page shows the route's numbers for 7 and 30 days with its chart", async ({ browser, server, backend, fixture }) => {
  // The first conversation moves twenty days back: inside 30 days, outside 7.
  const db = fs.readdirSync(backend.dataDir, { recursive: true }).find((f) => String(f).endsWith(".db"));
  if (!db || sessions.length !== 2) throw new Error(`no database (${db}) or sessions ${sessions}`);
  execFileSync("python3", [
    "-c",
    `import sqlite3,sys
c=sqlite3.connect(sys.argv[1])
c.execute("UPDATE message SET time_created=datetime(time_created,'-20 days') WHERE session_id=?",(sys.argv[2],))
c.execute("UPDATE session SET time_created=datetime(time_created,'-20 days') WHERE id=?",(sys.argv[2],))
c.commit()`,
    path.join(backend.dataDir, String(db)),
    sessions[0],
  ]);
  const route = async (days) => (await fetch(`${server.url}/api/usage?days=${days}`)).json();
  const [week, month] = [await route(7), await route(30)];
  if (week.total_messages !== 1 || month.total_messages !== 2) throw new Error(`messages ${week.total_messages} / ${month.total_messages}`);

  await answer(fixture, "/api/billing/balance", { credits: 1250, daily_free_tokens_used: 120_000, daily_free_token_limit: 1_000_000 }, { repeat: true });
  const { context, page, errors, open } = await newContext(browser, fixture, { server, stored: signedIn });
  await open(`/usage`);
  const stat = (id) => page.getByTestId(`${id}-value`);
  const tokens = (u) => {
    const n = u.total_tokens.input + u.total_tokens.output + u.total_tokens.reasoning;
    return n >= 1000 ? `${(n / 1000).toFixed(1)}K` : String(n);
  };
  const expect = async (u) => {
    await waitFor(async () => (await stat("stat-messages").textContent()) === String(u.total_messages), { what: "messages" });
    if ((await stat("stat-sessions").textContent()) !== String(u.total_sessions)) throw new Error("sessions differ");
    if ((await stat("stat-tokens").textContent()) !== tokens(u)) throw new Error(`tokens ${await stat("stat-tokens").textContent()} vs ${tokens(u)}`);
  };
  await expect(month);
  await page.getByTestId("usage-trend").locator(".recharts-area").first().waitFor({ timeout: 30_000 });
  await page.getByTestId("usage-quota").getByText("880K tokens remaining this week").waitFor();
  if ((await page.getByTestId("usage-session").count()) !== 2) throw new Error("two top sessions expected");
  await page.getByTestId("range-7").click();
  await expect(week);
  if ((await page.getByTestId("usage-session").count()) !== 1) throw new Error("one top session expected in 7 days");
  await page.getByTestId("range-30").click();
  await expect(month);
  await shootAll(page, "usage", async () => {
    await page.getByTestId("usage-trend").locator(".recharts-area").first().waitFor({ timeout: 30_000 });
  });
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

const signedIn = `if (!localStorage.getItem("velmora-auth")) {
  localStorage.setItem("velmora-auth", JSON.stringify({ version: 0, state: { proxyUrl: "${ACCOUNT}", accessToken: "${ACCESS}",
    refreshToken: "ref-1", isConnected: true, user: ${JSON.stringify({ ...profile, billing_mode: "free" })} } }));
  localStorage.setItem("velmora-settings", JSON.stringify({ version: 0, state: { hasCompletedOnboarding: true, activeProvider: "velmora" } }));
}`;

const transactions = [
  { id: "t1", amount: -5, balance_after: 1250, type: "usage", description: "Chat: Report", time_created: "2026-03-01T10:02:00" },
  { id: "t2", amount: -3, balance_after: 1255, type: "usage", description: "Tool: web_search", time_created: "2026-03-01T10:01:00" },
  { id: "t3", amount: -2, balance_after: 1258, type: "usage", description: "Tool: web_search", time_created: "2026-03-01T10:00:00" },
  { id: "t4", amount: 1000, balance_after: 1260, type: "purchase", description: "Top up $10", time_created: "2026-02-28T09:00:00" },
];

test("billing shows the balance, packs and grouped transactions, opens a checkout through the shell, and takes its return", async ({ browser, server, fixture }) => {
  await answer(fixture, "/api/billing/packs", [{ id: "p5", price_usd: 5 }, { id: "p20", price_usd: 20 }, { id: "p50", price_usd: 49.5 }], { repeat: true });
  await answer(fixture, "/api/billing/transactions", { items: transactions, total: 4 }, { repeat: true });
  await fixture.control("answer", { path: "/api/billing/create-checkout", status: 500, body: { detail: "down" } });
  await answer(fixture, "/api/billing/create-checkout", { checkout_url: "https://pay.example/session/abc" });
  const { context, page, errors, open } = await newContext(browser, fixture, { server, stored: signedIn });
  await open(`/billing`);
  await page.getByTestId("billing-balance-amount").getByText("$12.50").waitFor({ timeout: 30_000 });
  const prices = await page.getByTestId("billing-pack").allTextContents();
  if (!prices[0].startsWith("$5") || !prices[2].startsWith("$49.50")) throw new Error(`packs ${prices}`);
  const rows = await page.getByTestId("transaction-description").allTextContents();
  if (JSON.stringify(rows) !== JSON.stringify(["Chat: Report + 2 tools", "Top up $10"])) throw new Error(`rows ${rows}`);
  const amounts = await page.getByTestId("transaction-amount").allTextContents();
  if (JSON.stringify(amounts) !== JSON.stringify(["$-0.10", "+$10.00"])) throw new Error(`amounts ${amounts}`);
  // The balance reached the stored profile, which was in free mode.
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("velmora-auth")).state.user);
  if (stored.billing_mode !== "credits" || stored.credit_balance !== 1250) throw new Error(JSON.stringify(stored));

  await page.getByTestId("channel-alipay").click();
  await page.getByTestId("billing-pack").nth(1).click();
  await page.getByTestId("checkout-error").getByText("Proxy API 500").waitFor();
  await page.getByTestId("billing-pack").nth(1).click();
  await waitFor(async () => (await page.evaluate(() => window.__shellArgs.filter((c) => c.cmd === "open_external"))).length === 1, { what: "open_external" });
  const opened = await page.evaluate(() => window.__shellArgs.find((c) => c.cmd === "open_external").args.url);
  if (opened !== "https://pay.example/session/abc") throw new Error(`opened ${opened}`);
  const sent = JSON.parse((await fixture.requests()).filter((r) => r.path === "/api/billing/create-checkout").pop().body);
  const back = `${ACCOUNT}/api/billing/checkout-return`;
  if (sent.pack_id !== "p20" || sent.payment_channel !== "alipay" || sent.success_url !== `${back}?checkout=success` || sent.cancel_url !== `${back}?checkout=cancel`) {
    throw new Error(JSON.stringify(sent));
  }
  await shootAll(page, "billing", (l) => page.getByRole("heading", { name: l === "zh" ? "账单" : "Billing" }).waitFor());
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();

  // The deep link's route, left for the window by the shell, shows one notification and
  // leaves the plain address; the balance is read again.
  const reads = async () => (await fixture.requests()).filter((r) => r.path === "/api/billing/balance").length;
  const readsBefore = await reads();
  const ret = await newContext(browser, fixture, { server, desktop: { pendingNavigation: "/billing?checkout=success" }, stored: signedIn });
  await ret.open(`/c/new`);
  await ret.page.getByText("Payment completed. Refreshing your balance...").waitFor({ timeout: 30_000 });
  await ret.page.waitForURL(`${server.url}/billing`);
  await ret.page.getByTestId("billing-balance").waitFor();
  if ((await reads()) <= readsBefore) throw new Error("the balance was not read again");
  await ret.page.screenshot({ path: `${shots}/billing-return-dark.png` });
  await ret.page.reload();
  await ret.page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
  await ret.page.getByTestId("billing-balance").waitFor();
  if (await ret.page.getByText("Payment completed. Refreshing your balance...").count()) throw new Error("the notification came back on reload");
  await ret.context.close();
});

test("signed out, billing asks to connect an account and makes no request", async ({ browser, server, fixture }) => {
  const before = (await fixture.requests()).filter((r) => r.path.startsWith("/api/billing")).length;
  const { context, page, open } = await newContext(browser, fixture, { server, stored: `localStorage.setItem("velmora-settings", JSON.stringify({ version: 0, state: { hasCompletedOnboarding: true } }));` });
  await open(`/billing`);
  await page.getByTestId("billing-signed-out").waitFor({ timeout: 30_000 });
  await page.getByRole("link", { name: "Go to Settings" }).click();
  await page.waitForURL(`${server.url}/settings`);
  if ((await fixture.requests()).filter((r) => r.path.startsWith("/api/billing")).length !== before) throw new Error("billing called the service");
  await context.close();
});

// The identity service's token answer: unsigned tokens that carry the account and its e-mail.
const jwt = (claims) => [{ alg: "none", typ: "JWT" }, claims].map((j) => Buffer.from(JSON.stringify(j)).toString("base64url")).join(".") + ".";
const subscriptionTokens = (email) => ({
  access_token: `sub-access-${email}`,
  refresh_token: `sub-refresh-${email}`,
  token_type: "Bearer",
  expires_in: 3600,
  id_token: jwt({ sub: "user-1", email, "https://api.openai.com/auth": { chatgpt_account_id: "acct-1", chatgpt_plan_type: "plus" } }),
});
const callbackPort = await freePort();

test("the subscription sign-in: cancelled in the browser, completed through it, and through a pasted address", async ({ browser, server, fixture }) => {
  const done = `localStorage.setItem("velmora-settings", JSON.stringify({ version: 0, state: { hasCompletedOnboarding: true } }));`;
  const { context, page, errors, open } = await newContext(browser, fixture, { server, stored: done });
  await open(`/settings`);
  await page.getByTestId("mode-chatgpt").click();
  const panel = page.getByTestId("panel-chatgpt");
  // The shell opens the identity service in the system browser; the test plays that browser.
  const opened = async (count) => {
    await waitFor(async () => (await page.evaluate(() => window.__shellArgs.filter((a) => a.cmd === "open_external").length)) === count, { what: "open_external" });
    return page.evaluate(() => window.__shellArgs.filter((a) => a.cmd === "open_external").pop().args.url);
  };
  const browserTrip = async (url) => {
    const tab = await context.newPage();
    await tab.goto(url);
    const heading = await tab.locator("h1").textContent();
    await tab.close();
    return heading;
  };

  // Cancelled at the identity service: nothing is connected, the panel keeps waiting with the paste field.
  await fixture.control("authorize", { error: "access_denied", error_description: "The user cancelled" });
  await page.getByTestId("chatgpt-sign-in").click();
  const cancelledAt = await opened(1);
  if (!cancelledAt.startsWith(`${fixture.url}/oauth/authorize?`)) throw new Error(`opened ${cancelledAt}`);
  const cancelledPage = await browserTrip(cancelledAt);
  if (!/fail/i.test(cancelledPage ?? "")) throw new Error(`the cancelled trip ended on "${cancelledPage}"`);
  await panel.getByTestId("chatgpt-callback").waitFor();
  if ((await (await fetch(`${server.url}/api/config/openai-subscription`)).json()).is_connected) throw new Error("connected after a cancel");
  if (await panel.getByTestId("chatgpt-connected").count()) throw new Error("the panel shows a connection after a cancel");

  // Completed through the browser: the page learns it from its status poll.
  await fixture.control("answer", { path: "/oauth/token", status: 200, body: subscriptionTokens("sub@example.com") });
  await page.reload();
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
  await page.getByTestId("mode-chatgpt").click();
  await page.getByTestId("chatgpt-sign-in").click();
  const heading = await browserTrip(await opened(1));
  if (heading !== "Authentication Successful") throw new Error(`the browser trip ended on "${heading}"`);
  await panel.getByTestId("chatgpt-connected").getByText("sub@example.com").waitFor({ timeout: 30_000 });
  await page.getByTestId("mode-chatgpt-dot").waitFor();
  await page.screenshot({ path: `${shots}/settings-subscription-dark.png` });
  await panel.getByTestId("chatgpt-disconnect").click();
  await panel.getByTestId("chatgpt-sign-in").waitFor();

  // The browser landed where the backend could not hear it: the address is pasted instead.
  await fixture.control("answer", { path: "/oauth/token", status: 200, body: subscriptionTokens("paste@example.com") });
  await panel.getByTestId("chatgpt-sign-in").click();
  const authorize = await fetch(await opened(2), { redirect: "manual" });
  const landed = authorize.headers.get("location");
  if (!landed?.includes("code=")) throw new Error(`no code in ${landed}`);
  await panel.getByTestId("chatgpt-callback").fill("not an address");
  await panel.getByTestId("chatgpt-callback-submit").click();
  await panel.getByTestId("chatgpt-callback-error").waitFor({ timeout: 30_000 });
  await panel.getByTestId("chatgpt-callback").fill(landed);
  await panel.getByTestId("chatgpt-callback-submit").click();
  await panel.getByTestId("chatgpt-connected").getByText("paste@example.com").waitFor({ timeout: 30_000 });
  const status = await (await fetch(`${server.url}/api/config/openai-subscription`)).json();
  if (!status.is_connected || status.email !== "paste@example.com") throw new Error(JSON.stringify(status));
  await panel.getByTestId("chatgpt-disconnect").click();
  await panel.getByTestId("chatgpt-sign-in").waitFor();
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

// The WCAG contrast ratio of two computed colours ("rgb(r, g, b)").
const contrastOf = (fg, bg) => {
  const lum = (rgb) => {
    const [r, g, b] = rgb.match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255).map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
};

test("with the account connected the own-key card claims no key, and a disconnect leaves no empty model access chosen", async ({ browser, server, fixture }) => {
  // The account from the registration above is still handed to the backend; the own key goes.
  await fetch(`${server.url}/api/config/api-key`, { method: "DELETE" });
  const status = await (await fetch(`${server.url}/api/config/api-key`)).json();
  if (!status.is_configured) throw new Error("the backend no longer reports the account's token as the key");
  const stored = `if (!localStorage.getItem("velmora-auth")) {
    localStorage.setItem("velmora-auth", JSON.stringify({ version: 0, state: { proxyUrl: "${ACCOUNT}", accessToken: "${ACCESS}",
      refreshToken: "ref-1", isConnected: true, user: ${JSON.stringify(profile)} } }));
    localStorage.setItem("velmora-settings", JSON.stringify({ version: 0, state: { hasCompletedOnboarding: true, activeProvider: "velmora" } }));
  }`;
  const { context, page, errors, open } = await newContext(browser, fixture, { server, stored, theme: "light" });
  await open(`/settings`);
  await page.getByTestId("mode-velmora-active").waitFor({ timeout: 30_000 });
  await page.getByTestId("mode-byok").click();
  await page.getByTestId("panel-byok").getByTestId("key-input").waitFor();
  if (await page.getByTestId("mode-byok-dot").count()) throw new Error("the own-key card shows a dot for the account's token");
  if (await page.getByTestId("key-configured").count()) throw new Error("the own-key panel shows the account's token as a key");

  // The remote-access section is one of the page's sections: the same heading, apart from the separator.
  const remote = page.getByTestId("settings-remote");
  await remote.getByTestId("remote-section").waitFor({ timeout: 30_000 });
  const heading = async (testId) =>
    page.getByTestId(testId).locator("h2").evaluate((h) => ({ size: getComputedStyle(h).fontSize, gap: h.getBoundingClientRect().top - h.closest("section").previousElementSibling.getBoundingClientRect().bottom }));
  const [ours, about] = [await heading("settings-remote"), await heading("settings-about")];
  if (ours.size !== about.size || Math.abs(ours.gap - about.gap) > 1) throw new Error(`remote heading ${JSON.stringify(ours)}, about heading ${JSON.stringify(about)}`);
  await page.screenshot({ path: `${shots}/settings-remote-light.png`, fullPage: true });

  // Disconnecting the account leaves neither mode chosen, since no key is behind the own-key card.
  await page.getByTestId("mode-velmora").click();
  await page.getByTestId("account-disconnect").click();
  await page.getByTestId("account-email").waitFor({ timeout: 30_000 });
  await waitFor(async () => (await (await fetch(`${server.url}/api/config/api-key`)).json()).is_configured === false, { what: "no key left in the backend" });
  await page.waitForLoadState("networkidle");
  const active = await page.evaluate(() => JSON.parse(localStorage.getItem("velmora-settings")).state.activeProvider);
  if (active !== null) throw new Error(`the model access left chosen is ${active}`);
  if (await page.getByTestId("mode-byok-dot").count()) throw new Error("the own-key card shows a dot after the disconnect");
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();

  // Incoming money on the billing page reads in the light theme.
  const billing = await newContext(browser, fixture, { server, stored: signedIn, theme: "light" });
  await billing.open(`/billing`);
  const amount = billing.page.getByTestId("transaction-amount").filter({ hasText: "+$10.00" });
  await amount.waitFor({ timeout: 30_000 });
  const colours = await amount.evaluate((e) => {
    let n = e;
    while (n && getComputedStyle(n).backgroundColor.replace(/\s/g, "").match(/^rgba\(.*,0\)$|^transparent$/)) n = n.parentElement;
    return { fg: getComputedStyle(e).color, bg: n ? getComputedStyle(n).backgroundColor : "rgb(255, 255, 255)" };
  });
  const ratio = contrastOf(colours.fg, colours.bg);
  if (ratio < 4.5) throw new Error(`"+$10.00" reads at ${ratio.toFixed(2)}:1 (${colours.fg} on ${colours.bg})`);
  await billing.context.close();
});

await runSuite("account pages", tests, {
  env: (fixture) => ({
    VELMORA_OPENAI_AUTH_BASE_URL: fixture.url,
    VELMORA_OPENAI_CLIENT_ID: "client-e2e",
    VELMORA_OPENAI_CODEX_BASE_URL: `${fixture.url}/backend-api/codex`,
    VELMORA_OPENAI_OAUTH_CALLBACK_PORT: String(callbackPort),
  }),
  models: [fixtureModel("acme/one", "One")],
  prepare: (fixture) => fixture.control("accepted-tokens", [GOOD_KEY, ACCESS]),
  ownKey: false,
});
