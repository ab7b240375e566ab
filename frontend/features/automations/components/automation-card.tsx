"use client";
import { useState } from "react";
import Link from "next/link";
import { ArrowRight, ChevronDown, ChevronRight, Clock, LoaderCircle, Pencil, Play, RotateCcw, Trash } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Switch } from "@/shared/ui/switch";
import { chatPath } from "@/shared/api/endpoints";
import { joinClassNames } from "@/shared/utils";
import { useRunAutomation, useUpdateAutomation, type Automation } from "../api";
import { describeSchedule, formatNextRun, formatRelativeTime, workspaceLabel } from "../schedule";
import { RunStatusBadge } from "./badges";
import { RunHistoryList } from "./run-history-list";

const iconButton =
  "inline-flex items-center gap-1 rounded-md px-2 py-1 text-xs text-fg-secondary hover:bg-surface-secondary " +
  "hover:text-fg-primary disabled:pointer-events-none disabled:opacity-50 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring";

export function AutomationCard({
  automation,
  onEdit,
  onDelete,
  deleting,
}: {
  automation: Automation;
  onEdit: () => void;
  onDelete: () => void;
  deleting: boolean;
}) {
  const { t, i18n } = useTranslation("automations");
  const [historyOpen, setHistoryOpen] = useState(false);
  const run = useRunAutomation(automation.id);
  const update = useUpdateAutomation(automation.id);
  const running = automation.last_run_status === "running" || run.isPending;

  return (
    <article className="rounded-xl border border-line bg-surface-primary p-4" data-testid="automation-card" data-id={automation.id}>
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <button type="button" onClick={onEdit} className="max-w-full truncate text-left text-sm font-semibold hover:underline focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring rounded">
            {automation.name}
          </button>
          {automation.description && <p className="truncate text-xs text-fg-secondary">{automation.description}</p>}
        </div>
        <button type="button" className={iconButton} disabled={running} onClick={() => run.mutate()}>
          {running ? <LoaderCircle className="size-3.5 animate-spin" aria-hidden /> : <Play className="size-3.5" aria-hidden />}
          {running ? t("statusRunning") : t("runNow")}
        </button>
        <button type="button" className={iconButton} aria-label={t("editAutomation")} onClick={onEdit}>
          <Pencil className="size-3.5" aria-hidden />
        </button>
        <Switch
          checked={automation.enabled}
          aria-label={automation.name}
          onCheckedChange={(enabled) => update.mutate({ enabled })}
          className="mt-1"
        />
        <button type="button" className={iconButton} aria-label={t("delete")} disabled={deleting} onClick={onDelete}>
          {deleting ? <LoaderCircle className="size-3.5 animate-spin" aria-hidden /> : <Trash className="size-3.5" aria-hidden />}
        </button>
      </div>

      <div className="mt-2 flex flex-wrap items-center gap-x-3 gap-y-1 text-xs text-fg-secondary">
        <span className="inline-flex items-center gap-1" data-testid="schedule-summary">
          <Clock className="size-3.5" aria-hidden />
          {describeSchedule(automation.schedule_config, t)}
        </span>
        {automation.workspace && (
          <span className="max-w-[180px] truncate" title={automation.workspace}>
            {workspaceLabel(automation.workspace)}
          </span>
        )}
        {automation.next_run_at && !running && (
          <span>
            {t("nextRun")}: {formatNextRun(automation.next_run_at, i18n.language)}
          </span>
        )}
        {automation.run_count > 0 && (
          <>
            <span>
              {t("runCount")} {automation.run_count} {t("times")}
            </span>
            <button type="button" className={joinClassNames(iconButton, "ml-auto")} aria-expanded={historyOpen} onClick={() => setHistoryOpen(!historyOpen)}>
              <RotateCcw className="size-3.5" aria-hidden />
              {t("history")}
              {historyOpen ? <ChevronDown className="size-3.5" aria-hidden /> : <ChevronRight className="size-3.5" aria-hidden />}
            </button>
          </>
        )}
      </div>

      {automation.last_run_at && (
        <div className="mt-3 flex items-center gap-3 border-t border-line pt-2 text-xs">
          <RunStatusBadge status={automation.last_run_status} sessionId={automation.last_session_id} />
          <span className="text-fg-tertiary">{formatRelativeTime(automation.last_run_at, t)}</span>
          {automation.last_session_id && automation.last_run_status !== "running" && (
            <Link href={chatPath(automation.last_session_id)} className="ml-auto inline-flex items-center gap-1 rounded text-brand hover:underline focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring">
              {t("viewResult")}
              <ArrowRight className="size-3.5" aria-hidden />
            </Link>
          )}
        </div>
      )}

      {historyOpen && (
        <div className="mt-2 border-t border-line pt-2">
          <RunHistoryList automationId={automation.id} />
        </div>
      )}
    </article>
  );
}
