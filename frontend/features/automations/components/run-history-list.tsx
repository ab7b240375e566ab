"use client";
import Link from "next/link";
import { ArrowRight, LoaderCircle } from "lucide-react";
import { useTranslation } from "react-i18next";
import { chatPath } from "@/shared/api/endpoints";
import { useAutomationRuns } from "../api";
import { formatRelativeTime, formatRunDuration } from "../schedule";
import { RunStatusBadge, TriggerBadge } from "./badges";

export function RunHistoryList({ automationId }: { automationId: string }) {
  const { t } = useTranslation("automations");
  const runs = useAutomationRuns(automationId);
  if (runs.isLoading)
    return (
      <div className="flex justify-center py-3">
        <LoaderCircle className="size-4 animate-spin text-[var(--text-tertiary)]" aria-hidden />
      </div>
    );
  if (!runs.data || runs.data.length === 0)
    return <p className="py-2 text-xs text-[var(--text-tertiary)]">{t("noRuns")}</p>;
  return (
    <ul className="max-h-48 space-y-1 overflow-y-auto" data-testid="run-history">
      {runs.data.map((run) => (
        <li key={run.id} className="flex items-center gap-2 rounded-md px-1 py-1 text-xs hover:bg-[var(--surface-secondary)]">
          <RunStatusBadge status={run.status} sessionId={run.session_id} />
          <TriggerBadge trigger={run.triggered_by} />
          <span className="text-[var(--text-tertiary)]">{formatRunDuration(run.started_at, run.finished_at)}</span>
          <span className="ml-auto text-[var(--text-tertiary)]">{formatRelativeTime(run.started_at, t)}</span>
          {run.session_id && run.status !== "running" && (
            <Link
              href={chatPath(run.session_id)}
              aria-label={t("viewResult")}
              className="rounded p-0.5 text-[var(--text-secondary)] hover:text-[var(--text-primary)] focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-[var(--ring)]"
            >
              <ArrowRight className="size-3.5" aria-hidden />
            </Link>
          )}
        </li>
      ))}
    </ul>
  );
}
