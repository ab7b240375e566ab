"use client";
// The sections of the usage page: overview, insights, token breakdown, daily trend, models, conversations.
import { useState } from "react";
import dynamic from "next/dynamic";
import Link from "next/link";
import { useTranslation } from "react-i18next";
import { AlertTriangle, Clock, Coins, Hash, MessageSquare, Sparkles, Timer, Zap } from "lucide-react";
import { chatPath } from "@/shared/api/endpoints";
import { Separator, Skeleton } from "@/shared/ui/primitives";
import { joinClassNames } from "@/shared/utils";
import { Pill, QuotaCard, Stat } from "@/features/usage/components/usage-cards";
import {
  formatCredits,
  formatQuotaTokens,
  formatSeconds,
  formatTokens,
  modelShares,
  shortModelName,
  tokenSum,
  type Quota,
  type UsageStats,
} from "@/features/usage/format";

const UsageChart = dynamic(() => import("@/features/usage/components/usage-chart"), {
  ssr: false,
  loading: () => <Skeleton className="h-full w-full" />,
});

function Overview({ data, quota }: { data: UsageStats; quota: Quota | null }) {
  const { t } = useTranslation("usage");
  const total = tokenSum(data.total_tokens);
  const rt = data.response_time;
  return (
    <section className="py-6" aria-label={t("overview")}>
      <h2 className="mb-3 text-sm font-semibold">{t("overview")}</h2>
      <div className="grid grid-cols-1 gap-3 md:grid-cols-2 lg:grid-cols-4">
        {quota && <QuotaCard quota={quota} />}
        <Stat icon={<Coins className="size-3.5" />} label={t("totalCost")} value={formatCredits(data.total_cost)} testId="stat-cost" />
        <Stat
          icon={<Zap className="size-3.5" />}
          label={t("totalTokens")}
          value={formatTokens(total)}
          note={t("avgPerSession", { value: formatTokens(data.avg_tokens_per_session) })}
          testId="stat-tokens"
        />
        <Stat
          icon={<Timer className="size-3.5" />}
          label={t("avgResponse")}
          value={formatSeconds(data.avg_response_time)}
          note={rt.count > 0 ? `p95: ${formatSeconds(rt.p95)}` : undefined}
        />
        <Stat icon={<Hash className="size-3.5" />} label={t("sessions")} value={data.total_sessions.toLocaleString()} testId="stat-sessions" />
        <Stat icon={<MessageSquare className="size-3.5" />} label={t("messages")} value={data.total_messages.toLocaleString()} testId="stat-messages" />
        <Stat
          icon={<Clock className="size-3.5" />}
          label={t("responseTime")}
          value={rt.count > 0 ? `${formatSeconds(rt.min)} – ${formatSeconds(rt.max)}` : t("notAvailable")}
          note={rt.count > 0 ? t("medianNote", { value: formatSeconds(rt.median) }) : undefined}
        />
      </div>
    </section>
  );
}

function Insights({ data, quota }: { data: UsageStats; quota: Quota | null }) {
  const { t } = useTranslation("usage");
  const shares = modelShares(data.by_model);
  const top = data.by_model[0];
  const topShare = top ? shares[0] : 0;
  return (
    <section className="py-6" aria-label={t("keyInsights")}>
      <h2 className="mb-3 flex items-center gap-1.5 text-sm font-semibold">
        <Sparkles className="size-4" /> {t("keyInsights")}
      </h2>
      <div className="space-y-2 rounded-xl border border-line p-4 text-sm" data-testid="usage-insights">
        {top && topShare > 0 && (
          <p>{t("topModelInsight", { model: shortModelName(top.model_id), percent: `${topShare.toFixed(0)}%` })}</p>
        )}
        {quota && quota.limit > 0 && quota.percent >= 85 && (
          <p className="flex items-center gap-1.5 text-warning">
            <AlertTriangle className="size-4 shrink-0" />
            {t("quotaHighUsage", { used: formatQuotaTokens(quota.used), limit: formatQuotaTokens(quota.limit) })}
          </p>
        )}
      </div>
    </section>
  );
}

function TokenBreakdown({ data }: { data: UsageStats }) {
  const { t } = useTranslation("usage");
  const total = tokenSum(data.total_tokens);
  const parts = (
    [
      ["input", data.total_tokens.input, "bg-brand"],
      ["output", data.total_tokens.output, "bg-success"],
      ["reasoning", data.total_tokens.reasoning, "bg-warning"],
    ] as const
  ).filter(([, v]) => v > 0);
  return (
    <section className="py-6" aria-label={t("tokenBreakdown")}>
      <h2 className="mb-3 text-sm font-semibold">{t("tokenBreakdown")}</h2>
      {total > 0 && (
        <>
          <div className="flex h-6 overflow-hidden rounded-full">
            {parts.map(([key, value, colour]) => (
              <div key={key} className={joinClassNames(colour, "opacity-80")} style={{ width: `${(value / total) * 100}%` }} />
            ))}
          </div>
          <div className="mt-3 flex flex-wrap gap-4 text-xs text-fg-secondary">
            {parts.map(([key, value, colour]) => (
              <span key={key} className="flex items-center gap-1.5">
                <span className={joinClassNames("size-2.5 rounded-sm", colour)} />
                {t(key)} {formatTokens(value)} ({((value / total) * 100).toFixed(0)}%)
              </span>
            ))}
          </div>
        </>
      )}
    </section>
  );
}

