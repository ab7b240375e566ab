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

/** A key as the backend shows it: up to 11 characters "****", else its first 7, "..." and its last 4. */
export function maskKey(key: string): string {
  return key.length <= 11 ? "****" : `${key.slice(0, 7)}...${key.slice(-4)}`;
}

/**
 * Whether the key status is a key the user entered. While the hosted account is connected the
 * backend reports the account's access token in its place; that one is not an own key.
 */
export function isOwnKey(status: { is_configured: boolean; masked_key: string } | undefined, accountToken: string | null): boolean {
  if (!status?.is_configured) return false;
  return !accountToken || status.masked_key !== maskKey(accountToken);
}
