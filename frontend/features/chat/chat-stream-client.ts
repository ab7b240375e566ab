// One long-lived event-stream connection to a generation, resumed by event id after breaks.
import {
  SSE_MAX_RECONNECT_ATTEMPTS,
  SSE_RECONNECT_BASE_MS,
  SSE_RECONNECT_FACTOR,
  SSE_RECONNECT_MAX_MS,
  SSE_STALE_TIMEOUT_MS,
} from "@/shared/api/endpoints";
import { withStreamQuery } from "@/shared/api/client";

export type ConnectionStatus = "idle" | "connecting" | "connected" | "reconnecting" | "disconnected";
export type StreamHandler = (data: Record<string, unknown>, lastEventId: number) => void;

export interface ChatStreamClientOptions {
  url: string;
  urlProvider?: () => string;
  initialLastEventId?: number;
  onEvent?: () => void;
  onStatusChange?: (status: ConnectionStatus) => void;
}

const STALE_CHECK_MS = 15_000;

/** Delay before reconnect attempt `attempt` (1-based), before jitter. */
export function reconnectDelay(attempt: number): number {
  return Math.min(SSE_RECONNECT_BASE_MS * SSE_RECONNECT_FACTOR ** (attempt - 1), SSE_RECONNECT_MAX_MS);
}

export class ChatStreamClient {
  static readonly MAX_NATIVE_RECONNECTS = 2;
  /** Random source of the jitter; replaceable for tests. */
  static random: () => number = Math.random;

  readonly options: ChatStreamClientOptions;
  eventSource: EventSource | null = null;
  readonly handlers = new Map<string, StreamHandler[]>();
  lastEventId: number;
  reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  heartbeatTimer: ReturnType<typeof setTimeout> | null = null;
  staleCheckInterval: ReturnType<typeof setInterval> | null = null;
  lastEventTime = Date.now();
  closed = false;
  paused = false;
  retryCount = 0;
  nativeReconnectCount = 0;

  constructor(options: ChatStreamClientOptions) {
    this.options = options;
    this.lastEventId = options.initialLastEventId ?? 0;
  }

  on(name: string, handler: StreamHandler): this {
    this.handlers.set(name, [...(this.handlers.get(name) ?? []), handler]);
    return this;
  }

  connect(): void {
    this.closed = false;
    this.retryCount = 0;
    this.lastEventTime = Date.now();
    this.options.onStatusChange?.("connecting");
    this.doConnect();
    this.startStaleCheck();
  }

  close(): void {
    this.closed = true;
    this.clearTimers();
    if (this.staleCheckInterval) clearInterval(this.staleCheckInterval);
    this.staleCheckInterval = null;
    this.dropConnection();
  }

  pauseReconnect(): void {
    this.paused = true;
    this.clearTimers();
    this.dropConnection();
  }

  resumeReconnect(): void {
    if (!this.paused) return;
    this.paused = false;
    this.retryCount = 0;
    this.doConnect();
  }

  checkHealth(): void {
    if (this.closed) return;
    if (this.eventSource && this.eventSource.readyState !== EventSource.CLOSED) this.resetHeartbeat();
    else this.doConnect();
  }

  private clearTimers(): void {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    if (this.heartbeatTimer) clearTimeout(this.heartbeatTimer);
    this.reconnectTimer = null;
    this.heartbeatTimer = null;
  }

  private dropConnection(): void {
    if (this.eventSource) {
      this.eventSource.close();
      this.eventSource = null;
    }
  }

  private address(): string {
    const base = this.options.urlProvider ? this.options.urlProvider() : this.options.url;
    return withStreamQuery(base, this.lastEventId > 0 ? { last_event_id: this.lastEventId } : {});
  }

  private doConnect(): void {
    if (this.closed || this.paused) return;
    this.dropConnection();
    let url: string;
    try {
      url = this.address();
    } catch (err) {
      console.warn("[stream] no address yet:", err);
      this.scheduleReconnect();
      return;
    }
    const source = new EventSource(url);
    this.eventSource = source;
    for (const [name, list] of this.handlers) {
      if (list.length === 0) continue;
      source.addEventListener(name, (event) => {
        if (source !== this.eventSource) return;
        const message = event as MessageEvent;
        this.nativeReconnectCount = 0;
        this.lastEventTime = Date.now();
        this.resetHeartbeat();
        this.options.onEvent?.();
        if (message.lastEventId) {
          const id = parseInt(message.lastEventId, 10);
          if (!Number.isNaN(id)) this.lastEventId = id;
        }
        let data: Record<string, unknown> = {};
        try {
          const parsed = JSON.parse(message.data);
          if (parsed && typeof parsed === "object") data = parsed;
        } catch {
          // not JSON: handlers see an empty object
        }
        for (const handler of this.handlers.get(name) ?? []) handler(data, this.lastEventId);
      });
    }
    source.onopen = () => {
      if (source !== this.eventSource) return;
      this.retryCount = 0;
      this.nativeReconnectCount = 0;
      this.lastEventTime = Date.now();
      this.resetHeartbeat();
      this.options.onStatusChange?.("connected");
    };
    source.onerror = () => {
      if (source !== this.eventSource || this.closed || this.paused) return;
      if (source.readyState === EventSource.CLOSED) {
        this.scheduleReconnect();
        return;
      }
      this.nativeReconnectCount += 1;
      if (this.nativeReconnectCount > ChatStreamClient.MAX_NATIVE_RECONNECTS) {
        this.dropConnection();
        this.scheduleReconnect();
      }
    };
  }

  private resetHeartbeat(): void {
    if (this.heartbeatTimer) clearTimeout(this.heartbeatTimer);
    this.heartbeatTimer = setTimeout(() => {
      this.heartbeatTimer = null;
      if (this.eventSource && !this.closed && !this.paused) {
        this.dropConnection();
        this.scheduleReconnect();
      }
    }, SSE_STALE_TIMEOUT_MS);
  }

  private startStaleCheck(): void {
    if (this.staleCheckInterval) clearInterval(this.staleCheckInterval);
    this.staleCheckInterval = setInterval(() => {
      if (this.closed || !this.eventSource) return;
      if (Date.now() - this.lastEventTime > SSE_STALE_TIMEOUT_MS) {
        this.dropConnection();
        this.scheduleReconnect();
      }
    }, STALE_CHECK_MS);
  }

  private scheduleReconnect(): void {
    this.clearTimers();
    if (this.closed || this.paused) return;
    this.retryCount += 1;
    if (this.retryCount > SSE_MAX_RECONNECT_ATTEMPTS) {
      this.options.onStatusChange?.("disconnected");
      return;
    }
    this.options.onStatusChange?.("reconnecting");
    const delay = reconnectDelay(this.retryCount);
    const jitter = 0.2 * delay * (ChatStreamClient.random() - 0.5);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.doConnect();
    }, Math.round(delay + jitter));
  }
}
