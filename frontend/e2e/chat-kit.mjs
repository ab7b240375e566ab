// A runner for chat browser suites: the real backend, the scripted model service, the page
// server and Chromium, started once per suite.
import fs from "node:fs";
import path from "node:path";
import { chatSettings, fakeShellScript, fixtureModel as model, freePort, runTests, startBackend, startBrowser, startFixture, startPageServer, waitFor } from "./harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
export const binary = process.env.BACKEND_BIN || path.resolve(here, "../../build/backend/velmora-backend");
const fixtureBin = process.env.FIXTURE_BIN || path.join(path.dirname(binary), "velmora-fixture-model");
export const shots = process.env.SCREENSHOT_DIR || fs.mkdtempSync("/tmp/velmora-shots-");
fs.mkdirSync(shots, { recursive: true });

export { chatSettings as settings } from "./harness.mjs";

const defaultModels = [model("acme/one", "One"), model("acme/two", "Two")];

/**
 * Runs a suite's tests in order against one backend, page server and browser; exits with the result.
 * `models` is what the scripted service lists; `prepare` scripts the service further before the
 * backend starts; `ownKey: false` starts the backend without a model key.
 */
export async function runSuite(suite, tests, { models = defaultModels, prepare = async () => {}, ownKey = true, env = {} } = {}) {
  let passed = 0;
  let failed = 0;
  const fixture = await startFixture(fixtureBin);
  await fixture.control("models", models);
  await prepare(fixture);
  const pagePort = await freePort();
  const backend = await startBackend(binary, {
    ...(ownKey ? { VELMORA_OPENROUTER_API_KEY: "sk-or-test-key-0000" } : {}),
    VELMORA_OPENROUTER_BASE_URL: fixture.url + "/api/v1",
    VELMORA_ALLOWED_ORIGINS: `http://127.0.0.1:${pagePort}`,
    ...(typeof env === "function" ? env(fixture) : env),
  });
  const server = await startPageServer(backend.url, pagePort);
  let chrome = null;
  try {
    chrome = await startBrowser();
    ({ passed, failed } = await runTests(tests, chrome.browser, { server, backend, fixture }, `${shots}/${suite.replace(/\W+/g, "-")}`));
  } finally {
    await chrome?.stop();
    await server.stop();
    await backend.stop();
    fixture.stop();
  }
  if (failed) console.log(backend.log.join("").slice(-3000));
  console.log(`screenshots in ${shots}`);
  console.log(`e2e ${suite}: ${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

const chatCalls = async (fixture) => (await fixture.requests()).filter((r) => r.path.endsWith("/chat/completions")).length;

/**
 * Returns `settle(fixture, calls)`, which waits until the model has had `calls` more chat requests
 * than all earlier settles together. A first turn ends with one more request for its title; scripts
 * queued before it would be taken by it, so each test waits for it.
 */
export function modelRequestCounter() {
  let expected = 0;
  return async function settle(fixture, calls) {
    expected += calls;
    await waitFor(async () => (await chatCalls(fixture)) >= expected, { what: `${expected} model requests` });
  };
}

/** Types a prompt into the composer and sends it with Enter. */
export async function send(page, text) {
  await page.getByTestId("composer-input").fill(text);
  await page.keyboard.press("Enter");
}

/** A scripted model turn that calls one tool, and one that answers with text. */
export const toolCall = (id, name, args) => ({
  model: "acme/one",
  events: [{ tool_call: { index: 0, id, name, arguments: JSON.stringify(args) } }, { finish: "tool_calls" }, { usage: { prompt_tokens: 1200, completion_tokens: 10 } }],
});
export const textAnswer = (text) => ({ model: "acme/one", events: [{ text }, { finish: "stop" }, { usage: { prompt_tokens: 800, completion_tokens: 5 } }] });

/** Panels shown at this moment. */
export const openPanels = (page) => page.locator('[data-testid="artifact-panel"], [data-testid="activity-panel"], [data-testid="plan-review-panel"]').count();

/** A chat page inside the (scripted) desktop shell, where every request goes to the page server; ready once the model picker and the splash are done. */
export async function openChatPage(browser, server, { theme = "dark", locale = "en-US", at = "/c/new", workMode = "ask" } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1400, height: 900 } });
  await context.addInitScript(chatSettings(theme, workMode));
  if (locale.startsWith("zh")) await context.addInitScript(`if (!localStorage.getItem("velmora-language")) localStorage.setItem("velmora-language", "zh");`);
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${server.url}${at}`);
  await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
  return { context, page, errors };
}
