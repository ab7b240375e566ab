import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, jsonResponse, loadAs, settle } from "@/shared/tests/helpers";

let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  localStorage.clear();
  fetchMock = vi.fn(async () => jsonResponse({ ok: true }));
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.__VELMORA_INTERNALS__;
});

const sent = (i = 0) => {
  const [url, init] = fetchMock.mock.calls[i] as [string, RequestInit];
  return { url, init, headers: init.headers as Record<string, string> };
};

describe("request addresses", () => {
  it("sends browser requests to the page's own origin and streams to the default address", async () => {
    const m = await loadAs(null);
    await m.api.get("/api/models");
    expect(sent().url).toBe("/api/models");
    expect(sent().headers["Content-Type"]).toBe("application/json");
    expect(sent().headers.Authorization).toBeUndefined();
    await m.getApiBaseUrl();
    expect(m.API.CHAT.STREAM("s1")).toBe("http://localhost:8000/api/chat/stream/s1");
    expect(m.buildApiUrl("/x")).toBe("/x");
  });

  it("uses the remote connection with a bearer token, also for absolute paths, and never asks the shell", async () => {
    const shell = fakeShell({ get_backend_url: () => "http://127.0.0.1:9999" });
    localStorage.setItem("velmora_remote_connection", JSON.stringify({ url: "https://t.example", token: "tok" }));
    const m = await loadAs(shell.bridge);
    await m.api.get("/api/models");
    await m.api.get("http://other:1/health");
    expect(sent(0).url).toBe("https://t.example/api/models");
    expect(sent(0).headers.Authorization).toBe("Bearer tok");
    expect(sent(1).url).toBe("http://other:1/health");
    expect(sent(1).headers.Authorization).toBe("Bearer tok");
    expect(m.API.CHAT.STREAM("s")).toBe("https://t.example/api/chat/stream/s");
    expect(shell.calls.filter((c) => c.cmd === "get_backend_url")).toHaveLength(0);
  });

  it.each([
    ["missing url", { token: "t" }],
    ["empty token", { url: "https://x", token: "" }],
    ["not JSON", "{nope"],
  ])("treats a remote record with %s as absent", async (_name, record) => {
    localStorage.setItem("velmora_remote_connection", typeof record === "string" ? record : JSON.stringify(record));
    const m = await loadAs(null);
    expect(m.getRemoteConnection()).toBeNull();
    expect(m.isRemoteMode()).toBe(false);
  });

  it("asks the shell once for concurrent first callers and follows a backend restart", async () => {
    let answer!: (url: string) => void;
    const shell = fakeShell({ get_backend_url: () => new Promise<string>((r) => (answer = r)) });
    const m = await loadAs(shell.bridge);
    expect(() => m.buildApiUrl("/x")).toThrow("Desktop backend URL is not ready yet");
    expect(() => m.API.CHAT.STREAM("s")).toThrow("Desktop backend URL is not ready yet");
    const a = m.getApiBaseUrl();
    const b = m.getApiBaseUrl();
    answer("http://127.0.0.1:4100");
    expect(await a).toBe("http://127.0.0.1:4100");
    expect(await b).toBe("http://127.0.0.1:4100");
    expect(shell.calls.filter((c) => c.cmd === "get_backend_url")).toHaveLength(1);
    await m.api.get("/api/models");
    expect(sent().url).toBe("http://127.0.0.1:4100/api/models");

    await settle();
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    shell.emit("backend-restart", "http://127.0.0.1:4200");
    expect(log).toHaveBeenCalledWith("Backend restarted, new URL:", "http://127.0.0.1:4200");
    expect(m.buildApiUrl("/x")).toBe("http://127.0.0.1:4200/x");
    expect(m.API.CHAT.STREAM("s")).toBe("http://127.0.0.1:4200/api/chat/stream/s");
  });

  it("sends the interface language, or en when none is set", async () => {
    const m = await loadAs(null);
    await m.api.get("/a");
    expect(sent(0).headers["Accept-Language"]).toBe("en"); // nothing set up yet
    localStorage.setItem("velmora-language", "zh-CN");
    (await import("@/shared/i18n")).setupI18n();
    await m.api.get("/a");
    expect(sent(1).headers["Accept-Language"]).toBe("zh");
  });
});

