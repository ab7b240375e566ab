// Backend address and request client. Desktop: the shell tells the loopback port; remote: the
// stored phone connection; browser: the page's own origin.
import { IS_DESKTOP, desktopAPI } from "@/lib/desktop";
import { getRemoteConnection } from "@/lib/api/remote";
import { currentLanguage } from "@/lib/i18n/language";

export const DEFAULT_BROWSER_URL = "http://localhost:8000";

export class ApiError extends Error {
  readonly status: number;
  readonly statusText: string;
  readonly body: unknown;

  constructor(status: number, statusText: string, body: unknown) {
    super(`API ${status}: ${statusText}`);
    this.name = "ApiError";
    this.status = status;
    this.statusText = statusText;
    this.body = body;
  }
}

let cachedBaseUrl: string | null = null;
let pendingAsk: Promise<string> | null = null;

export function getCachedBaseUrl(): string | null {
  return cachedBaseUrl;
}

export function getApiBaseUrl(): Promise<string> {
  if (cachedBaseUrl) return Promise.resolve(cachedBaseUrl);
  if (pendingAsk) return pendingAsk;
  if (!IS_DESKTOP) {
    cachedBaseUrl = DEFAULT_BROWSER_URL;
    return Promise.resolve(cachedBaseUrl);
  }
  const ask: Promise<string> = desktopAPI.getBackendUrl().then(
    (url) => {
      // A restart event may have replaced the ask meanwhile; its address wins.
      if (pendingAsk === ask) {
        cachedBaseUrl = url;
        pendingAsk = null;
      }
      return url;
    },
    (err) => {
      if (pendingAsk === ask) pendingAsk = null;
      throw err;
    },
  );
  pendingAsk = ask;
  return ask;
}

export function buildApiUrl(path: string): string {
  if (!IS_DESKTOP) return path;
  if (!cachedBaseUrl) throw new Error("Desktop backend URL is not ready yet");
  return cachedBaseUrl + path;
}

async function resolveUrl(path: string): Promise<string> {
  const remote = getRemoteConnection();
  if (remote) return path.startsWith("http") ? path : remote.url + path;
  if (IS_DESKTOP) {
    const base = await getApiBaseUrl();
    return path.startsWith("http") ? path : base + path;
  }
  return path;
}

function headers(): Record<string, string> {
  const h: Record<string, string> = {
    "Content-Type": "application/json",
    "Accept-Language": currentLanguage() || "en",
  };
  const remote = getRemoteConnection();
  if (remote) h.Authorization = `Bearer ${remote.token}`;
  return h;
}

// Posts that start work must not be sent twice: a network failure after the backend took the
// request would start a second generation or run.
const NO_RESEND = [/^\/api\/chat\/prompt(\?|$)/, /^\/api\/chat\/edit(\?|$)/, /^\/api\/automations\/[^/]+\/run(\?|$)/];

function routeOf(path: string): string {
  if (!path.startsWith("http")) return path;
  try {
    const u = new URL(path);
    return u.pathname + u.search;
  } catch {
    return path;
  }
}

function isResendable(method: string, path: string): boolean {
  if (method !== "POST") return true;
  const route = routeOf(path);
  return !NO_RESEND.some((re) => re.test(route));
}

const MAX_ATTEMPT = 3;

export const retryTiming = {
  wait: (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
};

async function request<T>(method: string, path: string, body?: string): Promise<T> {
  let url = await resolveUrl(path);
  for (let attempt = 0; ; attempt++) {
    let response: Response;
    try {
      response = await fetch(url, { method, headers: headers(), body });
    } catch (err) {
      if (attempt >= MAX_ATTEMPT || !isResendable(method, path)) throw err;
      await retryTiming.wait(1000 * 2 ** attempt);
      if (IS_DESKTOP && !getRemoteConnection()) url = await resolveUrl(path);
      continue;
    }
    if (!response.ok) {
      const text = await response.text();
      let parsed: unknown = text;
      try {
        parsed = JSON.parse(text);
      } catch {
        // keep the text
      }
      throw new ApiError(response.status, response.statusText, parsed);
    }
    if (response.status === 204) return undefined as T;
    return (await response.json()) as T;
  }
}

export const api = {
  get: <T = unknown>(path: string) => request<T>("GET", path),
  post: <T = unknown>(path: string, body?: unknown) =>
    request<T>(
      "POST",
      path,
      body === undefined || body === null || body === false || body === "" ? undefined : JSON.stringify(body),
    ),
  patch: <T = unknown>(path: string, body: unknown) => request<T>("PATCH", path, JSON.stringify(body)),
  delete: <T = unknown>(path: string) => request<T>("DELETE", path),
};

/** The detail text the backend puts into a failed answer, when there is one. */
export function errorDetail(err: unknown): string | null {
  if (err instanceof ApiError && err.body && typeof err.body === "object") {
    const detail = (err.body as { detail?: unknown }).detail;
    if (typeof detail === "string") return detail;
  }
  return null;
}

if (IS_DESKTOP) {
  desktopAPI.onBackendRestart((url) => {
    console.log("Backend restarted, new URL:", url);
    cachedBaseUrl = url || null;
    pendingAsk = null;
  });
  desktopAPI.onBackendCrashLog((log) => {
    console.error("%c[Backend Crash Log]", "color: red; font-weight: bold", log);
  });
}
