import { describe, expect, it } from "vitest";
import { automaticProvider, fallbackProvider, isOwnKey, maskKey, type ConnectedModes, type ProviderMode } from "@/features/settings/providers";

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

describe("own key", () => {
  const jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbm4ifQ.sig-9xQz";
  const own = "sk-or-v1-good-0123456789abcdef";
  it.each([
    ["eleven characters", "acc-token-1", "****"],
    ["twelve characters", "acc-token-12", "acc-tok...n-12"],
    ["an OpenRouter key", own, "sk-or-v...cdef"],
  ])("a key of %s is masked as the backend masks it", (_name, key, masked) => {
    expect(maskKey(key)).toBe(masked);
  });

  it.each([
    ["no key at all", { is_configured: false, masked_key: "" }, null, false],
    ["a key, no account", { is_configured: true, masked_key: maskKey(own) }, null, true],
    ["the account's token reported as the key", { is_configured: true, masked_key: maskKey(jwt) }, jwt, false],
    ["a short account token reported as the key", { is_configured: true, masked_key: "****" }, "acc-token-1", false],
    ["a key entered while the account is connected", { is_configured: true, masked_key: maskKey(own) }, jwt, true],
    ["a status not loaded yet", undefined, jwt, false],
  ] as const)("%s", (_name, status, token, expected) => {
    expect(isOwnKey(status, token)).toBe(expected);
  });
});
