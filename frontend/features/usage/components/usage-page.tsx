"use client";
// The usage page: what the conversations of the last 7, 30 or 90 days consumed.
import { useState, type ReactNode } from "react";
import dynamic from "next/dynamic";
import Link from "next/link";
import { useTranslation } from "react-i18next";
import { useQuery } from "@tanstack/react-query";
import { motion } from "motion/react";
import { AlertTriangle, Clock, Coins, Hash, MessageSquare, Sparkles, Timer, Zap } from "lucide-react";
import { api } from "@/shared/api/client";
import { API, chatPath, queryKeys } from "@/shared/api/endpoints";
import { Logo, Separator, Skeleton } from "@/shared/ui/primitives";
import { PageHeader } from "@/shared/ui/page-header";
import { joinClassNames } from "@/shared/utils";
import { useBalance } from "@/features/account/queries";
import {
  formatCredits,
  formatQuotaTokens,
  formatSeconds,
  formatTokens,
  grouped,
  modelShares,
  quotaOf,
  quotaTone,
  shortModelName,
  tokenSum,
  type Quota,
  type UsageStats,
} from "@/features/usage/format";

const UsageChart = dynamic(() => import("@/features/usage/components/usage-chart"), {
  ssr: false,
  loading: () => <Skeleton className="h-full w-full" />,
});

const RANGES = [7, 30, 90] as const;

function Pill({ chosen, onClick, children, testId }: { chosen: boolean; onClick: () => void; children: ReactNode; testId?: string }) {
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

function Stat({ icon, label, value, note, testId }: { icon: ReactNode; label: string; value: string; note?: string; testId?: string }) {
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

function QuotaCard({ quota }: { quota: Quota }) {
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

function Sections({ data, quota }: { data: UsageStats; quota: Quota | null }) {
  const { t } = useTranslation("usage");
  const [metric, setMetric] = useState<"cost" | "tokens">("cost");
  const total = tokenSum(data.total_tokens);
  const rt = data.response_time;
  const shares = modelShares(data.by_model);
  const top = data.by_model[0];
  const topShare = top ? shares[0] : 0;
  const parts = (
    [
      ["input", data.total_tokens.input, "bg-brand"],
      ["output", data.total_tokens.output, "bg-success"],
      ["reasoning", data.total_tokens.reasoning, "bg-warning"],
    ] as const
  ).filter(([, v]) => v > 0);
  const lower = (key: string) => t(key).toLowerCase();

  return (
    <>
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
          <Stat icon={<Hash className="size-3.5" />} label={t("sessions")} value={grouped(data.total_sessions)} testId="stat-sessions" />
          <Stat icon={<MessageSquare className="size-3.5" />} label={t("messages")} value={grouped(data.total_messages)} testId="stat-messages" />
          <Stat
            icon={<Clock className="size-3.5" />}
            label={t("responseTime")}
            value={rt.count > 0 ? `${formatSeconds(rt.min)} – ${formatSeconds(rt.max)}` : t("notAvailable")}
            note={rt.count > 0 ? t("medianNote", { value: formatSeconds(rt.median) }) : undefined}
          />
        </div>
      </section>
      <Separator />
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
      <Separator />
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
      <Separator />
      {data.daily.length > 0 && (
        <>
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
              <UsageChart daily={data.daily} metric={metric} />
            </div>
          </section>
          <Separator />
        </>
      )}
      {data.by_model.length > 0 && (
        <>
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
                  {data.by_model.map((row, i) => {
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
          <Separator />
        </>
      )}
      {data.by_session.length > 0 && (
        <section className="py-6" aria-label={t("topSessions")}>
          <h2 className="mb-3 text-sm font-semibold">{t("topSessions")}</h2>
          <div className="space-y-2">
            {data.by_session.map((s) => (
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
      )}
    </>
  );
}

function Loading() {
  return (
    <motion.div initial={{ opacity: 0 }} animate={{ opacity: 1 }} transition={{ duration: 0.3, delay: 0.15 }} className="space-y-4 py-6">
      <div className="grid grid-cols-2 gap-3 lg:grid-cols-3">
        {Array.from({ length: 6 }, (_, i) => (
          <Skeleton key={i} className="h-24" />
        ))}
      </div>
      <Skeleton className="h-6" />
      <Skeleton className="h-48" />
      <Skeleton className="h-40" />
    </motion.div>
  );
}

export function UsagePage() {
  const { t } = useTranslation("usage");
  const [days, setDays] = useState<(typeof RANGES)[number]>(30);
  const usage = useQuery({
    queryKey: queryKeys.usage(days),
    queryFn: () => api.get<UsageStats>(`${API.USAGE}?days=${days}`),
    staleTime: 60_000,
  });
  const balance = useBalance();
  const quota = balance.data ? quotaOf(balance.data.daily_free_tokens_used, balance.data.daily_free_token_limit) : null;

  let body: ReactNode;
  if (usage.isPending) body = <Loading />;
  else if (usage.isError) body = <p className="py-16 text-center text-sm text-destructive">{t("failedLoad")}</p>;
  else if (usage.data.total_messages === 0)
    body = (
      <div className="flex flex-col items-center gap-3 py-16 text-center text-sm text-fg-secondary" data-testid="usage-empty">
        <Zap className="size-6" />
        {t("noUsageData")}
      </div>
    );
  else body = <Sections data={usage.data} quota={quota} />;

  return (
    <div className="h-full overflow-y-auto" data-testid="usage-page">
      <div className="mx-auto w-full max-w-[48rem] px-4 py-8">
        <PageHeader title={t("title")}>
          {RANGES.map((d) => (
            <Pill key={d} chosen={days === d} onClick={() => setDays(d)} testId={`range-${d}`}>
              {d}d
            </Pill>
          ))}
        </PageHeader>
        {body}
      </div>
    </div>
  );
}
