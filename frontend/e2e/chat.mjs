// Chat views end to end: the real backend answering through the scripted model service.
import { fakeShellScript, waitFor } from "./harness.mjs";
import { runSuite, settings, shots } from "./chat-kit.mjs";

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("a new chat streams a reply, asks permission for a tool, Allow finishes it, the conversation heads the list and survives a reload", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [
    { model: "acme/one", events: [{ tool_call: { index: 0, id: "c1", name: "bash", arguments: JSON.stringify({ command: "echo fixture-ran", description: "Print" }) } }, { finish: "tool_calls" }, { usage: { prompt_tokens: 20, completion_tokens: 2 } }] },
    { model: "acme/one", events: [{ text: "The answer " }, { pause_ms: 200 }, { text: "is **42**.\n\n```python\nprint(42)\n```" }, { finish: "stop" }, { usage: { prompt_tokens: 30, completion_tokens: 9 } }] },
  ]);
  for (const theme of ["dark", "light"]) {
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 800 } });
    await context.addInitScript(settings(theme));
    // Inside the (scripted) desktop shell every request, the event stream included, goes to the address it names.
    await context.addInitScript(fakeShellScript(server.url));
    const page = await context.newPage();
    page.on("console", (m) => m.type() === "error" && console.log("console:", m.text()));
    page.on("response", (r) => r.status() >= 400 && console.log("net:", r.status(), r.request().method(), r.url()));
    page.on("console", (m) => process.env.E2E_VERBOSE && console.log("console:", m.type(), m.text()));
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(`${server.url}/c/new`);
    await page.getByRole("heading", { name: "What do you want to produce today?" }).waitFor({ timeout: 30_000 });
    await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
    await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
    await page.screenshot({ path: `${shots}/new-chat-${theme}.png` });
    if (theme === "light") {
      await context.close();
      continue;
    }
    await page.getByTestId("composer-input").fill("What is the answer?");
    await page.keyboard.press("Enter");
    await page.getByTestId("permission-card").waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "Allow" }).click();
    await page.getByTestId("live-reply").getByText("is 42", { exact: false }).or(page.getByTestId("assistant-message").getByText("is 42", { exact: false })).first().waitFor({ timeout: 60_000 });
    await page.waitForURL(/\/c\/_\?sessionId=/, { timeout: 30_000 });
    const sessionId = new URL(page.url()).searchParams.get("sessionId");
    // The new conversation heads the list at once.
    const firstRow = await page.getByTestId("conversation-row").first().getAttribute("data-row-id");
    if (firstRow !== sessionId) throw new Error(`first row ${firstRow}, conversation ${sessionId}`);
    await page.getByTestId("title-bar").waitFor();
    await page.screenshot({ path: `${shots}/conversation-live-dark.png` });
    await page.getByTestId("assistant-message").getByText("is 42", { exact: false }).waitFor({ timeout: 30_000 });
    await page.getByTestId("activity-summary").waitFor({ timeout: 30_000 });
    await page.getByTestId("code-block").waitFor();
    // The code sits inside the block's rounded box, not on its edge.
    const block = await page.getByTestId("code-block").boundingBox();
    const code = await page.getByTestId("code-block").locator("code").boundingBox();
    if (code.x - block.x < 8 || block.y + block.height - (code.y + code.height) < 8) throw new Error(`code on the block's edge: ${JSON.stringify({ block, code })}`);
    await page.screenshot({ path: `${shots}/conversation-dark.png` });
    await page.reload();
    await page.getByTestId("assistant-message").getByText("is 42", { exact: false }).waitFor({ timeout: 30_000 });
    await page.getByTestId("user-message").getByText("What is the answer?").waitFor();
    const rowAfter = await page.getByTestId("conversation-row").first().getAttribute("data-row-id");
    if (rowAfter !== sessionId) throw new Error("conversation not first after reload");
    await page.evaluate(() => localStorage.setItem("theme", "light"));
    await page.reload();
    await page.getByTestId("assistant-message").getByText("is 42", { exact: false }).waitFor({ timeout: 30_000 });
    // A reload is a new document, so the desktop splash covers the page once more.
    await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
    if (!(await page.evaluate(() => document.documentElement.classList.contains("light")))) throw new Error("the light theme is not applied");
    await page.screenshot({ path: `${shots}/conversation-light.png` });
    if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
    await context.close();
  }
});

