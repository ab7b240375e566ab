import { describe, expect, it } from "vitest";
import { findByPath, normalisePath } from "@/features/artifacts/lookup";
import type { Artifact } from "@/features/artifacts/artifact-store";

const file = (id: string, filePath: string): Artifact => ({ id, type: "code", title: filePath.split("/").pop()!, content: "", filePath });

describe("artifact lookup by path", () => {
  const artifacts = [file("a", "/work/ws/src/index.ts"), file("b", "/work/ws/tests/index.ts"), file("c", "notes\\todo.md")];

  it.each([
    ["src/index.ts", "a"],
    ["./tests/index.ts", "b"],
    ["/work/ws/src/index.ts", "a"],
    ["notes/todo.md", "c"],
    ["index.ts", undefined],
    ["rc/index.ts", undefined],
    ["/other/src/index.ts", undefined],
  ])("%s finds %s", (path, id) => {
    expect(findByPath(artifacts, path)?.id).toBe(id);
  });

  it("normalises separators and dot segments", () => {
    expect(normalisePath(" .\\a//b/./c/ ")).toBe("a/b/c");
    expect(normalisePath("/a/b/")).toBe("/a/b");
  });
});
