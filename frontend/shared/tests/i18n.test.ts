import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import en from "@/shared/i18n/locales/en";
import zh from "@/shared/i18n/locales/zh";

function keys(obj: Record<string, unknown>, prefix = ""): string[] {
  return Object.entries(obj).flatMap(([k, v]) =>
    v && typeof v === "object" ? keys(v as Record<string, unknown>, `${prefix}${k}.`) : [`${prefix}${k}`],
  );
}

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

describe("translation tables", () => {
  it("have the same keys in both languages, and none of the base table's keys is lost", () => {
    // The base table's size per namespace; views add keys of their own on top.
    const base = { common: 49, chat: 141, settings: 99, billing: 30, usage: 35, plugins: 34, automations: 62 };
    expect(Object.keys(en).sort()).toEqual(Object.keys(base).sort());
    for (const ns of Object.keys(en) as (keyof typeof en)[]) {
      const enKeys = keys(en[ns]).sort();
      expect(keys(zh[ns]).sort(), ns).toEqual(enKeys);
      expect(enKeys.length, ns).toBeGreaterThanOrEqual(base[ns]);
    }
  });

  it("keep placeholder names and leave no text empty except the per-credit note", () => {
    for (const ns of Object.keys(en) as (keyof typeof en)[]) {
      const flatEn = Object.fromEntries(keys(en[ns]).map((k) => [k, k.split(".").reduce((o: any, p) => o[p], en[ns])]));
      const flatZh = Object.fromEntries(keys(zh[ns]).map((k) => [k, k.split(".").reduce((o: any, p) => o[p], zh[ns])]));
      for (const k of Object.keys(flatEn)) {
        expect(placeholders(flatZh[k]), `${ns}.${k}`).toEqual(placeholders(flatEn[k]));
        if (!(ns === "billing" && k === "perCredit")) {
          expect(flatEn[k], `${ns}.${k}`).not.toBe("");
          expect(flatZh[k], `${ns}.${k}`).not.toBe("");
        }
      }
    }
  });
});

describe("texts the chat views show", () => {
  // Labels that the views' own descriptions quote; the table is where they come from.
  it.each([
    ["chat", "agentAsking", "Agent is asking"],
    ["chat", "questionSubmitAll", "Submit answers"],
    ["chat", "toolAskQuestionShort", "Asking question"],
    ["chat", "contextUsage", "Context Usage"],
    ["chat", "capDocumentDrafting", "Document Drafting"],
    ["chat", "capEmailCompose", "Email Compose"],
    ["chat", "starterSummarizeFolder", "Summarize folder"],
    ["chat", "workspaceBrowse", "Browse"],
    ["chat", "workspaceClear", "Clear"],
    ["chat", "workspaceSet", "Set workspace"],
    ["common", "deleteConversationDesc", 'This will delete "{{title}}". This action cannot be undone.'],
  ] as const)("%s.%s", (ns, key, text) => {
    expect((en[ns] as unknown as Record<string, string>)[key]).toBe(text);
  });
});

async function freshI18n(stored: string | null, languages: string[]) {
  vi.resetModules();
  localStorage.clear();
  if (stored) localStorage.setItem("velmora-language", stored);
  vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
  vi.spyOn(navigator, "language", "get").mockReturnValue(languages[0] ?? "");
  const mod = await import("@/shared/i18n");
  const i18n = mod.createI18n();
  await mod.loadLanguage(i18n, i18n.language);
  return i18n;
}