// Records what the page's live reply shows, so it can be read after the stored message took its place.
const recordLiveReply = `
  window.__liveText = "";
  new MutationObserver(() => {
    const parts = document.querySelectorAll('[data-testid="live-reply"] [data-testid="markdown"]');
    if (parts.length) window.__liveText = parts[parts.length - 1].textContent;
  }).observe(document, { subtree: true, childList: true, characterData: true });`;

// Many small chunks with short pauses, so a cut after a few kilobytes falls inside the reply.
const words = Array.from({ length: 120 }, (_, i) => `w${String(i + 1).padStart(3, "0")}`);
const manyChunks = words.flatMap((w, i) => [{ text: i ? ` ${w}` : w }, { pause_ms: 15 }]);

for (const { name, cut } of [
  { name: "the whole stream", cut: null },
  { name: "a stream the connection cuts midway", cut: 12000 },
]) {
  test(`a reply streamed over ${name} assembles to the stored text`, async ({ browser, server, backend, fixture }) => {
    await fixture.control("chat", [{ model: "acme/one", events: [...manyChunks, { finish: "stop" }, { usage: { prompt_tokens: 10, completion_tokens: 120 } }] }]);
    const context = await browser.newContext({ locale: "en-US" });
    await context.addInitScript(settings("dark"));
    await context.addInitScript(fakeShellScript(server.url));
    await context.addInitScript(recordLiveReply);
    const page = await context.newPage();
    const streams = [];
    // A native EventSource reconnect names the last event in a header, the client's own one in the query.
    page.on("request", async (r) => {
      if (r.url().includes("/api/chat/stream/")) streams.push(`${r.url()} ${(await r.allHeaders().catch(() => ({})))["last-event-id"] ?? ""}`);
    });
    await page.goto(`${server.url}/c/new`);
    await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
    if (cut !== null) server.cutStreams(cut, 1);
    try {
      await page.getByTestId("composer-input").fill("count to 120");
      await page.keyboard.press("Enter");
      await page.waitForURL(/\/c\/_\?sessionId=/, { timeout: 60_000 });
      const sessionId = new URL(page.url()).searchParams.get("sessionId");
      const last = words[words.length - 1];
      await page.getByTestId("assistant-message").getByText(last, { exact: false }).waitFor({ timeout: 90_000 });
      await page.getByTestId("stop-button").waitFor({ state: "detached", timeout: 30_000 });
      const body = await (await fetch(`${backend.url}/api/messages/${encodeURIComponent(sessionId)}?limit=50&offset=-1`)).json();
      const replies = body.messages.filter((m) => m.data.role === "assistant");
      if (replies.length !== 1) throw new Error(`${replies.length} stored replies`);
      const stored = replies[0].parts.map((p) => p.data).filter((d) => d.type === "text").map((d) => d.text).join("");
      if (stored !== words.join(" ")) throw new Error(`stored text differs from the script: ${stored.slice(0, 80)}...`);
      const live = await page.evaluate(() => window.__liveText);
      if (live.trim() !== stored) throw new Error(`assembled ${JSON.stringify(live.slice(-80))}, stored ${JSON.stringify(stored.slice(-80))} (${live.length}/${stored.length} chars)`);
      const shown = await page.getByTestId("assistant-message").getByTestId("markdown").last().textContent();
      if (shown.trim() !== stored) throw new Error(`stored message shows ${JSON.stringify(shown.slice(-80))}`);
      if (cut !== null) {
        // The cut fell inside the reply: the client came back asking for the events after the last one it had.
        const resumed = streams.slice(1).filter((u) => /[?&]last_event_id=[1-9]| [1-9]/.test(u));
        if (!resumed.length) throw new Error(`no resumed stream request: ${streams.join(", ")}`);
        const passed = server.cutBodies.at(-1)?.text ?? "";
        if (!passed.includes(words[0]) || passed.includes(words[words.length - 1])) throw new Error(`the cut did not fall inside the reply: ${passed.slice(-200)}`);
      }
    } finally {
      server.cutStreams(null);
      await context.close();
    }
  });
}

// Whether the page holds the math typesetter's style sheet.
const hasMathStyle = () =>
  [...document.styleSheets].some((sheet) => {
    try {
      return [...sheet.cssRules].some((rule) => rule.selectorText?.startsWith(".katex"));
    } catch {
      return false;
    }
  });

