import { describe, expect, it } from "vitest";
import { sanitizeMarkup, sanitizeTree, stripActiveContent } from "@/features/artifacts/sanitize";

const hostile = [
  '<table><tr><td><script>window.__x=1</script>cell</td></tr></table>',
  '<table><tr><td onclick="window.__x=1">cell</td></tr></table>',
  '<table><tr><td><a href="javascript:window.__x=1">cell</a></td></tr></table>',
  '<table><tr><td><a href=" JaVaScRiPt:window.__x=1">cell</a></td></tr></table>',
  '<table><tr><td><img src="x" onerror="window.__x=1">cell</td></tr></table>',
  '<table><tr><td><iframe srcdoc="<script>window.__x=1</script>"></iframe>cell</td></tr></table>',
  '<table><tr><td><svg><a xlink:href="javascript:window.__x=1"><text>cell</text></a></svg></td></tr></table>',
];

const active = (el: Element) =>
  el.querySelector("script, iframe") !== null ||
  [...el.querySelectorAll("*")].some((n) =>
    [...n.attributes].some((a) => a.name.startsWith("on") || /^\s*javascript:/i.test(a.value)),
  );

describe("document markup", () => {
  it.each(hostile)("keeps nothing runnable of %s", (html) => {
    const div = document.createElement("div");
    div.innerHTML = sanitizeMarkup(html);
    expect(active(div)).toBe(false);
    expect(div.textContent).toContain("cell");

    const tree = document.createElement("div");
    tree.innerHTML = html;
    sanitizeTree(tree);
    expect(active(tree)).toBe(false);

    const live = document.createElement("div");
    live.innerHTML = html;
    stripActiveContent(live);
    expect(active(live)).toBe(false);
  });

  it("keeps cell text, merged cells, styles, pictures and plain links", () => {
    const html =
      '<table id="xlsx-table"><tr><td colspan="3" rowspan="2" style="color:red">merged &lt;b&gt;</td></tr>' +
      '<tr><td><a href="https://example.org/a">link</a><img src="data:image/png;base64,AAAA"></td></tr></table>';
    const div = document.createElement("div");
    div.innerHTML = sanitizeMarkup(html);
    const cell = div.querySelector("td")!;
    expect(cell.getAttribute("colspan")).toBe("3");
    expect(cell.getAttribute("rowspan")).toBe("2");
    expect(cell.textContent).toBe("merged <b>");
    expect(div.querySelector("table")?.id).toBe("xlsx-table");
    expect(div.querySelector("a")?.getAttribute("href")).toBe("https://example.org/a");
    expect(div.querySelector("img")?.getAttribute("src")).toMatch(/^data:image\/png/);
  });
});
