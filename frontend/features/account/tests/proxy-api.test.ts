import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAuthStore, DEFAULT_AUTH } from "@/features/account/auth-store";
import { ProxyApiError, balanceToUser, proxyApi } from "@/features/account/api";

type Handler = (url: string, init: RequestInit) => Response | Promise<Response>;

function mockFetch(handler: Handler) {
  const calls: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      calls.push({ url, init });
      return handler(url, init);
    }),
  );
  return calls;
}

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), {
    status,
    statusText: status === 401 ? "Unauthorized" : "",
    headers: { "Content-Type": "application/json" },
  });

const user = {
  email: "ann@example.com",
  billing_mode: "credits",
  credit_balance: 500,
  daily_free_tokens_used: 0,
  daily_free_token_limit: 1000,
};

beforeEach(() => {
  useAuthStore.setState({ ...DEFAULT_AUTH });
  useAuthStore.getState().setAuth({ proxyUrl: "http://acct", accessToken: "old", refreshToken: "r1", user });
});
afterEach(() => vi.unstubAllGlobals());

describe("proxyApi authorised requests", () => {
  it("fails before sending without a service address", async () => {
    useAuthStore.setState({ proxyUrl: "" });
    const calls = mockFetch(() => json({}));
    await expect(proxyApi.get("/api/billing/balance")).rejects.toThrow("Proxy URL not configured");
    expect(calls).toHaveLength(0);
  });

  it("two requests meeting 401 share one refresh and retry with its token", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const calls = mockFetch(async (url, init) => {
      if (url.endsWith("/api/auth/refresh")) {
        await gate;
        return json({ access_token: "new", refresh_token: "r2" });
      }
      const auth = (init.headers as Record<string, string>).Authorization;
      return auth === "Bearer new" ? json({ ok: url }) : json({ detail: "expired" }, 401);
    });
    const a = proxyApi.get("/a");
    const b = proxyApi.get("/b");
    await vi.waitFor(() => expect(calls.filter((c) => c.url.endsWith("/api/auth/refresh"))).toHaveLength(1));
    release();
    expect(await a).toEqual({ ok: "http://acct/a" });
    expect(await b).toEqual({ ok: "http://acct/b" });
    expect(calls.filter((c) => c.url.endsWith("/api/auth/refresh"))).toHaveLength(1);
    expect(JSON.parse(String(calls.find((c) => c.url.endsWith("/refresh"))!.init.body))).toEqual({ refresh_token: "r1" });
    expect(useAuthStore.getState()).toMatchObject({ accessToken: "new", refreshToken: "r2", isConnected: true });
  });

  it("a refused refresh signs out and raises the 401", async () => {
    mockFetch((url) => (url.endsWith("/api/auth/refresh") ? json({}, 401) : json({ detail: "expired" }, 401)));
    const err = (await proxyApi.get("/x").catch((e: unknown) => e)) as ProxyApiError;
    expect(err).toBeInstanceOf(ProxyApiError);
    expect(err.message).toBe("Proxy API 401: Unauthorized");
    expect(useAuthStore.getState()).toMatchObject({ ...DEFAULT_AUTH });
  });

  it("401 without a refresh token keeps the record", async () => {
    useAuthStore.setState({ refreshToken: "" });
    const calls = mockFetch(() => json({ detail: "no" }, 401));
    await expect(proxyApi.get("/x")).rejects.toBeInstanceOf(ProxyApiError);
    expect(calls).toHaveLength(1);
    expect(useAuthStore.getState().isConnected).toBe(true);
  });

  it.each([
    ["plain text", new Response("bad gateway", { status: 502, statusText: "Bad Gateway" }), "bad gateway"],
    ["JSON detail", json({ detail: "nope" }, 400), { detail: "nope" }],
  ])("error body as %s is kept", async (_name, response, body) => {
    mockFetch(() => response);
    const err = (await proxyApi.post("/x", { a: 1 }).catch((e: unknown) => e)) as ProxyApiError;
    expect(err.body).toEqual(body);
  });

  it("204 yields nothing; headers carry JSON type and bearer", async () => {
    const calls = mockFetch(() => new Response(null, { status: 204 }));
    expect(await proxyApi.get("/x")).toBeUndefined();
    expect(calls[0].init.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer old" });
  });
});

describe("balanceToUser", () => {
  it.each([
    ["credits 0 keeps credits mode", "credits", 0, "credits"],
    ["credits 0 keeps free mode", "free", 0, "free"],
    ["positive credits switch to credits", "free", 250, "credits"],
  ])("%s", (_n, mode, credits, expected) => {
    const out = balanceToUser({ ...user, billing_mode: mode }, { credits, daily_free_tokens_used: 5, daily_free_token_limit: 9 });
    expect(out).toMatchObject({ billing_mode: expected, credit_balance: credits, daily_free_tokens_used: 5, daily_free_token_limit: 9 });
  });
});
