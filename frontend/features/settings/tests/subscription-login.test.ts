import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import { DEFAULT_SETTINGS, useSettingsStore } from "@/shared/stores/settings-store";
import {
  POLL_INTERVAL_MS,
  POLL_LIMIT_MS,
  startSubscriptionLogin,
  useSubscriptionLoginStore,
} from "@/features/settings/subscription-login";

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

/** Backend answers: the login start and the status the poll reads, changed by the test. */
function backend(start: () => Response) {
  const state = { status: { is_connected: false, email: "", needs_reauth: false }, reads: 0 };
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      if (String(url).endsWith("/login")) return start();
      state.reads++;
      return json(state.status);
    }),
  );
  vi.stubGlobal("open", vi.fn());
  return state;
}

const tick = async (ms: number) => {
  await vi.advanceTimersByTimeAsync(ms);
};

beforeEach(() => {
  vi.useFakeTimers();
  useSettingsStore.setState({ ...DEFAULT_SETTINGS, activeProvider: "byok" });
  useSubscriptionLoginStore.setState({ starting: false, waiting: false, startFailed: false });
});
afterEach(async () => {
  await tick(POLL_LIMIT_MS);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("subscription sign-in", () => {
  it("keeps waiting after a failed start and ends when the status shows the account connected", async () => {
    const state = backend(() => json({ detail: "listener busy" }, 500));
    startSubscriptionLogin(new QueryClient());
    await tick(0);
    expect(useSubscriptionLoginStore.getState()).toMatchObject({ waiting: true, startFailed: true, starting: false });
    await tick(POLL_INTERVAL_MS * 2);
    expect(useSubscriptionLoginStore.getState().waiting).toBe(true);
    state.status = { is_connected: true, email: "a@b.c", needs_reauth: false };
    await tick(POLL_INTERVAL_MS);
    expect(useSubscriptionLoginStore.getState().waiting).toBe(false);
    expect(useSettingsStore.getState().activeProvider).toBe("chatgpt");
  });

  it("goes on polling during a new sign-in while the account still needs one", async () => {
    const state = backend(() => json({ auth_url: "https://auth.example/authorize?x=1" }));
    state.status = { is_connected: true, email: "a@b.c", needs_reauth: true };
    startSubscriptionLogin(new QueryClient());
    await tick(POLL_INTERVAL_MS * 3);
    expect(window.open).toHaveBeenCalledWith("https://auth.example/authorize?x=1", "_blank", "noopener,noreferrer");
    expect(useSubscriptionLoginStore.getState().waiting).toBe(true);
    expect(useSettingsStore.getState().activeProvider).toBe("byok");
    state.status = { is_connected: true, email: "a@b.c", needs_reauth: false };
    await tick(POLL_INTERVAL_MS);
    expect(useSubscriptionLoginStore.getState().waiting).toBe(false);
    expect(useSettingsStore.getState().activeProvider).toBe("chatgpt");
  });

  it("stops after five minutes without a sign-in", async () => {
    const state = backend(() => json({ auth_url: "https://auth.example/a" }));
    startSubscriptionLogin(new QueryClient());
    await tick(POLL_LIMIT_MS);
    expect(useSubscriptionLoginStore.getState().waiting).toBe(false);
    const reads = state.reads;
    await tick(POLL_INTERVAL_MS * 3);
    expect(state.reads).toBe(reads);
    expect(useSettingsStore.getState().activeProvider).toBe("byok");
  });
});
