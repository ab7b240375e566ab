// Remote connection of a paired phone: the backend's address as the phone reaches it and the
// bearer token of remote access, kept in local storage.

export interface RemoteConnection {
  url: string;
  token: string;
}

const CONNECTION_KEY = "velmora_remote_connection";
const PROVIDER_KEY = "velmora_remote_provider";

function storage(): Storage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function getRemoteConnection(): RemoteConnection | null {
  const raw = storage()?.getItem(CONNECTION_KEY);
  if (!raw) return null;
  try {
    const value = JSON.parse(raw) as Partial<RemoteConnection> | null;
    if (!value || typeof value !== "object") return null;
    if (typeof value.url !== "string" || typeof value.token !== "string") return null;
    if (!value.url || !value.token) return null;
    return { url: value.url, token: value.token };
  } catch {
    return null;
  }
}

export function saveRemoteConnection(record: RemoteConnection): void {
  storage()?.setItem(CONNECTION_KEY, JSON.stringify(record));
}

export function clearRemoteConnection(): void {
  storage()?.removeItem(CONNECTION_KEY);
}

export function isRemoteMode(): boolean {
  return getRemoteConnection() !== null;
}

export function getRemoteToken(): string | null {
  return getRemoteConnection()?.token ?? null;
}

export function getRemoteProvider(): string | null {
  return storage()?.getItem(PROVIDER_KEY) ?? null;
}

export function setRemoteProvider(value: string): void {
  storage()?.setItem(PROVIDER_KEY, value);
}

/** Reads a pairing text: an address with a `token` query value, or JSON {url, token}. */
export function parsePairingPayload(text: string): RemoteConnection | null {
  try {
    const address = new URL(text);
    const token = address.searchParams.get("token");
    if (token) return { url: address.origin, token };
  } catch {
    // not an address; try JSON below
  }
  try {
    const value = JSON.parse(text) as { url?: unknown; token?: unknown } | null;
    if (value && typeof value.url === "string" && typeof value.token === "string") {
      return { url: value.url, token: value.token };
    }
  } catch {
    // neither form
  }
  return null;
}

/**
 * Status of a guarded route at `url` with `token` (GET /api/remote/provider-info, sent directly
 * with its own time limit, never resent), or null when no answer came.
 */
export async function probeRemote(url: string, token: string, timeoutMs: number): Promise<number | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetch(url + "/api/remote/provider-info", {
      headers: { Authorization: `Bearer ${token}` },
      signal: controller.signal,
    });
    return response.status;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}
