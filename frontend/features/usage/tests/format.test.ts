import { describe, expect, it } from "vitest";
import {
  formatCredits,
  formatQuotaTokens,
  formatSeconds,
  formatTokens,
  modelShares,
  quotaOf,
  quotaTone,
  shortModelName,
  tokenSum,
  type ModelRow,
} from "@/features/usage/format";

describe("number texts", () => {
  it.each([
    [0, 1200, "—"],
    [0, 0, "0 cr"],
    [0.0004, 0, "0.04 cr"],
    [0.0123, 0, "1.2 cr"],
    [1.5, 0, "150.0 cr"],
  ])("credits of %f dollars with %i tokens read %s", (cost, tokens, text) => {
    expect(formatCredits(cost, tokens)).toBe(text);
  });

  it.each([
    [0, "0", "0"],
    [999, "999", "999"],
    [12_345, "12.3K", "12K"],
    [1_500_000, "1.5M", "1.5M"],
    [2_000_000, "2.0M", "2M"],
  ])("%i tokens read %s, as quota %s", (n, tokens, quota) => {
    expect(formatTokens(n)).toBe(tokens);
    expect(formatQuotaTokens(n)).toBe(quota);
  });

  it.each([
    [0, "0s"],
    [45.26, "45.3s"],
    [125, "2m 5s"],
    [119.6, "2m 0s"],
  ])("%f seconds read %s", (s, text) => {
    expect(formatSeconds(s)).toBe(text);
  });

  it.each([
    ["openrouter/acme/big-model", "acme/big-model"],
    ["acme/one", "one"],
    ["plain", "plain"],
  ])("model %s is shown as %s", (id, name) => {
    expect(shortModelName(id)).toBe(name);
  });

  it("leaves cache counts out of a token sum", () => {
    expect(tokenSum({ input: 10, output: 5, reasoning: 2, cache_read: 1000, cache_write: 50 })).toBe(17);
  });
});

const row = (cost: number, input: number): ModelRow => ({
  model_id: "a/b",
  total_cost: cost,
  total_tokens: { input, output: 0, reasoning: 0 },
  message_count: 1,
});

describe("model shares", () => {
  it.each([
    ["by cost", [row(3, 1), row(1, 99)], [75, 25]],
    ["by tokens when nothing cost anything", [row(0, 30), row(0, 10)], [75, 25]],
    ["zero when there is neither cost nor tokens", [row(0, 0), row(0, 0)], [0, 0]],
  ])("%s", (_name, rows, shares) => {
    expect(modelShares(rows)).toEqual(shares);
  });
});

describe("quota", () => {
  it.each([
    [69, "brand"],
    [70, "warning"],
    [89.9, "warning"],
    [90, "destructive"],
  ] as const)("a bar at %f %% is %s", (p, tone) => {
    expect(quotaTone(p)).toBe(tone);
  });

  it("caps the share at 100 % and the remainder at 0, and reads 0 % without a limit", () => {
    expect(quotaOf(1500, 1000)).toEqual({ used: 1500, limit: 1000, remaining: 0, percent: 100 });
    expect(quotaOf(10, 0).percent).toBe(0);
  });
});
