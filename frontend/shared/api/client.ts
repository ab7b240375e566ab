// Backend address and request client. Desktop: the shell tells the loopback port; remote: the
// stored phone connection; browser: the page's own origin.
import { IS_DESKTOP, desktopAPI } from "@/shared/desktop";
import { getRemoteConnection } from "@/shared/api/remote";
import { currentLanguage } from "@/shared/i18n/language";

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

function headers(json = true): Record<string, string> {
  const h: Record<string, string> = { "Accept-Language": currentLanguage() || "en" };
  if (json) h["Content-Type"] = "application/json";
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

interface Send {
  method: string;
  path: string;
  body?: BodyInit;
  /** false for multipart bodies, whose boundary the browser writes into the header itself */
  json?: boolean;
  /** gives up (AbortError) after this long */
  timeoutMs?: number;
  /** false for requests that a second copy would repeat visibly (a native dialog) */
  resend?: boolean;
}

async function failure(response: Response): Promise<ApiError> {
  const text = await response.text();
  let parsed: unknown = text;
  try {
    parsed = JSON.parse(text);
  } catch {
    // keep the text
  }
  return new ApiError(response.status, response.statusText, parsed);
}

/** Sends with the address rule, the headers and the resend rule; answers outside 2xx fail as ApiError. */
async function send(req: Send): Promise<Response> {
  const { method, path } = req;
  let url = await resolveUrl(path);
  for (let attempt = 0; ; attempt++) {
    let response: Response;
    const ctl = req.timeoutMs ? new AbortController() : null;
    const timer = ctl ? setTimeout(() => ctl.abort(), req.timeoutMs) : null;
    try {
      response = await fetch(url, { method, headers: headers(req.json !== false), body: req.body, signal: ctl?.signal });
    } catch (err) {
      if (attempt >= MAX_ATTEMPT || req.resend === false || ctl?.signal.aborted || !isResendable(method, path)) throw err;
      await retryTiming.wait(1000 * 2 ** attempt);
      if (IS_DESKTOP && !getRemoteConnection()) url = await resolveUrl(path);
      continue;
    } finally {
      if (timer) clearTimeout(timer);
    }
    if (!response.ok) throw await failure(response);
    return response;
  }
}

async function request<T>(req: Send): Promise<T> {
  const response = await send(req);
  if (response.status === 204) return undefined as T;
  return (await response.json()) as T;
}

const jsonBody = (body: unknown) =>
  body === undefined || body === null || body === false || body === "" ? undefined : JSON.stringify(body);

/** A binary answer and the file name its Content-Disposition header proposes, when any. */
export interface Download {
  blob: Blob;
  disposition: string | null;
}

// A native dialog on the backend waits for the user; after this long the request gives up.
const DIALOG_TIMEOUT_MS = 600_000;

export const api = {
  get: <T = unknown>(path: string) => request<T>({ method: "GET", path }),
  post: <T = unknown>(path: string, body?: unknown) => request<T>({ method: "POST", path, body: jsonBody(body) }),
  patch: <T = unknown>(path: string, body: unknown) => request<T>({ method: "PATCH", path, body: JSON.stringify(body) }),
  delete: <T = unknown>(path: string) => request<T>({ method: "DELETE", path }),
  /** Multipart upload of one file under the form field "file". */
  upload: <T = unknown>(path: string, file: Blob, fileName?: string) => {
    const form = new FormData();
    if (fileName === undefined) form.append("file", file);
    else form.append("file", file, fileName);
    return request<T>({ method: "POST", path, body: form, json: false });
  },
  /** A binary answer: GET, or POST with a JSON body when one is given. */
  download: async (path: string, body?: unknown, { resend = true }: { resend?: boolean } = {}): Promise<Download> => {
    const response = await send(
      body === undefined ? { method: "GET", path, resend } : { method: "POST", path, body: JSON.stringify(body), resend },
    );
    return { blob: await response.blob(), disposition: response.headers.get("Content-Disposition") };
  },
  /** A POST that opens a native dialog on the backend: never resent, given up after ten minutes. */
  dialog: <T = unknown>(path: string, body: unknown) =>
    request<T>({ method: "POST", path, body: JSON.stringify(body), resend: false, timeoutMs: DIALOG_TIMEOUT_MS }),
};

/**
 * Address of an event stream route; `withStreamQuery` adds the token that EventSource cannot
 * send as a header. Browser case: the cached or default loopback address, as the page's own origin
 * may be a development server that does not forward streams.
 */
export function streamAddress(route: string): string {
  const remote = getRemoteConnection();
  let base: string;
  if (remote) base = remote.url;
  else if (IS_DESKTOP) {
    if (!cachedBaseUrl) throw new Error("Desktop backend URL is not ready yet");
    base = cachedBaseUrl;
  } else base = cachedBaseUrl ?? DEFAULT_BROWSER_URL;
  return route.startsWith("http") ? route : base + route;
}

/** Adds query values and, in the remote case, the token to a stream address. */
export function withStreamQuery(address: string, query: Record<string, string | number> = {}): string {
  const parts = Object.entries(query).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  const token = getRemoteConnection()?.token;
  if (token && !/[?&]token=/.test(address)) parts.push(`token=${encodeURIComponent(token)}`);
  if (parts.length === 0) return address;
  return address + (address.includes("?") ? "&" : "?") + parts.join("&");
}

/** Drops the cached desktop address and asks the shell again (after an address stopped answering). */
export function reaskBaseUrl(): Promise<string> {
  cachedBaseUrl = null;
  pendingAsk = null;
  return getApiBaseUrl();
}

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