describe("language choice and look-up", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.restoreAllMocks());

  it("takes the browser's zh-CN as Chinese, stores zh and shows Chinese", async () => {
    const i18n = await freshI18n(null, ["zh-CN", "en"]);
    expect(i18n.language).toBe("zh");
    expect(localStorage.getItem("velmora-language")).toBe("zh");
    expect(i18n.t("newChat")).toBe("新对话");
    expect(i18n.t("greeting", { ns: "chat" })).toBe("今天想完成什么？");
  });

  it("prefers the stored code over the browser", async () => {
    const i18n = await freshI18n("en", ["zh-CN"]);
    expect(i18n.language).toBe("en");
    expect(i18n.t("newChat")).toBe("New chat");
  });

  // A language the interface does not offer reads as English, and what is stored (a value of an
  // earlier version included) is always one of the two, so every formatter accepts it.
  it.each([
    [null, ["C"], "en"],
    [null, ["POSIX"], "en"],
    [null, ["C.UTF-8"], "en"],
    [null, ["fr-FR", "zh-CN"], "en"],
    [null, ["zh-TW"], "zh"],
    [null, ["zh_CN"], "zh"],
    [null, [], "en"],
    ["C", ["zh-CN"], "en"],
    ["zh-CN", ["en-US"], "zh"],
    ["en-GB", ["zh-CN"], "en"],
    ["x-invalid-@@", [], "en"],
    ['"><script>x</script>', ["zh-TW"], "zh"],
  ])("stored %s with the browser's %j gives %s", async (stored, languages, expected) => {
    const i18n = await freshI18n(stored, languages);
    expect(i18n.language).toBe(expected);
    expect(localStorage.getItem("velmora-language")).toBe(expected);
    expect(() => new Intl.NumberFormat(i18n.language).format(1234.5)).not.toThrow();
    expect(() => new Date(0).toLocaleString(i18n.language, { month: "short" })).not.toThrow();
  });

  it.each([
    ["en", 1, "1 duplicate file skipped"],
    ["en", 3, "3 duplicate files skipped"],
    ["zh", 1, "已跳过 1 个重复文件"],
    ["zh", 3, "已跳过 3 个重复文件"],
  ])("plural of duplicateFilesSkipped in %s for %i", async (lng, count, text) => {
    const i18n = await freshI18n(lng, []);
    expect(i18n.t("duplicateFilesSkipped", { ns: "chat", count })).toBe(text);
  });

  it("uses the other form for zero and the bare key when there are no forms", async () => {
    const i18n = await freshI18n("en", []);
    expect(i18n.t("toolCallCount", { ns: "chat", count: 0 })).toBe("0 tool calls");
    expect(i18n.t("toolCallCount", { ns: "chat", count: 1 })).toBe("1 tool call");
    expect(i18n.t("minutesAgo", { count: 5 })).toBe("5m ago");
    expect(i18n.t("days.weekdays", { ns: "automations" })).toBe("Weekdays");
  });

  it("inserts values as typed, keeps unpassed placeholders, and shows unknown keys", async () => {
    const i18n = await freshI18n("en", []);
    expect(i18n.t("deleteConversationDesc", { title: "<b>x</b>" })).toBe(
      'This will delete "<b>x</b>". This action cannot be undone.',
    );
    expect(i18n.t("deleteConversationDesc")).toBe('This will delete "{{title}}". This action cannot be undone.');
    expect(i18n.t("deleteConversationDesc", { title: undefined })).toBe('This will delete "". This action cannot be undone.');
    expect(i18n.t("noSuchKey")).toBe("noSuchKey");
  });

  it("holds only its own language's table until it switches", async () => {
    const i18n = await freshI18n("en", []);
    expect(i18n.hasResourceBundle("en", "chat")).toBe(true);
    expect(i18n.hasResourceBundle("zh", "common")).toBe(false);
    expect(i18n.getFixedT("zh")("cancel")).toBe("Cancel");
  });

  it("switches language with its table already there, stores it and tells listeners", async () => {
    const i18n = await freshI18n("en", []);
    const seen: string[] = [];
    i18n.on("languageChanged", (l) => seen.push(`${l} ${i18n.t("cancel")}`));
    await i18n.changeLanguage("zh");
    expect(seen).toEqual(["zh 取消"]);
    expect(localStorage.getItem("velmora-language")).toBe("zh");
    expect(i18n.t("cancel")).toBe("取消");
  });

  it("draws the page once its language's table is there", async () => {
    vi.resetModules();
    localStorage.setItem("velmora-language", "zh");
    const { setupI18n, whenI18nReady } = await import("@/shared/i18n");
    const i18n = setupI18n();
    expect(i18n.language).toBe("zh");
    await whenI18nReady();
    expect(i18n.t("greeting", { ns: "chat" })).toBe("今天想完成什么？");
    expect(i18n.hasResourceBundle("en", "common")).toBe(false);
  });

  it("switches to one of the two languages whatever code it is given", async () => {
    const { changeLanguage, setupI18n } = await import("@/shared/i18n");
    localStorage.clear();
    await changeLanguage("zh-Hant-TW");
    expect(setupI18n().language).toBe("zh");
    await changeLanguage("C");
    expect(setupI18n().language).toBe("en");
    expect(localStorage.getItem("velmora-language")).toBe("en");
  });
});
