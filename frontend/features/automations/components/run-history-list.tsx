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
        <LoaderCircle className="size-4 animate-spin text-fg-tertiary" aria-hidden />
      </div>
    );
  if (!runs.data || runs.data.length === 0)
    return <p className="py-2 text-xs text-fg-tertiary">{t("noRuns")}</p>;
  return (
    <ul className="max-h-48 space-y-1 overflow-y-auto" data-testid="run-history">
      {runs.data.map((run) => (
        <li key={run.id} className="flex items-center gap-2 rounded-md px-1 py-1 text-xs hover:bg-surface-secondary">
          <RunStatusBadge status={run.status} sessionId={run.session_id} />
          <TriggerBadge trigger={run.triggered_by} />
          <span className="text-fg-tertiary">{formatRunDuration(run.started_at, run.finished_at)}</span>
          <span className="ml-auto text-fg-tertiary">{formatRelativeTime(run.started_at, t)}</span>
          {run.session_id && run.status !== "running" && (
            <Link
              href={chatPath(run.session_id)}
              aria-label={t("viewResult")}
              className="rounded p-0.5 text-fg-secondary hover:text-fg-primary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
            >
              <ArrowRight className="size-3.5" aria-hidden />
            </Link>
          )}
        </li>
      ))}
    </ul>
  );
}
