import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { exportMarkdownPdf } from "@/features/artifacts/api";
import { clearRemoteConnection, saveRemoteConnection } from "@/shared/api/remote";

let fetchMock: ReturnType<typeof vi.fn>;
beforeEach(() => {
  fetchMock = vi.fn(async () => new Response(new Uint8Array([37, 80, 68, 70]), { status: 200, headers: { "Content-Type": "application/pdf" } }));
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => {
  clearRemoteConnection();
  vi.unstubAllGlobals();
});

describe("Markdown export as PDF", () => {
  it("goes to the paired backend with the stored bearer token on a phone", async () => {
    saveRemoteConnection({ url: "https://phone.example", token: "tok-123" });
    const blob = await exportMarkdownPdf("# Hi", "document");
    expect(blob.size).toBe(4);
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toBe("https://phone.example/api/artifacts/export-pdf");
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer tok-123");
    expect(JSON.parse(String(init.body))).toEqual({ content: "# Hi", title: "document" });
  });

  it.each([
    ["a refused export", () => fetchMock.mockResolvedValue(new Response("{}", { status: 500 }))],
    ["a network failure", () => fetchMock.mockRejectedValue(new TypeError("Failed to fetch"))],
  ])("fails at once on %s, so the Markdown file can be saved instead", async (_, arrange) => {
    arrange();
    await expect(exportMarkdownPdf("# Hi", "document")).rejects.toBeTruthy();
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});
