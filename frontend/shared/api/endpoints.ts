// Every backend route the interface calls, the query-cache keys, and shared constants.
// Values inserted into a path are encoded per segment.
import { streamAddress } from "@/shared/api/client";

const seg = (value: string | number) => encodeURIComponent(String(value));

/** A path value that may hold folders: each segment encoded, separators kept as "/". */
const pathValue = (value: string) => value.replace(/\\/g, "/").split("/").map(seg).join("/");

export const API = {
  CHAT: {
    PROMPT: "/api/chat/prompt",
    EDIT: "/api/chat/edit",
    STREAM: (streamId: string) => streamAddress("/api/chat/stream/" + seg(streamId)),
    ABORT: "/api/chat/abort",
    ACTIVE: "/api/chat/active",
    RESPOND: "/api/chat/respond",
  },
  SESSIONS: {
    LIST: (limit = 50, offset = 0) => `/api/sessions?limit=${limit}&offset=${offset}`,
    SEARCH: (q: string, limit = 20, offset = 0) =>
      `/api/sessions/search?q=${encodeURIComponent(q)}&limit=${limit}&offset=${offset}`,
    DETAIL: (id: string) => `/api/sessions/${seg(id)}`,
    EXPORT_PDF: (id: string) => `/api/sessions/${seg(id)}/export-pdf`,
  },
  MESSAGES: {
    LIST: (sessionId: string, limit = 50, offset = -1) =>
      `/api/messages/${seg(sessionId)}?limit=${limit}&offset=${offset}`,
  },
  FILES: {
    UPLOAD: "/api/files/upload",
    BROWSE: "/api/files/browse",
    BROWSE_DIRECTORY: "/api/files/browse-directory",
    ATTACH: "/api/files/attach",
    CONTENT: "/api/files/content",
    CONTENT_BINARY: "/api/files/content-binary",
    OPEN_SYSTEM: "/api/files/open-system",
    SEARCH: "/api/files/search",
    INGEST: "/api/files/ingest",
  },
  ARTIFACTS: { EXPORT_PDF: "/api/artifacts/export-pdf" },
  USAGE: "/api/usage",
  CONFIG: {
    API_KEY: "/api/config/api-key",
    VELMORA_ACCOUNT: "/api/config/velmora-account",
    OPENAI_SUBSCRIPTION: "/api/config/openai-subscription",
    OPENAI_SUBSCRIPTION_LOGIN: "/api/config/openai-subscription/login",
    OPENAI_SUBSCRIPTION_MANUAL_CALLBACK: "/api/config/openai-subscription/manual-callback",
  },
  FTS: {
    INDEX: (workspace: string, sessionId?: string) =>
      "/api/fts/index/" + pathValue(workspace) + (sessionId ? `?session_id=${seg(sessionId)}` : ""),
  },
  MODELS: "/api/models",
  SKILLS: "/api/skills",
  GOOGLE: { AUTH_START: "/api/google/auth-start" },
  CONNECTORS: {
    LIST: "/api/connectors",
    ADD: "/api/connectors",
    ENABLE: (id: string) => `/api/connectors/${seg(id)}/enable`,
    DISABLE: (id: string) => `/api/connectors/${seg(id)}/disable`,
    CONNECT: (id: string) => `/api/connectors/${seg(id)}/connect`,
    DISCONNECT: (id: string) => `/api/connectors/${seg(id)}/disconnect`,
    SET_TOKEN: (id: string) => `/api/connectors/${seg(id)}/token`,
    RECONNECT: (id: string) => `/api/connectors/${seg(id)}/reconnect`,
  },
  PLUGINS: {
    STATUS: "/api/plugins/status",
    DETAIL: (name: string) => `/api/plugins/${seg(name)}`,
    ENABLE: (name: string) => `/api/plugins/${seg(name)}/enable`,
    DISABLE: (name: string) => `/api/plugins/${seg(name)}/disable`,
  },
  AUTOMATIONS: {
    LIST: "/api/automations",
    CREATE: "/api/automations",
    UPDATE: (id: string) => `/api/automations/${seg(id)}`,
    DELETE: (id: string) => `/api/automations/${seg(id)}`,
    RUN: (id: string) => `/api/automations/${seg(id)}/run`,
    RUNS: (id: string) => `/api/automations/${seg(id)}/runs`,
    TEMPLATES: "/api/automations/templates",
    FROM_TEMPLATE: "/api/automations/from-template",
  },
  HEALTH: "/health",
  REMOTE: {
    ENABLE: "/api/remote/enable",
    DISABLE: "/api/remote/disable",
    ROTATE_TOKEN: "/api/remote/rotate-token",
    STATUS: "/api/remote/status",
    QR: "/api/remote/qr",
    PROVIDER_INFO: "/api/remote/provider-info",
    CONFIG: "/api/remote/config",
  },
} as const;

export const queryKeys = {
  sessions: {
    all: ["sessions"] as const,
    detail: (id: string) => ["sessions", id] as const,
    search: (q: string) => ["sessions", "search", q] as const,
  },
  messages: { list: (sessionId: string) => ["messages", sessionId] as const },
  models: ["models"] as const,
  skills: ["skills"] as const,
  usage: (days: number) => ["usage", days] as const,
  apiKeyStatus: ["apiKeyStatus"] as const,
  velmoraAccount: ["velmoraAccount"] as const,
  openaiSubscription: ["openaiSubscription"] as const,
  billing: {
    balance: ["billing", "balance"] as const,
    packs: ["billing", "packs"] as const,
    transactions: (page: number) => ["billing", "transactions", page] as const,
  },
  connectors: ["connectors"] as const,
  plugins: { all: ["plugins"] as const, detail: (name: string) => ["plugins", name] as const },
  automations: {
    all: ["automations"] as const,
    runs: (id: string) => ["automations", id, "runs"] as const,
    templates: ["automations", "templates"] as const,
  },
  indexStatus: (workspace: string) => ["indexStatus", workspace] as const,
};

export const TITLE_BAR_HEIGHT = 32;
export const SIDEBAR_WIDTH = 280;
export const SIDE_PANEL_WIDTH = 380;
export const COMPOSER_MAX_HEIGHT = 200;
export const SSE_STALE_TIMEOUT_MS = 300_000;
export const SSE_RECONNECT_BASE_MS = 1000;
export const SSE_RECONNECT_MAX_MS = 15_000;
export const SSE_RECONNECT_FACTOR = 2;
export const SSE_MAX_RECONNECT_ATTEMPTS = 8;
export const PERMISSION_TIMEOUT_MS = 300_000;

/** The settings page at its model-access section. */
export const MODEL_ACCESS_PATH = "/settings#model-access";

/** Address of a conversation page; conversations share one static page keyed by the query. */
export function chatPath(sessionId?: string | null): string {
  return sessionId ? `/c/_?sessionId=${encodeURIComponent(sessionId)}` : "/c/new";
}

export function resolveSessionId(pathValue: string | null | undefined, queryValue: string | null | undefined): string | null {
  if (pathValue && pathValue !== "_") return pathValue;
  return queryValue || null;
}
