// The artifact panel end to end: an artifact the assistant creates and updates opens in the panel,
// switches versions and width, and shares the side with the activity timeline.
import { fixtureModel, waitFor } from "./harness.mjs";
import { openChatPage as newPage, modelRequestCounter, openPanels, runSuite, send, shots, textAnswer as answer, toolCall as call } from "./chat-kit.mjs";

const settle = modelRequestCounter();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("an artifact opens in the panel, switches versions, and shares the side with the activity timeline", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [
    {
      model: "acme/one",
      events: [
        { reasoning: "The user wants a greeting.\nI will make it an artifact." },
        { tool_call: { index: 0, id: "a1", name: "artifact", arguments: JSON.stringify({ command: "create", identifier: "greeting", type: "code", language: "python", title: "Greeting", content: 'print("hello")\n' }) } },
        { finish: "tool_calls" },
        { usage: { prompt_tokens: 1200, completion_tokens: 10 } },
      ],
    },
    call("a2", "artifact", { command: "update", identifier: "greeting", old_str: "hello", new_str: "hello, world" }),
    answer("Here it is."),
  ]);
  const { context, page, errors } = await newPage(browser, server);
  await send(page, "Make a greeting script");
  await page.getByTestId("assistant-message").getByText("Here it is.").waitFor({ timeout: 60_000 });
  const panel = page.getByTestId("artifact-panel");
  await panel.waitFor({ timeout: 30_000 });
  await panel.getByTestId("artifact-title").getByText("Greeting").waitFor();
  await panel.getByText('print("hello, world")').waitFor();
  await panel.getByTestId("artifact-version").getByText("v2 of 2").waitFor();
  await page.screenshot({ path: `${shots}/artifact-panel-dark.png` });
  await panel.getByRole("button", { name: "Previous version" }).click();
  await panel.getByTestId("artifact-version").getByText("v1 of 2").waitFor();
  await panel.getByText('print("hello")').waitFor();
  if (!(await panel.getByRole("button", { name: "Previous version" }).isDisabled())) throw new Error("the first version can go back");
  await panel.getByRole("button", { name: "Next version" }).click();
  await panel.getByText('print("hello, world")').waitFor();

  // The width handle widens the panel as it moves left.
  const before = (await panel.boundingBox()).width;
  const handle = await page.getByTestId("artifact-resize-handle").boundingBox();
  await page.mouse.move(handle.x + 2, handle.y + 100);
  await page.mouse.down();
  await page.mouse.move(handle.x - 98, handle.y + 100, { steps: 5 });
  await page.mouse.up();
  await waitFor(async () => Math.abs((await panel.boundingBox()).width - (before + 100)) < 3, { what: "a wider panel" });

  // The same handle from the keyboard: reached by Tab, focus shown, arrows change the width.
  await panel.getByRole("button", { name: "Previous version" }).focus();
  await page.keyboard.press("Shift+Tab");
  const separator = page.getByRole("separator", { name: "Resize panel" });
  if (!(await separator.evaluate((e) => e === document.activeElement && e.matches(":focus-visible"))))
    throw new Error("the width handle is not reached by the keyboard with visible focus");
  if ((await separator.locator("div").evaluate((e) => getComputedStyle(e).display)) === "none") throw new Error("the focused handle shows no line");
  const keyed = (await panel.boundingBox()).width;
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  await waitFor(async () => Math.abs((await panel.boundingBox()).width - (keyed + 32)) < 2, { what: "a panel widened from the keyboard" });
  await page.keyboard.press("ArrowRight");
  await waitFor(async () => Math.abs((await panel.boundingBox()).width - (keyed + 16)) < 2, { what: "a panel narrowed from the keyboard" });
  if (Number(await separator.getAttribute("aria-valuenow")) !== Math.round(keyed + 16)) throw new Error("the handle does not report the width");
  await page.keyboard.press("Home");
  await waitFor(async () => Math.abs((await panel.boundingBox()).width - 360) < 2, { what: "the narrowest panel" });

  // The activity timeline replaces the artifact panel, and the artifact card brings it back.
  await page.getByTestId("activity-summary").last().click();
  const activity = page.getByTestId("activity-panel");
  await activity.waitFor();
  await panel.waitFor({ state: "detached" });
  if ((await openPanels(page)) !== 1) throw new Error("more than one panel open");
  await page.getByTestId("artifact-card").first().click();
  await panel.waitFor();
  await activity.waitFor({ state: "detached" });
  if ((await openPanels(page)) !== 1) throw new Error("more than one panel open");
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await settle(fixture, 4);
  const { pathname, search } = new URL(page.url());
  const conversation = pathname + search;
  await context.close();

  // The stored conversation, reopened in the light theme and in Chinese, shows the same artifact
  // and both of its versions once both cards were opened.
  const zh = await newPage(browser, server, { theme: "light", locale: "zh-CN", at: conversation });
  await zh.page.getByTestId("artifact-card").first().click();
  await zh.page.getByTestId("artifact-card").last().click();
  const again = zh.page.getByTestId("artifact-panel");
  await again.getByText('print("hello, world")').waitFor();
  await again.getByTestId("artifact-version").getByText("版本 2/2").waitFor();
  await again.getByRole("button", { name: "上一版本" }).click();
  await again.getByText('print("hello")').waitFor();
  await again.getByRole("separator", { name: "调整面板宽度" }).waitFor();
  // The card names the kind in the interface language.
  await zh.page.getByTestId("artifact-card-kind").first().getByText("代码 · Python").waitFor();
  await zh.page.screenshot({ path: `${shots}/artifact-panel-light-zh.png` });
  // Narrow window: the panel is a sheet with one close button, its header's.
  await zh.page.setViewportSize({ width: 900, height: 800 });
  const sheet = zh.page.getByRole("dialog", { name: "产物预览" });
  await sheet.waitFor();
  await waitFor(async () => (await sheet.getByRole("button", { name: "关闭" }).count()) === 1, { what: "one close button in the sheet" });
  await zh.page.screenshot({ path: `${shots}/artifact-sheet-light-zh.png` });
  await sheet.getByRole("button", { name: "关闭" }).click();
  await sheet.waitFor({ state: "detached" });
  // The card opens it again from the keyboard.
  await zh.page.getByTestId("artifact-card-open").first().focus();
  await zh.page.keyboard.press("Enter");
  await sheet.waitFor();
  await zh.page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });
  if (zh.errors.length) throw new Error(`page errors: ${zh.errors.join("; ")}`);
  await zh.context.close();
});

await runSuite("artifact panel", tests, { models: [fixtureModel("acme/one", "One")] });
