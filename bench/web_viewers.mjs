#!/usr/bin/env node
// Time from opening a 50-page PDF in the artifact panel to its first page's text on screen, in
// Debian's Chromium against the real backend and the web export (BUILD, default build/).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  EXPORT_DIR, chatSettings, fakeShellScript, fixtureModel, freePort, startBackend, startBrowser, startFixture,
  startPageServer,
} from "../frontend/e2e/harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const build = path.resolve(here, "..", process.env.BUILD || "build");
if (!fs.existsSync(path.join(EXPORT_DIR, "404.html"))) {
  console.error(`no export at ${EXPORT_DIR}: run \`make web-export\` first`);
  process.exit(1);
}
const runs = Number(process.env.RUNS || 5);
const docs = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-bench-docs-"));
execFileSync("/usr/bin/python3", [path.join(here, "../frontend/e2e/fixtures/make-documents.py"), docs], { stdio: "inherit" });
const pdf = path.join(docs, "fifty.pdf");
const other = path.join(docs, "one.pdf");

const fixture = await startFixture(path.join(build, "backend/velmora-fixture-model"));
await fixture.control("models", [fixtureModel("acme/one", "One")]);
await fixture.control("chat", [
  { model: "acme/one", events: [{ text: `Files: \`${pdf}\` and \`${other}\`` }, { finish: "stop" }, { usage: { prompt_tokens: 10, completion_tokens: 5 } }] },
]);
const pagePort = await freePort();
const backend = await startBackend(path.join(build, "backend/velmora-backend"), {
  VELMORA_OPENROUTER_API_KEY: "sk-or-test-key-0000",
  VELMORA_OPENROUTER_BASE_URL: fixture.url + "/api/v1",
  VELMORA_ALLOWED_ORIGINS: `http://127.0.0.1:${pagePort}`,
});
const server = await startPageServer(backend.url, pagePort);
const chrome = await startBrowser();
const times = [];
try {
  const context = await chrome.browser.newContext({ viewport: { width: 1500, height: 950 } });
  await context.addInitScript(chatSettings("dark"));
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  await page.goto(`${server.url}/c/new`);
  await page.getByTestId("composer-input").waitFor({ timeout: 30_000 });
  await page.getByTestId("composer-input").fill("files");
  await page.keyboard.press("Enter");
  const chip = (name) => page.getByTestId("file-chip").filter({ hasText: name });
  await chip("fifty.pdf").waitFor({ timeout: 60_000 });
  for (let i = 0; i <= runs; i++) {
    await chip("one.pdf").click();
    await page.getByTestId("artifact-body").getByText("Solo page 1").waitFor({ timeout: 60_000 });
    const start = performance.now();
    await chip("fifty.pdf").click();
    await page.getByTestId("artifact-body").getByText("Long page 1").waitFor({ timeout: 60_000 });
    // The first run also loads the engine and its worker.
    times.push({ first: i === 0, ms: performance.now() - start });
  }
} finally {
  await chrome.stop();
  await server.stop();
  await backend.stop();
  fixture.stop();
  fs.rmSync(docs, { recursive: true, force: true });
}
const warm = times.filter((t) => !t.first).map((t) => t.ms).sort((a, b) => a - b);
console.log(`50-page PDF, first page shown: cold ${times[0].ms.toFixed(0)} ms, warm median ${warm[Math.floor(warm.length / 2)].toFixed(0)} ms over ${warm.length} runs`);
