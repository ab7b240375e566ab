// Browser test harness: the real backend on a free loopback port with a temporary data folder,
// a loopback server that serves the static export and passes /api and /health through to the
// backend (it can cut a passing stream on request), and Debian's Chromium.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const here = path.dirname(new URL(import.meta.url).pathname);
export const EXPORT_DIR = path.resolve(here, "../out");

function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(null));
    s.listen(port, "127.0.0.1", () => {
      const bound = s.address().port;
      s.close(() => resolve(bound));
    });
  });
}

// The lower end of the kernel's ephemeral range (ports it hands to connect() and listen(0)).
const ephemeralLow = (() => {
  try {
    return Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || 0;
  } catch {
    return 0;
  }
})();
const handedOut = new Set();

// Taken below the ephemeral range: there no outgoing connection or port-0 listener (of this
// suite's browser, or of tests running beside it) can take the port between this probe and the
// server's bind. Above the range the desktop's supervisor picks the backend's port from.
export async function freePort() {
  const first = 25000;
  if (ephemeralLow > first + 1000) {
    for (let i = 0; i < 200; i++) {
      const port = first + Math.floor(Math.random() * (ephemeralLow - first));
      if (handedOut.has(port)) continue;
      if ((await bindable(port)) !== null) {
        handedOut.add(port);
        return port;
      }
    }
  }
  const port = await bindable(0);
  if (port === null) throw new Error("freePort: bind failed");
  return port;
}

export async function waitFor(check, { timeoutMs = 60_000, intervalMs = 100, what = "condition" } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

export async function startBackend(binary, env = {}) {
  if (!fs.existsSync(binary)) throw new Error(`backend binary not found: ${binary}`);
  const port = await freePort();
  env = { ...env };
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-e2e-data-"));
  const log = [];
  const child = spawn(binary, ["--port", String(port), "--data-dir", dataDir], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stdout.on("data", (d) => log.push(String(d)));
  child.stderr.on("data", (d) => log.push(String(d)));
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitFor(async () => (await fetch(`${url}/health`)).ok, { what: "backend /health", timeoutMs: 90_000 });
  } catch (e) {
    child.kill("SIGKILL");
    throw new Error(`${e.message}\n${log.join("").slice(-4000)}`);
  }
  return {
    url,
    dataDir,
    log,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await waitFor(() => child.exitCode !== null || child.signalCode !== null, { timeoutMs: 15_000, what: "backend exit" }).catch(
          () => child.kill("SIGKILL"),
        );
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".txt": "text/plain; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};

function exportFile(urlPath) {
  const clean = decodeURIComponent(urlPath.split("?")[0]).replace(/\/+$/, "") || "/index";
  const candidates = [clean, `${clean}.html`];
  for (const c of candidates) {
    const file = path.resolve(EXPORT_DIR, "." + c);
    if (!file.startsWith(EXPORT_DIR + path.sep)) return null;
    if (fs.existsSync(file) && fs.statSync(file).isFile()) return file;
  }
  return null;
}

/**
 * Serves the export and passes backend routes through. `cutStreams(n, count)` makes the next
 * `count` passing event streams (all of them by default) end after n bytes, as a broken
 * connection would; `cutStreams(null)` stops cutting.
 */
export async function startPageServer(backendUrl, port) {
  const target = new URL(backendUrl);
  let cutAfter = null;
  let cutsLeft = 0;
  const seen = [];
  const cutBodies = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    if (req.url.startsWith("/api/") || req.url === "/health" || req.url.startsWith("/health?")) {
      const upstream = http.request(
        { host: target.hostname, port: target.port, path: req.url, method: req.method, headers: { ...req.headers, host: target.host } },
        (up) => {
          res.writeHead(up.statusCode, up.headers);
          const isStream = String(up.headers["content-type"] || "").includes("text/event-stream");
          if (isStream && cutAfter !== null && cutsLeft > 0) {
            cutsLeft--;
            let budget = cutAfter;
            const body = { text: "" };
            cutBodies.push(body);
            up.on("data", (chunk) => {
              if (budget <= 0) return;
              body.text += chunk.subarray(0, budget).toString("latin1");
              res.write(chunk.subarray(0, budget));
              budget -= chunk.length;
              if (budget <= 0) {
                up.destroy();
                res.destroy();
              }
            });
            up.on("end", () => res.end());
          } else {
            up.pipe(res);
          }
        },
      );
      upstream.on("error", () => {
        res.writeHead(502);
        res.end();
      });
      req.pipe(upstream);
      return;
    }
    const file = exportFile(req.url) ?? path.join(EXPORT_DIR, "404.html");
    const status = exportFile(req.url) ? 200 : 404;
    res.writeHead(status, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${port}`,
    seen,
    /** What each cut stream passed on before its cut. */
    cutBodies,
    cutStreams(bytes, count = Infinity) {
      cutAfter = bytes;
      cutsLeft = bytes === null ? 0 : count;
    },
    stop: () => new Promise((r) => server.close(r)),
  };
}

// A test that makes no progress for this long is taken as a stuck browser (seen: a page
// that never got its renderer), not as a failure of the page.
const kStuckAfterMs = Number(process.env.E2E_STUCK_AFTER_MS || 8 * 60_000);

class BrowserStuck extends Error {}

function withinLimit(promise) {
  let timer;
  const stuck = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new BrowserStuck(`no end after ${kStuckAfterMs} ms`)), kStuckAfterMs);
  });
  return Promise.race([promise, stuck]).finally(() => clearTimeout(timer));
}

/**
 * Runs a suite's tests in order, each given `{ browser, ...args }`, and prints ok / not ok.
 * E2E_ONLY=<part of a name> runs the matching tests only. On a failure every open page is
 * screenshotted to `${shotPrefix}-failed-<n>.png` when a prefix is given. A test stuck in the
 * browser is run once more in a fresh browser, which the following tests then use. Returns the
 * counts.
 */
export async function runTests(tests, browser, args, shotPrefix) {
  let passed = 0;
  let failed = 0;
  const fresh = [];
  try {
    for (const t of tests.filter((t) => !process.env.E2E_ONLY || t.name.includes(process.env.E2E_ONLY))) {
      try {
        try {
          await withinLimit(t.fn({ browser, ...args }));
        } catch (e) {
          if (!(e instanceof BrowserStuck)) throw e;
          console.log(`# ${t.name}: ${e.message}; once more in a fresh browser`);
          const next = await startBrowser();
          fresh.push(next);
          browser = next.browser;
          await withinLimit(t.fn({ browser, ...args }));
        }
        passed++;
        console.log(`ok - ${t.name}`);
      } catch (e) {
        failed++;
        if (shotPrefix) for (const c of browser.contexts()) for (const p of c.pages()) await p.screenshot({ path: `${shotPrefix}-failed-${failed}.png` }).catch(() => {});
        console.log(`not ok - ${t.name}\n  ${String(e?.stack ?? e).split("\n").join("\n  ")}`);
      }
    }
  } finally {
    for (const b of fresh) await b.stop().catch(() => {});
  }
  return { passed, failed };
}

