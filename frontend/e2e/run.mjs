// Browser tests of the static export against the real backend. Prints "N passed, N failed".
import path from "node:path";
import { fakeShellScript, freePort, runTests, startBackend, startBrowser, startPageServer } from "./harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const binary = process.env.BACKEND_BIN || path.resolve(here, "../../build/backend/velmora-backend");

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("the app shell loads in a browser, dark from the first paint, and reaches the backend", async ({ browser, page: server, backend }) => {
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${server.url}/`);
  await page.waitForURL(`${server.url}/c/new`);
  await page.getByRole("heading", { name: "What do you want to produce today?" }).waitFor({ timeout: 30_000 });
  const root = await page.evaluate(() => ({ cls: document.documentElement.className, lang: document.documentElement.lang }));
  if (!root.cls.includes("dark")) throw new Error(`root class ${root.cls}`);
  if (root.lang !== "en") throw new Error(`root lang ${root.lang}`);
  // The forward replaced the entry: going back does not return to "/".
  await page.goBack();
  if (page.url() === `${server.url}/`) throw new Error("the forward from / left a history entry");
  // A conversation page asks the backend for its messages through the page's own origin.
  const answered = page.waitForResponse((r) => r.url() === `${server.url}/api/messages/s-e2e?limit=50&offset=-1`, { timeout: 30_000 });
  await page.goto(`${server.url}/c/_?sessionId=s-e2e`);
  const response = await answered;
  if (!response.headers()["content-type"]?.includes("json")) throw new Error("no JSON answer from the backend");
  // A post carries the page's origin, which the backend lets in.
  const post = await page.evaluate(async () => {
    const r = await fetch("/api/chat/abort", { method: "POST", body: "{}", headers: { "Content-Type": "application/json" } });
    return { status: r.status, body: await r.text() };
  });
  if (post.status === 403) throw new Error(`the backend refused the page origin: ${post.body}`);
  const health = await page.evaluate(async () => (await fetch("/health")).json());
  if (health.status !== "ok") throw new Error(`health ${JSON.stringify(health)}`);
  if (!(await fetch(`${backend.url}/health`)).ok) throw new Error("backend /health");
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

test("inside the desktop shell the backend address comes from the shell", async ({ browser, page: server }) => {
  const context = await browser.newContext({ locale: "zh-CN" });
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  const asked = page.waitForRequest((r) => r.url() === `${server.url}/api/sessions/s%201`, { timeout: 30_000 });
  await page.goto(`${server.url}/c/_?sessionId=${encodeURIComponent("s 1")}`);
  await asked;
  const calls = await page.evaluate(() => window.__shellCalls);
  if (!calls.includes("get_backend_url")) throw new Error(`shell calls ${calls}`);
  await page.goto(`${server.url}/c/new`);
  await page.getByRole("heading", { name: "今天想完成什么？" }).waitFor({ timeout: 30_000 });
  const lang = await page.evaluate(() => document.documentElement.lang);
  if (lang !== "zh") throw new Error(`root lang ${lang}`);
  await context.close();
});

test("unknown paths get the not-found document", async ({ browser, page: server }) => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const response = await page.goto(`${server.url}/no/such/page`);
  if (response.status() !== 404) throw new Error(`status ${response.status()}`);
  await page.getByText("This page could not be found.").waitFor({ timeout: 30_000 });
  await context.close();
});

test("the backend serves the phone pages from the export, with their scripts", async ({ browser, backend }) => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const response = await page.goto(`${backend.url}/m/task/_?sessionId=x`);
  if (response.status() !== 200) throw new Error(`status ${response.status()}`);
  await page.getByTestId("phone-frame").waitFor({ timeout: 30_000 });
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

let passed = 0;
let failed = 0;
// The page server stands where a development server would: the backend lets its origin in.
const pagePort = await freePort();
const backend = await startBackend(binary, { VELMORA_ALLOWED_ORIGINS: `http://127.0.0.1:${pagePort}` });
const server = await startPageServer(backend.url, pagePort);
let chrome = null;
try {
  chrome = await startBrowser();
  ({ passed, failed } = await runTests(tests, chrome.browser, { page: server, backend }));
} finally {
  await chrome?.stop();
  await server.stop();
  await backend.stop();
}
if (failed) console.log(backend.log.join("").slice(-3000));
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
