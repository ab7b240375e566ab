import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, expect, it } from "vitest";
// @ts-expect-error plain ES module without types
import { check, clientViolation, colourViolation, importsOf, networkViolation, topLevelEffect, violation } from "./check-imports.mjs";

/** A frontend folder holding the given files. */
function tree(files: Record<string, string>): string {
  const dir = mkdtempSync(path.join(os.tmpdir(), "imports-"));
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    writeFileSync(path.join(dir, rel), text);
  }
  return dir;
}

// Two features and the routes that use them, every import as the rules want it.
const CLEAN: Record<string, string> = {
  "app/page.tsx": 'import { Page } from "@/features/a";',
  "features/a/index.ts": 'export { Page } from "./components/page";\nexport type { Row } from "./types";',
  "features/a/types.ts": "export interface Row { id: string }",
  "features/a/components/page.tsx":
    'import type { Row } from "@/features/a/types";\nimport { b } from "@/features/b";\nimport { y } from "@/shared/y";',
  "features/a/tests/page.test.ts": 'import { Page } from "../components/page";\nimport { b } from "@/features/b";',
  "features/b/index.ts": 'export { b } from "./b";',
  "features/b/b.ts": 'import { y } from "../../shared/y";\nexport const b = y;',
  "shared/y.ts": "export const y = 1;",
};

