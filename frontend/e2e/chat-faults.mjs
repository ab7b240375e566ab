// Chat views as a new user meets them: list changes, repeated prompts, Stop, permission requests,
// keyboard use, contrast, the move to the conversation page and pages still to come. Each
// test names what a user saw go wrong.
import fs from "node:fs";
import { fakeShellScript, waitFor } from "./harness.mjs";
import { runSuite, settings, shots } from "./chat-kit.mjs";

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

const reply = (text, extra = []) => ({ model: "acme/one", events: [{ text }, ...extra, { finish: "stop" }, { usage: { prompt_tokens: 10, completion_tokens: 4 } }] });
const slowReply = (first, rest = " and more") => ({ model: "acme/one", events: [{ text: first }, { pause_ms: 30000 }, { text: rest }, { finish: "stop" }] });

async function openPage(browser, server, { theme = "dark", locale = "en-US", shell = true, path = "/c/new", init = [] } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 800 } });
  await context.addInitScript(settings(theme));
  if (locale.startsWith("zh")) await context.addInitScript(`if (!localStorage.getItem("velmora-language")) localStorage.setItem("velmora-language", "zh");`);
  if (shell) await context.addInitScript(fakeShellScript(server.url));
  for (const script of init) await context.addInitScript(script);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.url + path);
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 30_000 }).catch(() => {});
  return { context, page, errors };
}

const sessionIdOf = (page) => new URL(page.url()).searchParams.get("sessionId");

async function sendInNewChat(page, text) {
  await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
  await page.getByTestId("composer-input").fill(text);
  await page.keyboard.press("Enter");
  await page.waitForURL(/\/c\/_\?sessionId=/, { timeout: 60_000 });
}

// The reply has ended once the composer no longer offers Stop.
const replyDone = (page) => page.getByTestId("stop-button").waitFor({ state: "detached", timeout: 60_000 });

/** Positions of the sidebar's virtual rows that do not follow on from the row before. */
const rowGaps = (page) =>
  page.evaluate(() => {
    const rows = [...document.querySelectorAll('[data-testid="conversation-list"] [data-index]')]
      .map((el) => ({ i: Number(el.getAttribute("data-index")), r: el.getBoundingClientRect(), text: el.textContent.slice(0, 30) }))
      .sort((a, b) => a.i - b.i);
    const bad = [];
    for (let k = 1; k < rows.length; k++) {
      if (rows[k].i !== rows[k - 1].i + 1) continue;
      const gap = rows[k].r.top - rows[k - 1].r.bottom;
      if (Math.abs(gap) > 0.5) bad.push(`${JSON.stringify(rows[k - 1].text)} -> ${JSON.stringify(rows[k].text)}: ${gap.toFixed(1)}px`);
    }
    return bad;
  });

async function expectRowsInPlace(page, when) {
  let last = [];
  try {
    await waitFor(async () => (last = await rowGaps(page)).length === 0, { timeoutMs: 5000, what: "rows in place" });
  } catch {
    throw new Error(`after ${when} the conversation rows overlap or leave gaps: ${last.join("; ")}`);
  }
}