function DailyTrend({ daily }: { daily: UsageStats["daily"] }) {
  const { t } = useTranslation("usage");
  const [metric, setMetric] = useState<"cost" | "tokens">("cost");
  return (
    <section className="py-6" aria-label={t("dailyTrend")} data-testid="usage-trend">
      <div className="mb-3 flex items-center justify-between">
        <h2 className="text-sm font-semibold">{t("dailyTrend")}</h2>
        <div className="flex gap-1">
          <Pill chosen={metric === "cost"} onClick={() => setMetric("cost")}>
            {t("trendMetricCredits")}
          </Pill>
          <Pill chosen={metric === "tokens"} onClick={() => setMetric("tokens")} testId="trend-tokens">
            {t("trendMetricTokens")}
          </Pill>
        </div>
      </div>
      <div className="h-48 w-full">
        <UsageChart daily={daily} metric={metric} />
      </div>
    </section>
  );
}

function ModelUsage({ byModel }: { byModel: UsageStats["by_model"] }) {
  const { t } = useTranslation("usage");
  const shares = modelShares(byModel);
  return (
    <section className="py-6" aria-label={t("modelUsage")}>
      <h2 className="mb-3 text-sm font-semibold">{t("modelUsage")}</h2>
      <div className="overflow-x-auto rounded-xl border border-line">
        <table className="w-full text-sm" data-testid="usage-models">
          <thead className="bg-surface-secondary text-xs text-fg-secondary">
            <tr>
              <th className="px-3 py-2 text-left font-medium">{t("model")}</th>
              <th className="px-3 py-2 text-right font-medium">{t("cost")}</th>
              <th className="px-3 py-2 text-right font-medium">{t("tokens")}</th>
              <th className="px-3 py-2 text-right font-medium">{t("messages")}</th>
              <th className="px-3 py-2 text-right font-medium">{t("modelShare")}</th>
            </tr>
          </thead>
          <tbody>
            {byModel.map((row, i) => {
              const tokens = tokenSum(row.total_tokens);
              const share = shares[i];
              return (
                <tr key={row.model_id} className="border-t border-line">
                  <td className="max-w-[220px] truncate px-3 py-2 font-mono text-xs">{shortModelName(row.model_id)}</td>
                  <td className="px-3 py-2 text-right font-mono text-xs">{formatCredits(row.total_cost, tokens)}</td>
                  <td className="px-3 py-2 text-right font-mono text-xs">{formatTokens(tokens)}</td>
                  <td className="px-3 py-2 text-right font-mono text-xs">{row.message_count}</td>
                  <td className="px-3 py-2">
                    <div className="flex items-center justify-end gap-2">
                      <div className="h-1.5 w-14 overflow-hidden rounded-full bg-surface-tertiary">
                        <div className="h-full bg-brand" style={{ width: `${Math.min(100, share)}%` }} />
                      </div>
                      <span className="w-9 text-right font-mono text-xs">{share.toFixed(0)}%</span>
                    </div>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </section>
  );
}

function TopSessions({ bySession }: { bySession: UsageStats["by_session"] }) {
  const { t } = useTranslation("usage");
  const lower = (key: string) => t(key).toLowerCase();
  return (
    <section className="py-6" aria-label={t("topSessions")}>
      <h2 className="mb-3 text-sm font-semibold">{t("topSessions")}</h2>
      <div className="space-y-2">
        {bySession.map((s) => (
          <Link
            key={s.session_id}
            href={chatPath(s.session_id)}
            data-testid="usage-session"
            className="flex items-center justify-between gap-3 rounded-xl border border-line px-3 py-2 hover:bg-surface-secondary focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
          >
            <span className="min-w-0">
              <span className="block truncate text-sm">{s.title}</span>
              <span className="block text-xs text-fg-secondary">
                {s.message_count} {lower("messages")} · {formatTokens(s.total_tokens)} {lower("tokens")}
              </span>
            </span>
            <span className="shrink-0 font-mono text-xs">{formatCredits(s.total_cost)}</span>
          </Link>
        ))}
      </div>
    </section>
  );
}

export function Sections({ data, quota }: { data: UsageStats; quota: Quota | null }) {
  return (
    <>
      <Overview data={data} quota={quota} />
      <Separator />
      <Insights data={data} quota={quota} />
      <Separator />
      <TokenBreakdown data={data} />
      <Separator />
      {data.daily.length > 0 && (
        <>
          <DailyTrend daily={data.daily} />
          <Separator />
        </>
      )}
      {data.by_model.length > 0 && (
        <>
          <ModelUsage byModel={data.by_model} />
          <Separator />
        </>
      )}
      {data.by_session.length > 0 && <TopSessions bySession={data.by_session} />}
    </>
  );
}