describe("import rules", () => {
  it.each([
    ["app/(main)/c/new/page.tsx", "@/features/chat", null],
    ["app/layout.tsx", "@/shared/theme/theme-script", null],
    ["app/(main)/c/[id]/page.tsx", "./other", null],
    ["features/chat/chat-store.ts", "@/shared/types", null],
    ["features/conversation/components/view.tsx", "@/features/composer", null],
    ["features/conversation/components/view.tsx", "@/features/composer/index", null],
    ["features/chat/components/x.tsx", "../chat-store", null],
    ["features/chat/components/x.tsx", "@/features/chat/chat-store", null],
    ["features/chat/x.ts", "react", null],
    ["shared/api/queries.ts", "./client", null],
    ["shared/api/client.ts", "@/features/chat", "shared/ may not import features/"],
    ["shared/ui/button.tsx", "../../features/chat/chat-store", "shared/ may not import features/"],
    ["shared/ui/button.tsx", "@/app/layout", "shared/ may not import app/"],
    ["features/chat/x.ts", "@/app/(main)/layout", "features/ may not import app/"],
    ["features/chat/x.ts", "../../app/layout", "features/ may not import app/"],
    ["features/chat/x.ts", "@/lib/old-place", "lies outside app/, features/ and shared/"],
    ["features/conversation/x.tsx", "@/features/chat/chat-store", "reaches into features/chat/"],
    ["features/conversation/x.tsx", "../chat/components/overlay", "reaches into features/chat/"],
    ["features/conversation/tests/x.test.ts", "@/features/chat/chat-store", "reaches into features/chat/"],
    ["app/(main)/settings/page.tsx", "@/features/settings/components/settings-page", "reaches into features/settings/"],
    ["features/chat/x.ts", "@/features/chat", "imports its own feature's entry"],
    ["features/chat/components/x.tsx", "../index", "imports its own feature's entry"],
  ])("%s importing %s", (from, spec, problem) => {
    const why = violation(from, spec);
    if (problem === null) expect(why).toBeNull();
    else expect(why).toContain(problem);
  });

  it("finds static, type, re-export, side-effect, lazy and mocked imports", () => {
    const text = [
      'import { a,\n  b } from "@/one";',
      'import type { T } from "@/two";',
      'export { c } from "./three";',
      'import "@/four.css";',
      'const m = await import("@/five");',
      'vi.mock("@/six", () => ({}));',
      'const s = "no import here"; x.from("seven");',
    ].join("\n");
    expect(importsOf(text).sort()).toEqual(["./three", "@/five", "@/four.css", "@/one", "@/six", "@/two"]);
  });

  it.each([
    ["features/files/api.ts", 'await fetch("/api/files/upload")', "calls fetch itself"],
    ["features/conversation/components/cards.tsx", "const r = await fetch (url, {})", "calls fetch itself"],
    ["features/chat/x.ts", "const s = new EventSource(url);", "calls new EventSource itself"],
    ["shared/ui/x.tsx", "new WebSocket(u)", "calls new WebSocket itself"],
    ["shared/api/client.ts", "await fetch(url)", null],
    ["features/chat/chat-stream-client.ts", "new EventSource(url)", null],
    ["features/account/api.ts", "fetch(proxyUrl + path)", null],
    ["features/chat/x.ts", "refetch(); prefetchQuery()", null],
  ])("%s with %s", (file, text, problem) => {
    const why = networkViolation(file, text);
    if (problem === null) expect(why).toBeNull();
    else expect(why).toContain(problem);
  });

  it.each([
    ["features/chat/chat-actions.ts", 'import { api, ApiError } from "@/shared/api/client";', "calls the backend itself"],
    ["features/settings/components/key-panel.tsx", 'import { api as client } from "../../../shared/api/client";', "calls the backend itself"],
    ["features/chat/api.ts", 'import { api } from "@/shared/api/client";', null],
    ["shared/api/queries.ts", 'import { api } from "./client";', null],
    ["features/chat/tests/x.test.ts", 'import { api } from "@/shared/api/client";', null],
    ["features/chat/chat-actions.ts", 'import { ApiError } from "@/shared/api/client";', null],
    ["features/chat/x.ts", 'import { api } from "@/shared/api/client-helpers";', null],
  ])("%s with %s", (file, text, problem) => {
    const why = clientViolation(file, text);
    if (problem === null) expect(why).toBeNull();
    else expect(why).toContain(problem);
  });

  it.each([
    ['registerPanel("activity", () => close());', 'registerPanel("activity", () => close());'],
    ["if (IS_DESKTOP) {\n  listen();\n}", "if (IS_DESKTOP) {"],
    ["pdfjs.GlobalWorkerOptions.workerSrc = `/w.js`;", "pdfjs.GlobalWorkerOptions.workerSrc = `/w.js`;"],
    ['export const x = create(() => 1);\nconst y = 2;\nfunction f() {\n  g();\n}\n// a(b)\n  h();', null],
    ["type T = { a: string };\ninterface I {\n  f(): void;\n}\nexport default function Page() {}", null],
  ])("top-level effect of %s", (text, effect) => {
    expect(topLevelEffect(text)).toBe(effect);
  });

  it.each([
    ['<p className="text-xs text-[var(--text-secondary)]">', "spells a colour as text-[var(--text-secondary)]"],
    ['cn("rounded", open && "hover:bg-[var(--surface-secondary)]")', "spells a colour as hover:bg-[var(--surface-secondary)]"],
    ["`focus-visible:ring-[var(--ring)] ${x}`", "spells a colour as focus-visible:ring-[var(--ring)]"],
    ['<p className="text-xs text-fg-secondary hover:bg-surface-secondary">', null],
    ['<div className="w-[var(--panel-width)] left-[calc(var(--x)+1px)]">', null],
  ])("colours in %s", (text, problem) => {
    const why = colourViolation(text);
    if (problem === null) expect(why).toBeNull();
    else expect(why).toContain(problem);
  });

  it("passes a clean source tree", () => {
    expect(check(tree(CLEAN))).toEqual([]);
  });

  // Each case adds files to the clean tree; the checker names the file and the broken rule.
  it.each<[string, Record<string, string>, string[]]>([
    [
      "a feature reaching into another's internals",
      { "features/a/components/list.tsx": 'import { b } from "@/features/b/b";' },
      ["features/a/components/list.tsx: reaches into features/b/ (@/features/b/b); import its entry @/features/b"],
    ],
    [
      "a route importing a feature's internals",
      { "app/settings/page.tsx": 'import { Page } from "@/features/a/components/page";' },
      ["app/settings/page.tsx: reaches into features/a/ (@/features/a/components/page); import its entry @/features/a"],
    ],
    [
      "shared/ importing a feature",
      { "shared/z.ts": 'import { Page } from "@/features/a";' },
      ["shared/z.ts: shared/ may not import features/ (@/features/a)"],
    ],
    [
      "two features importing each other",
      {
        "features/b/index.ts": 'export { b } from "./b";\nexport { c } from "./c";',
        "features/b/c.ts": 'import type { Row } from "@/features/a";\nexport const c = 1;',
      },
      [
        "features/a: features depend on each other (a → b → a)",
        // through the entries the two features' files import each other as well
        "features/a/components/page.tsx: files import each other around a circle (features/a/components/page.tsx → features/b/index.ts → features/b/c.ts → features/a/index.ts → features/a/components/page.tsx)",
      ],
    ],
    [
      "three features around a circle",
      {
        "features/b/b.ts": 'import { z } from "@/features/c";\nexport const b = z;',
        "features/c/index.ts": 'export { z } from "./z";',
        "features/c/z.ts": 'const load = () => import("@/features/a");\nexport const z = 1;',
      },
      [
        "features/a: features depend on each other (a → b → c → a)",
        "features/a/components/page.tsx: files import each other around a circle (features/a/components/page.tsx → features/b/index.ts → features/b/b.ts → features/c/index.ts → features/c/z.ts → features/a/index.ts → features/a/components/page.tsx)",
      ],
    ],
    [
      "two files of a feature importing each other",
      {
        "features/a/types.ts": 'import type { Page } from "./components/page";\nexport interface Row { id: string }',
      },
      ["features/a/components/page.tsx: files import each other around a circle (features/a/components/page.tsx → features/a/types.ts → features/a/components/page.tsx)"],
    ],
    [
      "a lazily loaded view importing the file that loads it",
      {
        "features/b/slot.tsx": 'const View = () => import("./views/one");\nexport type Props = { x: string };',
        "features/b/views/one.tsx": 'import type { Props } from "@/features/b/slot";\nexport default function One(p: Props) { return p.x; }',
      },
      ["features/b/slot.tsx: files import each other around a circle (features/b/slot.tsx → features/b/views/one.tsx → features/b/slot.tsx)"],
    ],
    [
      "a module acting when imported that package.json does not list",
      {
        "package.json": JSON.stringify({ sideEffects: ["*.css", "./features/b/setup.ts"] }),
        "features/b/setup.ts": 'import { lib } from "lib";\nlib.configure({ worker: "/w.js" });\nexport { lib };',
        "features/b/engine.ts": 'import { lib } from "lib";\n\nlib.workerSrc = "/w.js";\nexport { lib };',
      },
      ['features/b/engine.ts: acts when imported (lib.workerSrc = "/w.js";) but package.json\'s sideEffects does not list it'],
    ],
    [
      "a feature importing its own entry",
      { "features/b/b.ts": 'import { b as again } from "@/features/b";\nexport const b = 1;' },
      [
        "features/b/b.ts: imports its own feature's entry (@/features/b); import the file itself",
        "features/b/b.ts: files import each other around a circle (features/b/b.ts → features/b/index.ts → features/b/b.ts)",
      ],
    ],
  ])("reports %s", (_name, extra, problems) => {
    expect(check(tree({ ...CLEAN, ...extra })).sort()).toEqual([...problems].sort());
  });
});
