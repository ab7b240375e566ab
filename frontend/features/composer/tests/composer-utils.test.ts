import { describe, expect, it } from "vitest";
import {
  applyMention,
  attachmentSuggestions,
  detectMention,
  fileKind,
  folderLabel,
  formatFileSize,
  mergeAttachments,
} from "@/features/composer/composer-utils";
import type { FileRecord } from "@/shared/types";

const file = (name: string, path = "/p/" + name, size = 1): FileRecord => ({
  file_id: name + Math.random(),
  name,
  path,
  size,
  mime_type: "",
  source: "uploaded",
});

describe("composer rules", () => {
  it.each([
    ["see @rep", 8, { query: "rep", start: 4 }],
    ["ab@rep", 6, null],
    ["@rep ort", 8, null],
    ["@", 1, { query: "", start: 0 }],
  ])("detectMention(%j, %i)", (text, caret, expected) => {
    expect(detectMention(text, caret)).toEqual(expected);
  });

  it("choosing a mention inserts the name and a blank", () => {
    const text = "see @rep and";
    const m = detectMention(text, 8)!;
    expect(applyMention(text, m, "report.md").text).toBe("see @report.md  and");
  });

  it("merge drops duplicates in the list and in the batch", () => {
    const a = file("a.txt");
    const r = mergeAttachments([a], [{ ...a, file_id: "other" }, file("b.txt"), file("b.txt", "/p/b.txt")]);
    expect(r.list.map((f) => f.name)).toEqual(["a.txt", "b.txt"]);
    expect(r.skipped).toBe(2);
  });

  it.each([
    [["a.csv", "b.pdf"], ["suggestSummarize", "suggestExtract"]],
    [["a.pptx", "b.txt", "c.txt"], ["suggestConvert", "suggestCompare"]],
    [["a.csv", "b.pdf", "c.pptx"], ["suggestSummarize", "suggestExtract"]],
  ])("suggestions for %j", (names, expected) => {
    expect(attachmentSuggestions(names)).toEqual(expected);
  });

  it("sizes, kinds and folder labels", () => {
    expect([1023, 1024, 1536, 1048576].map(formatFileSize)).toEqual(["1023 B", "1.0 KB", "1.5 KB", "1.0 MB"]);
    expect(fileKind({ name: "x.rs", mime_type: "application/octet-stream" })).toBe("code");
    expect(fileKind({ name: "x", mime_type: "image/png" })).toBe("image");
    expect(fileKind({ name: "x.pdf", mime_type: "application/pdf" })).toBe("document");
    expect(folderLabel("C:\\work\\proj\\")).toBe("proj");
    expect(folderLabel(".")).toBeNull();
  });
});
