// Phone pages end to end at phone size: the backend serves them through a stand-in for the
// tunnel (a loopback proxy that adds the forwarding header, as the tunnel program does), so
// every API call meets the remote-access guard and needs the token.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chatSettings, fixtureModel, freePort, startBackend, startBrowser, startFixture, startPageServer, waitFor } from "./harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const binary = process.env.BACKEND_BIN || path.resolve(here, "../../build/backend/velmora-backend");
const fixtureBin = process.env.FIXTURE_BIN || path.join(path.dirname(binary), "velmora-fixture-model");
const shots = process.env.SCREENSHOT_DIR || fs.mkdtempSync("/tmp/velmora-phone-shots-");

/** The tunnel's part: every request to the backend, with the phone's address appended. */
function startTunnel(backendUrl, port) {
  const target = new URL(backendUrl);
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const headers = { ...req.headers, "x-forwarded-for": "203.0.113.9" };
    const upstream = http.request({ host: target.hostname, port: target.port, path: req.url, method: req.method, headers }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    upstream.on("error", () => {
      res.writeHead(502);
      res.end();
    });
    req.pipe(upstream);
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  return new Promise((resolve) =>
    server.listen(port, "127.0.0.1", () =>
      resolve({
        url: `http://127.0.0.1:${port}`,
        stop: () =>
          new Promise((r) => {
            for (const s of sockets) s.destroy();
            server.close(r);
          }),
      }),
    ),
  );
}

const fixture = await startFixture(fixtureBin);
await fixture.control("models", [fixtureModel("acme/one", "One")]);
const tunnelPort = await freePort();
const pagePort = await freePort();
const backend = await startBackend(binary, {
  VELMORA_ALLOWED_ORIGINS: `http://127.0.0.1:${pagePort}`,
  VELMORA_OPENROUTER_API_KEY: "sk-or-test-key-0000",
  VELMORA_OPENROUTER_BASE_URL: fixture.url + "/api/v1",
  VELMORA_REMOTE_TUNNEL_MODE: "manual",
  VELMORA_REMOTE_TUNNEL_URL: `http://127.0.0.1:${tunnelPort}`,
});
let tunnel = await startTunnel(backend.url, tunnelPort);
const pages = await startPageServer(backend.url, pagePort);
let chrome = null;
let failed = false;
try {
  // Remote access is switched on from the desktop (a local request).
  const enabled = await (await fetch(backend.url + "/api/remote/enable", { method: "POST" })).json();
  const token = enabled.token;
  if (!token?.startsWith("velmora_rt_")) throw new Error("no token from enable: " + JSON.stringify(enabled));

  chrome = await startBrowser();
  const context = await chrome.browser.newContext({
    locale: "en-US",
    viewport: { width: 390, height: 844 },
    isMobile: true,
    hasTouch: true,
    deviceScaleFactor: 2,
  });
  const page = await context.newPage();
  page.on("console", (m) => process.env.E2E_VERBOSE && console.log("console:", m.type(), m.text()));
  page.on("pageerror", (e) => console.log("page error:", e.message));
  const toast = (text) => page.locator("[data-sonner-toast]", { hasText: text }).first();

  // Unpaired, the task list sends the phone to the connection page.
  await page.goto(`${tunnel.url}/m`);
  await page.waitForURL(/\/m\/settings/, { timeout: 60_000 });
  await page.getByText("Not connected").waitFor({ timeout: 30_000 });

  // A wrong token is refused by the guard and nothing is stored.
  await page.getByLabel("Address").fill(tunnel.url);
  await page.getByLabel("Token").fill("velmora_rt_wrong");
  await page.getByRole("button", { name: "Connect" }).click();
  await toast("Invalid token").waitFor({ timeout: 30_000 });
  await page.getByRole("button", { name: "Failed" }).waitFor();
  if (await page.evaluate(() => localStorage.getItem("velmora_remote_connection")))
    throw new Error("a refused token was stored");

  // The right one pairs, and the phone moves to the task list.
  await page.getByLabel("Token").fill(token);
  await page.getByRole("button", { name: "Failed" }).click();
  await page.getByText("Connected", { exact: true }).waitFor({ timeout: 30_000 });
  await page.waitForURL((u) => u.pathname === "/m" || u.pathname === "/m/", { timeout: 30_000 });
  await page.getByText("No tasks yet").waitFor({ timeout: 30_000 });
  await waitFor(async () => (await page.getByTestId("connection-dot").getAttribute("data-status")) === "connected", {
    what: "the connection dot to turn green",
    timeoutMs: 30_000,
  });

  // A new task with an attachment streams its reply on the task page.
  await fixture.control("chat", [
    {
      model: "acme/one",
      events: [{ text: "Reading your " }, { pause_ms: 400 }, { text: "notes: " }, { pause_ms: 400 }, { text: "all good." }, { finish: "stop" }, { usage: { prompt_tokens: 10, completion_tokens: 5 } }],
    },
  ]);
  await page.getByRole("link", { name: "New task" }).click();
  await page.waitForURL(/\/m\/new/);
  const notes = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "velmora-phone-")), "notes.txt");
  fs.writeFileSync(notes, "buy milk\n");
  await page.getByTestId("attach-input").setInputFiles(notes);
  await page.getByTestId("attachment-chips").getByText("notes.txt").waitFor();
  await page.getByLabel("Task").fill("Check my notes");
  await page.getByLabel("Task").press("Enter");
  await page.waitForURL(/\/m\/task\/_\?sessionId=/, { timeout: 30_000 });
  await page.getByText("Reading your", { exact: false }).waitFor({ timeout: 30_000 });
  await page.getByText("all good.", { exact: false }).waitFor({ timeout: 30_000 });
  // The stored file part keeps the upload's size ("buy milk\n" is 9 bytes).
  const chip = page.getByTestId("user-message").getByTestId("attachment-chip");
  await chip.waitFor({ timeout: 30_000 });
  const chipText = (await chip.textContent()) ?? "";
  if (!chipText.includes("9 B")) throw new Error("the attachment chip shows the wrong size: " + chipText);
  await page.screenshot({ path: `${shots}/phone-task.png` });
  const chats = (await fixture.requests()).filter((r) => r.path.endsWith("/chat/completions"));
  // The task's own request (the title request follows it) carries the file.
  const sent = JSON.stringify(chats[0]?.body ?? "");
  if (!sent.includes("buy milk")) throw new Error("the attachment did not reach the model: " + sent.slice(0, 500));

  // Back on the list, the task is there; then the connection goes and comes back.
  await page.getByRole("button", { name: "Task list" }).click();
  await page.getByTestId("task-row").first().waitFor({ timeout: 30_000 });
  await waitFor(async () => (await page.getByTestId("connection-dot").getAttribute("data-status")) === "connected", {
    what: "connected on the list",
  });
  await tunnel.stop();
  const recheck = () => page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await recheck();
  await toast("Connection lost to desktop").waitFor({ timeout: 30_000 });
  await waitFor(async () => (await page.getByTestId("connection-dot").getAttribute("data-status")) === "disconnected", {
    what: "the dot to turn red",
  });
  tunnel = await startTunnel(backend.url, tunnelPort);
  await recheck();
  await toast("Reconnected to desktop").waitFor({ timeout: 30_000 });
  await waitFor(async () => (await page.getByTestId("connection-dot").getAttribute("data-status")) === "connected", {
    what: "the dot to turn green again",
  });
  await page.screenshot({ path: `${shots}/phone-list.png` });
  await context.close();

  // The desktop's settings section shows the switched-on state, the phone address and the QR
  // image, in both themes and languages.
  for (const [theme, language] of [["light", "en"], ["dark", "zh"]]) {
    const desk = await chrome.browser.newContext({ locale: language === "zh" ? "zh-CN" : "en-US", viewport: { width: 1280, height: 860 } });
    await desk.addInitScript(`${chatSettings(theme)}\nlocalStorage.setItem("velmora-language", "${language}");`);
    const settings = await desk.newPage();
    await settings.goto(`${pages.url}/settings`);
    await settings.getByTestId("remote-phone-address").getByText(`${tunnel.url}/m`).waitFor({ timeout: 30_000 });
    await settings.getByRole("button", { name: language === "zh" ? /二维码/ : "Show QR" }).click();
    const qr = settings.locator("[data-testid=remote-section] img");
    await waitFor(() => qr.evaluate((img) => img.complete && img.naturalWidth > 0), { what: "the QR image to load" });
    await settings.screenshot({ path: `${shots}/settings-remote-${theme}-${language}.png` });
    await desk.close();
  }
  console.log("ok - phone: pair by hand (wrong, then right token), start a task with a file, watch it stream, lose and regain the connection");
} catch (e) {
  failed = true;
  for (const c of chrome?.browser.contexts() ?? []) for (const p of c.pages()) await p.screenshot({ path: `${shots}/failed.png` }).catch(() => {});
  console.log(`not ok - phone\n  ${String(e?.stack ?? e).split("\n").join("\n  ")}`);
  console.log(backend.log.join("").slice(-3000));
} finally {
  await chrome?.stop();
  await tunnel.stop();
  await pages.stop();
  await backend.stop();
  fixture.stop();
}
console.log(`screenshots in ${shots}`);
process.exit(failed ? 1 : 0);
