// The plugins page end to end: plugins and skills from a temporary project and home folder,
// switched on and off through the real backend, searched across tabs, in both languages and
// both themes.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";
import { chatSettings, freePort, runTests, startBackend, startBrowser, startPageServer, waitFor } from "./harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const binary = process.env.BACKEND_BIN || path.resolve(here, "../../build/backend/velmora-backend");
const shots = process.env.SCREENSHOT_DIR || fs.mkdtempSync("/tmp/velmora-shots-");
const servers = path.resolve(here, "../../backend/tests/domain/mcp/servers/node_modules");
const everythingJs = path.join(servers, "@modelcontextprotocol/server-everything/dist/index.js");
const oauthDemoJs = path.join(servers, "@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js");

/** A real MCP server from npm as a child process, ready once its port answers. */
async function startNodeServer(script, args, env, port) {
  const child = spawn("node", [script, ...args], { env: { ...process.env, ...env }, stdio: "ignore" });
  await waitFor(async () => {
    try {
      await fetch(`http://127.0.0.1:${port}/`);
      return true;
    } catch {
      return false;
    }
  }, { what: `${path.basename(script)} on ${port}` });
  return { stop: () => child.kill("SIGTERM") };
}

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

/** A project folder with two plugins and a skill, and a home folder with one skill. */
function extensionFolders(deadPort, demoPort) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-e2e-ext-"));
  const project = path.join(root, "project");
  const plugins = path.join(project, ".velmora", "plugins");
  write(path.join(plugins, "writer", ".claude-plugin", "plugin.json"),
    JSON.stringify({ name: "writer", version: "1.2.0", description: "Helps with long documents", author: { name: "Ann" } }));
  write(path.join(plugins, "writer", "skills", "outline", "SKILL.md"), "# Outline\n\nTurns notes into an **outline**.");
  write(path.join(plugins, "sheets", ".claude-plugin", "plugin.json"), JSON.stringify({ name: "sheets", description: "Spreadsheet formulas" }));
  write(path.join(plugins, "sheets", "skills", "formulas", "SKILL.md"), "---\nname: formulas\ndescription: Explains formulas\n---\nBody");
  write(path.join(plugins, "sheets", ".mcp.json"), JSON.stringify({ mcpServers: { "sheets-api": { url: `http://127.0.0.1:${deadPort}/mcp` } } }));
  write(path.join(plugins, "tools", ".claude-plugin", "plugin.json"), JSON.stringify({ name: "tools", description: "Sample servers" }));
  write(path.join(plugins, "tools", "skills", "use", "SKILL.md"), "Uses the sample servers");
  write(path.join(plugins, "tools", ".mcp.json"), JSON.stringify({
    mcpServers: {
      everything: { type: "local", command: ["node", everythingJs, "stdio"] },
      "oauth-demo": { url: `http://localhost:${demoPort}/mcp` },
    },
  }));
  write(path.join(project, ".velmora", "skills", "pdf", "SKILL.md"), "---\nname: pdf\ndescription: Make PDF reports\n---\nUse the pdf tools.");
  write(path.join(root, "home", ".velmora", "skills", "notes", "SKILL.md"), "---\nname: notes\ndescription: Meeting notes\n---\nBody");
  return { root, project, home: path.join(root, "home") };
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

