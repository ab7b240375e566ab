import { afterEach, describe, expect, it, vi } from "vitest";
import { desktopAPI, setDesktopBridge, type DesktopBridge, type ShellEvent } from "@/shared/desktop";

afterEach(() => setDesktopBridge(null));

function slowBridge() {
  const handlers: ((e: ShellEvent) => void)[] = [];
  let answer!: () => void;
  const unlisten = vi.fn(() => handlers.splice(0));
  const bridge: DesktopBridge = {
    invoke: vi.fn(async () => "ok"),
    listen: vi.fn((_: string, h: (e: ShellEvent) => void) => {
      handlers.push(h);
      return new Promise<() => void>((r) => (answer = () => r(unlisten)));
    }),
  };
  return { bridge, handlers, unlisten, answer: () => answer() };
}

describe("desktop bridge", () => {
  it("calls the shell's commands by name with their arguments", async () => {
    const { bridge } = slowBridge();
    setDesktopBridge(bridge);
    await desktopAPI.getBackendUrl();
    await desktopAPI.openExternal("https://x");
    await desktopAPI.downloadAndSave("http://127.0.0.1:1/a.pdf", "a.pdf");
    await desktopAPI.maximize();
    await desktopAPI.openDialog({ directory: true, title: "Pick" });
    expect(vi.mocked(bridge.invoke).mock.calls).toEqual([
      ["get_backend_url", undefined],
      ["open_external", { url: "https://x" }],
      ["download_and_save", { url: "http://127.0.0.1:1/a.pdf", defaultName: "a.pdf" }],
      ["window_maximize", undefined],
      ["plugin:dialog|open", { options: { directory: true, title: "Pick" } }],
    ]);
  });

  it("passes the payload to the handler", async () => {
    const s = slowBridge();
    setDesktopBridge(s.bridge);
    const seen: boolean[] = [];
    desktopAPI.onMaximizeChange((m) => seen.push(m));
    s.handlers[0]({ event: "maximize-change", id: 1, payload: true });
    expect(seen).toEqual([true]);
    expect(vi.mocked(s.bridge.listen).mock.calls[0][0]).toBe("maximize-change");
  });

  it("an unsubscribe before the shell answers removes the listener once it answers", async () => {
    const s = slowBridge();
    setDesktopBridge(s.bridge);
    const off = desktopAPI.onNavigate(() => {});
    off();
    expect(s.unlisten).not.toHaveBeenCalled();
    s.answer();
    await Promise.resolve();
    await Promise.resolve();
    expect(s.unlisten).toHaveBeenCalledTimes(1);
  });

  it("rejects a shell failure with its text, and every call outside the shell", async () => {
    setDesktopBridge({ invoke: async () => Promise.reject("current webview is not a WebviewWindow"), listen: vi.fn() });
    await expect(desktopAPI.minimize()).rejects.toBe("current webview is not a WebviewWindow");
    setDesktopBridge(null);
    await expect(desktopAPI.getPlatform()).rejects.toThrow();
  });
});