test("the sidebar's rows stay in place, folder lines included, after a new chat, a rename and a delete", async ({ browser, server, backend, fixture }) => {
  const folder = fs.mkdtempSync("/tmp/velmora-e2e-folder-");
  for (let i = 0; i < 6; i++) {
    const body = { title: `Earlier ${i}`, ...(i % 2 ? { directory: folder } : {}) };
    const r = await fetch(`${backend.url}/api/sessions`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`session ${i}: ${r.status}`);
  }
  await fixture.control("chat", [reply("Row reply"), reply("Row title")]);
  const { context, page } = await openPage(browser, server);
  try {
    await waitFor(async () => (await page.getByTestId("conversation-row").count()) >= 6, { what: "rows" });
    await expectRowsInPlace(page, "the first load");
    await sendInNewChat(page, "a new row on top");
    await replyDone(page);
    await waitFor(async () => (await page.getByTestId("conversation-row").count()) >= 7, { what: "new row" });
    await expectRowsInPlace(page, "a new chat");
    const row = page.locator('[data-testid="conversation-row"]', { hasText: "Earlier 3" });
    await row.hover();
    await row.getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Rename" }).click();
    await page.keyboard.press("Control+A");
    await page.keyboard.type("Renamed row");
    await page.keyboard.press("Enter");
    await page.locator('[data-testid="conversation-row"]', { hasText: "Renamed row" }).waitFor({ timeout: 15_000 });
    await expectRowsInPlace(page, "a rename");
    const gone = page.locator('[data-testid="conversation-row"]', { hasText: "Earlier 4" });
    await gone.hover();
    await gone.getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await gone.waitFor({ state: "detached", timeout: 15_000 });
    await expectRowsInPlace(page, "a delete");
  } finally {
    await context.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test("sending the same text twice keeps the earlier answer and shows the new message while the reply streams", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [reply("First answer here"), reply("Same title"), slowReply("Second answer begins")]);
  const { context, page } = await openPage(browser, server);
  try {
    await sendInNewChat(page, "same question");
    await page.getByTestId("assistant-message").getByText("First answer here").waitFor({ timeout: 60_000 });
    await replyDone(page);
    await page.getByTestId("composer-input").fill("same question");
    await page.keyboard.press("Enter");
    await page.getByTestId("live-reply").getByText("Second answer begins").waitFor({ timeout: 60_000 });
    if (!(await page.getByTestId("assistant-message").getByText("First answer here").isVisible())) throw new Error("the earlier answer is gone");
    const bubbles = await page.locator('[data-testid="user-message"], [data-testid="pending-message"]').filter({ hasText: "same question" }).count();
    if (bubbles !== 2) throw new Error(`${bubbles} messages "same question" on show, 2 sent`);
    await page.getByTestId("stop-button").click();
  } finally {
    await context.close();
  }
});

test("Stop keeps the partial reply with a mark and its actions, and the list keeps the conversation's title", async ({ browser, server, backend, fixture }) => {
  await fixture.control("chat", [slowReply("Counting slowly: one", " two")]);
  const { context, page } = await openPage(browser, server);
  try {
    await sendInNewChat(page, "count for me");
    const sessionId = sessionIdOf(page);
    await page.getByTestId("live-reply").getByText("Counting slowly", { exact: false }).waitFor({ timeout: 60_000 });
    await page.getByTestId("stop-button").click();
    const stored = page.getByTestId("assistant-message").filter({ hasText: "Counting slowly" });
    await stored.waitFor({ timeout: 30_000 });
    await stored.getByTestId("reply-stopped").waitFor({ timeout: 10_000 });
    await stored.getByRole("button", { name: "Copy" }).waitFor({ state: "attached", timeout: 10_000 });
    // The backend names the conversation after the stopped turn; the list follows without a reload.
    let title = null;
    await waitFor(async () => (title = (await (await fetch(`${backend.url}/api/sessions/${encodeURIComponent(sessionId)}`)).json()).title), { what: "stored title" });
    const row = page.locator(`[data-row-id="${sessionId}"]`);
    try {
      await waitFor(async () => (await row.textContent())?.includes(title), { timeoutMs: 15_000, what: "row title" });
    } catch {
      throw new Error(`the row shows ${JSON.stringify(await row.textContent())}, the conversation is called ${JSON.stringify(title)}`);
    }
  } finally {
    await context.close();
  }
});

test("the permission card shows what will run, takes the keyboard focus and is announced", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [
    { model: "acme/one", events: [{ tool_call: { index: 0, id: "c1", name: "bash", arguments: JSON.stringify({ command: "echo permission-shows-me", description: "Print" }) } }, { finish: "tool_calls" }, { usage: { prompt_tokens: 20, completion_tokens: 2 } }] },
    reply("Printed."),
  ]);
  const { context, page } = await openPage(browser, server);
  try {
    await sendInNewChat(page, "print something");
    const card = page.getByRole("alertdialog", { name: "Permission Required" });
    await card.waitFor({ timeout: 60_000 });
    await card.getByText("echo permission-shows-me").waitFor({ timeout: 5000 });
    await waitFor(() => card.evaluate((el) => el.contains(document.activeElement)), { timeoutMs: 5000, what: "focus on the card" });
    // From the card, the keyboard reaches its answers.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => document.activeElement?.textContent ?? "");
    if (!["Deny", "Allow"].includes(focused.trim())) throw new Error(`Tab from the card reaches ${JSON.stringify(focused)}`);
    await card.getByRole("button", { name: "Allow" }).click();
    await page.getByTestId("assistant-message").getByText("Printed.").waitFor({ timeout: 60_000 });
  } finally {
    await context.close();
  }
});

