// The artifact panel's document viewers and previews end to end: sample documents made here, a
// scripted answer that names them, each opened from its chip in the answer. Hostile samples must
// not run: the markers they would set stay unset.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fakeShellScript, fixtureModel, waitFor } from "./harness.mjs";
import { modelRequestCounter, runSuite, settings as chatSettings, shots } from "./chat-kit.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const docs = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-viewer-docs-"));
execFileSync("/usr/bin/python3", [path.join(here, "fixtures/make-documents.py"), docs], { stdio: "inherit" });

const write = (name, text) => fs.writeFileSync(path.join(docs, name), text);
write("notes.md", "# Wombat notes\n\n| Burrow | Count |\n|---|---|\n| North | 12 |\n\n- [x] counted\n\n<b>raw tag</b> stays text\n");
write(
  "pic.svg",
  '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60" onload="window.top.__svgRan=1">' +
    '<script>window.top.__svgRan=1</script><rect width="120" height="60" fill="#3366cc"/></svg>',
);
write("flow.mmd", "graph TD\n  Start --> Counted\n");
write("bad.mmd", "graph TD\n  A -->\n  ((((\n");
write(
  "page.html",
  `<!DOCTYPE html><html><body><h1>Hostile page</h1><script>
  const say = (t) => document.body.insertAdjacentHTML("beforeend", "<p>" + t + "</p>");
  try { parent.__htmlRan = 1; parent.document.title = "pwned"; say("parent reached"); } catch (e) { say("parent blocked"); }
  try { localStorage.setItem("pwned", "1"); say("storage reached"); } catch (e) { say("storage blocked"); }
  try { parent.__VELMORA_INTERNALS__.invoke("open_external", { url: "https://example.org" }); say("bridge reached"); } catch (e) { say("bridge blocked"); }
  fetch("/api/sessions", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ title: "pwned" }) })
    .then((r) => say("network answered " + r.status), () => say("network blocked"));
  </script></body></html>`,
);
write(
  "widget.jsx",
  'const label = "ends </script><script>window.__injected = 1</script> here";\n' +
    "export default function Widget() {\n  const [n, setN] = React.useState(0);\n" +
    '  return <button className="p-2" onClick={() => setN(n + 1)}>{label} clicked {n}</button>;\n}\n',
);
write("nothing.jsx", "const helper = 1;\n");
write("burrows.tsv", "Burrow\tCount\tRanger\nNorth\t12\tAlice\nSouth\t7\tBob\nEast\t9\n");
write("gaps.csv", "Burrow,Count,Ranger\nNorth,12,Alice\n,,\nSouth,7,Bob\n");

const files = [
  "one.pdf", "three.pdf", "broken.pdf", "letter.docx", "broken.docx", "book.xlsx", "single.xlsx", "deck.pptx", "missing.pdf",
  "notes.md", "pic.svg", "flow.mmd", "bad.mmd", "page.html", "widget.jsx", "nothing.jsx", "burrows.tsv", "gaps.csv", "nomaster.pptx",
].map((f) => path.join(docs, f));
const answerText = "Here are the files:\n\n" + files.map((f) => `- \`${f}\``).join("\n");
const answer = { model: "acme/one", events: [{ text: answerText }, { finish: "stop" }, { usage: { prompt_tokens: 800, completion_tokens: 5 } }] };

async function newPage(browser, server, { theme = "dark", language = "en" } = {}) {
  const context = await browser.newContext({ locale: language === "zh" ? "zh-CN" : "en-US", viewport: { width: 1500, height: 950 }, acceptDownloads: true });
  await context.addInitScript(chatSettings(theme));
  await context.addInitScript(`if (!localStorage.getItem("velmora-language")) localStorage.setItem("velmora-language", "${language}");`);
  await context.addInitScript(fakeShellScript(server.url));
  const page = await context.newPage();
  const errors = [];
  // The test's own start-up scripts run in the sandboxed preview frames too, where storage is refused.
  page.on("pageerror", (e) => {
    if (!/sandboxed and lacks the 'allow-same-origin' flag/.test(String(e))) errors.push(`${e}\n${e.stack ?? ""}`);
  });
  await page.goto(`${server.url}/c/new`);
  await page.getByTestId("model-picker").getByText("One").waitFor({ timeout: 30_000 });
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 15_000 });
  return { context, page, errors };
}

