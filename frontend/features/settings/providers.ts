// Which way of reaching models is active: the automatic first choice and the fall-back after
// one is taken away.
export type ProviderMode = "velmora" | "byok" | "chatgpt";

export type ConnectedModes = Record<ProviderMode, boolean>;

const FIRST_CHOICE: ProviderMode[] = ["chatgpt", "velmora", "byok"];

const FALLBACK: Record<ProviderMode, ProviderMode[]> = {
  velmora: ["chatgpt", "byok"],
  byok: ["velmora", "chatgpt"],
  chatgpt: ["velmora", "byok"],
};

/** The mode to pick when none is active: the first connected one, or null. */
export function automaticProvider(connected: ConnectedModes): ProviderMode | null {
  return FIRST_CHOICE.find((m) => connected[m]) ?? null;
}

/** The mode that takes over when `removed`, the active one, is disconnected. */
export function fallbackProvider(removed: ProviderMode, connected: ConnectedModes): ProviderMode | null {
  return FALLBACK[removed].find((m) => connected[m]) ?? null;
}
