import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeEventSource } from "@/shared/tests/fake-event-source";
import { ChatStreamClient, reconnectDelay, type ConnectionStatus } from "@/features/chat/chat-stream-client";

let statuses: ConnectionStatus[];

function client(extra: Partial<ConstructorParameters<typeof ChatStreamClient>[0]> = {}) {
  return new ChatStreamClient({
    url: "http://127.0.0.1:1/api/chat/stream/s",
    onStatusChange: (s) => statuses.push(s),
    ...extra,
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeEventSource.instances = [];
  vi.stubGlobal("EventSource", FakeEventSource);
  statuses = [];
  localStorage.clear();
  ChatStreamClient.random = () => 0.5; // no jitter
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  ChatStreamClient.random = Math.random;
});

describe("connection addresses", () => {
  it("adds the resume id only above 0 and the remote token when one is stored", () => {
    const c = client().on("text-delta", () => {});
    c.connect();
    expect(FakeEventSource.latest().url).toBe("http://127.0.0.1:1/api/chat/stream/s");
    FakeEventSource.latest().emit("text-delta", { text: "a" }, 7);
    localStorage.setItem("velmora_remote_connection", JSON.stringify({ url: "https://t", token: "tk" }));
    FakeEventSource.latest().fail();
    vi.advanceTimersByTime(1000);
    expect(FakeEventSource.latest().url).toBe("http://127.0.0.1:1/api/chat/stream/s?last_event_id=7&token=tk");
    c.close();
  });

  it("works the address out anew at each connection", () => {
    let port = 1;
    const c = client({ urlProvider: () => `http://127.0.0.1:${port}/s` }).on("done", () => {});
    c.connect();
    port = 2;
    c.pauseReconnect();
    c.resumeReconnect();
    expect(FakeEventSource.instances.map((e) => e.url)).toEqual(["http://127.0.0.1:1/s", "http://127.0.0.1:2/s"]);
    c.close();
  });
});

describe("events", () => {
  it("listens only to names with handlers, in order, with the last id and JSON data", () => {
    const seen: unknown[] = [];
    const onEvent = vi.fn();
    const c = client({ onEvent })
      .on("text-delta", (d, id) => seen.push(["first", d, id]))
      .on("text-delta", (d, id) => seen.push(["second", d, id]));
    c.connect();
    const es = FakeEventSource.latest();
    expect([...es.listeners.keys()]).toEqual(["text-delta"]);
    es.emit("text-delta", { text: "x" }, 3);
    es.emit("text-delta", "not json", 4);
    es.emit("retry", { attempt: 1 }, 5);
    expect(seen).toEqual([
      ["first", { text: "x" }, 3],
      ["second", { text: "x" }, 3],
      ["first", {}, 4],
      ["second", {}, 4],
    ]);
    expect(onEvent).toHaveBeenCalledTimes(2);
    expect(c.lastEventId).toBe(4);
    c.close();
  });
});

describe("reconnect schedule", () => {
  it("waits 1, 2, 4, 8 and then 15 s, and after 8 attempts reports disconnected", () => {
    expect([1, 2, 3, 4, 5, 6, 7, 8].map(reconnectDelay)).toEqual([1000, 2000, 4000, 8000, 15000, 15000, 15000, 15000]);
    const c = client().on("done", () => {});
    c.connect();
    expect(statuses).toEqual(["connecting"]);
    const waits = [1000, 2000, 4000, 8000, 15000, 15000, 15000, 15000];
    for (const wait of waits) {
      const before = FakeEventSource.instances.length;
      FakeEventSource.latest().fail();
      expect(statuses[statuses.length - 1]).toBe("reconnecting");
      vi.advanceTimersByTime(wait - 1);
      expect(FakeEventSource.instances.length).toBe(before);
      vi.advanceTimersByTime(1);
      expect(FakeEventSource.instances.length).toBe(before + 1);
    }
    FakeEventSource.latest().fail();
    expect(statuses[statuses.length - 1]).toBe("disconnected");
    vi.advanceTimersByTime(60_000);
    expect(FakeEventSource.instances.length).toBe(9);
  });

  it("keeps the jitter within 10 per cent", () => {
    ChatStreamClient.random = () => 0.999;
    const c = client().on("done", () => {});
    c.connect();
    FakeEventSource.latest().fail();
    vi.advanceTimersByTime(1099);
    expect(FakeEventSource.instances).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeEventSource.instances).toHaveLength(2);
    c.close();
  });

  it("a successful open starts the count again", () => {
    const c = client().on("done", () => {});
    c.connect();
    FakeEventSource.latest().fail();
    vi.advanceTimersByTime(1000);
    FakeEventSource.latest().fail();
    vi.advanceTimersByTime(2000);
    FakeEventSource.latest().open();
    expect(statuses[statuses.length - 1]).toBe("connected");
    expect(c.retryCount).toBe(0);
    FakeEventSource.latest().fail();
    vi.advanceTimersByTime(1000);
    expect(FakeEventSource.instances).toHaveLength(4);
    c.close();
  });

  it("tolerates two transport reconnects in a row and takes over at the third", () => {
    const c = client().on("done", () => {});
    c.connect();
    const es = FakeEventSource.latest();
    es.nativeRetry();
    es.nativeRetry();
    expect(es.closed).toBe(false);
    es.nativeRetry();
    expect(es.closed).toBe(true);
    vi.advanceTimersByTime(1000);
    expect(FakeEventSource.instances).toHaveLength(2);
    c.close();
  });

  it("an event resets the count of transport reconnects", () => {
    const c = client().on("text-delta", () => {});
    c.connect();
    const es = FakeEventSource.latest();
    es.nativeRetry();
    es.nativeRetry();
    es.emit("text-delta", { text: "a" }, 1);
    es.nativeRetry();
    es.nativeRetry();
    expect(es.closed).toBe(false);
    c.close();
  });
});

describe("silence and pauses", () => {
  it("drops a silent connection after 300 s and reconnects", () => {
    const c = client().on("heartbeat", () => {});
    c.connect();
    FakeEventSource.latest().open();
    vi.advanceTimersByTime(299_000);
    FakeEventSource.latest().emit("heartbeat", {});
    vi.advanceTimersByTime(299_000);
    expect(FakeEventSource.instances).toHaveLength(1);
    vi.advanceTimersByTime(16_000);
    expect(FakeEventSource.instances[0].closed).toBe(true);
    expect(statuses).toContain("reconnecting");
    c.close();
  });

  it("a paused client ignores transport errors and the silence limit until resumed", () => {
    const c = client().on("done", () => {});
    c.connect();
    const es = FakeEventSource.latest();
    es.open();
    c.pauseReconnect();
    expect(es.closed).toBe(true);
    es.fail();
    vi.advanceTimersByTime(400_000);
    expect(FakeEventSource.instances).toHaveLength(1);
    c.resumeReconnect();
    expect(FakeEventSource.instances).toHaveLength(2);
    c.close();
  });

  it("checkHealth reconnects a given-up connection and close ends everything", () => {
    const c = client().on("done", () => {});
    c.connect();
    FakeEventSource.latest().readyState = 2;
    c.checkHealth();
    expect(FakeEventSource.instances).toHaveLength(2);
    c.close();
    c.checkHealth();
    FakeEventSource.latest().fail();
    vi.advanceTimersByTime(400_000);
    expect(FakeEventSource.instances).toHaveLength(2);
  });
});