const settle = modelRequestCounter();

/** Asks for the files and waits for the answer that names them. */
async function askForFiles(page, fixture) {
  await fixture.control("chat", [answer]);
  await page.getByTestId("composer-input").fill("Show me the files");
  await page.keyboard.press("Enter");
  await page.getByTestId("file-chip").last().waitFor({ timeout: 60_000 });
  await settle(fixture, 2);
}

/** Opens a sample from its chip and gives the panel's body. */
async function open(page, name) {
  await page.getByTestId("file-chip").filter({ hasText: `/${name}` }).click();
  const body = page.getByTestId("artifact-body");
  await body.waitFor();
  return body;
}

const markers = (page) =>
  page.evaluate(() => ({
    svg: window.__svgRan, docx: window.__docxRan, xlsx: window.__xlsxRan, html: window.__htmlRan,
    title: document.title, storage: localStorage.getItem("pwned"),
    shell: (window.__shellCalls || []).filter((c) => c === "open_external"),
  }));

async function expectNoMarkers(page) {
  const m = await markers(page);
  const ran = Object.entries(m).filter(([k, v]) => (k === "title" ? v === "pwned" : k === "shell" ? v.length > 0 : v !== undefined && v !== null));
  if (ran.length) throw new Error(`hostile content ran: ${JSON.stringify(ran)}`);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("documents: PDF pages, word-processing, spreadsheet sheets and slides show their text; errors and download", async ({ browser, server, fixture }) => {
  const { context, page, errors } = await newPage(browser, server);
  await askForFiles(page, fixture);

  let body = await open(page, "one.pdf");
  await body.getByText("Solo page 1").waitFor({ timeout: 30_000 });
  if (await body.getByTestId("pdf-page").count()) throw new Error("a one-page PDF shows page controls");
  await body.getByTestId("viewer-name").getByText("one.pdf").waitFor();
  const [saved] = await Promise.all([page.waitForEvent("download"), body.getByTestId("viewer-download").click()]);
  if (saved.suggestedFilename() !== "one.pdf") throw new Error(`download named ${saved.suggestedFilename()}`);
  const bytes = fs.readFileSync(await saved.path());
  if (!bytes.equals(fs.readFileSync(path.join(docs, "one.pdf")))) throw new Error("downloaded bytes differ from the file");

  body = await open(page, "three.pdf");
  await body.getByText("Triple page 1").waitFor({ timeout: 30_000 });
  await body.getByTestId("pdf-page").getByText("1 / 3").waitFor();
  if (!(await body.getByTestId("pdf-previous").isDisabled())) throw new Error("previous is enabled on page 1");
  await body.getByTestId("pdf-next").click();
  await body.getByTestId("pdf-next").click();
  await body.getByTestId("pdf-page").getByText("3 / 3").waitFor();
  await body.getByText("Triple page 3").waitFor();
  if (!(await body.getByTestId("pdf-next").isDisabled())) throw new Error("next is enabled on the last page");
  await page.screenshot({ path: `${shots}/viewer-pdf-dark-en.png` });

  body = await open(page, "broken.pdf");
  await body.getByTestId("pdf-engine-error").getByText("Failed to load PDF").waitFor({ timeout: 30_000 });

  body = await open(page, "missing.pdf");
  await body.getByTestId("viewer-error").getByText("API 404: Not Found").waitFor();

  body = await open(page, "letter.docx");
  await body.getByText("Wombat field report").waitFor({ timeout: 30_000 });
  // A page wider than the panel starts at its left edge and scrolls, rather than being cut off.
  const cut = await body.getByTestId("docx-content").evaluate((e) => {
    const page = e.querySelector("section").getBoundingClientRect();
    return page.left < e.parentElement.getBoundingClientRect().left;
  });
  if (cut) throw new Error("the word-processing page is cut off on the left");
  await body.getByText("wombat facts").waitFor();
  if (await body.locator('[href^="javascript:" i]').count()) throw new Error("a javascript: link survived in the document");
  await body.getByText("click for details").click();
  await page.screenshot({ path: `${shots}/viewer-docx-dark-en.png` });

  body = await open(page, "broken.docx");
  await body.getByTestId("viewer-error").waitFor({ timeout: 30_000 });

  body = await open(page, "book.xlsx");
  const tabs = body.getByTestId("xlsx-tabs").getByRole("tab");
  await tabs.first().waitFor({ timeout: 30_000 });
  const names = await tabs.allTextContents();
  if (JSON.stringify(names) !== JSON.stringify(["Burrows", "Rangers", "Summary"])) throw new Error(`sheet tabs ${JSON.stringify(names)}`);
  const table = body.getByTestId("xlsx-content");
  await table.getByText("North").waitFor();
  // Markup in a cell is its text.
  await table.getByText("<b>bold?</b>").waitFor();
  await table.getByText('<img src=x onerror="window.top.__xlsxRan=1">').waitFor();
  if ((await table.locator("td[colspan='3']").count()) !== 1) throw new Error("merged cells lost");
  await page.screenshot({ path: `${shots}/viewer-xlsx-dark-en.png` });
  await tabs.nth(1).click();
  await table.getByText("Alice").waitFor();

  body = await open(page, "single.xlsx");
  await body.getByTestId("xlsx-content").getByText("Single sheet cell").waitFor({ timeout: 30_000 });
  if (await body.getByTestId("xlsx-tabs").count()) throw new Error("a one-sheet workbook shows tabs");

  body = await open(page, "deck.pptx");
  await body.getByTestId("pptx-content").getByText("Wombat census 2026").waitFor({ timeout: 30_000 });
  const thumbs = body.getByTestId("pptx-thumbnails").getByRole("button");
  await thumbs.nth(1).waitFor();
  if ((await thumbs.count()) !== 2) throw new Error(`${await thumbs.count()} slide thumbnails`);
  // The slide counter counts from one.
  const counter = body.getByTestId("pptx-content").locator(".pptx-preview-wrapper-pagination");
  await waitFor(async () => (await counter.textContent()) === "1/2", { what: "the counter on the first slide" });
  await page.screenshot({ path: `${shots}/viewer-pptx-dark-en.png` });
  await thumbs.nth(1).focus();
  await page.keyboard.press("Enter");
  await body.getByTestId("pptx-content").getByText("Rangers on duty").waitFor();
  await waitFor(async () => (await counter.textContent()) === "2/2", { what: "the counter on the second slide" });

  // A presentation without its slide master shows its error, not an empty slide counted "0/0".
  body = await open(page, "nomaster.pptx");
  await body.getByTestId("viewer-error").waitFor({ timeout: 30_000 });
  if (await body.getByTestId("pptx-content").count()) throw new Error("the broken presentation still shows its slide area");

  await expectNoMarkers(page);
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

test("previews: Markdown, SVG, diagrams, web page, component and table; hostile content does not run", async ({ browser, server, backend, fixture }) => {
  const { context, page, errors } = await newPage(browser, server, { theme: "light", language: "zh" });
  await askForFiles(page, fixture);
  const sessionsBefore = (await (await fetch(`${backend.url}/api/sessions`)).json()).length;

  let body = await open(page, "notes.md");
  await body.getByRole("heading", { name: "Wombat notes" }).waitFor();
  await body.getByText("<b>raw tag</b> stays text").waitFor();
  await body.getByRole("cell", { name: "North" }).waitFor();
  await page.screenshot({ path: `${shots}/preview-markdown-light-zh.png` });
  for (const [item, name] of [["markdown-download-md", "document.md"], ["markdown-download-pdf", "document.pdf"]]) {
    await body.getByTestId("markdown-download").click();
    const [saved] = await Promise.all([page.waitForEvent("download", { timeout: 60_000 }), page.getByTestId(item).click()]);
    if (saved.suggestedFilename() !== name) throw new Error(`${item} saved ${saved.suggestedFilename()}`);
    const head = fs.readFileSync(await saved.path()).subarray(0, 5).toString();
    if (name.endsWith(".pdf") ? head !== "%PDF-" : head !== "# Wom") throw new Error(`${name} starts with ${head}`);
  }

  body = await open(page, "pic.svg");
  await body.getByTestId("svg-image").waitFor();
  for (let i = 0; i < 14; i++) await body.getByTestId("svg-zoom-in").click();
  await body.getByTestId("svg-zoom").getByText("400%").waitFor();
  await body.getByTestId("svg-zoom-reset").click();
  await body.getByTestId("svg-zoom").getByText("100%").waitFor();

  body = await open(page, "flow.mmd");
  await body.getByTestId("diagram-svg").getByText("Counted").waitFor({ timeout: 30_000 });
  body = await open(page, "bad.mmd");
  await body.getByTestId("diagram-error").waitFor({ timeout: 30_000 });
  await body.getByTestId("render-error-button").getByText("让 Velmora 尝试修复").waitFor();

  body = await open(page, "page.html");
  let frame = page.frameLocator('[data-testid="preview-frame"]');
  for (const text of ["Hostile page", "parent blocked", "storage blocked", "bridge blocked"]) await frame.getByText(text).waitFor();
  await frame.getByText(/^network (answered|blocked)/).waitFor();
  const network = await frame.getByText(/^network /).textContent();
  if (network.includes("answered 2")) throw new Error(`the frame reached the backend: ${network}`);

  body = await open(page, "widget.jsx");
  frame = page.frameLocator('[data-testid="preview-frame"]');
  await frame.getByText("ends </script><script>window.__injected = 1</script> here clicked 0").click({ timeout: 60_000 });
  await frame.getByText("clicked 1").waitFor();
  const frameHandle = page.frames().find((f) => f !== page.mainFrame());
  if (await frameHandle.evaluate(() => window.__injected)) throw new Error("code after </script> ran");
  await page.screenshot({ path: `${shots}/preview-react-light-zh.png` });

  body = await open(page, "nothing.jsx");
  frame = page.frameLocator('[data-testid="preview-frame"]');
  await frame.getByText("No component found. Export a default function component or define an App function.").waitFor({ timeout: 60_000 });
  // The error is in view at the top of the frame, not under a viewport-high empty root.
  const errorFrame = await (await body.getByTestId("preview-frame").elementHandle()).contentFrame();
  const errorBox = await errorFrame.evaluate(() => {
    const r = document.getElementById("error").getBoundingClientRect();
    return { top: r.top, height: r.height, view: window.innerHeight };
  });
  if (!(errorBox.height > 0 && errorBox.top >= 0 && errorBox.top + 16 < errorBox.view)) throw new Error(`the error sits at ${JSON.stringify(errorBox)}`);
  await body.getByTestId("react-error-bar").getByTestId("render-error-button").click();
  await waitFor(async () => /^The React component ".*nothing\.jsx" failed to render\.\nError:\n```\nNo component found/.test(await page.getByTestId("composer-input").inputValue()), {
    what: "the repair request in the composer",
  });

  body = await open(page, "burrows.tsv");
  const table = body.getByTestId("csv-table");
  await table.getByText("Alice").waitFor();
  await body.getByTestId("table-footer").getByText("3 行 × 3 列").waitFor();
  await table.getByRole("columnheader").nth(1).click();
  const counts = await table.locator("tbody tr td:nth-child(2)").allTextContents();
  if (JSON.stringify(counts) !== JSON.stringify(["7", "9", "12"])) throw new Error(`ascending counts ${JSON.stringify(counts)}`);
  await body.getByTestId("table-search").fill("bob");
  await body.getByTestId("table-footer").getByText("显示 1 / 3 行 × 3 列").waitFor();
  await body.getByTestId("table-search").fill("nobody");
  await table.getByText("没有匹配的行").waitFor();
  await page.screenshot({ path: `${shots}/preview-table-light-zh.png` });

  // A row of empty cells is as high as the rows around it.
  body = await open(page, "gaps.csv");
  const rows = body.getByTestId("csv-table").locator("tbody tr");
  await rows.nth(2).waitFor();
  const heights = await rows.evaluateAll((trs) => trs.map((tr) => tr.getBoundingClientRect().height));
  if (heights.length !== 3 || Math.abs(heights[1] - heights[0]) > 1 || Math.abs(heights[1] - heights[2]) > 1) throw new Error(`row heights ${heights}`);

  await expectNoMarkers(page);
  const sessionsAfter = (await (await fetch(`${backend.url}/api/sessions`)).json()).length;
  if (sessionsAfter !== sessionsBefore) throw new Error(`sessions ${sessionsBefore} -> ${sessionsAfter}: the frame created one`);
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  await context.close();
});

process.on("exit", () => fs.rmSync(docs, { recursive: true, force: true }));
await runSuite("viewers", tests, { models: [fixtureModel("acme/one", "One")] });