test("the empty page holds no math style sheet; a reply renders its code highlighted without the math typesetter, one with math brings it in", async ({ browser, server, fixture }) => {
  const reply = (text) => ({ model: "acme/one", events: [{ text }, { finish: "stop" }, { usage: { prompt_tokens: 10, completion_tokens: 5 } }] });
  const chatRequests = async () => (await fixture.requests()).filter((r) => r.path.endsWith("/chat/completions"));
  const start = (await chatRequests()).length;
  await fixture.control("chat", reply("Plain **bold**.\n\n```js\nconst x = 1;\n```"));
  const context = await browser.newContext({ locale: "en-US" });
  await context.addInitScript(settings("dark"));
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  await page.goto(`${server.url}/c/new`);
  await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
  if (await page.evaluate(hasMathStyle)) throw new Error("the empty page loaded the math style sheet");
  await page.getByTestId("composer-input").fill("code");
  await page.keyboard.press("Enter");
  await page.waitForURL(/\/c\/_\?sessionId=/, { timeout: 60_000 });
  const first = page.getByTestId("assistant-message").first();
  await first.getByTestId("markdown").locator("strong").getByText("bold").waitFor({ timeout: 60_000 });
  await page.getByTestId("stop-button").waitFor({ state: "detached", timeout: 30_000 });
  await first.locator("code.hljs .hljs-keyword").getByText("const").waitFor({ timeout: 30_000 });
  if (await page.evaluate(hasMathStyle)) throw new Error("a reply without math loaded the math style sheet");
  // The first exchange also names the conversation (the fixture's default answers that request).
  await waitFor(async () => (await chatRequests()).length >= start + 2, { what: "the title request", timeoutMs: 30_000 });
  await fixture.control("chat", reply("Euler: $e^{i\\pi} + 1 = 0$."));
  await page.getByTestId("composer-input").fill("math");
  await page.keyboard.press("Enter");
  const math = page.getByTestId("assistant-message").nth(1).locator(".katex");
  await math.first().waitFor({ timeout: 60_000 });
  await waitFor(() => page.evaluate(hasMathStyle), { what: "the math style sheet" });
  const font = await math.first().evaluate((el) => getComputedStyle(el).fontFamily);
  if (!font.includes("KaTeX_Main")) throw new Error(`math drawn in ${font}`);
  const shown = await page.getByTestId("assistant-message").nth(1).getByTestId("markdown").textContent();
  if (shown.includes("$")) throw new Error(`math left as text: ${shown}`);
  await context.close();
});

test("Stop ends a reply that is still being written", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [
    { model: "acme/one", events: [{ text: "Counting slowly: one" }, { pause_ms: 30000 }, { text: " two" }, { finish: "stop" }] },
  ]);
  const context = await browser.newContext({ locale: "en-US" });
  await context.addInitScript(settings("dark"));
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  await page.goto(`${server.url}/c/new`);
  await page.getByTestId("composer-input").fill("count");
  await page.keyboard.press("Enter");
  await page.getByTestId("live-reply").getByText("Counting slowly", { exact: false }).waitFor({ timeout: 60_000 });
  const aborted = page.waitForRequest((r) => r.url().endsWith("/api/chat/abort") && r.method() === "POST", { timeout: 30_000 });
  await page.getByTestId("stop-button").click();
  await aborted;
  await page.getByTestId("stop-button").waitFor({ state: "detached", timeout: 30_000 });
  if (await page.getByText(" two").count()) throw new Error("the reply went on after Stop");
  await context.close();
});

