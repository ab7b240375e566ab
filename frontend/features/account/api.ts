// Client of the hosted account service, with a single-flight token refresh on 401.
import { api, reaskBaseUrl } from "@/shared/api/client";
import { API } from "@/shared/api/endpoints";
import { IS_DESKTOP } from "@/shared/desktop";
import { useAuthStore, type AccountUser } from "@/features/account/auth-store";

export class ProxyApiError extends Error {
  readonly status: number;
  readonly statusText: string;
  readonly body: unknown;
  constructor(status: number, statusText: string, body: unknown) {
    super(`Proxy API ${status}: ${statusText}`);
    this.name = "ProxyApiError";
    this.status = status;
    this.statusText = statusText;
    this.body = body;
  }
}

async function readBody(res: Response): Promise<unknown> {
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

async function errorOf(res: Response): Promise<ProxyApiError> {
  return new ProxyApiError(res.status, res.statusText, await readBody(res));
}

async function resultOf(res: Response): Promise<unknown> {
  if (!res.ok) throw await errorOf(res);
  if (res.status === 204) return undefined;
  return res.json();
}

let refreshing: Promise<string | null> | null = null;

/** One refresh at a time; callers that meet 401 meanwhile join it. */
export function refreshTokens(address: string, refreshToken: string): Promise<string | null> {
  if (refreshing) return refreshing;
  refreshing = (async () => {
    try {
      const res = await fetch(address + "/api/auth/refresh", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refresh_token: refreshToken }),
      });
      if (!res.ok) return null;
      const body = (await res.json()) as { access_token?: string; refresh_token?: string };
      if (!body.access_token) return null;
      const newRefresh = body.refresh_token ?? refreshToken;
      useAuthStore.setState({ accessToken: body.access_token, refreshToken: newRefresh });
      if (useAuthStore.getState().isConnected) {
        api
          .post(API.CONFIG.VELMORA_ACCOUNT, { proxy_url: address, token: body.access_token, refresh_token: newRefresh })
          .catch(() => {});
      }
      return body.access_token;
    } catch {
      return null;
    }
  })().finally(() => {
    refreshing = null;
  });
  return refreshing;
}

async function authorised(method: "GET" | "POST", path: string, body?: unknown): Promise<unknown> {
  const { proxyUrl, accessToken, refreshToken } = useAuthStore.getState();
  if (!proxyUrl) throw new Error("Proxy URL not configured");
  const send = (token: string) => {
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    if (token) headers.Authorization = `Bearer ${token}`;
    return fetch(proxyUrl + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  };
  let res = await send(accessToken);
  if (res.status === 401 && refreshToken) {
    const fresh = await refreshTokens(proxyUrl, refreshToken);
    if (fresh) res = await send(fresh);
    else useAuthStore.getState().logout();
  }
  return resultOf(res);
}

export const proxyApi = {
  get: <T = unknown>(path: string) => authorised("GET", path) as Promise<T>,
  post: <T = unknown>(path: string, body?: unknown) => authorised("POST", path, body) as Promise<T>,
  authPost: async <T = unknown>(address: string, path: string, body: unknown): Promise<T> => {
    const res = await fetch(address + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw await errorOf(res);
    return (await readBody(res)) as T;
  },
};

function handOverBody(address: string, token: string, refreshToken: string) {
  const body: Record<string, string> = { proxy_url: address, token };
  if (refreshToken) body.refresh_token = refreshToken;
  return body;
}

export async function connectBackendAccount(address: string, token: string, refreshToken: string): Promise<void> {
  const body = handOverBody(address, token, refreshToken);
  try {
    await api.post(API.CONFIG.VELMORA_ACCOUNT, body);
    return;
  } catch {
    if (IS_DESKTOP) {
      // The cached address may predate a restart whose event was missed: ask the shell again.
      try {
        await reaskBaseUrl();
        await api.post(API.CONFIG.VELMORA_ACCOUNT, body);
        return;
      } catch {
        // reported below
      }
    }
  }
  throw new Error("Failed to connect local backend");
}

export async function completeAccountSignIn(
  address: string,
  tokens: { access_token: string; refresh_token: string },
): Promise<void> {
  const res = await fetch(address + "/api/auth/me", { headers: { Authorization: `Bearer ${tokens.access_token}` } });
  if (!res.ok) throw new Error("Failed to fetch profile");
  const user = (await res.json()) as AccountUser;
  await connectBackendAccount(address, tokens.access_token, tokens.refresh_token);
  useAuthStore.getState().setAuth({
    proxyUrl: address,
    accessToken: tokens.access_token,
    refreshToken: tokens.refresh_token,
    user,
  });
}

let syncing: Promise<boolean> | null = null;

/**
 * Re-sends the stored tokens when the backend lacks this account. Resolves true when tokens
 * were posted. Single flight: a call during a running hand-over ends with it.
 */
export function syncBackendAccountTokens(): Promise<boolean> {
  if (!IS_DESKTOP) return Promise.resolve(false);
  if (syncing) return syncing;
  syncing = (async () => {
    const { isConnected, proxyUrl, accessToken, refreshToken } = useAuthStore.getState();
    if (!isConnected || !proxyUrl || !accessToken) return false;
    try {
      const state = await api.get<{ is_connected?: boolean; proxy_url?: string }>(API.CONFIG.VELMORA_ACCOUNT);
      if (state?.is_connected && state.proxy_url === proxyUrl) return false;
    } catch {
      // An unreadable state counts as "no account": post the tokens.
    }
    await api.post(API.CONFIG.VELMORA_ACCOUNT, handOverBody(proxyUrl, accessToken, refreshToken));
    return true;
  })().finally(() => {
    syncing = null;
  });
  return syncing;
}

export interface Balance {
  credits: number;
  daily_free_tokens_used: number;
  daily_free_token_limit: number;
}

export function balanceToUser(user: AccountUser, balance: Balance): AccountUser {
  return {
    ...user,
    billing_mode: balance.credits > 0 ? "credits" : user.billing_mode,
    credit_balance: balance.credits,
    daily_free_tokens_used: balance.daily_free_tokens_used,
    daily_free_token_limit: balance.daily_free_token_limit,
  };
}

export function applyBalanceToUser(balance: Balance): void {
  const { user, updateUser } = useAuthStore.getState();
  if (!user) return;
  updateUser(balanceToUser(user, balance));
}