describe("answers and failures", () => {
  it("parses JSON, gives nothing for 204 and fails an empty 200", async () => {
    const m = await loadAs(null);
    fetchMock.mockResolvedValueOnce(jsonResponse({ a: 1 }));
    expect(await m.api.get("/a")).toEqual({ a: 1 });
    fetchMock.mockResolvedValueOnce(new Response(null, { status: 204 }));
    expect(await m.api.delete("/a")).toBeUndefined();
    fetchMock.mockResolvedValueOnce(new Response("", { status: 200 }));
    await expect(m.api.get("/a")).rejects.toThrow();
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });

  it.each([
    [422, "Unprocessable Entity", { detail: [{ msg: "bad" }] }, { detail: [{ msg: "bad" }] }],
    [500, "Internal Server Error", "boom text", "boom text"],
  ])("turns status %i into an ApiError with its body, without retry", async (status, statusText, body, expected) => {
    const m = await loadAs(null);
    fetchMock.mockResolvedValue(jsonResponse(body, status, statusText));
    const err = (await m.api.get("/a").catch((e: unknown) => e)) as InstanceType<typeof m.ApiError>;
    expect(err).toBeInstanceOf(m.ApiError);
    expect(err.name).toBe("ApiError");
    expect(err.message).toBe(`API ${status}: ${statusText}`);
    expect(err.status).toBe(status);
    expect(err.body).toEqual(expected);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it("sends a body only when there is one for post, always for patch", async () => {
    const m = await loadAs(null);
    for (const body of [undefined, null, false, ""]) await m.api.post("/p", body);
    await m.api.post("/p", { x: 1 });
    await m.api.patch("/p", null);
    const bodies = fetchMock.mock.calls.map((c) => (c[1] as RequestInit).body);
    expect(bodies).toEqual([undefined, undefined, undefined, undefined, '{"x":1}', "null"]);
    expect((fetchMock.mock.calls[5][1] as RequestInit).method).toBe("PATCH");
  });

  it("retries network failures after 1, 2 and 4 s and then passes the failure on", async () => {
    vi.useFakeTimers();
    const m = await loadAs(null);
    const failure = new TypeError("Failed to fetch");
    fetchMock.mockRejectedValue(failure);
    const result = m.api.get("/a").catch((e) => e);
    await vi.advanceTimersByTimeAsync(0);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(fetchMock).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(4000);
    expect(fetchMock).toHaveBeenCalledTimes(4);
    expect(await result).toBe(failure);
  });

  it("asks the shell again between retries and uses a recovered answer", async () => {
    vi.useFakeTimers();
    const shell = fakeShell({ get_backend_url: () => "http://127.0.0.1:5000" });
    const m = await loadAs(shell.bridge);
    fetchMock.mockRejectedValueOnce(new TypeError("refused")).mockResolvedValueOnce(jsonResponse([1]));
    const result = m.api.get("/api/models");
    await vi.advanceTimersByTimeAsync(1000);
    expect(await result).toEqual([1]);
    expect(sent(1).url).toBe("http://127.0.0.1:5000/api/models");
  });

  it.each(["/api/chat/prompt", "/api/chat/edit", "/api/automations/a1/run"])(
    "does not resend %s after a network failure",
    async (path) => {
      const m = await loadAs(null);
      fetchMock.mockRejectedValue(new TypeError("reset"));
      await expect(m.api.post(path, { text: "x" })).rejects.toThrow("reset");
      expect(fetchMock).toHaveBeenCalledTimes(1);
    },
  );
});

describe("uploads, downloads, dialogs and stream addresses", () => {
  const remote = () =>
    localStorage.setItem("velmora_remote_connection", JSON.stringify({ url: "https://t.example", token: "t k" }));

  it("uploads multipart with the bearer token and no JSON content type", async () => {
    remote();
    const m = await loadAs(null);
    fetchMock.mockResolvedValueOnce(jsonResponse({ id: "f1" }));
    const record = await m.api.upload("/api/files/upload", new Blob(["abc"]), "a.txt");
    expect(record).toEqual({ id: "f1" });
    const { url, init, headers } = sent();
    expect(url).toBe("https://t.example/api/files/upload");
    expect(init.method).toBe("POST");
    expect(headers.Authorization).toBe("Bearer t k");
    expect(headers["Content-Type"]).toBeUndefined();
    const form = init.body as FormData;
    expect((form.get("file") as File).name).toBe("a.txt");
  });

  it.each([
    ["GET without a body", undefined, "GET", undefined],
    ["POST with a JSON body", { content: "# t", title: "T" }, "POST", '{"content":"# t","title":"T"}'],
  ])("downloads a binary answer: %s", async (_name, body, method, sentBody) => {
    const m = await loadAs(null);
    fetchMock.mockResolvedValueOnce(
      new Response(new Uint8Array([37, 80, 68, 70]), { headers: { "Content-Disposition": 'attachment; filename="x.pdf"' } }),
    );
    const { blob, disposition } = await m.api.download("/api/x", body);
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([37, 80, 68, 70]));
    expect(disposition).toBe('attachment; filename="x.pdf"');
    expect(sent().init.method).toBe(method);
    expect(sent().init.body).toBe(sentBody);
  });

  it.each([
    ["upload", (m: Awaited<ReturnType<typeof loadAs>>) => m.api.upload("/u", new Blob(["x"]))],
    ["download", (m: Awaited<ReturnType<typeof loadAs>>) => m.api.download("/d")],
    ["dialog", (m: Awaited<ReturnType<typeof loadAs>>) => m.api.dialog("/b", {})],
  ])("fails a refused %s with ApiError and the backend's detail", async (_name, call) => {
    const m = await loadAs(null);
    fetchMock.mockResolvedValueOnce(jsonResponse({ detail: "too large" }, 413, "Payload Too Large"));
    const err = await call(m).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(m.ApiError);
    expect(m.errorDetail(err)).toBe("too large");
  });

  it("never resends a dialog request, which would open a second dialog", async () => {
    const m = await loadAs(null);
    fetchMock.mockRejectedValue(new TypeError("reset"));
    await expect(m.api.dialog("/api/files/browse", { multiple: true })).rejects.toThrow("reset");
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["browser", null, "http://localhost:8000/api/chat/stream/s?last_event_id=4"],
    ["remote", "remote", "https://t.example/api/chat/stream/s?last_event_id=4&token=t%20k"],
  ])("adds the resume id and, remotely, the token to a %s stream address", async (_name, mode, expected) => {
    if (mode) remote();
    const m = await loadAs(null);
    expect(m.withStreamQuery(m.API.CHAT.STREAM("s"), { last_event_id: 4 })).toBe(expected);
  });
});

describe("pairing payload", () => {
  it.each([
    ["https://abc.trycloud.example/m?token=vlm_x1", { url: "https://abc.trycloud.example", token: "vlm_x1" }],
    ["http://127.0.0.1:8000/m/task/_?sessionId=1&token=t", { url: "http://127.0.0.1:8000", token: "t" }],
    ['{"url":"https://h","token":"t"}', { url: "https://h", token: "t" }],
    ['{"url":"https://h","token":5}', null],
    ["https://h/m", null],
    ["garbage", null],
  ])("reads %s", async (text, expected) => {
    const m = await loadAs(null);
    expect(m.parsePairingPayload(text)).toEqual(expected);
  });
});
