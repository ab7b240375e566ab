"use client";
import Link from "next/link";
import { ArrowUpRight, CircleCheck, CircleX, LoaderCircle } from "lucide-react";
import { useTranslation } from "react-i18next";
import { chatPath } from "@/shared/api/endpoints";
import { joinClassNames } from "@/shared/utils";

const STATUS: Record<string, { icon: typeof CircleCheck; color: string; label: string; spin?: boolean }> = {
  running: { icon: LoaderCircle, color: "text-amber-600 dark:text-amber-400", label: "statusRunning", spin: true },
  success: { icon: CircleCheck, color: "text-emerald-600 dark:text-emerald-400", label: "statusSuccess" },
  error: { icon: CircleX, color: "text-red-600 dark:text-red-400", label: "statusError" },
  timeout: { icon: CircleX, color: "text-orange-600 dark:text-orange-400", label: "statusTimeout" },
};

export function RunStatusBadge({ status, sessionId }: { status: string | null; sessionId?: string | null }) {
  const { t } = useTranslation("automations");
  const entry = status ? STATUS[status] : undefined;
  if (!entry) return null;
  const Icon = entry.icon;
  const body = (
    <>
      <Icon className={joinClassNames("size-3.5", entry.spin && "animate-spin")} aria-hidden />
      {t(entry.label)}
    </>
  );
  const classes = joinClassNames("inline-flex items-center gap-1 text-xs font-medium", entry.color);
  if (status !== "running" && sessionId)
    return (
      <Link href={chatPath(sessionId)} className={joinClassNames(classes, "rounded hover:underline focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring")} data-testid="run-status-link">
        {body}
        <ArrowUpRight className="size-3" aria-hidden />
      </Link>
    );
  return <span className={classes}>{body}</span>;
}

const TRIGGERS: Record<string, { label: string; tint: string }> = {
  schedule: { label: "triggerSchedule", tint: "bg-blue-500/10 text-blue-700 dark:text-blue-300" },
  manual: { label: "triggerManual", tint: "bg-amber-500/10 text-amber-700 dark:text-amber-300" },
  startup_catchup: { label: "triggerCatchup", tint: "bg-purple-500/10 text-purple-700 dark:text-purple-300" },
};

export function TriggerBadge({ trigger }: { trigger: string }) {
  const { t } = useTranslation("automations");
  const entry = TRIGGERS[trigger];
  return (
    <span
      className={joinClassNames(
        "rounded px-1.5 py-0.5 text-[11px] font-medium",
        entry ? entry.tint : "bg-surface-tertiary text-fg-secondary",
      )}
    >
      {entry ? t(entry.label) : trigger}
    </span>
  );
}
