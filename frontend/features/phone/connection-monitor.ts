// Watches a paired phone's connection to the desktop while the task list is shown: a check of a
// guarded route every 15 s while answered or refused, backing off to 60 s while unreachable, and
// none while the page is hidden.
import { translate } from "@/shared/i18n";
import { toast } from "@/shared/ui/toast";
import { getRemoteConnection, probeRemote } from "@/shared/api/remote";

export type ConnectionStatus = "unknown" | "connected" | "limited" | "disconnected";

export const CHECK_INTERVAL_MS = 15_000;
export const MAX_INTERVAL_MS = 60_000;
export const CHECK_TIMEOUT_MS = 8_000;

export interface MonitorDeps {
  probe: (url: string, token: string, timeoutMs: number) => Promise<number | null>;
  isVisible: () => boolean;
  onVisibilityChange: (listener: () => void) => () => void;
  notify: { error(msg: string): void; warning(msg: string): void; success(msg: string): void };
}

const browserDeps = (): MonitorDeps => ({
  probe: probeRemote,
  isVisible: () => document.visibilityState === "visible",
  onVisibilityChange: (listener) => {
    document.addEventListener("visibilitychange", listener);
    return () => document.removeEventListener("visibilitychange", listener);
  },
  notify: { error: (m) => toast.error(m), warning: (m) => toast.warning(m), success: (m) => toast.success(m) },
});

export class RemoteConnectionMonitor {
  status: ConnectionStatus = "unknown";
  interval = CHECK_INTERVAL_MS;
  private alive = true;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private removeVisibility: (() => void) | null = null;
  private readonly deps: MonitorDeps;

  constructor(
    private readonly onStatus: (status: ConnectionStatus) => void,
    deps?: Partial<MonitorDeps>,
  ) {
    this.deps = { ...browserDeps(), ...deps };
  }

  start(): void {
    if (!getRemoteConnection()) return;
    this.removeVisibility = this.deps.onVisibilityChange(() => {
      if (!this.alive) return;
      if (this.deps.isVisible()) {
        this.interval = CHECK_INTERVAL_MS;
        void this.check();
      } else {
        this.cancelPlanned();
      }
    });
    void this.check();
  }

  stop(): void {
    this.alive = false;
    this.removeVisibility?.();
    this.removeVisibility = null;
    this.cancelPlanned();
  }

  async check(): Promise<void> {
    if (!this.alive) return;
    const connection = getRemoteConnection();
    if (!connection) {
      this.setStatus("disconnected");
      return;
    }
    const status = await this.deps.probe(connection.url, connection.token, CHECK_TIMEOUT_MS);
    const next: ConnectionStatus =
      status !== null && status >= 200 && status < 300 ? "connected" : status === 401 || status === 403 ? "limited" : "disconnected";
    if (!this.alive) return;
    this.interval = next === "disconnected" ? Math.min(this.interval * 2, MAX_INTERVAL_MS) : CHECK_INTERVAL_MS;
    this.setStatus(next);
    if (this.deps.isVisible()) {
      this.cancelPlanned();
      this.timer = setTimeout(() => void this.check(), this.interval);
    }
  }

  private cancelPlanned() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private setStatus(next: ConnectionStatus) {
    const previous = this.status;
    this.status = next;
    if (previous !== next) {
      if (previous !== "unknown") {
        if (previous === "connected" && next === "disconnected") this.deps.notify.error(translate("common:phone.connectionLost"));
        else if (previous === "connected" && next === "limited")
          this.deps.notify.warning(translate("common:phone.authFailed"));
        else if (next === "connected") this.deps.notify.success(translate("common:phone.reconnected"));
      }
      this.onStatus(next);
    }
  }
}
