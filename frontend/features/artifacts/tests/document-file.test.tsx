import { describe, expect, it, vi, beforeEach } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";

// The backend's answers arrive in an order the test chooses.
const pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
vi.mock("@/shared/api/client", () => ({
  api: {
    post: (_route: string, body: { path: string }) =>
      new Promise((resolve, reject) => pending.set(body.path, { resolve, reject })),
  },
}));

const { FORMATS, decodeBase64, isNoPath, useDocumentFile } = await import("@/features/artifacts/components/viewers/document-file");
const { ApiError } = await vi.importActual<typeof import("@/shared/api/client")>("@/shared/api/client");

const b64 = (s: string) => btoa(s);
const loadLibrary = () => Promise.resolve({ name: "library" });

beforeEach(() => pending.clear());

describe("document viewer start", () => {
  it("shows only the newest path when an older answer arrives late", async () => {
    const { result, rerender } = renderHook(({ path }) => useDocumentFile(path, FORMATS.pdf, loadLibrary), { initialProps: { path: "/a.pdf" } });
    await waitFor(() => expect(pending.has("/a.pdf")).toBe(true));
    rerender({ path: "/b.pdf" });
    await waitFor(() => expect(pending.has("/b.pdf")).toBe(true));
    await act(async () => pending.get("/b.pdf")!.resolve({ content_base64: b64("second"), name: "b.pdf" }));
    await waitFor(() => expect(result.current.loading).toBe(false));
    await act(async () => pending.get("/a.pdf")!.resolve({ content_base64: b64("first"), name: "a.pdf" }));
    expect(result.current.name).toBe("b.pdf");
    expect(new TextDecoder().decode(result.current.bytes!)).toBe("second");
    expect(result.current.download?.type).toBe("application/pdf");
    expect(result.current.library).toEqual({ name: "library" });
  });

  it.each([
    ["a refused request gives the client's message", () => new ApiError(404, "Not Found", { detail: "File not found" }), "API 404: Not Found"],
    ["a failure without message leaves the default text", () => new Error(""), ""],
  ])("%s", async (_, error, message) => {
    const { result } = renderHook(() => useDocumentFile("/c.docx", FORMATS.docx, loadLibrary));
    await waitFor(() => expect(pending.has("/c.docx")).toBe(true));
    await act(async () => pending.get("/c.docx")!.reject(error()));
    expect(result.current.error).toEqual({ message });
    expect(result.current.loading).toBe(false);
    expect(result.current.download).toBeNull();
  });

  it("reports a missing path without asking the backend, and undecodable bytes as an error", async () => {
    const none = renderHook(() => useDocumentFile(undefined, FORMATS.xlsx, loadLibrary));
    expect(isNoPath(none.result.current.error!)).toBe(true);
    expect(pending.size).toBe(0);

    const bad = renderHook(() => useDocumentFile("/d.pptx", FORMATS.pptx, loadLibrary));
    await waitFor(() => expect(pending.has("/d.pptx")).toBe(true));
    await act(async () => pending.get("/d.pptx")!.resolve({ content_base64: "%%%not base64", name: "d.pptx" }));
    expect(bad.result.current.error?.message).toBeTruthy();
    expect(decodeBase64(b64("\u00ff\u0000x"))).toEqual(new Uint8Array([255, 0, 120]));
  });
});
