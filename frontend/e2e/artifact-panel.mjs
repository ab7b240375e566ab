// The artifact panel end to end: an artifact the assistant creates and updates opens in the panel,
// switches versions and width, and shares the side with the activity timeline.
import fs from "node:fs";
import path from "node:path";
import { chatSettings, fakeShellScript, fixtureModel, freePort, startBackend, startBrowser, startFixture, startPageServer, waitFor } from "./harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const binary = process.env.BACKEND_BIN || path.resolve(here, "../../build/backend/velmora-backend");
const fixtureBin = process.env.FIXTURE_BIN || path.join(path.dirname(binary), "velmora-fixture-model");
const shots = process.env.SCREENSHOT_DIR || fs.mkdtempSync("/tmp/velmora-shots-");

const call = (id, name, args) => ({
  model: "acme/one",
  events: [{ tool_call: { index: 0, id, name, arguments: JSON.stringify(args) } }, { finish: "tool_calls" }, { usage: { prompt_tokens: 1200, completion_tokens: 10 } }],
});
const answer = (text) => ({ model: "acme/one", events: [{ text }, { finish: "stop" }, { usage: { prompt_tokens: 800, completion_tokens: 5 } }] });

/** Panels shown at this moment. */
const openPanels = (page) => page.locator('[data-testid="artifact-panel"], [data-testid="activity-panel"], [data-testid="plan-review-panel"]').count();

async function newPage(browser, server, { theme = "dark", locale = "en-US", at = "/c/new" } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1400, height: 900 } });
  await context.addInitScript(chatSettings(theme));
  if (locale.startsWith("zh")) await context.addInitScript(`if (!localStorage.getItem("velmora-language")) localStorage.setItem("velmora-language", "zh");`);
  // Inside the (scripted) desktop shell every request, the event stream included, goes to the page server.
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${server.url}${at}`);
  await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
  return { context, page, errors };
}

const chatCalls = async (fixture) => (await fixture.requests()).filter((r) => r.path.endsWith("/chat/completions")).length;

// A first turn ends with one more model request for its title; scripts queued before it would be
// taken by it, so each test waits for it.
let expectedCalls = 0;
async function settle(fixture, calls) {
  expectedCalls += calls;
  await waitFor(async () => (await chatCalls(fixture)) >= expectedCalls, { what: `${expectedCalls} model requests` });
}

async function send(page, text) {
  await page.getByTestId("composer-input").fill(text);
  await page.keyboard.press("Enter");
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("an artifact opens in the panel, switches versions, and shares the side with the activity timeline", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [
    {
      model: "acme/one",
      events: [
        { reasoning: "The user wants a greeting.\nI will make it an artifact." },
        { tool_call: { index: 0, id: "a1", name: "artifact", arguments: JSON.stringify({ command: "create", identifier: "greeting", type: "code", language: "python", title: "Greeting", content: 'print("hello")\n' }) } },
        { finish: "tool_calls" },
        { usage: { prompt_tokens: 1200, completion_tokens: 10 } },
      ],
    },
    call("a2", "artifact", { command: "update", identifier: "greeting", old_str: "hello", new_str: "hello, world" }),
    answer("Here it is."),
  ]);
  const { context, page, errors } = await newPage(browser, server);
  await send(page, "Make a greeting script");
  await page.getByTestId("assistant-message").getByText("Here it is.").waitFor({ timeout: 60_000 });
  const panel = page.getByTestId("artifact-panel");
  await panel.waitFor({ timeout: 30_000 });
  await panel.getByTestId("artifact-title").getByText("Greeting").waitFor();
  await panel.getByText('print("hello, world")').waitFor();
  await panel.getByTestId("artifact-version").getByText("v2 of 2").waitFor();
  await page.screenshot({ path: `${shots}/artifact-panel-dark.png` });
  await panel.getByRole("button", { name: "Previous version" }).click();
  await panel.getByTestId("artifact-version").getByText("v1 of 2").waitFor();
  await panel.getByText('print("hello")').waitFor();
  if (!(await panel.getByRole("button", { name: "Previous version" }).isDisabled())) throw new Error("the first version can go back");
  await panel.getByRole("button", { name: "Next version" }).click();
  await panel.getByText('print("hello, world")').waitFor();

  // The width handle widens the panel as it moves left.
  const before = (await panel.boundingBox()).width;
  const handle = await page.getByTestId("artifact-resize-handle").boundingBox();
  await page.mouse.move(handle.x + 2, handle.y + 100);
  await page.mouse.down();
  await page.mouse.move(handle.x - 98, handle.y + 100, { steps: 5 });
  await page.mouse.up();
  await waitFor(async () => Math.abs((await panel.boundingBox()).width - (before + 100)) < 3, { what: "a wider panel" });

  // The activity timeline replaces the artifact panel, and the artifact card brings it back.
  await page.getByTestId("activity-summary").last().click();
  const activity = page.getByTestId("activity-panel");
  await activity.waitFor();
  await panel.waitFor({ state: "detached" });
  if ((await openPanels(page)) !== 1) throw new Error("more than one panel open");
  await page.getByTestId("artifact-card").first().click();
  await panel.waitFor();
  await activity.waitFor({ state: "detached" });
  if ((await openPanels(page)) !== 1) throw new Error("more than one panel open");
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await settle(fixture, 4);
  const conversation = new URL(page.url()).pathname;
  await context.close();

  // The stored conversation, reopened in the light theme and in Chinese, shows the same artifact.
  const zh = await newPage(browser, server, { theme: "light", locale: "zh-CN", at: conversation });
  await zh.page.getByTestId("artifact-card").last().click();
  const again = zh.page.getByTestId("artifact-panel");
  await again.getByText('print("hello, world")').waitFor();
  await zh.page.screenshot({ path: `${shots}/artifact-panel-light-zh.png` });
  if (zh.errors.length) throw new Error(`page errors: ${zh.errors.join("; ")}`);
  await zh.context.close();
});

let passed = 0;
let failed = 0;
const fixture = await startFixture(fixtureBin);
await fixture.control("models", [fixtureModel("acme/one", "One")]);
const pagePort = await freePort();
const backend = await startBackend(binary, {
  VELMORA_OPENROUTER_API_KEY: "sk-or-test-key-0000",
  VELMORA_OPENROUTER_BASE_URL: fixture.url + "/api/v1",
  VELMORA_ALLOWED_ORIGINS: `http://127.0.0.1:${pagePort}`,
});
const server = await startPageServer(backend.url, pagePort);
let chrome = null;
try {
  chrome = await startBrowser();
  for (const t of tests.filter((t) => !process.env.E2E_ONLY || t.name.includes(process.env.E2E_ONLY))) {
    try {
      await t.fn({ browser: chrome.browser, server, backend, fixture });
      passed++;
      console.log(`ok - ${t.name}`);
    } catch (e) {
      failed++;
      for (const c of chrome.browser.contexts()) for (const p of c.pages()) await p.screenshot({ path: `${shots}/artifact-panel-failed-${failed}.png` }).catch(() => {});
      console.log(`not ok - ${t.name}\n  ${String(e?.stack ?? e).split("\n").join("\n  ")}`);
    }
  }
} finally {
  await chrome?.stop();
  await server.stop();
  await backend.stop();
  fixture.stop();
}
if (failed) console.log(backend.log.join("").slice(-3000));
console.log(`screenshots in ${shots}`);
console.log(`e2e artifact panel: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
