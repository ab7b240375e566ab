#!/usr/bin/env node
// First load of the new-chat page of the web export.
// 1. Its script: what its HTML loads before any lazy chunk, in bytes and gzip-compressed bytes
//    (scripts marked nomodule are left out: a current browser never fetches them).
// 2. Time from navigation to the composer on screen, in Debian's Chromium against the real backend
//    (BUILD, default build/), beside the same measure for a blank page with only a text box.
// Usage: web_first_load.mjs [export dir] [route...]; RUNS (default 7) loads of each page.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";

const here = path.dirname(new URL(import.meta.url).pathname);
const dir = path.resolve(process.argv[2] || path.join(here, "../frontend/out"));
const routes = process.argv.slice(3).length ? process.argv.slice(3) : ["/c/new", "/c/_"];
const BYTES_REACH_KIB = 250;
const TIME_REACH = 3;

if (!fs.existsSync(dir)) {
  console.error(`no export at ${dir}: run \`make web-export\` first`);
  process.exit(1);
}
let status = 0;
for (const route of routes) {
  const html = fs.readFileSync(path.join(dir, `${route}.html`), "utf8");
  const tags = [...html.matchAll(/<script[^>]*\bsrc="([^"]+)"[^>]*>/g)].filter((m) => !/\bnomodule\b/i.test(m[0]));
  const sources = new Set(tags.map((m) => m[1]));
  let raw = 0;
  let gz = 0;
  for (const src of sources) {
    const bytes = fs.readFileSync(path.join(dir, decodeURIComponent(src.split("?")[0])));
    raw += bytes.length;
    gz += zlib.gzipSync(bytes, { level: 9 }).length;
  }
  let line = `${route}: ${sources.size} scripts, ${(raw / 1024).toFixed(1)} KiB, ${(gz / 1024).toFixed(1)} KiB gzip`;
  if (route === "/c/new") {
    const within = gz / 1024 <= BYTES_REACH_KIB;
    if (!within) status = 1;
    line += ` (reach: at most ${BYTES_REACH_KIB} KiB gzip) ${within ? "within" : "over"}`;
  }
  console.log(line);
}

if (process.argv[2] && path.resolve(process.argv[2]) !== path.resolve(here, "../frontend/out")) process.exit(status);

const { chatSettings, fakeShellScript, fixtureModel, freePort, startBackend, startBrowser, startFixture, startPageServer } =
  await import("../frontend/e2e/harness.mjs");
const build = path.resolve(here, "..", process.env.BUILD || "build");
const runs = Number(process.env.RUNS || 7);

// Notes the moment the composer's text box is first drawn visible, on the page's own clock
// (milliseconds since the navigation started).
const watchComposer = `
  (() => {
    const look = () => {
      const box = document.querySelector('[data-testid="composer-input"]');
      if (box && box.getBoundingClientRect().height > 0 && box.checkVisibility({ opacityProperty: true, visibilityProperty: true })) {
        window.__composerShownAt = performance.now();
        return;
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  })();`;

const blank = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end('<!doctype html><html><head><meta charset="utf-8"><title>blank</title></head><body><textarea data-testid="composer-input"></textarea></body></html>');
});
await new Promise((r) => blank.listen(0, "127.0.0.1", r));
const blankUrl = `http://127.0.0.1:${blank.address().port}/`;

const fixture = await startFixture(path.join(build, "backend/velmora-fixture-model"));
await fixture.control("models", [fixtureModel("acme/one", "One")]);
const pagePort = await freePort();
const backend = await startBackend(path.join(build, "backend/velmora-backend"), {
  VELMORA_OPENROUTER_API_KEY: "sk-or-test-key-0000",
  VELMORA_OPENROUTER_BASE_URL: fixture.url + "/api/v1",
  VELMORA_ALLOWED_ORIGINS: `http://127.0.0.1:${pagePort}`,
});
const server = await startPageServer(backend.url, pagePort);
const chrome = await startBrowser();
const times = { page: [], blank: [] };
try {
  // Each load in a fresh context (an empty cache), the two pages taking turns; the first pair warms
  // the browser and the servers and is not counted.
  for (let i = 0; i <= runs; i++) {
    for (const [name, url] of [["page", `${server.url}/c/new`], ["blank", blankUrl]]) {
      const context = await chrome.browser.newContext({ viewport: { width: 1500, height: 950 } });
      await context.addInitScript(chatSettings("dark"));
      await context.addInitScript(fakeShellScript(server.url));
      await context.addInitScript(watchComposer);
      const page = await context.newPage();
      await page.goto(url);
      await page.waitForFunction(() => window.__composerShownAt !== undefined, null, { timeout: 60_000 });
      if (i > 0) times[name].push(await page.evaluate(() => window.__composerShownAt));
      await context.close();
    }
  }
} finally {
  await chrome.stop();
  await server.stop();
  await backend.stop();
  fixture.stop();
  blank.close();
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const shown = median(times.page);
const reference = median(times.blank);
const ratio = shown / reference;
if (ratio > TIME_REACH) status = 1;
console.log(
  `/c/new composer shown: ${shown.toFixed(0)} ms, blank page ${reference.toFixed(0)} ms (median of ${runs}): ` +
    `${ratio.toFixed(2)}x (reach: at most ${TIME_REACH}x) ${ratio <= TIME_REACH ? "within" : "over"}`,
);
process.exit(status);