async function openPage(browser, server, { lang = "en", theme = "light" } = {}) {
  const context = await browser.newContext({ locale: lang === "zh" ? "zh-CN" : "en-US", viewport: { width: 1280, height: 860 } });
  await context.addInitScript(chatSettings(theme));
  await context.addInitScript(`if (!localStorage.getItem("velmora-language")) localStorage.setItem("velmora-language", "${lang}");`);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${server.url}/plugins`);
  await page.getByRole("tablist").waitFor({ timeout: 30_000 });
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 }).catch(() => {});
  return { context, page, errors };
}

const tab = (page, name) => page.getByRole("tab", { name, exact: true });
const search = (page) => page.getByRole("searchbox");

test("plugins switch their skills on and off, one detail open at a time, search follows the tab", async ({ browser, server }) => {
  const { context, page, errors } = await openPage(browser, server);
  if ((await tab(page, "Connectors").getAttribute("aria-selected")) !== "true") throw new Error("the page does not open on Connectors");
  await tab(page, "Plugins").click();
  const writer = page.getByTestId("plugin-writer");
  await writer.waitFor();
  await page.getByTestId("plugins-count").getByText("0 enabled / 3").waitFor();
  await writer.getByText("v1.2.0").waitFor();
  await writer.getByText("Project").waitFor();
  if (await writer.getByTestId("mcp-count").count()) throw new Error("a plugin without connectors shows a connector count");

  // The search filters the list, not the counts.
  await search(page).fill("SPREADSHEET");
  await writer.waitFor({ state: "detached" });
  await page.getByTestId("plugins-count").getByText("0 enabled / 3").waitFor();
  await search(page).fill("");

  // One expanded plugin at a time; the keyboard reaches the chevron.
  await writer.getByRole("button", { name: "writer", exact: true }).click();
  await writer.getByTestId("plugin-detail").getByText("writer:outline").waitFor();
  await page.getByTestId("plugin-sheets").getByRole("button", { name: "sheets", exact: true }).focus();
  await page.keyboard.press("Enter");
  const sheetsDetail = page.getByTestId("plugin-sheets").getByTestId("plugin-detail");
  await sheetsDetail.getByText("Skills (1)").waitFor();
  await sheetsDetail.getByText("Explains formulas").waitFor();
  await sheetsDetail.getByText("Required connectors (1)").waitFor();
  await sheetsDetail.getByText("Sheets Api").waitFor();
  await writer.getByTestId("plugin-detail").waitFor({ state: "detached" });
  await page.screenshot({ path: `${shots}/plugins-tab-light.png` });

  await writer.getByRole("switch").click();
  await page.getByTestId("plugins-count").getByText("1 enabled / 3").waitFor();
  await waitFor(async () => (await writer.getByRole("switch").getAttribute("aria-checked")) === "true", { what: "writer switched on" });

  await search(page).fill("writer");
  await tab(page, "Skills").click();
  if ((await search(page).inputValue()) !== "") throw new Error("changing the tab kept the search text");
  const pluginSkills = page.getByTestId("skills-plugin");
  await pluginSkills.getByText("Plugin Skills (1)").waitFor();
  await pluginSkills.getByText("writer:outline").waitFor();
  await pluginSkills.getByText("Turns notes into an outline.").waitFor();
  await page.getByTestId("skills-project").getByText("Project Skills (2)").waitFor();
  await search(page).fill("meeting");
  await page.getByTestId("skills-plugin").waitFor({ state: "detached" });
  await page.getByTestId("skills-project").getByText("notes", { exact: true }).waitFor();
  await search(page).fill("nothing like this");
  await page.getByText("No skills found").waitFor();

  // Switched off again by keyboard, its skill leaves the Skills tab; the switch keeps the focus.
  await tab(page, "Plugins").click();
  await writer.getByRole("switch").focus();
  await page.keyboard.press("Space");
  await page.getByTestId("plugins-count").getByText("0 enabled / 3").waitFor();
  const focused = await writer.getByRole("switch").evaluate((el) => el === document.activeElement);
  if (!focused) throw new Error("the switch lost the keyboard focus while its request ran");
  await tab(page, "Skills").click();
  await page.getByTestId("skills-project").waitFor();
  if (await page.getByTestId("skills-plugin").count()) throw new Error("a disabled plugin's skill is still listed");
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

test("connectors switch on with their tools, sign in through the authorisation page, take a token, and custom ones are added or refused", async ({ browser, server, backend, everythingPort }) => {
  const { context, page, errors } = await openPage(browser, server);
  await page.getByTestId("connectors-count").getByText("0 connected / 3").waitFor();
  await page.getByTestId("category-dev-tools").getByText("Developer Tools (1)").waitFor();
  const everything = page.getByTestId("connector-everything");
  await everything.getByText("Requires local setup").waitFor();
  // A local connector: switched on, it connects and its tools reach the agent.
  await everything.getByRole("switch").click();
  await everything.getByText("tools", { exact: false }).waitFor({ timeout: 60_000 });
  const tools = await (await fetch(`${backend.url}/api/tools`)).json();
  if (!tools.some((t) => t.id === "everything_echo")) throw new Error("the connector's tools are not offered");
  await page.screenshot({ path: `${shots}/connectors-tab-light.png` });

  // A remote connector that needs a sign-in: switched on, the authorisation page opens and the
  // result page's message brings it to "connected".
  const demo = page.getByTestId("connector-oauth-demo");
  const popup = page.waitForEvent("popup");
  await demo.getByRole("switch").click();
  await (await popup).waitForEvent("close", { timeout: 60_000 });
  await demo.locator('[data-status="connected"]').waitFor({ timeout: 60_000 });

  // A remote connector whose server cannot be reached shows as failed, asks for no sign-in and
  // takes a pasted token, trimmed; with the token, its dead server still fails with a Retry.
  const sheets = page.getByTestId("connector-sheets-api");
  await sheets.getByRole("switch").click();
  await sheets.locator('[data-status="failed"]').waitFor({ timeout: 60_000 });
  const token = sheets.getByLabel("Token / PAT");
  await token.fill("   ");
  if (await sheets.getByRole("button", { name: "OK" }).isEnabled()) throw new Error("OK enabled for a blank token");
  await token.fill("  pat-42  ");
  await sheets.getByRole("button", { name: "OK" }).click();
  await waitFor(async () => {
    const stored = JSON.parse(fs.readFileSync(path.join(folders.project, ".velmora", "mcp-tokens.json"), "utf8"));
    return stored["sheets-api"]?.access_token === "pat-42";
  }, { what: "the stored token" });
  await sheets.getByRole("button", { name: "Retry" }).waitFor({ timeout: 60_000 });

  // Custom connectors: an empty id keeps "Add" disabled; a refused add keeps the form with its message.
  await page.getByRole("button", { name: "Add custom" }).click();
  const form = page.getByTestId("add-connector");
  await form.getByLabel("Name").fill("!!!");
  await form.getByLabel("MCP Server URL").fill(`http://127.0.0.1:${everythingPort}/mcp`);
  if (await form.getByRole("button", { name: "Add", exact: true }).isEnabled()) throw new Error("Add enabled for an empty id");
  await form.getByLabel("Name").fill("Everything");
  await form.getByRole("button", { name: "Add", exact: true }).click();
  await form.getByRole("alert").getByText("Connector 'everything' already exists").waitFor();
  await form.getByLabel("Name").fill("My Server!");
  await form.getByRole("button", { name: "Add", exact: true }).click();
  await form.waitFor({ state: "detached" });
  const mine = page.getByTestId("connector-my-server");
  await mine.getByText("Custom", { exact: true }).waitFor();
  await mine.getByRole("switch").click();
  await mine.locator('[data-status="connected"]').waitFor({ timeout: 60_000 });
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

test("every tab in Chinese and in the dark theme, usable by keyboard", async ({ browser, server }) => {
  for (const [lang, theme] of [["zh", "light"], ["en", "dark"], ["zh", "dark"]]) {
    const { context, page, errors } = await openPage(browser, server, { lang, theme });
    const names = lang === "zh" ? ["连接器", "插件", "技能"] : ["Connectors", "Plugins", "Skills"];
    if (lang === "zh") await page.getByRole("heading", { name: "插件与技能" }).waitFor();
    await tab(page, names[0]).focus();
    for (const [i, name] of names.entries()) {
      if (i > 0) await page.keyboard.press("ArrowRight");
      if ((await tab(page, name).getAttribute("aria-selected")) !== "true") throw new Error(`${name} not selected by the arrow key`);
      if (i === 1) await page.getByTestId("plugin-writer").waitFor();
      if (i === 2) await page.getByTestId("skills-project").waitFor();
      await page.screenshot({ path: `${shots}/plugins-${["connectors", "plugins", "skills"][i]}-${lang}-${theme}.png` });
    }
    if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
    await context.close();
  }
});

test("with the sign-in pop-up blocked, no other window's message ends a connector's sign-in", async ({ browser, server }) => {
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 860 } });
  await context.addInitScript(chatSettings("light"));
  await context.addInitScript(`if (!localStorage.getItem("velmora-language")) localStorage.setItem("velmora-language", "en");`);
  // The browser refuses the pop-up; the page's reads of the connector list are counted.
  await context.addInitScript(`window.__opened = 0; window.open = () => { window.__opened++; return null; };
    window.__listReads = 0;
    const plainFetch = window.fetch;
    window.fetch = function (input, init) {
      if (String(input && input.url ? input.url : input).endsWith("/api/connectors") && !(init && init.method && init.method !== "GET")) window.__listReads++;
      return plainFetch.apply(this, arguments);
    };`);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${server.url}/plugins`);
  await page.getByRole("tablist").waitFor({ timeout: 30_000 });
  await page.getByRole("button", { name: "Add custom" }).click();
  const form = page.getByTestId("add-connector");
  await form.getByLabel("Name").fill("Demo Again");
  await form.getByLabel("MCP Server URL").fill(`http://localhost:${demoPort}/mcp`);
  await form.getByRole("button", { name: "Add", exact: true }).click();
  await form.waitFor({ state: "detached" });
  // Switched on, it needs a sign-in, whose window the browser refuses to open.
  const row = page.getByTestId("connector-demo-again");
  await row.getByRole("switch").click();
  await row.locator('[data-status="needs_auth"]').waitFor({ timeout: 60_000 });
  // The sign-in starts on its own once the list says so; else its Connect button starts it.
  await waitFor(async () => {
    if (await page.evaluate(() => window.__opened > 0)) return true;
    const connect = row.getByRole("button", { name: "Connect" });
    if (await connect.isEnabled().catch(() => false)) await connect.click();
    return false;
  }, { what: "the refused sign-in window", intervalMs: 1000 });
  const reads = () => page.evaluate(() => window.__listReads);
  const before = await reads();
  // A frame and the page itself post the result message; a last message marks that both were handled.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.addEventListener("message", function done(e) {
          if (e.data !== "handled") return;
          window.removeEventListener("message", done);
          resolve();
        });
        const frame = document.createElement("iframe");
        document.body.appendChild(frame);
        frame.contentWindow.eval('parent.postMessage({ type: "connector-auth-complete", success: true }, "*")');
        window.postMessage({ type: "mcp-auth-complete", success: true }, "*");
        window.postMessage("handled", "*");
      }),
  );
  // A refresh the messages started has asked for the list within a few turns of the event loop.
  await page.evaluate(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
  if ((await reads()) !== before) throw new Error("a message from another window ended the sign-in and refreshed the list");
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

let passed = 0;
let failed = 0;
const [deadPort, demoPort, demoAuthPort, everythingPort, pagePort] = await Promise.all([freePort(), freePort(), freePort(), freePort(), freePort()]);
const folders = extensionFolders(deadPort, demoPort);
const demo = await startNodeServer(oauthDemoJs, ["--oauth"], { MCP_PORT: String(demoPort), MCP_AUTH_PORT: String(demoAuthPort) }, demoPort);
const everything = await startNodeServer(everythingJs, ["streamableHttp"], { PORT: String(everythingPort) }, everythingPort);
const backend = await startBackend(binary, {
  HOME: folders.home,
  VELMORA_PROJECT_DIR: folders.project,
  VELMORA_ALLOWED_ORIGINS: `http://127.0.0.1:${pagePort}`,
});
const server = await startPageServer(backend.url, pagePort);
let chrome = null;
try {
  chrome = await startBrowser();
  ({ passed, failed } = await runTests(tests, chrome.browser, { server, backend, everythingPort }, `${shots}/plugins`));
} finally {
  await chrome?.stop();
  await server.stop();
  await backend.stop();
  demo.stop();
  everything.stop();
  fs.rmSync(folders.root, { recursive: true, force: true });
}
if (failed) console.log(backend.log.join("").slice(-3000));
console.log(`screenshots in ${shots}`);
console.log(`e2e plugins: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