test("the keyboard works: the composer has the caret, the model picker follows arrow keys and Enter, no hidden Tab stops", async ({ browser, server, backend }) => {
  for (let i = 0; i < 3; i++) {
    await fetch(`${backend.url}/api/sessions`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ title: `Keyboard ${i}` }) });
  }
  const { context, page } = await openPage(browser, server);
  try {
    await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
    await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute("data-testid") === "composer-input"), { timeoutMs: 5000, what: "caret in the new chat's composer" });
    await page.locator('[data-testid="conversation-row"]', { hasText: "Keyboard 1" }).click();
    await page.waitForURL(/sessionId=/);
    await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute("data-testid") === "composer-input"), { timeoutMs: 5000, what: "caret in the conversation's composer" });

    await page.getByTestId("model-picker").click();
    await page.getByTestId("model-search").waitFor();
    await page.keyboard.type("o");
    const names = await page.getByTestId("model-row").allTextContents();
    if (names.length < 2) throw new Error(`rows for "o": ${names}`);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.getByTestId("model-search").waitFor({ state: "detached", timeout: 5000 });
    const chosen = (await page.getByTestId("model-picker").textContent()).trim();
    if (!names[1].includes(chosen)) throw new Error(`picked ${JSON.stringify(chosen)}, the second row is ${JSON.stringify(names[1])}`);

    // Every Tab stop can be seen: none sits in a transparent element.
    await page.locator("body").click({ position: { x: 700, y: 400 } });
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
    const hidden = [];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      const seen = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        let opacity = 1;
        for (let n = el; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
        return { opacity, label: el.getAttribute("aria-label") || el.textContent.slice(0, 30) };
      });
      if (seen && seen.opacity < 0.05) hidden.push(seen.label);
    }
    if (hidden.length) throw new Error(`invisible Tab stops: ${hidden.join(", ")}`);
  } finally {
    await context.close();
  }
});

// Relative luminance contrast of two computed colours ("rgb(...)" or "rgba(...)").
const contrastScript = `window.__contrast = (a, b) => {
  const lum = (c) => { const [r, g, b] = c.match(/[\\d.]+/g).slice(0, 3).map((v) => Number(v) / 255).map((v) => v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };`;

test("both themes in both languages: the user's bubble and the sidebar stand out, with screenshots kept", async ({ browser, server, fixture }) => {
  for (const theme of ["light", "dark"]) {
    for (const locale of ["en-US", "zh-CN"]) {
      await fixture.control("chat", [reply("An answer with **bold** text."), reply("Theme title")]);
      const { context, page, errors } = await openPage(browser, server, { theme, locale, init: [contrastScript] });
      try {
        await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
        await page.screenshot({ path: `${shots}/new-chat-${theme}-${locale}.png` });
        await sendInNewChat(page, locale.startsWith("zh") ? "你好，请回答" : "Hello, please answer");
        await page.getByTestId("assistant-message").waitFor({ timeout: 60_000 });
        await replyDone(page);
        await page.getByTestId("user-message").waitFor();
        const looks = await page.evaluate(() => {
          const bubble = document.querySelector('[data-testid="user-message"] > div');
          const chat = document.querySelector('[data-testid="conversation-view"]');
          const sidebar = document.querySelector('[data-testid="sidebar"]');
          const b = getComputedStyle(bubble);
          const page = getComputedStyle(chat).backgroundColor;
          return {
            edge: Math.max(window.__contrast(b.borderTopColor, page) * (parseFloat(b.borderTopWidth) > 0 ? 1 : 0), window.__contrast(b.backgroundColor, page)),
            text: window.__contrast(b.color, b.backgroundColor),
            sidebar: getComputedStyle(sidebar).backgroundColor,
            page,
          };
        });
        if (looks.edge < 3) throw new Error(`${theme}: the bubble's edge has ${looks.edge.toFixed(2)}:1 against the page`);
        if (looks.text < 4.5) throw new Error(`${theme}: the bubble's text has ${looks.text.toFixed(2)}:1`);
        if (looks.sidebar === looks.page) throw new Error(`${theme}: the sidebar has the page's colour ${looks.page}`);
        const lang = await page.evaluate(() => document.documentElement.lang || navigator.language);
        if (locale.startsWith("zh") && !(await page.getByText("复制消息", { exact: false }).count()) && !(await page.getByRole("button", { name: "复制" }).count()))
          throw new Error(`Chinese (${lang}) page shows no Chinese action labels`);
        await page.screenshot({ path: `${shots}/conversation-${theme}-${locale}.png` });
        if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
      } finally {
        await context.close();
      }
    }
  }
});

