import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { changeLanguage, setupI18n } from "@/shared/i18n";
import { useArtifactStore, type Artifact } from "@/features/artifacts/artifact-store";
import { ArtifactBody, ArtifactHeader, PanelResizeHandle } from "@/features/artifacts/components/artifact-panel";

const store = () => useArtifactStore.getState();
const record = (over: Partial<Artifact>): Artifact => ({ id: "a", type: "html", title: "Page", content: "<p>x</p>", ...over });

beforeAll(() => {
  setupI18n();
});
beforeEach(() => store().clearAll());
afterEach(async () => {
  cleanup();
  await changeLanguage("en");
});

describe("artifact panel texts", () => {
  it.each([
    {
      lang: "en",
      buttons: ["Previous version", "Next version", "Previous artifact", "Next artifact", "Close"],
      version: "v2 of 2",
      badge: "Document",
      handle: "Resize panel",
      empty: "No artifact selected",
      noContent: "No content available",
    },
    {
      lang: "zh",
      buttons: ["上一版本", "下一版本", "上一个产物", "下一个产物", "关闭"],
      version: "版本 2/2",
      badge: "文档",
      handle: "调整面板宽度",
      empty: "未选择产物",
      noContent: "没有可显示的内容",
    },
  ])("speaks $lang", async ({ lang, buttons, version, badge, handle, empty, noContent }) => {
    await changeLanguage(lang);
    const { unmount } = render(<ArtifactBody />);
    expect(screen.getByText(empty)).toBeTruthy();
    unmount();

    // Two versions of one artifact and a second entry: both switchers show.
    store().openArtifact(record({ id: "c1", identifier: "page" }));
    store().openArtifact(record({ id: "c2", identifier: "page", content: "<p>y</p>" }));
    store().openArtifact(record({ id: "f", type: "file-preview", title: "notes", content: "" }));
    store().goPrev();
    render(
      <>
        <PanelResizeHandle />
        <ArtifactHeader />
      </>,
    );
    for (const name of buttons) expect(screen.getByRole("button", { name }), name).toBeTruthy();
    expect(screen.getByTestId("artifact-version").textContent).toBe(version);
    expect(screen.getByRole("separator", { name: handle })).toBeTruthy();
    cleanup();

    store().openArtifact(record({ id: "d", type: "docx", title: "Report", filePath: "/w/report.docx", content: "" }));
    render(<ArtifactHeader />);
    expect(screen.getByTestId("artifact-header").textContent).toContain(badge);
    cleanup();

    // A file preview without path or text has nothing to show.
    store().openArtifact(record({ id: "f", type: "file-preview", title: "notes", content: "" }));
    render(<ArtifactBody />);
    expect(screen.getByText(noContent)).toBeTruthy();
  });

  it.each(["react", "html", "svg", "code", "markdown", "mermaid", "docx", "xlsx", "pdf", "pptx", "csv", "file-preview", "unknown-type"])(
    "gives the %s badge a label in both languages",
    async (type) => {
      for (const lang of ["en", "zh"]) {
        await changeLanguage(lang);
        store().openArtifact(record({ id: `b-${type}`, type, filePath: type === "file-preview" ? "/w/a.txt" : undefined }));
        render(<ArtifactHeader />);
        const text = screen.getByTestId("artifact-header").textContent ?? "";
        expect(text, `${lang} ${type}`).not.toContain("badge_");
        cleanup();
      }
    },
  );
});
