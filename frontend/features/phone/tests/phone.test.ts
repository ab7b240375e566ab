import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { saveRemoteConnection, clearRemoteConnection } from "@/shared/api/remote";
import { fileCountSuffix, formatTaskAge, type Translate } from "@/features/phone/task-age";
import { createI18n } from "@/shared/i18n";
import { resources } from "@/shared/i18n/tables";
import { testConnection, type TestOutcome } from "@/features/phone/pairing";
import en from "@/shared/i18n/locales/en";
import zh from "@/shared/i18n/locales/zh";
import { RemoteConnectionMonitor, type ConnectionStatus } from "@/features/phone/connection-monitor";

describe("formatTaskAge", () => {
  const now = new Date(2026, 0, 20, 12, 0, 0);
  const local = (ms: number) => {
    const d = new Date(now.getTime() - ms);
    const pad = (n: number) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  };
  const i18n = createI18n(resources);
  const inEnglish = i18n.getFixedT("en", "common") as Translate;
  const inChinese = i18n.getFixedT("zh", "common") as Translate;
  it.each([
    [30_000, "just now", "刚刚"],
    [90_000, "1m ago", "1 分钟前"],
    [59 * 60_000, "59m ago", "59 分钟前"],
    [3 * 3600_000, "3h ago", "3 小时前"],
    [25 * 3600_000, "yesterday", "昨天"],
    [3 * 86400_000, "3d ago", "3 天前"],
  ])("%i ms ago reads %s", (ms, english, chinese) => {
    expect(formatTaskAge(local(ms), inEnglish, now)).toBe(english);
    expect(formatTaskAge(local(ms), inChinese, now)).toBe(chinese);
  });
  it("shows a date from a week on", () => {
    const stamp = local(8 * 86400_000);
    expect(formatTaskAge(stamp, inEnglish, now)).toBe(new Date(stamp).toLocaleDateString());
  });
  it.each([
    [null, "", ""],
    [0, "", ""],
    [1, " · 1 file", " · 1 个文件"],
    [2, " · 2 files", " · 2 个文件"],
  ])("file count %s", (count, english, chinese) => {
    expect(fileCountSuffix(count, inEnglish)).toBe(english);
    expect(fileCountSuffix(count, inChinese)).toBe(chinese);
  });
});

describe("testConnection", () => {
  afterEach(() => vi.unstubAllGlobals());
  // What the user reads for a failed test, in both languages.
  const shown = (outcome: TestOutcome) => (outcome.ok ? null : [en.common.phone[outcome.reason], zh.common.phone[outcome.reason]]);
  it.each([
    [200, null],
    [401, ["Invalid token", "令牌无效"]],
    [403, ["Invalid token", "令牌无效"]],
    [429, ["Connection failed", "连接失败"]],
    [502, ["Connection failed", "连接失败"]],
  ])("a %i answer", async (status, texts) => {
    const fetchMock = vi.fn(async () => new Response("{}", { status }));
    vi.stubGlobal("fetch", fetchMock);
    const outcome = await testConnection("https://x.trycloudflare.com", "velmora_rt_t");
    expect(outcome.ok).toBe(texts === null);
    expect(shown(outcome)).toEqual(texts);
    // The test goes to a guarded route with the token, so a wrong token shows here.
    expect(fetchMock).toHaveBeenCalledWith(
      "https://x.trycloudflare.com/api/remote/provider-info",
      expect.objectContaining({ headers: { Authorization: "Bearer velmora_rt_t" } }),
    );
  });
  it("no answer", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    expect(shown(await testConnection("https://nowhere", "t"))).toEqual(["Cannot reach server. Check the URL.", "无法访问服务器，请检查地址。"]);
  });
});

describe("RemoteConnectionMonitor", () => {
  let answers: (number | null)[];
  let checks: number[];
  let visible: boolean;
  let visibilityListener: (() => void) | null;
  let notes: string[];
  let statuses: ConnectionStatus[];

  const make = () =>
    new RemoteConnectionMonitor((s) => statuses.push(s), {
      probe: async () => {
        checks.push(Date.now());
        return answers.length > 1 ? answers.shift()! : answers[0];
      },
      isVisible: () => visible,
      onVisibilityChange: (l) => {
        visibilityListener = l;
        return () => (visibilityListener = null);
      },
      notify: {
        error: (m) => notes.push("error:" + m),
        warning: (m) => notes.push("warning:" + m),
        success: (m) => notes.push("success:" + m),
      },
    });

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
    saveRemoteConnection({ url: "https://x.trycloudflare.com", token: "t" });
    answers = [200];
    checks = [];
    visible = true;
    visibilityListener = null;
    notes = [];
    statuses = [];
  });
  afterEach(() => {
    vi.useRealTimers();
    clearRemoteConnection();
  });

  it("backs off 15, 30, 60, 60 s while unreachable and says so once, then reconnects", async () => {
    answers = [200, null, null, null, null, 200, 200];
    const m = make();
    m.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(statuses).toEqual(["connected"]);
    expect(notes).toEqual([]); // the first result never notifies
    await vi.advanceTimersByTimeAsync(15_000 + 30_000 + 60_000 + 60_000 + 60_000);
    expect(checks).toEqual([0, 15_000, 45_000, 105_000, 165_000, 225_000]);
    expect(notes).toEqual(["error:Connection lost to desktop", "success:Reconnected to desktop"]);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(checks.at(-1)).toBe(240_000);
    m.stop();
  });

  it("a refused token turns the dot amber with a warning", async () => {
    answers = [200, 401];
    const m = make();
    m.start();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(statuses).toEqual(["connected", "limited"]);
    expect(notes).toEqual(["warning:Authentication failed — token may have been rotated"]);
    m.stop();
  });

  it("checks nothing while hidden and at once when shown again", async () => {
    const m = make();
    m.start();
    await vi.advanceTimersByTimeAsync(0);
    visible = false;
    visibilityListener?.();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(checks).toEqual([0]);
    visible = true;
    visibilityListener?.();
    await vi.advanceTimersByTimeAsync(0);
    expect(checks).toEqual([0, 120_000]);
    m.stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(checks).toEqual([0, 120_000]);
  });

  it("an unpaired phone stays unknown and checks nothing", async () => {
    clearRemoteConnection();
    const m = make();
    m.start();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(checks).toEqual([]);
    expect(statuses).toEqual([]);
  });
});