// Playwright gives the browser a fresh temporary profile of its own.
export async function startBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  return {
    browser,
    async stop() {
      await browser.close();
    },
  };
}

/**
 * Script run before the page's own: a scripted desktop shell whose calls the test can read
 * (`__shellCalls` the command names, `__shellArgs` their arguments). `pendingNavigation` is the
 * route a deep link left for the window; `accepted` lists further commands that succeed.
 */
export function fakeShellScript(backendUrl, { pendingNavigation = null, accepted = [] } = {}) {
  return `(() => {
    const calls = [];
    const args = [];
    // The shell hands a pending route over once per window, not once per document.
    let pending = sessionStorage.getItem("__pendingTaken") ? null : ${JSON.stringify(pendingNavigation)};
    window.__shellCalls = calls;
    window.__shellArgs = args;
    window.__VELMORA_INTERNALS__ = {
      invoke(cmd, a) {
        calls.push(cmd);
        args.push({ cmd, args: a });
        if (cmd === "get_backend_url") return Promise.resolve(${JSON.stringify(backendUrl)});
        if (cmd === "get_platform") return Promise.resolve("linux");
        if (cmd === "get_pending_navigation") {
          const route = pending;
          pending = null;
          sessionStorage.setItem("__pendingTaken", "1");
          return Promise.resolve(route);
        }
        if (${JSON.stringify(accepted)}.includes(cmd)) return Promise.resolve(null);
        return Promise.reject("unknown command " + cmd);
      },
      listen() { return Promise.resolve(() => {}); },
    };
  })();`;
}

/** The scripted model service as its own program, driven through its control routes. */
export async function startFixture(fixtureBin) {
  const port = await freePort();
  const child = spawn(fixtureBin, ["--port", String(port)], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  await waitFor(() => out.includes("listening on port"), { what: "model fixture" });
  const url = `http://127.0.0.1:${port}`;
  const control = (p, body) =>
    fetch(url + "/_control/" + p, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const requests = async () => (await fetch(url + "/_control/requests")).json();
  return { url, control, requests, stop: () => child.kill("SIGTERM") };
}

/** An OpenRouter-style model entry for the fixture's model list. */
export const fixtureModel = (id, name) => ({
  id,
  name,
  description: "Fixture model",
  context_length: 32768,
  architecture: { modality: "text->text" },
  pricing: { prompt: "0.000001", completion: "0.000002" },
  top_provider: { max_completion_tokens: 4096 },
  supported_parameters: ["tools", "tool_choice", "temperature"],
});

// Runs before every document of the context, so it only fills what is not stored yet: a
// test's own later change (the theme before a reload) must survive.
export const chatSettings = (theme, workMode = "ask") => `
  if (!localStorage.getItem("velmora-settings")) localStorage.setItem("velmora-settings", JSON.stringify({ version: 0, state: {
    hasCompletedOnboarding: true, activeProvider: "byok", selectedModel: "acme/one", hasSeenHints: true,
    workMode: "${workMode}", selectedAgent: "build", permissionPresets: { fileChanges: false, runCommands: false } } }));
  if (!localStorage.getItem("theme")) localStorage.setItem("theme", "${theme}");`;
