// The automations page end to end: the real backend answering runs through the scripted model
// service, driven in Chromium.
import { fakeShellScript, waitFor } from "./harness.mjs";
import { runSuite, shots } from "./chat-kit.mjs";

const model = {
  id: "acme/one",
  name: "One",
  context_length: 32768,
  architecture: { modality: "text->text" },
  pricing: { prompt: "0.000001", completion: "0.000002" },
  top_provider: { max_completion_tokens: 4096 },
  supported_parameters: ["tools", "tool_choice", "temperature"],
};

const settings = (theme, language) => `
  if (!localStorage.getItem("velmora-settings")) localStorage.setItem("velmora-settings", JSON.stringify({ version: 0, state: {
    hasCompletedOnboarding: true, activeProvider: "byok", selectedModel: "acme/one", hasSeenHints: true,
    workMode: "ask", selectedAgent: "build" } }));
  if (!localStorage.getItem("theme")) localStorage.setItem("theme", "${theme}");
  if (!localStorage.getItem("velmora-language")) localStorage.setItem("velmora-language", "${language}");`;

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

async function openPage(browser, server, { theme = "dark", language = "en", locale = "en-US" } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 860 } });
  await context.addInitScript(settings(theme, language));
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && console.log("console:", m.text()));
  await page.goto(`${server.url}/automations`);
  return { context, page, errors };
}

const api = (backend) => ({
  list: async () => (await fetch(`${backend.url}/api/automations`)).json(),
  create: async (body) =>
    (await fetch(`${backend.url}/api/automations`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })).json(),
  clear: async () => {
    for (const a of await (await fetch(`${backend.url}/api/automations`)).json())
      await fetch(`${backend.url}/api/automations/${a.id}`, { method: "DELETE" });
  },
});

test("a template becomes an automation, an edit keeps a 30-minute schedule, Run now leads to the run's conversation", async ({ browser, server, backend, fixture }) => {
  const b = api(backend);
  await b.clear();
  const { context, page, errors } = await openPage(browser, server);
  await page.getByText("No automations yet. Create one or pick a template.").waitFor({ timeout: 30_000 });

  // From a template: the page goes back to the Active tab with the new card.
  await page.getByRole("tab", { name: "Templates" }).click();
  await page.locator('[data-testid="template"][data-id="daily-briefing"]').click();
  await page.getByRole("tab", { name: "Active", selected: true }).waitFor({ timeout: 30_000 });
  const card = page.getByTestId("automation-card").filter({ hasText: "Daily Briefing" });
  await card.getByTestId("schedule-summary").getByText("Daily 08:00").waitFor({ timeout: 30_000 });
  await page.screenshot({ path: `${shots}/automations-dark.png` });

  // An automation made elsewhere with a 30-minute interval: renaming it leaves the schedule as it was.
  const made = await b.create({ name: "Half-hourly", prompt: "Check the inbox", schedule_config: { type: "interval", minutes: 30 }, model: "acme/one" });
  await page.reload();
  const half = page.getByTestId("automation-card").filter({ hasText: "Half-hourly" });
  await half.getByText("Every 30 min").waitFor({ timeout: 30_000 });
  await half.getByRole("button", { name: "Half-hourly" }).click();
  const dialog = page.getByRole("dialog", { name: "Edit Automation" });
  const name = dialog.locator("input").first();
  await name.fill("Inbox check");
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "detached", timeout: 30_000 });
  const renamed = (await b.list()).find((a) => a.id === made.id);
  if (renamed.name !== "Inbox check") throw new Error(`name ${renamed.name}`);
  const kept = renamed.schedule_config;
  if (Object.keys(kept).length !== 2 || kept.type !== "interval" || kept.minutes !== 30)
    throw new Error(`schedule changed: ${JSON.stringify(renamed.schedule_config)}`);
  await page.getByTestId("automation-card").filter({ hasText: "Inbox check" }).getByText("Every 30 min").waitFor({ timeout: 30_000 });

  // Run now: the card runs, then links to the run's conversation, which holds the reply.
  await fixture.control("chat", [{ model: "acme/one", events: [{ text: "Inbox is " }, { pause_ms: 300 }, { text: "empty today." }, { finish: "stop" }] }]);
  const inbox = page.getByTestId("automation-card").filter({ hasText: "Inbox check" });
  await inbox.getByRole("button", { name: "Run Now" }).click();
  const link = inbox.getByRole("link", { name: "View result" });
  await link.waitFor({ timeout: 60_000 });
  const href = await link.getAttribute("href");
  if (!/^\/c\/_\?sessionId=/.test(href)) throw new Error(`run link ${href}`);
  await inbox.getByText("Success").waitFor({ timeout: 30_000 });
  // The sidebar shows the run's conversation under the title the run gave it, without a reload.
  const runSession = new URLSearchParams(href.split("?")[1]).get("sessionId");
  const runTitle = (await (await fetch(`${backend.url}/api/sessions/${runSession}`)).json()).title;
  if (!runTitle || runTitle === "New Session") throw new Error(`the run's conversation is titled ${runTitle}`);
  await page.getByTestId("sidebar").getByText(runTitle, { exact: true }).waitFor({ timeout: 30_000 });
  await link.click();
  await page.waitForURL(/\/c\/_\?sessionId=/, { timeout: 30_000 });
  await page.getByText("empty today.", { exact: false }).first().waitFor({ timeout: 30_000 });
  const sessionId = new URL(page.url()).searchParams.get("sessionId");
  const run = (await (await fetch(`${backend.url}/api/automations/${made.id}/runs`)).json())[0];
  if (run.session_id !== sessionId || run.triggered_by !== "manual") throw new Error(`run ${JSON.stringify(run)}`);
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

test("the page in Chinese and light, with the run history of a card", async ({ browser, server, backend }) => {
  const { context, page, errors } = await openPage(browser, server, { theme: "light", language: "zh", locale: "zh-CN" });
  await page.getByRole("heading", { name: "自动化" }).waitFor({ timeout: 30_000 });
  await page.getByRole("tab", { name: "模板" }).click();
  await page.getByText("每日简报").waitFor({ timeout: 30_000 });
  await page.getByRole("tab", { name: "全部" }).click();
  const card = page.getByTestId("automation-card").filter({ hasText: "Inbox check" });
  await card.getByRole("button", { name: "历史" }).click();
  await card.getByTestId("run-history").getByText("手动").waitFor({ timeout: 30_000 });
  const cls = await page.evaluate(() => document.documentElement.className);
  if (cls.includes("dark")) throw new Error(`root class ${cls}`);
  await page.screenshot({ path: `${shots}/automations-zh-light.png` });
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

await runSuite("automations", tests, { models: [model] });
