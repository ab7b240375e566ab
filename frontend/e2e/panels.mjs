// The right-hand panels end to end: the activity timeline of a finished answer, and a submitted
// plan with its decision card.
import { fixtureModel, waitFor } from "./harness.mjs";
import { openChatPage as newPage, modelRequestCounter, openPanels, runSuite, send, shots, textAnswer as answer, toolCall as call } from "./chat-kit.mjs";

const settle = modelRequestCounter();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("the activity timeline of a finished answer shows its thinking, two tool calls with their details, and totals", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [
    {
      model: "acme/one",
      events: [
        { reasoning: "First I look for the files.\nThen I search them." },
        { tool_call: { index: 0, id: "t1", name: "glob", arguments: JSON.stringify({ pattern: "**/*.quokka" }) } },
        { finish: "tool_calls" },
        { usage: { prompt_tokens: 1200, completion_tokens: 10 } },
      ],
    },
    call("t2", "grep", { pattern: "marsupial" }),
    answer("Nothing matched."),
  ]);
  const { context, page, errors } = await newPage(browser, server);
  await send(page, "Find the quokka files");
  await page.getByTestId("assistant-message").getByText("Nothing matched.").waitFor({ timeout: 60_000 });
  await page.getByTestId("activity-summary").last().click();
  const panel = page.getByTestId("activity-panel");
  await panel.waitFor();
  await panel.getByTestId("activity-thinking").getByText("First I look for the files.").waitFor();
  const rows = panel.getByTestId("activity-tool");
  await waitFor(async () => (await rows.count()) === 2, { what: "two tool rows" });
  const labels = await panel.getByTestId("activity-tool-label").allTextContents();
  if (!labels[0].includes("quokka") || !labels[1].includes("marsupial")) throw new Error(`labels ${JSON.stringify(labels)}`);
  await rows.nth(1).getByRole("button").first().click();
  const details = rows.nth(1).getByTestId("activity-tool-details");
  await details.getByText('"pattern": "marsupial"').waitFor();
  await details.getByText("Output").waitFor();
  await panel.getByTestId("activity-done").getByText("Done").waitFor();
  // Three steps: 1200 + 1200 + 800 input tokens.
  await panel.getByTestId("activity-metrics").getByText("3,200").waitFor();
  await page.screenshot({ path: `${shots}/activity-panel-dark.png` });
  // The answer's own button closes the open panel.
  await page.getByTestId("activity-summary").last().click();
  await panel.waitFor({ state: "detached" });
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await settle(fixture, 4);
  await context.close();
});

test("a submitted plan shows in its panel beside the decision card", async ({ browser, server, fixture }) => {
  await fixture.control("chat", [
    call("p1", "plan", { command: "enter" }),
    call("p2", "submit_plan", { title: "Quokka census", plan: "## Steps\n\n1. Count them\n2. **Report** <b>raw</b>", files_to_modify: ["census.py", "docs/report.md"] }),
  ]);
  const { context, page, errors } = await newPage(browser, server);
  await send(page, "Plan a census");
  const panel = page.getByTestId("plan-review-panel");
  await panel.waitFor({ timeout: 60_000 });
  await panel.getByTestId("plan-review-title").getByText("Quokka census").waitFor();
  await panel.getByText("Ready for review").waitFor();
  await panel.getByRole("heading", { name: "Steps" }).waitFor();
  // Raw HTML stays text.
  await panel.getByText("<b>raw</b>").waitFor();
  await panel.getByTestId("plan-review-files").getByText("docs/report.md").waitFor();
  await page.getByTestId("plan-review-actions").waitFor();
  if ((await openPanels(page)) !== 1) throw new Error("more than one panel open");
  await page.screenshot({ path: `${shots}/plan-review-dark.png` });
  await page.getByTestId("plan-review-actions").getByText("No, keep planning").click();
  await page.getByTestId("plan-review-actions").waitFor({ state: "detached", timeout: 60_000 });
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await settle(fixture, 3);
  await context.close();
});

await runSuite("panels", tests, { models: [fixtureModel("acme/one", "One")] });
