"use client";
// The small pieces of the usage page: a range or metric pill, a figure card, the free quota's card.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Logo } from "@/shared/ui/primitives";
import { joinClassNames } from "@/shared/utils";
import { formatQuotaTokens, quotaTone, type Quota } from "@/features/usage/format";

export function Pill({ chosen, onClick, children, testId }: { chosen: boolean; onClick: () => void; children: ReactNode; testId?: string }) {
  return (
    <button
      type="button"
      aria-pressed={chosen}
      onClick={onClick}
      data-testid={testId}
      className={joinClassNames(
        "rounded-md px-2.5 py-1 text-xs font-medium transition-colors",
        "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
        chosen ? "bg-brand text-on-brand" : "text-fg-secondary hover:bg-surface-secondary",
      )}
    >
      {children}
    </button>
  );
}

export function Stat({ icon, label, value, note, testId }: { icon: ReactNode; label: string; value: string; note?: string; testId?: string }) {
  return (
    <div className="rounded-xl border border-line p-4" data-testid={testId}>
      <div className="flex items-center gap-1.5 text-[11px] font-medium uppercase tracking-wide text-fg-tertiary">
        {icon}
        {label}
      </div>
      <div className="mt-2 font-mono text-xl font-semibold" data-testid={testId && `${testId}-value`}>
        {value}
      </div>
      {note && <div className="mt-1 text-xs text-fg-secondary">{note}</div>}
    </div>
  );
}

const TONE_CLASS = { brand: "bg-brand", warning: "bg-warning", destructive: "bg-destructive" } as const;

export function QuotaCard({ quota }: { quota: Quota }) {
  const { t } = useTranslation("usage");
  const used = formatQuotaTokens(quota.used);
  const limit = formatQuotaTokens(quota.limit);
  return (
    <div className="rounded-xl border border-line p-4 md:col-span-2" data-testid="usage-quota">
      <div className="flex items-center justify-between gap-2 text-sm">
        <span className="flex items-center gap-1.5 font-medium">
          <Logo size={14} /> {t("freeDailyQuota")}
        </span>
        <span className="font-mono text-xs">
          {used} / {limit}
        </span>
      </div>
      <div className="mt-3 h-2 overflow-hidden rounded-full bg-surface-tertiary">
        <div
          className={joinClassNames("h-full rounded-full", TONE_CLASS[quotaTone(quota.percent)])}
          style={{ width: `${quota.percent}%` }}
          data-testid="usage-quota-bar"
        />
      </div>
      <div className="mt-2 flex items-center justify-between gap-2 text-xs text-fg-secondary">
        <span>
          {quota.percent >= 85
            ? t("quotaHighUsage", { used, limit })
            : t("quotaRemaining", { remaining: formatQuotaTokens(quota.remaining) })}
        </span>
        <span>{t("resetsAtUtc")}</span>
      </div>
    </div>
  );
}
