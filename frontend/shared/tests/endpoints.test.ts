import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import { jsonResponse, loadAs } from "@/shared/tests/helpers";
import { chatPath, resolveSessionId, API } from "@/shared/api/endpoints";
import { loadOlderMessages, modelsOfProvider, olderPageParam, refreshMessagePages } from "@/shared/api/queries";
import type { MessagePages, ModelRecord } from "@/shared/types";

describe("routes and paths", () => {
  it.each([
    [["a b"], "/c/_?sessionId=a%20b"],
    [[], "/c/new"],
    [[null], "/c/new"],
  ])("chatPath(%j) is %s", (args, expected) => {
    expect(chatPath(...(args as [string?]))).toBe(expected);
  });

  it.each([
    ["_", "X", "X"],
    ["Y", "X", "Y"],
    ["", null, null],
    ["_", null, null],
  ])("resolveSessionId(%j, %j) is %j", (p, q, expected) => {
    expect(resolveSessionId(p, q)).toBe(expected);
  });

  it("encodes every inserted value per segment, workspace paths included", () => {
    expect(API.FTS.INDEX("C:\\work\\proj", "S")).toBe("/api/fts/index/C%3A/work/proj?session_id=S");
    expect(API.FTS.INDEX("/home/u/my docs")).toBe("/api/fts/index//home/u/my%20docs");
    expect(API.SESSIONS.DETAIL("a/../b")).toBe("/api/sessions/a%2F..%2Fb");
    expect(API.PLUGINS.ENABLE("x?y")).toBe("/api/plugins/x%3Fy/enable");
    expect(API.SESSIONS.SEARCH("a&b c")).toBe("/api/sessions/search?q=a%26b%20c&limit=20&offset=0");
    expect(API.MESSAGES.LIST("s1")).toBe("/api/messages/s1?limit=50&offset=-1");
  });
});

describe("models of the active provider", () => {
  const models = [
    { id: "a", name: "A", provider_id: "openrouter" },
    { id: "b", name: "B", provider_id: "openai-subscription" },
  ] as ModelRecord[];
  it.each([
    ["chatgpt", ["b"]],
    ["velmora", ["a"]],
    ["byok", ["a"]],
    [null, []],
    ["other", []],
  ])("provider %s offers %j", (provider, ids) => {
    expect(modelsOfProvider(models, provider).map((m) => m.id)).toEqual(ids);
  });
  it("offers nothing before the models are loaded", () => {
    expect(modelsOfProvider(undefined, "chatgpt")).toEqual([]);
  });
});

describe("message pages", () => {
  let stored: number; // messages in the session
  let fetchMock: ReturnType<typeof vi.fn>;

  function backendPage(url: string) {
    const q = new URL(url, "http://x").searchParams;
    const limit = Number(q.get("limit"));
    let offset = Number(q.get("offset"));
    if (offset === -1) offset = Math.max(0, stored - limit);
    const messages = [];
    for (let i = offset; i < Math.min(stored, offset + limit); i++) {
      messages.push({ id: `m${i}`, session_id: "s", time_created: "", data: { role: "user" }, parts: [] });
    }
    return { total: stored, offset, messages };
  }

  beforeEach(async () => {
    await loadAs(null);
    fetchMock = vi.fn(async (url: string) => jsonResponse(backendPage(url)));
    vi.stubGlobal("fetch", fetchMock);
  });
  afterEach(() => vi.unstubAllGlobals());

  const ids = (d: MessagePages) => d.pages.flatMap((p) => p.messages.map((m) => Number(m.id.slice(1))));
  const range = (a: number, b: number) => Array.from({ length: b - a + 1 }, (_, i) => a + i);

  it("loads 120 messages as 70-119, 20-69, 0-19 and then nothing", async () => {
    stored = 120;
    const client = new QueryClient();
    const key = ["messages", "s"];
    client.setQueryData(key, await refreshMessagePages("s", undefined));
    expect(ids(client.getQueryData(key)!)).toEqual(range(70, 119));
    expect(await loadOlderMessages(client, "s")).toBe(true);
    expect(ids(client.getQueryData(key)!)).toEqual(range(20, 119));
    expect(await loadOlderMessages(client, "s")).toBe(true);
    const data = client.getQueryData<MessagePages>(key)!;
    expect(ids(data)).toEqual(range(0, 119));
    expect(data.pageParams[0]).toEqual({ offset: 0, limit: 20 });
    expect(olderPageParam(data.pages[0])).toBeNull();
    expect(await loadOlderMessages(client, "s")).toBe(false);
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });

  it("loads a short session in one page with no older page", async () => {
    stored = 30;
    const data = await refreshMessagePages("s", undefined);
    expect(ids(data)).toEqual(range(0, 29));
    expect(olderPageParam(data.pages[0])).toBeNull();
  });

  it("refresh keeps loaded history and shows the newest messages without duplicates", async () => {
    stored = 120;
    const client = new QueryClient();
    const key = ["messages", "s"];
    client.setQueryData(key, await refreshMessagePages("s", undefined));
    await loadOlderMessages(client, "s");
    stored = 123; // the last generation added three
    const refreshed = await refreshMessagePages("s", client.getQueryData(key));
    expect(ids(refreshed)).toEqual(range(23, 122));
    expect(refreshed.pages).toHaveLength(2);
  });
});
