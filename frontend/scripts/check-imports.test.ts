import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, expect, it } from "vitest";
// @ts-expect-error plain ES module without types
import { check, importsOf, networkViolation, violation } from "./check-imports.mjs";

describe("import direction", () => {
  it.each([
    ["app/(main)/c/new/page.tsx", "@/features/chat/components/new-chat-page", null],
    ["app/layout.tsx", "@/shared/theme/theme-script", null],
    ["app/(main)/c/[id]/page.tsx", "./other", null],
    ["features/chat/chat-store.ts", "@/shared/types", null],
    ["features/conversation/components/view.tsx", "@/features/composer/components/composer", null],
    ["features/chat/components/x.tsx", "../chat-store", null],
    ["features/chat/x.ts", "react", null],
    ["shared/api/queries.ts", "./client", null],
    ["shared/api/client.ts", "@/features/chat/chat-store", "shared/ may not import features/"],
    ["shared/ui/button.tsx", "../../features/chat/chat-store", "shared/ may not import features/"],
    ["shared/ui/button.tsx", "@/app/layout", "shared/ may not import app/"],
    ["features/chat/x.ts", "@/app/(main)/layout", "features/ may not import app/"],
    ["features/chat/x.ts", "../../app/layout", "features/ may not import app/"],
    ["features/chat/x.ts", "@/lib/old-place", "lies outside app/, features/ and shared/"],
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

  it("reports a wrong import in a source tree and passes a clean one", () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), "imports-"));
    const put = (rel: string, text: string) => {
      mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
      writeFileSync(path.join(dir, rel), text);
    };
    put("app/page.tsx", 'import { X } from "@/features/a/x";');
    put("features/a/x.tsx", 'import { y } from "@/shared/y";');
    put("shared/y.ts", "export const y = 1;");
    expect(check(dir)).toEqual([]);
    put("shared/z.ts", 'import { X } from "@/features/a/x";');
    expect(check(dir)).toEqual(["shared/z.ts: shared/ may not import features/ (@/features/a/x)"]);
  });
});
