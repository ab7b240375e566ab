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

/** Presses Tab `count` times; every stop must lie inside `layer`. */
async function tabsStayIn(page, layer, what, count = 16) {
  for (let i = 0; i < count; i++) {
    await page.keyboard.press("Tab");
    const outside = await layer.evaluate((el) => {
      const f = document.activeElement;
      if (!f || f === document.body || el.contains(f)) return null;
      return `${f.tagName.toLowerCase()} "${(f.getAttribute("aria-label") || f.textContent || "").trim().slice(0, 40)}"`;
    });
    if (outside) throw new Error(`${what}: Tab ${i + 1} reached ${outside} behind it`);
  }
}

/** Whether the page behind a layer (its sidebar, and `control` when given) is shut off: inert, or hidden from assistive technology. */
const behindShut = async (page, control = null) => {
  const shut = (e) => !!e.closest('[inert], [aria-hidden="true"]');
  return (await page.getByTestId("sidebar").evaluate(shut)) && (!control || (await control.evaluate(shut)));
};

test("every modal layer keeps the keyboard inside it and the page behind it shut", async ({ browser, server }) => {
  const context = await browser.newContext({ locale: "zh-CN", viewport: { width: 1400, height: 900 } });
  await context.addInitScript(`if (!localStorage.getItem("velmora-settings")) localStorage.setItem("velmora-settings", JSON.stringify({ version: 0, state: { hasCompletedOnboarding: false } }));`);
  await context.addInitScript(`if (!localStorage.getItem("velmora-language")) localStorage.setItem("velmora-language", "zh");`);
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));

  // The first start: the sidebar and the composer behind the overlay take no Tab stop.
  await page.goto(`${server.url}/c/new`);
  const overlay = page.getByTestId("onboarding");
  await overlay.waitFor({ timeout: 30_000 });
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
  await page.getByTestId("sidebar").waitFor({ state: "attached" });
  await tabsStayIn(page, overlay, "first start");
  if (!(await behindShut(page, page.locator("main")))) throw new Error("the page behind the first-start overlay is not inert");
  await overlay.getByRole("button", { name: "跳过，我使用自己的 API 密钥" }).click();
  await overlay.waitFor({ state: "detached" });
  if (await behindShut(page, page.locator("main"))) throw new Error("the page stays inert after the overlay");

  // The automation dialog, from the keyboard; Escape gives the page back.
  await page.goto(`${server.url}/automations`);
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 }).catch(() => {});
  const create = page.getByRole("button", { name: "新建自动化" });
  await create.click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  await tabsStayIn(page, dialog, "automation dialog");
  if (!(await behindShut(page, create))) throw new Error("the page behind the automation dialog is not inert");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  if (await behindShut(page, create)) throw new Error("the page stays inert after the automation dialog");

  // The delete confirmation of a conversation.
  const made = await (await fetch(`${server.url}/api/sessions`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ title: "Modal probe" }) })).json();
  await page.goto(`${server.url}/c/new`);
  const row = page.getByTestId("conversation-row").filter({ hasText: "Modal probe" });
  await row.hover();
  await row.getByRole("button", { name: "更多选项" }).click();
  await page.getByRole("menuitem", { name: "删除" }).click();
  const confirm = page.getByRole("dialog");
  await confirm.waitFor();
  await tabsStayIn(page, confirm, "delete confirmation", 8);
  if (!(await behindShut(page))) throw new Error("the page behind the delete confirmation is open");
  await page.keyboard.press("Escape");
  await confirm.waitFor({ state: "detached" });
  await fetch(`${server.url}/api/sessions/${made.id}`, { method: "DELETE" });

  // The narrow window's sidebar sheet holds the keyboard, and closes once a page is chosen in it.
  await page.setViewportSize({ width: 800, height: 800 });
  await page.getByTestId("sidebar").waitFor({ state: "detached" });
  await page.getByRole("button", { name: "切换侧边栏" }).click();
  const sheet = page.getByRole("dialog", { name: "导航" });
  await sheet.waitFor();
  await tabsStayIn(page, sheet, "sidebar sheet", 10);
  await sheet.getByRole("link", { name: "设置" }).click();
  await page.waitForURL(`${server.url}/settings`);
  await sheet.waitFor({ state: "detached" });
  await page.getByTestId("settings-page").waitFor();
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

test("a long unbroken message stays in the conversation column while a side panel is open", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [
    {
      model: "acme/one",
      events: [
        { tool_call: { index: 0, id: "w1", name: "artifact", arguments: JSON.stringify({ command: "create", identifier: "w", type: "code", language: "text", title: "Wide", content: "x\n" }) } },
        { finish: "tool_calls" },
        { usage: { prompt_tokens: 1200, completion_tokens: 10 } },
      ],
    },
    { model: "acme/one", events: [{ text: "Made it." }, { finish: "stop" }, { usage: { prompt_tokens: 800, completion_tokens: 5 } }] },
  ]);
  const { context, page, errors } = await newPage(browser, server);
  await page.goto(`${server.url}/c/new`);
  await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
  await send(page, "W".repeat(400));
  const panel = page.getByTestId("artifact-panel");
  await panel.waitFor({ timeout: 60_000 });
  await page.getByText("Made it.").waitFor({ timeout: 60_000 });
  await settle(fixture, 3);
  // The drawn bubble, not its row: the row keeps its width while a word runs out of the bubble.
  const bubble = page.getByTestId("user-message").first().locator(":scope > div").first();
  await waitFor(async () => {
    const [b, list, side] = await Promise.all([bubble.boundingBox(), page.getByTestId("message-list").boundingBox(), page.getByTestId("sidebar").boundingBox()]);
    return b.x >= list.x && b.x + b.width <= list.x + list.width && b.x >= side.x + side.width;
  }, { what: "the message inside its column, clear of the sidebar", timeoutMs: 10_000 });
  await page.screenshot({ path: `${shots}/long-message-with-panel-light-zh.png` });
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

await runSuite("keyboard", tests, { models: [fixtureModel("acme/one", "One")] });