test("editing an earlier message resends the new text and replaces every later message", async ({ browser, server, backend, fixture }) => {
  const chatRequests = async () => (await fixture.requests()).filter((r) => r.path.endsWith("/chat/completions"));
  const reply = (text) => ({ model: "acme/one", events: [{ text }, { finish: "stop" }, { usage: { prompt_tokens: 10, completion_tokens: 4 } }] });
  const stored = async (sessionId) => {
    const body = await (await fetch(`${backend.url}/api/messages/${encodeURIComponent(sessionId)}?limit=50&offset=-1`)).json();
    return body.messages.map((m) => [m.data.role, m.parts.map((p) => p.data).filter((d) => d.type === "text").map((d) => d.text).join("")]);
  };
  const context = await browser.newContext({ locale: "en-US" });
  await context.addInitScript(settings("dark"));
  await context.addInitScript(fakeShellScript(server.url));
  await context.addInitScript(recordLiveReply);
  const page = await context.newPage();
  const finished = async (text) => {
    await page.getByTestId("assistant-message").getByText(text).waitFor({ timeout: 60_000 });
    await page.getByTestId("stop-button").waitFor({ state: "detached", timeout: 30_000 });
  };
  try {
    // Two exchanges; the first one also names the conversation (one more model request, answered by
    // the fixture's default), so each script is queued only when the title cannot take it.
    const start = (await chatRequests()).length;
    await fixture.control("chat", reply("Old reply about apples."));
    await page.goto(`${server.url}/c/new`);
    await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
    await page.getByTestId("composer-input").fill("Tell me about apples");
    await page.keyboard.press("Enter");
    await page.waitForURL(/\/c\/_\?sessionId=/, { timeout: 60_000 });
    const sessionId = new URL(page.url()).searchParams.get("sessionId");
    await finished("Old reply about apples.");
    await waitFor(async () => (await chatRequests()).length >= start + 2, { what: "the title request", timeoutMs: 30_000 });
    await fixture.control("chat", reply("Old reply about plums."));
    await page.getByTestId("composer-input").fill("And about plums?");
    await page.keyboard.press("Enter");
    await finished("Old reply about plums.");
    const before = (await chatRequests()).length;
    await fixture.control("chat", { model: "acme/one", events: [{ text: "New reply " }, { pause_ms: 300 }, { text: "about pears." }, { finish: "stop" }, { usage: { prompt_tokens: 10, completion_tokens: 4 } }] });

    // Cancel leaves the message as it was.
    const first = page.getByTestId("user-message").filter({ hasText: "Tell me about apples" });
    const editor = page.getByTestId("user-edit").locator("textarea");
    // Edit mode focuses the draft and puts the caret at its end a few frames later; typing
    // starts after that, as a person's would (earlier, the caret move would split the typing).
    const openEditor = async () => {
      await first.hover();
      await first.getByRole("button", { name: "Edit message" }).click();
      await waitFor(async () => (await editor.inputValue()) === "Tell me about apples", { what: "draft holds the sent text", timeoutMs: 10_000 });
      await waitFor(() => editor.evaluate((el) => document.activeElement === el && el.selectionStart === el.value.length), { what: "draft focused", timeoutMs: 10_000 });
    };
    await openEditor();
    await editor.fill("Something else");
    await page.getByTestId("user-edit").getByRole("button", { name: "Cancel" }).click();
    await first.waitFor({ timeout: 10_000 });
    if (await page.getByTestId("user-edit").count()) throw new Error("edit mode stayed open after Cancel");

    await openEditor();
    await editor.fill("Tell me about pears");
    await page.getByTestId("user-edit").getByText("Sending will regenerate the response from this point").waitFor();
    await page.keyboard.press("Enter");
    // While the new reply streams, nothing after the edited message is left on the page.
    await page.getByTestId("live-reply").getByText("New reply", { exact: false }).or(page.getByTestId("assistant-message").getByText("about pears", { exact: false })).first().waitFor({ timeout: 60_000 });
    const list = page.getByTestId("message-list");
    for (const gone of ["Old reply about apples.", "And about plums?", "Old reply about plums."])
      if (await list.getByText(gone).count()) throw new Error(`"${gone}" is still shown while the new reply streams`);
    await finished("New reply about pears.");
    const live = await page.evaluate(() => window.__liveText);
    if (!live.includes("New reply")) throw new Error(`the new reply did not stream: ${JSON.stringify(live)}`);
    const shownUsers = await page.getByTestId("user-message").allTextContents();
    if (shownUsers.length !== 1 || !shownUsers[0].includes("Tell me about pears")) throw new Error(`user messages shown: ${JSON.stringify(shownUsers)}`);
    if (await list.getByText("plums", { exact: false }).count()) throw new Error("the later exchange is back once the new reply is stored");

    // The backend replaced the message and everything after it; the model got only the new text.
    const expected = JSON.stringify([["user", "Tell me about pears"], ["assistant", "New reply about pears."]]);
    await waitFor(async () => JSON.stringify(await stored(sessionId)) === expected, { what: "stored messages after the edit", timeoutMs: 30_000 }).catch(
      async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await stored(sessionId))}`);
      },
    );
    const chats = (await chatRequests()).slice(before);
    if (chats.length !== 1) throw new Error(`${chats.length} model requests for the edit`);
    const sent = JSON.parse(chats[0].body).messages.filter((m) => m.role !== "system").map((m) => [m.role, m.content]);
    if (JSON.stringify(sent) !== JSON.stringify([["user", "Tell me about pears"]])) throw new Error(`the model got: ${JSON.stringify(sent)}`);

    // A reload shows only the new exchange.
    await page.reload();
    await finished("New reply about pears.");
    for (const gone of ["apples", "plums"])
      if (await list.getByText(gone, { exact: false }).count()) throw new Error(`"${gone}" came back after a reload`);
  } finally {
    await context.close();
  }
});

// Where the message list's view sits, read in a task after the next frame (the list follows its
// content one frame later): the offset, how far the content reaches below the visible area, how far
// it reaches beyond the area as a whole, and whether the live reply is in it.
const listMetrics = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) =>
        requestAnimationFrame(() =>
          setTimeout(() => {
            const el = document.querySelector('[data-testid="message-list"]');
            if (!el) return resolve(null);
            resolve({
              top: el.scrollTop,
              below: el.scrollHeight - el.scrollTop - el.clientHeight,
              overflow: el.scrollHeight - el.clientHeight,
              height: el.scrollHeight,
              live: !!el.querySelector('[data-testid="live-reply"]'),
            });
          }, 0),
        ),
      ),
  );

const lineName = (tag, n) => `${tag} line ${String(n).padStart(3, "0")}.`;
// A reply of one paragraph per chunk in stages: after each stage but the last the service waits at
// the gate `${tag}-<stage>` until the test has looked, so the reply is still live at every look
// however slow the machine is.
const staged = (tag, ends) =>
  ends.flatMap((end, i) => [
    ...Array.from({ length: end - (ends[i - 1] ?? 0) }, (_, j) => ({ text: `${lineName(tag, (ends[i - 1] ?? 0) + j + 1)}\n\n` })),
    ...(i < ends.length - 1 ? [{ gate: `${tag}-${i + 1}` }] : []),
  ]);

test("the list follows a long reply at its bottom, opens there again, and lets the reader scroll away and come back", async ({ browser, server, fixture }) => {
  const chatRequests = async () => (await fixture.requests()).filter((r) => r.path.endsWith("/chat/completions"));
  const usage = { usage: { prompt_tokens: 10, completion_tokens: 300 } };
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 800 } });
  await context.addInitScript(settings("dark"));
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  const list = page.getByTestId("message-list");
  const toBottom = page.getByRole("button", { name: "Scroll to bottom" });
  const describe = (m) => JSON.stringify(m);
  try {
    const start = (await chatRequests()).length;
    const alphaEnds = [50, 100, 150, 200];
    await fixture.control("chat", { model: "acme/one", events: [...staged("Alpha", alphaEnds), { finish: "stop" }, usage] });
    await page.goto(`${server.url}/c/new`);
    await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
    await page.getByTestId("composer-input").fill("Write a long text");
    await page.keyboard.press("Enter");

    // While the reply streams in the list and reaches far below its visible area, the view stays at the bottom:
    // a look at each stage, while the service waits for the next. The list itself shows once the
    // conversation's stored messages have loaded (the reply streams on above it until then) and opens at its bottom.
    const live = page.getByTestId("live-reply");
    for (const [i, end] of alphaEnds.slice(0, -1).entries()) {
      await live.getByText(lineName("Alpha", end)).waitFor({ timeout: 60_000 });
      if (i === 0)
        await waitFor(async () => (await listMetrics(page))?.below <= 200, { what: "the list at the bottom of the growing reply", timeoutMs: 30_000 }).catch(async (e) => {
          throw new Error(`${e.message}: ${describe(await listMetrics(page))}`);
        });
      const m = await listMetrics(page);
      if (!m?.live || m.overflow <= 600) throw new Error(`the growing reply does not reach far below the view at ${lineName("Alpha", end)}: ${describe(m)}`);
      if (m.below > 200) throw new Error(`the list fell behind the growing reply at ${lineName("Alpha", end)}: ${describe(m)}`);
      await fixture.control("open", { gate: `Alpha-${i + 1}` });
    }
    const lastAlpha = page.getByTestId("assistant-message").getByText(lineName("Alpha", 200));
    await lastAlpha.waitFor({ timeout: 60_000 });
    await page.getByTestId("stop-button").waitFor({ state: "detached", timeout: 30_000 });
    // The stored reply took the live one's place at the bottom.
    await waitFor(async () => (await listMetrics(page))?.below < 50, { what: "the list at its bottom after the reply", timeoutMs: 15_000 }).catch(async (e) => {
      throw new Error(`${e.message}: ${describe(await listMetrics(page))}`);
    });

    // Opened again, the stored conversation shows its end.
    await page.reload();
    await lastAlpha.waitFor({ timeout: 30_000 });
    // A reload is a new document: the desktop splash covers the page for a moment, taking the wheel.
    await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
    await waitFor(
      async () => {
        const m = await listMetrics(page);
        return m && m.overflow > 600 && m.below < 50;
      },
      { what: "the reopened list at its bottom", timeoutMs: 15_000 },
    ).catch(async (e) => {
      throw new Error(`${e.message}: ${describe(await listMetrics(page))}`);
    });
    if (await toBottom.count()) throw new Error('"Scroll to bottom" shows at the bottom of the list');

    // A second, slow reply (the title request of the first exchange has taken the fixture's default answer).
    await waitFor(async () => (await chatRequests()).length >= start + 2, { what: "the title request", timeoutMs: 30_000 });
    // It waits after lines 10, 160 and 310; the last gate is never opened: the test stops the reply there.
    await fixture.control("chat", { model: "acme/one", events: [...staged("Beta", [10, 160, 310, 320]), { finish: "stop" }, usage] });
    await page.getByTestId("composer-input").fill("Go on");
    await page.keyboard.press("Enter");
    await live.getByText(lineName("Beta", 10)).waitFor({ timeout: 60_000 });
    const following = await listMetrics(page);
    if (!following?.live || following.below > 200) throw new Error(`the list does not follow the second reply: ${describe(following)}`);

    // Scrolling up stops the following: the view stays where the reader put it while the reply grows.
    const box = await list.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -1200);
    await toBottom.waitFor({ timeout: 15_000 });
    let held = null;
    await waitFor(
      async () => {
        const m = await listMetrics(page);
        const settled = held && Math.abs(m.top - held.top) < 1;
        held = m;
        return settled;
      },
      { what: "the scroll to come to rest", timeoutMs: 15_000, intervalMs: 200 },
    );
    if (held.below < 600) throw new Error(`the wheel did not move the view up: ${describe(held)}`);
    await fixture.control("open", { gate: "Beta-1" });
    await live.getByText(lineName("Beta", 160)).waitFor({ timeout: 60_000 });
    const grown = await listMetrics(page);
    if (!grown?.live || grown.height < held.height + 400) throw new Error(`the reply did not grow while scrolled up: ${describe({ held, grown })}`);
    if (Math.abs(grown.top - held.top) > 2) throw new Error(`the view moved while scrolled up: ${describe({ held, grown })}`);
    if (!(await toBottom.isVisible())) throw new Error('"Scroll to bottom" went away while the reader is scrolled up');
    await page.screenshot({ path: `${shots}/conversation-scrolled-up-dark.png` });

    // "Scroll to bottom" brings the view back, and it follows the reply again from there.
    await toBottom.click();
    await waitFor(async () => (await listMetrics(page))?.below < 50, { what: "the list back at its bottom", timeoutMs: 15_000 });
    await toBottom.waitFor({ state: "detached", timeout: 15_000 });
    const back = await listMetrics(page);
    await fixture.control("open", { gate: "Beta-2" });
    await live.getByText(lineName("Beta", 310)).waitFor({ timeout: 60_000 });
    const later = await listMetrics(page);
    if (!later?.live || later.height < back.height + 400) throw new Error(`the reply did not grow after coming back: ${describe({ back, later })}`);
    if (later.below > 200) throw new Error(`the list does not follow again after "Scroll to bottom": ${describe(later)}`);

    await page.getByTestId("stop-button").click();
    await page.getByTestId("stop-button").waitFor({ state: "detached", timeout: 30_000 });
  } finally {
    await context.close();
  }
});

test("a refused prompt with 429 shows the quota dialog", async ({ browser, server }) => {
  const context = await browser.newContext({ locale: "en-US" });
  await context.addInitScript(settings("dark"));
  await context.route("**/api/chat/prompt", (route) =>
    route.fulfill({ status: 429, contentType: "application/json", body: JSON.stringify({ detail: "quota" }) }),
  );
  const page = await context.newPage();
  await page.goto(`${server.url}/c/new`);
  await page.getByTestId("composer-input").fill("hello");
  await page.keyboard.press("Enter");
  await page.getByText("Weekly Free Quota Reached").waitFor({ timeout: 30_000 });
  // The refused text returns to the composer.
  await waitFor(async () => (await page.getByTestId("composer-input").inputValue()) === "hello", { what: "text restored" });
  await context.close();
});

await runSuite("chat", tests);
