"use client";
// /m: the desktop's tasks, newest first, with the connection dot of the monitor.
import { useCallback, useEffect, useState } from "react";
import Link from "next/link";
import { useRouter } from "next/navigation";
import { useTranslation } from "react-i18next";
import { toast } from "@/shared/ui/toast";
import { ChevronRight, Inbox, Loader2, Settings, SquarePen } from "lucide-react";
import { translate } from "@/shared/i18n";
import { isRemoteMode } from "@/shared/api/remote";
import type { SessionRecord } from "@/shared/types";
import { RemoteConnectionMonitor, type ConnectionStatus } from "@/features/phone/connection-monitor";
import { fileCountSuffix, formatTaskAge } from "@/features/phone/task-age";
import { listActiveStreams } from "@/features/chat";
import { listSessions } from "@/features/sessions";

const DOT: Record<ConnectionStatus, string | null> = {
  unknown: null,
  connected: "bg-emerald-500",
  limited: "bg-amber-500",
  disconnected: "bg-red-500",
};

export function taskPath(sessionId: string): string {
  return "/m/task/_?sessionId=" + encodeURIComponent(sessionId);
}

function ConnectionDot() {
  const { t } = useTranslation("common");
  const [status, setStatus] = useState<ConnectionStatus>("unknown");
  useEffect(() => {
    const monitor = new RemoteConnectionMonitor(setStatus);
    monitor.start();
    return () => monitor.stop();
  }, []);
  const color = DOT[status];
  if (!color) return null;
  return <span data-testid="connection-dot" data-status={status} title={t(`phone.status_${status}`)} role="img" aria-label={t(`phone.status_${status}`)} className={`inline-block size-2 rounded-full ${color}`} />;
}

export function PhoneTaskListPage() {
  const { t } = useTranslation("common");
  const router = useRouter();
  const [sessions, setSessions] = useState<SessionRecord[]>([]);
  const [running, setRunning] = useState<Set<string>>(new Set());
  const [loading, setLoading] = useState(true);

  const load = useCallback(async () => {
    const [list, active] = await Promise.allSettled([
      listSessions(30, 0),
      listActiveStreams(),
    ]);
    if (list.status === "fulfilled") setSessions(list.value);
    else {
      console.error("Failed to load sessions:", list.reason);
      toast.error(translate("common:phone.loadTasksFailed"));
    }
    setRunning(new Set(active.status === "fulfilled" && Array.isArray(active.value) ? active.value.map((j) => j.session_id) : []));
    setLoading(false);
  }, []);

  useEffect(() => {
    if (!isRemoteMode()) {
      router.replace("/m/settings");
      return;
    }
    void load();
  }, [load, router]);

  return (
    <div className="flex min-h-dvh flex-col pb-[max(8px,env(safe-area-inset-bottom))] pt-[max(12px,env(safe-area-inset-top))]">
      <header className="flex items-center gap-2 px-4 pb-3">
        <h1 className="text-lg font-semibold">Velmora</h1>
        <ConnectionDot />
        <div className="ml-auto flex gap-2">
          <Link href="/m/new" aria-label={t("phone.newTask")} className="flex size-9 items-center justify-center rounded-full bg-fg-primary text-surface-primary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
            <SquarePen className="size-4" />
          </Link>
          <Link href="/m/settings" aria-label={t("settings")} className="flex size-9 items-center justify-center rounded-full bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
            <Settings className="size-4" />
          </Link>
        </div>
      </header>
      <main className="flex-1 overflow-y-auto px-3">
        {loading ? (
          <div className="flex justify-center py-12">
            <Loader2 className="size-6 animate-spin text-fg-secondary" />
          </div>
        ) : sessions.length === 0 ? (
          <div className="flex flex-col items-center gap-3 py-16 text-sm">
            <span className="flex size-12 items-center justify-center rounded-full bg-surface-secondary">
              <Inbox className="size-5" />
            </span>
            <p>{t("phone.noTasks")}</p>
            <Link href="/m/new" className="rounded-full bg-fg-primary px-4 py-1.5 text-surface-primary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2">
              {t("phone.firstTask")}
            </Link>
          </div>
        ) : (
          <ul className="space-y-2" data-testid="task-list">
            {sessions.map((s) => (
              <li key={s.id}>
                <Link
                  href={taskPath(s.id)}
                  data-testid="task-row"
                  className="group flex items-center gap-2 rounded-xl bg-surface-secondary px-3 py-3 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
                >
                  <span className="min-w-0 flex-1">
                    <span className="flex items-center gap-2">
                      <span className="truncate text-[15px] font-medium">{s.title || t("phone.untitledTask")}</span>
                      {running.has(s.id) && (
                        <span className="flex shrink-0 items-center gap-1 rounded-full bg-green-500/15 px-2 py-0.5 text-xs text-green-600">
                          <Loader2 className="size-3 animate-spin" /> {t("phone.running")}
                        </span>
                      )}
                    </span>
                    <span className="block text-xs text-fg-secondary">
                      {formatTaskAge(s.time_updated, t)}
                      {fileCountSuffix(s.summary_files, t)}
                    </span>
                  </span>
                  <ChevronRight className="size-4 opacity-0 group-hover:opacity-100" />
                </Link>
              </li>
            ))}
          </ul>
        )}
      </main>
      <footer className="flex justify-center pt-2">
        <button
          onClick={() => {
            setLoading(true);
            void load();
          }}
          className="text-xs text-fg-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        >
          {t("phone.refresh")}
        </button>
      </footer>
    </div>
  );
}