test("Select All outside a text field takes only the conversation, and toasts leave the window buttons free", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [reply("Selectable answer text"), reply("Select title")]);
  const { context, page } = await openPage(browser, server);
  try {
    await sendInNewChat(page, "select me");
    await page.getByTestId("assistant-message").getByText("Selectable answer text").waitFor({ timeout: 60_000 });
    await replyDone(page);
    await page.getByTestId("assistant-message").click();
    await page.keyboard.press("Control+A");
    const selected = await page.evaluate(() => window.getSelection().toString());
    for (const chrome of ["Search chats", "Settings", "Local User"]) if (selected.includes(chrome)) throw new Error(`Select All took the interface: ${JSON.stringify(selected.slice(0, 200))}`);
    if (!selected.includes("Selectable answer text")) throw new Error(`Select All missed the conversation: ${JSON.stringify(selected.slice(0, 200))}`);
    await page.evaluate(() => window.getSelection().removeAllRanges());
    // Deleting the conversation shows a toast with Undo; it must not cover the title bar's buttons.
    const row = page.locator(`[data-row-id="${sessionIdOf(page)}"]`);
    await row.hover();
    await row.getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    const toast = page.locator("[data-sonner-toast]").first();
    await toast.waitFor({ timeout: 10_000 });
    // The toast slides in from above; measure where it comes to rest.
    await page.waitForFunction(() => {
      const el = document.querySelector("[data-sonner-toast]");
      return el && el.getAttribute("data-mounted") === "true" && el.getAnimations().every((a) => a.playState !== "running");
    }, null, { timeout: 10_000 });
    const t = await toast.boundingBox();
    const bar = await page.getByTestId("title-bar").boundingBox();
    if (t.y < bar.y + bar.height) throw new Error(`the toast (top ${t.y}) covers the title bar (bottom ${bar.y + bar.height})`);
  } finally {
    await context.close();
  }
});

// Frames in which the main area shows nothing at all, counted from the first send on.
const blankFrames = `
  window.__blank = 0; window.__watch = false;
  const tick = () => {
    const main = document.getElementById("main-content");
    if (window.__watch && main && !main.innerText.trim()) window.__blank++;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

test("the first reply moves the chat to its page without an empty frame", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [reply("Moved along nicely"), reply("Move title")]);
  const { context, page } = await openPage(browser, server, { init: [blankFrames] });
  try {
    await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
    await page.getByTestId("composer-input").fill("move me");
    await page.evaluate(() => (window.__watch = true));
    await page.keyboard.press("Enter");
    await page.waitForURL(/\/c\/_\?sessionId=/, { timeout: 60_000 });
    await page.getByTestId("assistant-message").getByText("Moved along nicely").waitFor({ timeout: 60_000 });
    const blank = await page.evaluate(() => window.__blank);
    if (blank > 0) throw new Error(`${blank} empty frame(s) in the main area on the way to the conversation page`);
  } finally {
    await context.close();
  }
});

test("the composer is in the document before the page's script has run; what is typed and sent there carries over", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [reply("Early bird answer"), reply("Early title")]);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(settings("light"));
  await context.addInitScript(fakeShellScript(server.url));
  let release;
  const held = new Promise((r) => (release = r));
  await context.route("**/_next/static/chunks/*.js", async (route) => {
    await held;
    await route.continue();
  });
  const page = await context.newPage();
  try {
    await page.goto(server.url + "/c/new", { waitUntil: "domcontentloaded" });
    const field = page.getByTestId("composer-input");
    await field.fill("Tell me early");
    await field.press("Enter");
    const early = await field.inputValue();
    if (early !== "Tell me early") throw new Error(`the early field holds ${JSON.stringify(early)}`);
    const box = await field.boundingBox();
    release();
    await page.waitForURL(/\/c\/_\?sessionId=/, { timeout: 60_000 });
    await page.getByTestId("assistant-message").getByText("Early bird answer").waitFor({ timeout: 60_000 });
    const asked = (await fixture.requests()).filter((r) => r.path.endsWith("/chat/completions")).map((r) => JSON.stringify(r.body));
    if (!asked.some((b) => b.includes("Tell me early"))) throw new Error("the model was not asked the early text");
    if (!box || box.height <= 0) throw new Error("the early field was not drawn");
  } finally {
    release();
    await context.close();
  }
});

test("the error page's Reload on a conversation, which drops the address's query, leads to a new chat, not an empty page", async ({ browser, server }) => {
  const made = await (await fetch(`${server.url}/api/sessions`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ title: "Reload probe" }) })).json();
  const { context, page, errors } = await openPage(browser, server, { path: `/c/_?sessionId=${made.id}` });
  await page.getByTestId("conversation-view").waitFor({ timeout: 30_000 });
  // Reload is a form without an action: submitting it asks for the bare path.
  await page.evaluate(() => {
    const form = document.createElement("form");
    document.body.appendChild(form);
    form.submit();
  });
  await page.waitForURL(`${server.url}/c/new`, { timeout: 30_000 });
  await page.getByRole("heading", { name: "What do you want to produce today?" }).waitFor({ timeout: 30_000 });
  await fetch(`${server.url}/api/sessions/${made.id}`, { method: "DELETE" });
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

await runSuite("chat faults", tests);
