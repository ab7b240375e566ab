import { describe, expect, it } from "vitest";
import {
  defaultModelId,
  formatPrice,
  groupModels,
  normalizeModelName,
  pickerMove,
  priceCents,
  scoreEntryFor,
  triggerLabel,
} from "@/features/conversation/model-picker";
import { computeContextUsage } from "@/features/conversation/context-usage";
import type { MessageRecord, ModelRecord } from "@/shared/types";

const model = (id: string, name: string, prompt = 1, completion = 1, provider_id = "openrouter"): ModelRecord => ({
  id,
  name,
  provider_id,
  pricing: { prompt, completion },
});

describe("model picker", () => {
  it("normalises provider prefixes, brackets, stamps and filler words", () => {
    expect(normalizeModelName("Anthropic: Claude Sonnet 4.5 (thinking)")).toBe("claudesonnet45");
    expect(normalizeModelName("Google: Gemini 3 Flash Preview (free)")).toBe("gemini3flash");
    expect(normalizeModelName("gpt-4o-2024-08-06")).toBe("gpt4o");
  });

  it.each([
    ["Anthropic: Claude Opus 4.6", 53],
    ["Google: Gemini 3 Flash Preview (free)", 46.4],
    ["OpenAI: GPT-5.1-Codex-Mini", 43.1],
    ["Z.AI: GLM 4.6", null],
  ])("%s matches score %s", (name, score) => {
    expect(scoreEntryFor(name)?.arenaScore ?? null).toBe(score);
  });

  it("quality order: scored by score, unscored after, ties by name", () => {
    const list = [
      model("z", "Zeta Unknown"),
      model("glm", "GLM 5"),
      model("a", "Alpha Unknown"),
      model("s", "Anthropic: Claude Sonnet 4.6"),
    ];
    expect(groupModels(list, "quality", "byok").paid.map((m) => m.id)).toEqual(["s", "glm", "a", "z"]);
  });

  it("price order and price texts", () => {
    const list = [model("b", "B", 0.1, 1), model("a", "A", 0.075, 1)];
    expect(groupModels(list, "price", "byok").paid.map((m) => m.id)).toEqual(["a", "b"]);
    expect(formatPrice(priceCents(0.075))).toBe("$0.080/M");
    expect(formatPrice(priceCents(0.1))).toBe("$0.10/M");
    expect(formatPrice(priceCents(15))).toBe("$15.00/M");
    expect(formatPrice(priceCents(0))).toBe("FREE");
  });

  it("pinned free model, free sort hides paid, chatgpt keeps route order", () => {
    const list = [model("velmora/best-free", "Best Free", 0, 0), model("p", "Paid"), model("f", "Free One", 0, 0)];
    const g = groupModels(list, "free", "velmora");
    expect(g.pinned?.id).toBe("velmora/best-free");
    expect(g.paid).toEqual([]);
    expect(g.free.map((m) => m.id)).toEqual(["f"]);
    const sub = [model("2", "Z", 0, 0, "openai-subscription"), model("1", "A", 0, 0, "openai-subscription")];
    expect(groupModels(sub, "name", "chatgpt").free.map((m) => m.id)).toEqual(["2", "1"]);
  });

  it.each([
    ["velmora with best-free", "velmora", [model("x", "X"), model("velmora/best-free", "B", 0, 0)], "velmora/best-free"],
    ["byok first free", "byok", [model("x", "X"), model("f", "F", 0, 0)], "f"],
    ["byok no free", "byok", [model("x", "X"), model("y", "Y")], "x"],
    ["chatgpt default", "chatgpt", [model("o/a", "A"), model("openai-subscription/gpt-5.4", "G")], "openai-subscription/gpt-5.4"],
  ])("default choice: %s", (_n, provider, list, expected) => {
    expect(defaultModelId(list, provider)).toBe(expected);
  });

  it("trigger label falls back to the id's last segment", () => {
    expect(triggerLabel([], "openrouter/anthropic/claude")).toBe("claude");
    expect(triggerLabel([], null)).toBe("...");
  });
});

const assistant = (tokens: unknown, parts: unknown[] = []): MessageRecord => ({
  id: Math.random().toString(36),
  session_id: "s",
  time_created: "",
  data: { role: "assistant", tokens },
  parts: parts.map((data, i) => ({ id: String(i), message_id: "m", session_id: "s", time_created: "", data: data as never })),
});

describe("context meter", () => {
  it("reads the last step-finish and caps at 100", () => {
    const m = assistant(null, [
      { type: "step-finish", tokens: { input: 1, output: 1 } },
      { type: "step-finish", tokens: { input: 150000, output: 2000, reasoning: 1000, cache_read: 30000 } },
    ]);
    const u = computeContextUsage([m]);
    expect(u.totalTokens).toBe(183000);
    expect(Math.round(u.percentage)).toBe(92);
    expect(computeContextUsage([assistant({ input: 250000 })]).percentage).toBe(100);
  });

  it("a message with zero usage keeps the earlier figures; compaction flag from any part", () => {
    const u = computeContextUsage([
      assistant({ input: 1000, output: 10 }),
      assistant({ input: 0, output: 0 }, [{ type: "compaction", auto: true }]),
    ]);
    expect(u.totalTokens).toBe(1010);
    expect(u.hasCompaction).toBe(true);
  });
});

describe("model picker keys", () => {
  it.each<[string, number, string, number, number | null]>([
    ["down from nothing highlights the first", -1, "ArrowDown", 3, 0],
    ["down wraps at the end", 2, "ArrowDown", 3, 0],
    ["up from the first wraps to the last", 0, "ArrowUp", 3, 2],
    ["up from nothing highlights the last", -1, "ArrowUp", 3, 2],
    ["End goes to the last", 0, "End", 3, 2],
    ["Home goes to the first", 2, "Home", 3, 0],
    ["letters are the field's own", 1, "a", 3, null],
    ["an empty list has nothing to move", 0, "ArrowDown", 0, null],
  ])("%s", (_name, active, key, count, expected) => {
    expect(pickerMove(active, key, count)).toBe(expected);
  });
});
