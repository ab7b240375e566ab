import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { openSignIn } from "@/features/plugins/sign-in";

// Stand-ins for other windows: frames have real window objects that a message can name as its source.
function otherWindow(): Window {
  const frame = document.createElement("iframe");
  document.body.appendChild(frame);
  return frame.contentWindow!;
}

const post = (source: Window, origin: string, type = "connector-auth-complete") =>
  window.dispatchEvent(new MessageEvent("message", { data: { type, success: true }, origin, source }));

describe("connector sign-in in a plain browser", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    document.body.innerHTML = "";
  });

  it("with the pop-up blocked, no window's message ends the sign-in", () => {
    vi.spyOn(window, "open").mockReturnValue(null);
    const refresh = vi.fn();
    openSignIn("https://auth.example/authorize", refresh);
    post(otherWindow(), window.location.origin);
    post(window, window.location.origin, "mcp-auth-complete");
    vi.advanceTimersByTime(5000);
    expect(refresh).not.toHaveBeenCalled();
  });

  it.each([
    ["another window at the page's origin", false, true],
    ["the sign-in window at another origin", true, false],
  ])("ignores a message from %s, then takes the sign-in window's own", (_name, fromPopup, sameOrigin) => {
    const popup = otherWindow();
    vi.spyOn(window, "open").mockReturnValue(popup);
    const refresh = vi.fn();
    openSignIn("https://auth.example/authorize", refresh);
    post(fromPopup ? popup : otherWindow(), sameOrigin ? window.location.origin : "https://evil.example");
    expect(refresh).not.toHaveBeenCalled();
    post(popup, window.location.origin, "mcp-auth-complete");
    post(popup, window.location.origin);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it("ignores messages of other types, and refreshes once when the window is closed", () => {
    const popup = otherWindow();
    let closed = false;
    Object.defineProperty(popup, "closed", { get: () => closed });
    vi.spyOn(window, "open").mockReturnValue(popup);
    const refresh = vi.fn();
    openSignIn("https://auth.example/authorize", refresh);
    post(popup, window.location.origin, "artifact-error");
    vi.advanceTimersByTime(3000);
    expect(refresh).not.toHaveBeenCalled();
    closed = true;
    vi.advanceTimersByTime(1000);
    vi.advanceTimersByTime(5000);
    expect(refresh).toHaveBeenCalledTimes(1);
  });
});
