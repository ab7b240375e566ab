// Every page from the keyboard alone: each control that Tab reaches is on screen, not hidden
// behind a transparent ancestor, and shows where the focus is; the side panel opens and resizes
// without a mouse. Light theme, Chinese.
import { fakeShellScript, fixtureModel, waitFor } from "./harness.mjs";
import { modelRequestCounter, runSuite, send, settings as chatSettings, shots } from "./chat-kit.mjs";

const settle = modelRequestCounter();

async function newPage(browser, server) {
  const context = await browser.newContext({ locale: "zh-CN", viewport: { width: 1400, height: 900 } });
  await context.addInitScript(chatSettings("light"));
  await context.addInitScript(`if (!localStorage.getItem("velmora-language")) localStorage.setItem("velmora-language", "zh");`);
  await context.addInitScript(fakeShellScript(server.url));
  // What the focus shows is read at once, not after a fade: style transitions are off.
  await context.addInitScript(`document.addEventListener("DOMContentLoaded", () => {
    const s = document.createElement("style");
    s.textContent = "*, *::before, *::after { transition: none !important; }";
    document.head.appendChild(s);
  });`);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  return { context, page, errors };
}

/** The focused element as the user sees it: a description and what is wrong with it, if anything. */
const focusedState = () => {
  const e = document.activeElement;
  if (!e || e === document.body) return null;
  const name = `${e.tagName.toLowerCase()} "${(e.getAttribute("aria-label") || e.textContent || "").trim().slice(0, 40)}"`;
  const box = e.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) return { name, fault: "has no size" };
  for (let n = e; n; n = n.parentElement) if (Number(getComputedStyle(n).opacity) === 0) return { name, fault: "sits in a transparent container" };
  const style = getComputedStyle(e);
  const ring = (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== "none";
  // A text field shows its caret; everything else needs a ring or an outline.
  const field = e.matches("input, textarea, [contenteditable=true]");
  if (!ring && !field) return { name, fault: "shows no focus" };
  return { name, fault: null };
};

/** Tabs through the page until the focus comes round again; returns the faults and the stops. */
async function tabRound(page) {
  await page.evaluate(() => document.activeElement?.blur());
  const faults = [];
  const stops = [];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press("Tab");
    const state = await page.evaluate(focusedState);
    if (!state) continue;
    if (stops.includes(state.name) && stops[0] === state.name) break;
    stops.push(state.name);
    if (state.fault) faults.push(`${state.name} ${state.fault}`);
  }
  return { faults, stops };
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("every page's tab stops are visible and show focus; the panel works without a mouse", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [
    {
      model: "acme/one",
      events: [
        { tool_call: { index: 0, id: "a1", name: "artifact", arguments: JSON.stringify({ command: "create", identifier: "g", type: "code", language: "python", title: "Greeting", content: 'print("hello")\n' }) } },
        { finish: "tool_calls" },
        { usage: { prompt_tokens: 1200, completion_tokens: 10 } },
      ],
    },
    { model: "acme/one", events: [{ text: "Done:\n\n```python\nprint(1)\n```\n" }, { finish: "stop" }, { usage: { prompt_tokens: 800, completion_tokens: 5 } }] },
  ]);
  const { context, page, errors } = await newPage(browser, server);
  await page.goto(`${server.url}/c/new`);
  await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
  await send(page, "Make a greeting");
  await page.getByTestId("code-block").waitFor({ timeout: 60_000 });
  await page.waitForURL(/sessionId=/);
  await settle(fixture, 3);
  const panel = page.getByTestId("artifact-panel");
  await panel.waitFor();
  await page.keyboard.press("Escape");

  const faults = [];
  const conversation = new URL(page.url());
  for (const at of [conversation.pathname + conversation.search, "/c/new", "/settings", "/usage", "/plugins", "/automations", "/billing"]) {
    await page.goto(`${server.url}${at}`);
    await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
    await page.locator("main").first().waitFor();
    await page.waitForLoadState("networkidle");
    const round = await tabRound(page);
    faults.push(...round.faults.map((f) => `${at}: ${f}`));
    if (at.startsWith("/c/_")) {
      // The answer's hover-only controls are reached too.
      for (const label of ["复制代码", "复制消息"]) if (!round.stops.some((s) => s.includes(label))) faults.push(`${at}: no tab stop "${label}"`);
    }
  }
  if (faults.length) throw new Error("keyboard faults:\n" + faults.join("\n"));

  // The artifact card opens the panel from the keyboard, and the handle resizes it.
  await page.goto(`${server.url}${conversation.pathname + conversation.search}`);
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
  await page.getByTestId("artifact-card-open").first().focus();
  await page.keyboard.press("Enter");
  await panel.waitFor();
  const handle = page.getByRole("separator", { name: "调整面板宽度" });
  await handle.focus();
  // The panel has grown to the width the handle reports.
  const width = Number(await handle.getAttribute("aria-valuenow"));
  await waitFor(async () => Math.abs((await panel.boundingBox()).width - width) < 2, { what: "the opened panel at its width" });
  await page.keyboard.press("Shift+ArrowLeft");
  await waitFor(async () => Math.abs((await panel.boundingBox()).width - (width + 64)) < 2, { what: "a panel widened from the keyboard" });
  await page.screenshot({ path: `${shots}/keyboard-panel-light-zh.png` });

  // Narrow window: the sidebar sheet opens and closes from the keyboard, and no two of its header's
  // controls lie on one another.
  await panel.getByRole("button", { name: "关闭" }).focus();
  await page.keyboard.press("Enter");
  await panel.waitFor({ state: "detached" });
  await page.setViewportSize({ width: 800, height: 800 });
  // The wide sidebar has a button of the same name that collapses it: wait until the narrow layout replaced it.
  await page.getByTestId("sidebar").waitFor({ state: "detached" });
  await page.getByRole("button", { name: "切换侧边栏" }).focus();
  await page.keyboard.press("Enter");
  const sheet = page.getByRole("dialog", { name: "导航" });
  await sheet.waitFor();
  const boxes = await sheet.evaluate((e) =>
    [...e.querySelectorAll("button, a")].map((c) => ({ name: c.getAttribute("aria-label") || c.textContent.trim(), ...c.getBoundingClientRect().toJSON() })).filter((b) => b.width > 0),
  );
  for (const a of boxes)
    for (const b of boxes)
      if (a !== b && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) throw new Error(`"${a.name}" lies on "${b.name}" in the sidebar sheet`);
  await page.screenshot({ path: `${shots}/keyboard-sidebar-sheet-light-zh.png` });
  await sheet.getByRole("button", { name: "切换侧边栏" }).focus();
  await page.keyboard.press("Enter");
  await sheet.waitFor({ state: "detached" });
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

await runSuite("keyboard", tests, { models: [fixtureModel("acme/one", "One")] });
