import { describe, expect, it } from "vitest";
import { automaticProvider, fallbackProvider, type ConnectedModes, type ProviderMode } from "@/features/settings/providers";

const modes = (...on: ProviderMode[]): ConnectedModes => ({
  velmora: on.includes("velmora"),
  byok: on.includes("byok"),
  chatgpt: on.includes("chatgpt"),
});

describe("automatic provider choice", () => {
  it.each([
    [modes("velmora", "byok", "chatgpt"), "chatgpt"],
    [modes("velmora", "byok"), "velmora"],
    [modes("byok"), "byok"],
    [modes(), null],
  ] as const)("%o picks %s", (connected, expected) => {
    expect(automaticProvider(connected)).toBe(expected);
  });
});

describe("fall-back after the active mode is taken away", () => {
  it.each([
    ["velmora", modes("byok", "chatgpt"), "chatgpt"],
    ["velmora", modes("byok"), "byok"],
    ["byok", modes("velmora", "chatgpt"), "velmora"],
    ["byok", modes("chatgpt"), "chatgpt"],
    ["chatgpt", modes("velmora", "byok"), "velmora"],
    ["chatgpt", modes("byok"), "byok"],
    ["chatgpt", modes(), null],
  ] as const)("without %s, connected %o gives %s", (removed, connected, expected) => {
    expect(fallbackProvider(removed, connected)).toBe(expected);
  });
});
